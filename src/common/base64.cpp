#include "common/base64.hpp"

#include <array>

namespace tamrinet::common {
namespace {

constexpr std::string_view standardAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view urlAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::span<const std::uint8_t> in, std::string_view alphabet, bool pad) {
  std::size_t whole = in.size() / 3;
  std::size_t rest = in.size() % 3;
  std::size_t size = whole * 4 + (rest == 0 ? 0 : pad ? 4 : rest + 1);
  // Written by index into a string sized once: this runs for every frame a browser receives.
  std::string out(size, '=');
  char* o = out.data();
  const std::uint8_t* p = in.data();
  for (std::size_t g = 0; g < whole; ++g, p += 3, o += 4) {
    std::uint32_t v = (p[0] << 16) | (p[1] << 8) | p[2];
    o[0] = alphabet[v >> 18];
    o[1] = alphabet[(v >> 12) & 63];
    o[2] = alphabet[(v >> 6) & 63];
    o[3] = alphabet[v & 63];
  }
  if (rest == 1) {
    std::uint32_t v = p[0] << 16;
    o[0] = alphabet[v >> 18];
    o[1] = alphabet[(v >> 12) & 63];
  } else if (rest == 2) {
    std::uint32_t v = (p[0] << 16) | (p[1] << 8);
    o[0] = alphabet[v >> 18];
    o[1] = alphabet[(v >> 12) & 63];
    o[2] = alphabet[(v >> 6) & 63];
  }
  return out;
}

constexpr std::array<std::int8_t, 256> decodeTable() {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (std::size_t i = 0; i < standardAlphabet.size(); ++i) {
    t[static_cast<unsigned char>(standardAlphabet[i])] = static_cast<std::int8_t>(i);
  }
  return t;
}

}  // namespace

std::string encodeBase64(std::span<const std::uint8_t> bytes) {
  return encode(bytes, standardAlphabet, true);
}

std::string encodeBase64UrlUnpadded(std::span<const std::uint8_t> bytes) {
  return encode(bytes, urlAlphabet, false);
}

std::optional<std::vector<std::uint8_t>> decodeBase64(std::string_view text) {
  static constexpr auto table = decodeTable();
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  std::uint8_t group[4];
  std::size_t have = 0;
  std::size_t padding = 0;
  for (char ch : text) {
    if (ch == '\r' || ch == '\n') continue;
    if (padding > 0) {
      // After the first "=", only the rest of the padding of this group may follow.
      if (ch != '=' || have + padding >= 4) return std::nullopt;
      ++padding;
      continue;
    }
    if (ch == '=') {
      if (have < 2) return std::nullopt;
      padding = 1;
      continue;
    }
    std::int8_t v = table[static_cast<unsigned char>(ch)];
    if (v < 0) return std::nullopt;
    group[have++] = static_cast<std::uint8_t>(v);
    if (have == 4) {
      out.push_back(static_cast<std::uint8_t>((group[0] << 2) | (group[1] >> 4)));
      out.push_back(static_cast<std::uint8_t>((group[1] << 4) | (group[2] >> 2)));
      out.push_back(static_cast<std::uint8_t>((group[2] << 6) | group[3]));
      have = 0;
    }
  }
  if (padding > 0 && have + padding != 4) return std::nullopt;
  if (padding == 0 && have != 0) return std::nullopt;  // the standard form is always padded
  if (have >= 2) out.push_back(static_cast<std::uint8_t>((group[0] << 2) | (group[1] >> 4)));
  if (have == 3) out.push_back(static_cast<std::uint8_t>((group[1] << 4) | (group[2] >> 2)));
  return out;
}

}  // namespace tamrinet::common
