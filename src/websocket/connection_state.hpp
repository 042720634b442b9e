// What the operating system knows of a TCP connection that its error codes may no longer say.
// One file per platform implements this (connection_state_posix.cpp, connection_state_windows.cpp).
#pragma once

#include "common/native_socket.hpp"

namespace tamrinet::websocket {

using common::nativeSocket;

// True when the connection was torn down (a reset) rather than ended by the peer's FIN. A reset
// is reported once, to whichever call on the socket comes first; a read after it sees a plain
// end of stream.
bool connectionWasReset(nativeSocket socket);

}  // namespace tamrinet::websocket
