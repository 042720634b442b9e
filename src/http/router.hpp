// The route table of the gateway server. Only the path is matched (the query takes no part), and
// every method reaches the handler, which decides. A pattern is either one exact path or, when it
// ends with "/", a subtree (that path and every path below it; the longest subtree wins). A path
// that is not in clean form is answered with a permanent redirect to its cleaned form; a path
// that matches nothing gets 404 "404 page not found".
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <vector>

#include "http/http_handler.hpp"

namespace tamrinet::http {

class router {
 public:
  void handle(std::string pattern, httpHandler handler);

  boost::asio::awaitable<void> serve(httpRequest& request, httpResponse& response) const;

  // The handler for a clean path, or nullptr when none matches.
  const httpHandler* match(std::string_view path) const;

 private:
  struct route {
    std::string pattern;
    httpHandler handler;
  };
  std::vector<route> routes_;
};

// The 301 answer to a path that is not clean: Location is the cleaned path with the query.
void writeCleanPathRedirect(const httpRequest& request, httpResponse& response);

}  // namespace tamrinet::http
