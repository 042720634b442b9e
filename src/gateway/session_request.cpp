#include "gateway/session_request.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <new>

#include "common/json_key.hpp"
#include "common/utf8.hpp"

namespace tamrinet::gateway {

namespace {

using boost::json::error_code;
using boost::json::string_view;

enum class member { none, origin, ttlSeconds };

bool isJsonWhiteSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

member memberFor(std::string_view key) {
  if (key == "origin") return member::origin;
  if (key == "ttlSeconds") return member::ttlSeconds;
  if (common::jsonKeyFoldsTo(key, "origin")) return member::origin;
  if (common::jsonKeyFoldsTo(key, "ttlSeconds")) return member::ttlSeconds;
  return member::none;
}

// SAX events of the first JSON value, applied to the request in document order. Wrong types
// are remembered and reported once the value is complete, so that an over-long body is told
// apart from a well-formed one of the wrong shape.
struct requestHandler {
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  sessionRequest request;
  std::size_t depth = 0;
  bool topIsObject = false;
  bool topIsNull = false;
  bool wrongType = false;
  member current = member::none;  // the member whose value comes next (at depth 1)
  std::string text;               // key or string being assembled

  // A value that is not an object or array: its place decides what it means.
  void scalar(bool isNull) {
    if (depth == 0) {
      if (isNull) {
        topIsNull = true;
      } else {
        wrongType = true;
      }
    } else if (depth == 1 && current != member::none && !isNull) {
      wrongType = true;
    }
    if (depth == 1) current = member::none;
  }
  void containerBegin(bool object) {
    if (depth == 0) {
      if (object) {
        topIsObject = true;
      } else {
        wrongType = true;
      }
    } else if (depth == 1 && current != member::none) {
      wrongType = true;
    }
    ++depth;
  }
  void containerEnd() {
    --depth;
    if (depth == 1) current = member::none;
  }

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_array_begin(error_code&) {
    containerBegin(false);
    return true;
  }
  bool on_array_end(std::size_t, error_code&) {
    containerEnd();
    return true;
  }
  bool on_object_begin(error_code&) {
    containerBegin(true);
    return true;
  }
  bool on_object_end(std::size_t, error_code&) {
    containerEnd();
    return true;
  }
  bool on_key_part(string_view s, std::size_t, error_code&) {
    if (depth == 1) text.append(s.data(), s.size());
    return true;
  }
  bool on_key(string_view s, std::size_t, error_code&) {
    if (depth == 1) {
      text.append(s.data(), s.size());
      current = memberFor(text);
      text.clear();
    }
    return true;
  }
  bool on_string_part(string_view s, std::size_t, error_code&) {
    if (depth == 1 && current == member::origin) text.append(s.data(), s.size());
    return true;
  }
  bool on_string(string_view s, std::size_t, error_code&) {
    if (depth == 1 && current == member::origin) {
      text.append(s.data(), s.size());
      request.origin = common::replaceInvalidUtf8(text);
      text.clear();
      current = member::none;
      return true;
    }
    scalar(false);
    return true;
  }
  bool on_number_part(string_view, error_code&) { return true; }
  bool on_int64(std::int64_t i, string_view, error_code&) {
    if (depth == 1 && current == member::ttlSeconds) {
      request.ttlSeconds = i;
      current = member::none;
      return true;
    }
    scalar(false);
    return true;
  }
  // Beyond the signed 64-bit range, or written with a fraction or an exponent.
  bool on_uint64(std::uint64_t, string_view, error_code&) {
    scalar(false);
    return true;
  }
  bool on_double(double, string_view, error_code&) {
    scalar(false);
    return true;
  }
  bool on_bool(bool, error_code&) {
    scalar(false);
    return true;
  }
  bool on_null(error_code&) {
    scalar(true);
    return true;
  }
  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }
};

boost::json::parse_options parseOptions() {
  boost::json::parse_options options;
  options.allow_invalid_utf8 = true;
  // Deeper than any value that fits the 4096-byte body limit can nest.
  options.max_depth = 1 << 16;
  return options;
}

}  // namespace

struct sessionRequestDecoder::impl {
  boost::json::basic_parser<requestHandler> parser{parseOptions()};
  bool sawValue = false;  // a byte other than JSON white space has been fed
  state result = state::needMore;

  state settle() {
    const requestHandler& h = parser.handler();
    if (h.wrongType || !(h.topIsObject || h.topIsNull)) return result = state::invalid;
    return result = state::complete;
  }
};

sessionRequestDecoder::sessionRequestDecoder() : impl_(std::make_unique<impl>()) {}
sessionRequestDecoder::~sessionRequestDecoder() = default;

sessionRequestDecoder::state sessionRequestDecoder::write(std::string_view bytes) {
  impl& m = *impl_;
  if (m.result != state::needMore) return m.result;
  if (!m.sawValue) {
    std::size_t skip = 0;
    while (skip < bytes.size() && isJsonWhiteSpace(bytes[skip])) ++skip;
    bytes.remove_prefix(skip);
    if (bytes.empty()) return m.result;
    m.sawValue = true;
  }
  error_code ec;
  try {
    m.parser.write_some(true, bytes.data(), bytes.size(), ec);
  } catch (const std::bad_alloc&) {
    return m.result = state::invalid;
  }
  if (ec) return m.result = state::invalid;
  if (m.parser.done()) return m.settle();
  return m.result;
}

sessionRequestDecoder::state sessionRequestDecoder::end() {
  impl& m = *impl_;
  if (m.result != state::needMore) return m.result;
  if (!m.sawValue) return m.result = state::complete;
  error_code ec;
  try {
    m.parser.write_some(false, "", 0, ec);
  } catch (const std::bad_alloc&) {
    return m.result = state::invalid;
  }
  if (ec || !m.parser.done()) return m.result = state::invalid;
  return m.settle();
}

const sessionRequest& sessionRequestDecoder::request() const {
  return impl_->parser.handler().request;
}

}  // namespace tamrinet::gateway
