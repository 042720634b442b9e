// RFC 4648 base64: the standard alphabet with padding, and the URL-safe alphabet without it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tamrinet::common {

std::string encodeBase64(std::span<const std::uint8_t> bytes);
std::string encodeBase64UrlUnpadded(std::span<const std::uint8_t> bytes);

// Standard alphabet with "=" padding. Carriage returns and line feeds anywhere are skipped; any
// other character outside the alphabet, or missing or misplaced padding, fails. Bits left over in
// the last group are ignored.
std::optional<std::vector<std::uint8_t>> decodeBase64(std::string_view text);

}  // namespace tamrinet::common
