#include "http/http2_response_fields.hpp"

#include <array>

namespace tamrinet::http {

namespace {

bool dropped(std::string_view name) {
  static constexpr std::array<std::string_view, 6> names = {
      "Connection", "Keep-Alive", "Proxy-Connection", "Transfer-Encoding", "Upgrade",
      "Content-Length"};
  for (std::string_view n : names) {
    if (headerNameEquals(name, n)) return true;
  }
  return false;
}

std::string lowerCase(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string oneLine(std::string_view value) {
  std::string out(value);
  for (char& c : out) {
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  return out;
}

}  // namespace

std::vector<http2Field> http2ResponseFields(int status, const httpHeaders& headers,
                                            std::optional<std::size_t> bodySize,
                                            std::string_view date) {
  std::vector<http2Field> out;
  out.reserve(headers.fields().size() + 3);
  out.emplace_back(":status", std::to_string(status));
  for (const auto& [name, value] : headers.fields()) {
    if (dropped(name)) continue;
    out.emplace_back(lowerCase(name), oneLine(value));
  }
  if (!headers.has("Date")) out.emplace_back("date", std::string(date));
  if (statusAllowsBody(status) && bodySize) {
    out.emplace_back("content-length", std::to_string(*bodySize));
  }
  return out;
}

}  // namespace tamrinet::http
