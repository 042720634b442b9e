#include "http/http_handler.hpp"

#include <algorithm>

namespace tamrinet::http {

void writeHttpError(httpResponse& response, int status, std::string_view message) {
  httpHeaders& h = response.headers();
  h.erase("Content-Length");
  h.set("Content-Type", "text/plain; charset=utf-8");
  h.set("X-Content-Type-Options", "nosniff");
  response.writeHeader(status);
  response.write(message);
  response.write("\n");
}

boost::asio::awaitable<common::result<std::size_t>> limitedBodyReader::read(
    std::span<char> into) {
  if (into.empty()) co_return 0;
  if (remaining_ == 0) {
    // At the limit: the body is acceptable only if it ends exactly here.
    char probe;
    auto n = co_await request_.readBody(std::span<char>(&probe, 1));
    if (!n) co_return n;
    if (*n == 0) co_return 0;
    response_.closeAfterResponse();
    co_return common::fail("http: request body too large");
  }
  auto n = co_await request_.readBody(into.first(std::min(into.size(), remaining_)));
  if (n) remaining_ -= *n;
  co_return n;
}

}  // namespace tamrinet::http
