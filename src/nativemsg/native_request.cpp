/*
 * Decodes one request in a single pass of Boost.JSON's basic_parser, which calls a handler for
 * each token instead of building a document. A top-level key picks the field its value goes to,
 * and strings are gathered until whole. On a wrong type the handler leaves a message in failure
 * and stops the parser; decodeNativeRequest prefers that message to the parser's own.
 */
#include "nativemsg/native_request.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include "common/json_key.hpp"
#include "common/utf8.hpp"

namespace tamrinet::nativemsg {
namespace {

namespace json = boost::json;
using boost::system::error_code;

// Reads the members of the top-level object in order, duplicates included, so that the last key
// naming a field wins and a null after a value leaves the value. Nested values are skipped.
class requestHandler {
 public:
  // -1 turns into the largest std::size_t, so these limits never stop the parser; the length check
  // in readNativeRequest bounds the text instead.
  static constexpr std::size_t max_array_size = -1;
  static constexpr std::size_t max_object_size = -1;
  static constexpr std::size_t max_string_size = -1;
  static constexpr std::size_t max_key_size = -1;

  nativeRequest request;
  std::string failure;

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_array_begin(error_code& ec) { return enterContainer(ec); }
  bool on_array_end(std::size_t, error_code&) { return leaveContainer(); }
  bool on_object_begin(error_code& ec) {
    if (depth_ == 0) {
      depth_ = 1;
      return true;
    }
    return enterContainer(ec);
  }
  bool on_object_end(std::size_t, error_code&) { return leaveContainer(); }
  bool on_string_part(json::string_view s, std::size_t, error_code& ec) {
    if (depth_ == 0) return typeError(ec, "a request must be a JSON object");
    if (memberValue()) pending_.append(s.data(), s.size());
    return true;
  }
  bool on_string(json::string_view s, std::size_t, error_code& ec) {
    if (depth_ == 0) return typeError(ec, "a request must be a JSON object");
    // The parser may deliver one string in pieces, the last of them here. Invalid UTF-8 is
    // replaced only once they are joined, so a character split between two pieces stays whole.
    // Assigning rather than appending lets a repeated key overwrite.
    if (memberValue()) {
      pending_.append(s.data(), s.size());
      *target_ = common::replaceInvalidUtf8(pending_);
      pending_.clear();
    }
    target_ = nullptr;
    return true;
  }
  bool on_key_part(json::string_view s, std::size_t, error_code&) {
    if (depth_ == 1) key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, std::size_t, error_code&) {
    // Keys of nested objects set no target: in {"x":{"type":"a"},"type":"open"} the inner "a" is
    // dropped and Type becomes "open".
    if (depth_ != 1) return true;
    key_.append(s.data(), s.size());
    target_ = fieldFor(key_);
    key_.clear();
    return true;
  }
  bool on_number_part(json::string_view, error_code&) { return true; }
  bool on_int64(std::int64_t, json::string_view, error_code& ec) { return scalar(ec, "a number"); }
  bool on_uint64(std::uint64_t, json::string_view, error_code& ec) { return scalar(ec, "a number"); }
  bool on_double(double, json::string_view, error_code& ec) { return scalar(ec, "a number"); }
  bool on_bool(bool, error_code& ec) { return scalar(ec, "a boolean"); }
  // No depth check here, unlike the other scalars: that is what lets a top-level null through as
  // an empty request.
  bool on_null(error_code&) {
    target_ = nullptr;  // leaves the field as it is
    return true;
  }
  bool on_comment_part(json::string_view, error_code&) { return true; }
  bool on_comment(json::string_view, error_code&) { return true; }

 private:
  std::string* fieldFor(std::string_view key) {
    if (key == "type") return &request.Type;
    if (key == "data") return &request.Data;
    // Both spellings lead to one field, so {"type":"open","TYPE":"close"} gives "close".
    if (common::jsonKeyFoldsTo(key, "type")) return &request.Type;
    if (common::jsonKeyFoldsTo(key, "data")) return &request.Data;
    return nullptr;
  }
  bool memberValue() const { return depth_ == 1 && target_ != nullptr; }
  bool enterContainer(error_code& ec) {
    if (depth_ == 0) return typeError(ec, "a request must be a JSON object");
    if (depth_ == 1 && target_) return typeError(ec, wrongType("a JSON container"));
    ++depth_;
    return true;
  }
  bool leaveContainer() {
    if (depth_ > 1) --depth_;
    target_ = nullptr;
    return true;
  }
  bool scalar(error_code& ec, const char* what) {
    if (depth_ == 0) return typeError(ec, "a request must be a JSON object");
    if (memberValue()) return typeError(ec, wrongType(what));
    return true;
  }
  // Call only with target_ set, since null would be named "data". {"type":5} gives "type is a
  // number, not a string".
  std::string wrongType(const char* what) const {
    return std::string(target_ == &request.Type ? "type" : "data") + " is " + what +
           ", not a string";
  }
  bool typeError(error_code& ec, std::string message) {
    failure = std::move(message);
    ec = json::error::syntax;  // stops the parser; the message above is the one reported
    return false;
  }

  int depth_ = 0;  // 1 inside the top-level object
  std::string key_;
  std::string pending_;
  std::string* target_ = nullptr;  // the field the current member's value goes to
};

}  // namespace

common::result<nativeRequest> decodeNativeRequest(std::string_view text) {
  json::parse_options options;
  options.max_depth = 10000;
  // Lets bad bytes through to on_string, which replaces them, instead of failing the request.
  options.allow_invalid_utf8 = true;
  json::basic_parser<requestHandler> parser(options);
  error_code ec;
  // false says that no more input follows, so text cut short is an error rather than a pause. The
  // parser stops after one complete value, so a second one, as in {} {}, is left unused and fails
  // below.
  std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (!ec && used != text.size()) ec = json::error::extra_data;
  if (ec) {
    const std::string& failure = parser.handler().failure;
    return common::fail(failure.empty() ? ec.message() : failure);
  }
  return std::move(parser.handler().request);
}

}  // namespace tamrinet::nativemsg
