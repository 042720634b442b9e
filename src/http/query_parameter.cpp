#include "http/query_parameter.hpp"

#include "http/percent_decoding.hpp"

namespace tamrinet::http {

std::string firstQueryValue(std::string_view rawQuery, std::string_view name) {
  while (!rawQuery.empty()) {
    const std::size_t amp = rawQuery.find('&');
    std::string_view pair = rawQuery.substr(0, amp);
    rawQuery.remove_prefix(amp == std::string_view::npos ? rawQuery.size() : amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const std::size_t eq = pair.find('=');
    auto key = formDecode(pair.substr(0, eq));
    if (!key || *key != name) continue;
    auto value = formDecode(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
    if (value) return std::move(*value);
  }
  return {};
}

}  // namespace tamrinet::http
