// The framing and Host rules of RFC 9112 that the server adds to Beast's parser. The server's
// answer to a refusal over a real connection is in http_server_test.cpp and the process tests.
#include "http/http1_request_checks.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tamrinet::http {
namespace {

struct checkCase {
  const char* name;
  int version;
  std::vector<std::pair<std::string, std::string>> fields;
  bool parserChunked;
  std::optional<int> want;
};

TEST(Http1RequestChecks, FramingAndHost) {
  const std::pair<std::string, std::string> host{"Host", "127.0.0.1:8086"};
  const checkCase cases[] = {
      {"plain request", 11, {host}, false, std::nullopt},
      {"Content-Length alone", 11, {host, {"Content-Length", "5"}}, false, std::nullopt},
      {"chunked", 11, {host, {"Transfer-Encoding", "chunked"}}, true, std::nullopt},
      {"chunked in capitals, empty list elements", 11, {host, {"transfer-encoding", " , Chunked ,"}},
       true, std::nullopt},
      // Codings that do not end in chunked leave the end of the request unknown.
      {"gzip", 11, {host, {"Transfer-Encoding", "gzip"}}, false, 400},
      {"xchunked", 11, {host, {"Transfer-Encoding", "xchunked"}}, false, 400},
      {"identity", 11, {host, {"Transfer-Encoding", "identity"}}, false, 400},
      {"chunked, identity", 11, {host, {"Transfer-Encoding", "chunked, identity"}}, false, 400},
      {"chunked with a parameter", 11, {host, {"Transfer-Encoding", "chunked;x=1"}}, false, 400},
      {"empty list", 11, {host, {"Transfer-Encoding", ""}}, false, 400},
      {"chunked twice", 11, {host, {"Transfer-Encoding", "chunked, chunked"}}, false, 400},
      {"chunked, then a second field", 11,
       {host, {"Transfer-Encoding", "chunked"}, {"Transfer-Encoding", "gzip"}}, false, 400},
      {"with Content-Length", 11,
       {host, {"Content-Length", "5"}, {"Transfer-Encoding", "chunked"}}, true, 400},
      {"gzip with Content-Length", 11,
       {host, {"Transfer-Encoding", "gzip"}, {"Content-Length", "5"}}, false, 400},
      {"on HTTP/1.0", 10, {{"Transfer-Encoding", "chunked"}}, true, 400},
      {"on HTTP/1.0 with Content-Length", 10,
       {{"Transfer-Encoding", "chunked"}, {"Content-Length", "5"}}, false, 400},
      // Where the parser reads the header differently, the request is not served.
      {"parser did not see chunked", 11, {host, {"Transfer-Encoding", "chunked"}}, false, 400},
      {"parser saw chunked where nothing says so", 11, {host}, true, 400},
      // Framed, but a coding nobody here decodes.
      {"gzip, chunked", 11, {host, {"Transfer-Encoding", "gzip, chunked"}}, true, 501},
      {"gzip, then chunked in a second field", 11,
       {host, {"Transfer-Encoding", "gzip"}, {"Transfer-Encoding", "chunked"}}, true, 501},
      // Host.
      {"HTTP/1.1 without Host", 11, {}, false, 400},
      {"HTTP/1.0 without Host", 10, {}, false, std::nullopt},
      {"two Hosts", 11, {host, host}, false, 400},
      {"two Hosts on HTTP/1.0", 10, {host, {"host", "other"}}, false, 400},
      {"empty Host", 11, {{"Host", ""}}, false, std::nullopt},
      {"IPv6 literal", 11, {{"Host", "[::1]:8086"}}, false, std::nullopt},
      {"Host with a blank", 11, {{"Host", "a b"}}, false, 400},
      {"Host with user information", 11, {{"Host", "user@gw.test"}}, false, 400},
      {"Host with a path", 11, {{"Host", "gw.test/x"}}, false, 400},
      {"Host with a control character", 11, {{"Host", "gw\x01.test"}}, false, 400},
  };
  for (const auto& c : cases) {
    httpHeaders headers;
    for (const auto& [name, value] : c.fields) headers.add(name, value);
    EXPECT_EQ(http1RequestRefusal(c.version, headers, c.parserChunked), c.want) << c.name;
  }
}

}  // namespace
}  // namespace tamrinet::http
