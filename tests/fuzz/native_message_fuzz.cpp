// Fuzz target: the native messaging input as the browser writes it to standard input: 4-byte
// little-endian lengths, JSON bodies, and in them base64 frames. The input is put in an in-memory
// file and read back with readNativeRequest until it fails. Each verdict is checked against a
// plain walk of the framing (end of stream, cut prefix or body, refused length, decoding error;
// a body cut before its first byte is an end of stream, as each exact read reports its own);
// a decoded request must be valid UTF-8 and come back unchanged from the JSON a response is
// written as. Base64, both in a request's data and on the whole input: the reference verdict,
// decode(encode(bytes)) gives the bytes back, and encode(decode(text)) is the text without line
// breaks, but for bits the last character carried that a decoder ignores.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/base64.hpp"
#include "common/utf8.hpp"
#include "nativemsg/native_request.hpp"
#include "nativemsg/native_response.hpp"
#include "nativemsg/request_input.hpp"

namespace {

using namespace tamrinet;
using namespace tamrinet::nativemsg;

void check(bool condition) {
  if (!condition) __builtin_trap();
}

class memoryFile {
 public:
  explicit memoryFile(std::string_view bytes) : fd_(::memfd_create("native_message_fuzz", 0)) {
    check(fd_ >= 0);
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      check(n > 0);
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    check(::lseek(fd_, 0, SEEK_SET) == 0);
  }
  ~memoryFile() { ::close(fd_); }
  memoryFile(const memoryFile&) = delete;
  memoryFile& operator=(const memoryFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

bool base64Character(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// Groups of four, "=" only as the last one or two characters.
bool referenceBase64Valid(std::string_view s) {
  if (s.size() % 4 != 0) return false;
  std::size_t padding = 0;
  while (padding < s.size() && s[s.size() - 1 - padding] == '=') ++padding;
  if (padding > 2) return false;
  for (std::size_t i = 0; i + padding < s.size(); ++i) {
    if (!base64Character(s[i])) return false;
  }
  return true;
}

void checkBase64(std::string_view text) {
  std::string stripped;
  for (char c : text) {
    if (c != '\r' && c != '\n') stripped.push_back(c);
  }
  const auto bytes = common::decodeBase64(text);
  check(bytes.has_value() == referenceBase64Valid(stripped));
  if (!bytes) return;
  const std::string encoded = common::encodeBase64(*bytes);
  check(common::decodeBase64(encoded) == bytes);
  check(encoded.size() == stripped.size());
  std::size_t last = stripped.find('=');
  if (last == std::string::npos) last = stripped.size();
  for (std::size_t i = 0; i < stripped.size(); ++i) {
    if (i + 1 != last) check(encoded[i] == stripped[i]);
  }
}

void checkRequest(const nativeRequest& r) {
  check(common::replaceInvalidUtf8(r.Type) == r.Type);
  check(common::replaceInvalidUtf8(r.Data) == r.Data);
  for (std::string_view error : {std::string_view(), std::string_view("<error>")}) {
    const auto again = decodeNativeRequest(encodeNativeResponse(r.Type, r.Data, error));
    check(again.has_value());
    check(again->Type == r.Type && again->Data == r.Data);
  }
  checkBase64(r.Data);
}

std::uint32_t littleEndian(std::string_view at) {
  std::uint32_t n = 0;
  for (int i = 3; i >= 0; --i) n = n << 8 | static_cast<std::uint8_t>(at[i]);
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  checkBase64(input);

  memoryFile file(input);
  inputReader reader(file.fd());
  std::string_view rest = input;
  while (true) {
    const auto got = readNativeRequest(reader);
    if (rest.empty()) {
      check(!got && got.error().kind() == common::errorKind::endOfStream);
      break;
    }
    if (rest.size() < 4) {
      check(!got && got.error().kind() == common::errorKind::truncated);
      break;
    }
    const std::uint32_t length = littleEndian(rest);
    rest.remove_prefix(4);
    if (length == 0 || length > maxNativeMessage) {
      check(!got && got.error().message() ==
                         "invalid native message length " + std::to_string(length));
      break;
    }
    if (rest.size() < length) {
      // Each exact read tells its own end: none of the body's bytes is an end of stream.
      const auto end = rest.empty() ? common::errorKind::endOfStream : common::errorKind::truncated;
      check(!got && got.error().kind() == end);
      break;
    }
    const auto want = decodeNativeRequest(rest.substr(0, length));
    rest.remove_prefix(length);
    if (!want) {
      check(!got && got.error().message() == "decode native message: " + want.error().message());
      continue;
    }
    check(got.has_value());
    check(got->Type == want->Type && got->Data == want->Data);
    checkRequest(*got);
  }
  return 0;
}
