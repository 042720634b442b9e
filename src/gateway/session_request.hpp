// Decoding the body of a session-creation request: the first JSON value of the body, which must be
// an object (or null, or nothing but JSON white space, both meaning an empty object) with two
// optional members, "origin" (a string) and "ttlSeconds" (an integer that fits a signed 64-bit
// number). Keys match exactly or, failing that, under Unicode simple case folding; unknown members
// are ignored; a repeated key's last value wins; a null value leaves the member as it was. Input
// is fed incrementally and parsing stops at the end of the first value: whatever follows it is
// neither read nor checked. Invalid UTF-8 inside strings becomes U+FFFD. Any nesting depth is
// accepted, so only the caller's byte limit bounds the work.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace tamrinet::gateway {

struct sessionRequest {
  std::string origin;          // empty = any origin
  std::int64_t ttlSeconds = 0;  // 0 or negative = the default lifetime
};

class sessionRequestDecoder {
 public:
  enum class state { needMore, complete, invalid };

  sessionRequestDecoder();
  ~sessionRequestDecoder();
  sessionRequestDecoder(const sessionRequestDecoder&) = delete;
  sessionRequestDecoder& operator=(const sessionRequestDecoder&) = delete;

  // Feeds the next bytes of the body. Once the result is complete or invalid, further calls
  // change nothing.
  state write(std::string_view bytes);
  // The body has ended: completes a value that needs its end to be seen (a number), or reports
  // the empty object for a body of white space only.
  state end();

  // The decoded request; meaningful once write or end returned complete.
  const sessionRequest& request() const;

 private:
  struct impl;
  std::unique_ptr<impl> impl_;
};

}  // namespace tamrinet::gateway
