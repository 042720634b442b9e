#include <cstdint>
#include <vector>

#include "common/base64.hpp"
#include "sessions/random_bytes.hpp"
#include "sessions/random_token.hpp"

namespace tamrinet::sessions {

common::result<std::string> randomToken(std::size_t n) {
  std::vector<std::uint8_t> bytes(n);
  if (auto filled = fillRandom(bytes); !filled) return common::fail(filled.error());
  return common::encodeBase64UrlUnpadded(bytes);
}

}  // namespace tamrinet::sessions
