// The head of one HTTP request as route handlers see it, independent of the protocol that carried
// it. Kept apart from http_handler.hpp so that pure code about requests (upgrade validation)
// builds without Asio and without <expected>, as the fuzzers need.
#pragma once

#include <string>

#include "http/http_headers.hpp"

namespace tamrinet::http {

struct requestHead {
  std::string method;         // as sent, compared exactly ("post" is not "POST")
  std::string target;         // the raw request-target
  std::string path;           // percent-decoded path
  std::string rawQuery;       // after "?", undecoded
  std::string protocol;       // "HTTP/1.1"
  std::string remoteAddress;  // "ip:port" ("[ip6]:port")
  bool secure = false;        // arrived over TLS
  httpHeaders headers;
};

}  // namespace tamrinet::http
