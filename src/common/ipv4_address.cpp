#include "common/ipv4_address.hpp"

namespace tamrinet::common {
namespace {

// Decimal digits without sign or leading zeros, at most maxDigits of them.
std::optional<unsigned> parseDecimal(std::string_view text, std::size_t maxDigits) {
  if (text.empty() || text.size() > maxDigits) return std::nullopt;
  if (text.size() > 1 && text[0] == '0') return std::nullopt;
  unsigned v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return v;
}

}  // namespace

std::optional<ipv4Address> ipv4Address::parse(std::string_view text) {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) {
    std::size_t dot = i < 3 ? text.find('.') : text.size();
    if (dot == std::string_view::npos) return std::nullopt;
    auto octet = parseDecimal(text.substr(0, dot), 3);
    if (!octet || *octet > 255) return std::nullopt;
    value = (value << 8) | *octet;
    text.remove_prefix(i < 3 ? dot + 1 : dot);
  }
  if (!text.empty()) return std::nullopt;
  return ipv4Address(value);
}

std::string ipv4Address::toString() const {
  auto b = bytes();
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
         std::to_string(b[3]);
}

std::optional<ipv4Prefix> ipv4Prefix::parse(std::string_view text) {
  std::size_t slash = text.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto address = ipv4Address::parse(text.substr(0, slash));
  auto length = parseDecimal(text.substr(slash + 1), 2);
  if (!address || !length || *length > 32) return std::nullopt;
  return ipv4Prefix(*address, static_cast<int>(*length));
}

}  // namespace tamrinet::common
