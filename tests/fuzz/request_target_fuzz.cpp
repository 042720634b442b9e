// Fuzz target: the request target of an HTTP request and the decoding of its query. The input is
// the target as sent. Percent- and form-decoding are checked against a plain decoder, the split of
// the target against a plain reading of origin and absolute form, and the router's redirect to
// the clean path: the cleaned path has no empty, "." or ".." segment, cleaning it again changes
// nothing, and the Location written for it (escaped path and raw query) parses back to exactly
// that path and query, so a redirect never leads to another one. Query parameters are looked up
// as the tunnel's admission does, and checked against the same walk on the plain decoder.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/percent_decoding.hpp"
#include "http/query_parameter.hpp"
#include "http/request_target.hpp"

namespace {

using namespace tamrinet::http;

void check(bool condition) {
  if (!condition) __builtin_trap();
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> referenceDecode(std::string_view s, bool plusAsBlank) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      if (s.size() - i < 3 || hexValue(s[i + 1]) < 0 || hexValue(s[i + 2]) < 0) {
        return std::nullopt;
      }
      out.push_back(static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
      i += 2;
    } else if (s[i] == '+' && plusAsBlank) {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

bool schemeCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '+' || c == '-' || c == '.';
}

// Origin form "/path?query", or absolute form "scheme://authority/path?query" whose path and
// query may both be missing.
std::optional<requestTarget> referenceTarget(std::string_view t) {
  std::string_view pathAndQuery;
  if (!t.empty() && t[0] == '/') {
    pathAndQuery = t;
  } else {
    const std::size_t separator = t.find("://");
    if (separator == std::string_view::npos || separator == 0) return std::nullopt;
    for (std::size_t i = 0; i < separator; ++i) {
      if (!schemeCharacter(t[i])) return std::nullopt;
    }
    std::size_t i = separator + 3;
    while (i < t.size() && t[i] != '/' && t[i] != '?') ++i;
    pathAndQuery = t.substr(i);
  }
  std::string_view rawPath = pathAndQuery;
  requestTarget out;
  const std::size_t question = pathAndQuery.find('?');
  if (question != std::string_view::npos) {
    rawPath = pathAndQuery.substr(0, question);
    out.rawQuery = pathAndQuery.substr(question + 1);
  }
  auto path = referenceDecode(rawPath, false);
  if (!path) return std::nullopt;
  out.path = *path;
  return out;
}

void checkCleanPath(std::string_view path) {
  const std::string clean = cleanPath(path);
  check(clean.starts_with('/'));
  check(cleanPath(clean) == clean);
  // Segments between slashes: none empty (but after a trailing slash), none "." or "..".
  std::size_t start = 1;
  while (start < clean.size()) {
    std::size_t end = clean.find('/', start);
    if (end == std::string::npos) end = clean.size();
    const std::string_view segment = std::string_view(clean).substr(start, end - start);
    check(!segment.empty() && segment != "." && segment != "..");
    start = end + 1;
  }
  const bool trailing = !path.empty() && path.back() == '/';
  check(clean.ends_with('/') == (trailing || clean == "/"));
}

void checkRedirect(const requestTarget& t) {
  const std::string clean = cleanPath(t.path);
  const std::string escaped = escapePath(clean);
  for (char c : escaped) {
    check(c > ' ' && c < 0x7f && c != '?' && c != '#');
  }
  std::string location = escaped;
  if (!t.rawQuery.empty()) location += "?" + t.rawQuery;
  const auto followed = parseRequestTarget(location);
  check(followed.has_value());
  check(followed->path == clean);
  check(followed->rawQuery == t.rawQuery);
  check(cleanPath(followed->path) == followed->path);
}

// The same walk as firstQueryValue, on the plain decoder.
std::string referenceQueryValue(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query.remove_prefix(amp == std::string_view::npos ? query.size() : amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const std::size_t eq = pair.find('=');
    const auto key = referenceDecode(pair.substr(0, eq), true);
    if (key != name) continue;
    const auto value = referenceDecode(eq == std::string_view::npos ? "" : pair.substr(eq + 1), true);
    if (value) return *value;
  }
  return {};
}

// The query as "&"-separated pairs, each key and value form-decoded on its own; the parameter
// "token", which admits a tunnel, and the one named by the first key.
void checkQuery(std::string_view query) {
  for (std::string_view rest = query;;) {
    const std::size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    const std::size_t eq = pair.find('=');
    const std::string_view key = pair.substr(0, eq);
    const std::string_view value = eq == std::string_view::npos ? "" : pair.substr(eq + 1);
    check(formDecode(key) == referenceDecode(key, true));
    check(formDecode(value) == referenceDecode(value, true));
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  const std::string firstKey = referenceDecode(query.substr(0, query.find_first_of("=&")), true)
                                   .value_or("token");
  for (std::string_view name : {std::string_view("token"), std::string_view(firstKey)}) {
    check(firstQueryValue(query, name) == referenceQueryValue(query, name));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  check(percentDecode(input) == referenceDecode(input, false));
  check(formDecode(input) == referenceDecode(input, true));
  checkCleanPath(input);

  const auto target = parseRequestTarget(input);
  const auto want = referenceTarget(input);
  check(target.has_value() == want.has_value());
  if (!target) return 0;
  check(target->path == want->path && target->rawQuery == want->rawQuery);
  checkCleanPath(target->path);
  checkRedirect(*target);
  checkQuery(target->rawQuery);
  return 0;
}
