#include "websocket/connection_state.hpp"

namespace tamrinet::websocket {

// Not asked on Windows: the read reports what the system gives it.
bool connectionWasReset(nativeSocket) { return false; }

}  // namespace tamrinet::websocket
