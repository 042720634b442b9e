#include "http/http_headers.hpp"

#include <algorithm>

namespace tamrinet::http {

namespace {

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool headerNameEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  }
  return true;
}

std::optional<std::string_view> httpHeaders::get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (headerNameEquals(n, name)) return std::string_view(v);
  }
  return std::nullopt;
}

std::vector<std::string_view> httpHeaders::values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [n, v] : fields_) {
    if (headerNameEquals(n, name)) out.emplace_back(v);
  }
  return out;
}

void httpHeaders::set(std::string_view name, std::string_view value) {
  auto first = std::find_if(fields_.begin(), fields_.end(),
                            [&](const field& f) { return headerNameEquals(f.first, name); });
  if (first == fields_.end()) {
    fields_.emplace_back(std::string(name), std::string(value));
    return;
  }
  first->second = std::string(value);
  fields_.erase(std::remove_if(first + 1, fields_.end(),
                               [&](const field& f) { return headerNameEquals(f.first, name); }),
                fields_.end());
}

void httpHeaders::add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void httpHeaders::erase(std::string_view name) {
  std::erase_if(fields_, [&](const field& f) { return headerNameEquals(f.first, name); });
}

}  // namespace tamrinet::http
