/*
 * Turns a blocking byte stream into requests: readNativeRequest takes the prefix, then the body,
 * through readExactly. Bytes read beyond one request stay in the reader's buffer for the next, so
 * one inputReader must serve the whole stream.
 */
#include "nativemsg/request_input.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "nativemsg/byte_stream.hpp"
#include "nativemsg/native_response.hpp"

namespace tamrinet::nativemsg {

using common::error;
using common::result;

result<void> inputReader::readExactly(std::span<std::uint8_t> out) {
  std::size_t have = 0;
  while (have < out.size()) {
    // Refills only once the buffer is used up, because readSome overwrites it from the start.
    if (start_ == end_) {
      auto n = readSome(fd_, buffer_);
      if (!n) return common::fail(n.error());
      if (*n == 0) return common::fail(have == 0 ? error::endOfStream() : error::truncated());
      start_ = 0;
      end_ = *n;
    }
    std::size_t take = std::min(out.size() - have, end_ - start_);
    std::memcpy(out.data() + have, buffer_ + start_, take);
    start_ += take;
    have += take;
  }
  return {};
}

result<nativeRequest> readNativeRequest(inputReader& reader) {
  std::uint8_t prefix[4];
  if (auto r = reader.readExactly(prefix); !r) return common::fail(r.error());
  // Bytes 10 01 00 00 (hex) give 16 + 256 = 272. Widening before the shift keeps a high top byte
  // out of int's sign bit.
  std::uint32_t length = prefix[0] | (std::uint32_t{prefix[1]} << 8) |
                         (std::uint32_t{prefix[2]} << 16) | (std::uint32_t{prefix[3]} << 24);
  // Checked before the body is allocated, so a prefix cannot demand up to 4 GiB.
  if (length == 0 || length > maxNativeMessage) {
    return common::fail("invalid native message length " + std::to_string(length));
  }
  std::vector<std::uint8_t> body(length);
  if (auto r = reader.readExactly(body); !r) return common::fail(r.error());
  auto request = decodeNativeRequest(
      std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
  if (!request) return common::fail(request.error().wrap("decode native message"));
  return request;
}

}  // namespace tamrinet::nativemsg
