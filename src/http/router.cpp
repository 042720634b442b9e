#include "http/router.hpp"

#include "http/request_target.hpp"

namespace tamrinet::http {

namespace {

std::string escapeHtml(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace

void router::handle(std::string pattern, httpHandler handler) {
  routes_.push_back(route{std::move(pattern), std::move(handler)});
}

const httpHandler* router::match(std::string_view path) const {
  const route* best = nullptr;
  for (const route& r : routes_) {
    if (r.pattern == path) return &r.handler;
    bool subtree = !r.pattern.empty() && r.pattern.back() == '/';
    if (subtree && path.starts_with(r.pattern) &&
        (best == nullptr || r.pattern.size() > best->pattern.size())) {
      best = &r;
    }
  }
  return best ? &best->handler : nullptr;
}

void writeCleanPathRedirect(const httpRequest& request, httpResponse& response) {
  std::string location = escapePath(cleanPath(request.path()));
  if (!request.head().rawQuery.empty()) location += "?" + request.head().rawQuery;
  response.headers().set("Location", location);
  const std::string& method = request.method();
  if (method == "GET" || method == "HEAD") {
    response.headers().set("Content-Type", "text/html; charset=utf-8");
    response.writeHeader(301);
    response.write("<a href=\"" + escapeHtml(location) + "\">Moved Permanently</a>.\n\n");
  } else {
    response.writeHeader(301);
  }
}

boost::asio::awaitable<void> router::serve(httpRequest& request, httpResponse& response) const {
  if (cleanPath(request.path()) != request.path()) {
    writeCleanPathRedirect(request, response);
    co_return;
  }
  const httpHandler* handler = match(request.path());
  if (handler == nullptr) {
    writeHttpError(response, 404, "404 page not found");
    co_return;
  }
  co_await (*handler)(request, response);
}

}  // namespace tamrinet::http
