// Which responses carry content, over HTTP/1.1 and HTTP/2 alike: none for 1xx, 204 and 304
// (RFC 9110 sections 6.4.1, 15.3.5 and 15.4.5).
#pragma once

namespace tamrinet::http {

inline bool statusAllowsBody(int status) {
  return !(status / 100 == 1 || status == 204 || status == 304);
}

}  // namespace tamrinet::http
