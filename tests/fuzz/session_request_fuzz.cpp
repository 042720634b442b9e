// Fuzz target: the admin API's session-creation body (sessionRequestDecoder). The first input
// byte sets the size of the pieces the body is fed in; the rest is the body. Checks that feeding
// in pieces decides as feeding it whole does; that once decided, more bytes change nothing; that
// an accepted origin is valid UTF-8 and an accepted request, written back as JSON, decodes to
// itself; and, for a body that is one JSON value as Boost.JSON reads it, that a top level other
// than an object or null, or a known member of the wrong type, is refused.
#include <boost/json/parse.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/json_key.hpp"
#include "common/json_writer.hpp"
#include "common/utf8.hpp"
#include "gateway/session_request.hpp"

namespace {

using tamrinet::gateway::sessionRequest;
using tamrinet::gateway::sessionRequestDecoder;
using state = sessionRequestDecoder::state;
namespace common = tamrinet::common;

void check(bool condition) {
  if (!condition) __builtin_trap();
}

state decodePieces(sessionRequestDecoder& d, std::string_view body, std::size_t piece) {
  state s = state::needMore;
  while (s == state::needMore && !body.empty()) {
    const std::size_t n = std::min(piece, body.size());
    s = d.write(body.substr(0, n));
    body.remove_prefix(n);
  }
  return s == state::needMore ? d.end() : s;
}

bool same(const sessionRequest& a, const sessionRequest& b) {
  return a.origin == b.origin && a.ttlSeconds == b.ttlSeconds;
}

enum class member { none, origin, ttlSeconds };

member memberOf(std::string_view key) {
  if (key == "origin" || common::jsonKeyFoldsTo(key, "origin")) return member::origin;
  if (key == "ttlSeconds" || common::jsonKeyFoldsTo(key, "ttlSeconds")) return member::ttlSeconds;
  return member::none;
}

// What a document reader says must be refused. Every value the document holds was in the body,
// so a wrong type here is one the decoder met too.
bool mustRefuse(const boost::json::value& v) {
  if (v.is_null()) return false;
  if (!v.is_object()) return true;
  for (const auto& m : v.get_object()) {
    const boost::json::value& x = m.value();
    switch (memberOf(m.key())) {
      case member::origin:
        if (!x.is_string() && !x.is_null()) return true;
        break;
      case member::ttlSeconds:
        if (!x.is_int64() && !x.is_null()) return true;
        break;
      case member::none:
        break;
    }
  }
  return false;
}

void checkReference(std::string_view body, state verdict) {
  boost::json::parse_options options;
  options.allow_invalid_utf8 = true;
  options.max_depth = 1 << 16;
  boost::json::error_code ec;
  const boost::json::value v = boost::json::parse(body, ec, {}, options);
  if (ec) return;
  if (verdict == state::complete) check(v.is_object() || v.is_null());
  if (mustRefuse(v)) check(verdict == state::invalid);
}

void checkRoundTrip(const sessionRequest& r) {
  check(common::replaceInvalidUtf8(r.origin) == r.origin);
  std::string json = "{\"origin\":";
  common::appendJsonString(json, r.origin);
  json += ",\"ttlSeconds\":" + std::to_string(r.ttlSeconds) + "}";
  sessionRequestDecoder again;
  check(decodePieces(again, json, json.size()) == state::complete);
  check(same(again.request(), r));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = data[0] % 16 + 1;
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);

  sessionRequestDecoder whole;
  const state verdict = decodePieces(whole, body, body.size() + 1);
  sessionRequestDecoder pieces;
  check(decodePieces(pieces, body, piece) == verdict);
  check(verdict != state::needMore);
  // Decided: further bytes and ends change nothing.
  check(pieces.write("{\"origin\":\"late\"}") == verdict);
  check(pieces.end() == verdict);
  if (verdict == state::complete) {
    check(same(whole.request(), pieces.request()));
    checkRoundTrip(whole.request());
  }
  checkReference(body, verdict);
  return 0;
}
