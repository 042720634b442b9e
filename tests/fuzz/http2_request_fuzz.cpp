// Fuzz target: the mapping of an HTTP/2 header block to the request head handlers see
// (addHttp2Field, http2RequestHead). Input: the header list limit (2 bytes), then fields: a name
// selector byte (a usual name, or that many bytes modulo 16 as the name), one length byte and
// that many value bytes. nghttp2 has refused forbidden names and values before the mapping sees
// them, but the mapping must not depend on it. Everything is checked against a plain reference:
// the count and the limit, the last of each pseudo-field, the ordinary fields in order with none
// of the pseudo-fields among them, Host from :authority, the Cookie crumbs joined in place of the
// first, and CONNECT's target.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz_reader.hpp"
#include "http/http2_request_head.hpp"

namespace {

using namespace tamrinet;
using namespace tamrinet::http;
using field = std::pair<std::string, std::string>;

void check(bool condition) {
  if (!condition) __builtin_trap();
}

constexpr std::array<std::string_view, 13> usualNames{
    ":method", ":path",  ":authority", ":scheme", ":protocol", "cookie",  "Cookie",
    "host",    "HOST",   "expect",     "te",      "x-other",   ":other"};
constexpr std::array<std::string_view, 5> usualMethods{"GET", "CONNECT", "POST", "HEAD",
                                                       "OPTIONS"};

std::string text(std::span<const std::uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

bool sameNameAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

struct reference {
  std::string method, target, authority;
  std::size_t bytes = 0;
  bool tooLarge = false;
  std::vector<field> fields;

  void add(const std::string& name, const std::string& value, std::size_t limit) {
    if (tooLarge) return;
    bytes += name.size() + value.size() + 32;
    if (bytes > limit) {
      tooLarge = true;
      fields.clear();
      return;
    }
    if (name == ":method") {
      method = value;
    } else if (name == ":path") {
      target = value;
    } else if (name == ":authority") {
      authority = value;
    } else if (name.empty() || name[0] != ':') {
      fields.emplace_back(name, value);
    }
  }

  // The head's fields once mapped.
  std::vector<field> mapped() const {
    std::vector<field> out = fields;
    bool host = false;
    for (const auto& f : out) host = host || sameNameAscii(f.first, "host");
    if (!authority.empty() && !host) out.emplace_back("Host", authority);
    std::vector<std::size_t> cookies;
    for (std::size_t i = 0; i < out.size(); ++i) {
      if (sameNameAscii(out[i].first, "cookie")) cookies.push_back(i);
    }
    if (cookies.size() > 1) {
      std::string joined;
      for (std::size_t i : cookies) {
        if (!joined.empty()) joined += "; ";
        joined += out[i].second;
      }
      out[cookies[0]].second = joined;
      for (std::size_t k = cookies.size() - 1; k >= 1; --k) out.erase(out.begin() + cookies[k]);
    }
    return out;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::reader in({data, size});
  const std::size_t limit = in.u16();
  http2RequestHeader header;
  header.head.protocol = "HTTP/2.0";
  reference want;
  while (!in.empty()) {
    const std::uint8_t pick = in.byte();
    const std::string name =
        pick < usualNames.size() ? std::string(usualNames[pick]) : text(in.take(pick % 16));
    const std::uint8_t length = in.byte();
    // A short :method picks a usual one, so that CONNECT is met.
    const std::string value = name == ":method" && length < usualMethods.size()
                                  ? std::string(usualMethods[length])
                                  : text(in.take(length));
    addHttp2Field(header, name, value, limit);
    want.add(name, value, limit);
  }

  check(header.tooLarge == want.tooLarge && header.bytes == want.bytes);
  check(header.head.method == want.method && header.head.target == want.target);
  check(header.authority == want.authority);
  check(header.head.headers.fields() == want.fields);

  const requestHead head = http2RequestHead(header);
  check(head.protocol == "HTTP/2.0");
  check(head.method == want.method);
  check(head.target == (want.method == "CONNECT" ? want.authority : want.target));
  check(head.headers.fields() == want.mapped());
  for (const auto& f : head.headers.fields()) check(!f.first.starts_with(':'));
  return 0;
}
