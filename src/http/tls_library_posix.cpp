#include "http/tls_library.hpp"

namespace tamrinet::http {

void setUpTlsLibrary() {}

}  // namespace tamrinet::http
