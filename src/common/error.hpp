// The error value every module returns instead of throwing. The message is the lower-case text
// exactly as the system prints it; a caller adds context with wrap() ("open packet device: " +
// cause). The kind lets callers tell normal endings (end of stream, a closed end) from failures
// without comparing texts.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace tamrinet::common {

enum class errorKind {
  failure,      // anything not listed below
  endOfStream,  // the peer ended the stream cleanly, before any byte of the next unit
  truncated,    // the stream ended inside a unit (a length prefix or a body)
  closed,       // the operation ran on, or was woken by, an end closed on this side
  cancelled,    // a cancellation signal fired
};

class error {
 public:
  error() = default;
  explicit error(std::string message, errorKind kind = errorKind::failure)
      : message_(std::move(message)), kind_(kind) {}

  const std::string& message() const { return message_; }
  errorKind kind() const { return kind_; }

  // "context: cause", keeping the cause's kind.
  error wrap(std::string_view context) const {
    std::string text;
    text.reserve(context.size() + 2 + message_.size());
    text.append(context).append(": ").append(message_);
    return error(std::move(text), kind_);
  }

  static error endOfStream() { return error("EOF", errorKind::endOfStream); }
  static error truncated() { return error("unexpected EOF", errorKind::truncated); }

 private:
  std::string message_;
  errorKind kind_ = errorKind::failure;
};

}  // namespace tamrinet::common
