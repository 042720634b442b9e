/*
 * Builds one response's JSON by appending to a string, without the length that precedes it on
 * output.
 */
#include "nativemsg/native_response.hpp"

#include "common/json_writer.hpp"

namespace tamrinet::nativemsg {

std::string encodeNativeResponse(std::string_view type, std::string_view data,
                                 std::string_view error) {
  std::string out;
  // 32 covers the fixed text and all three pairs of quotes; type and escapes can still make out
  // grow.
  out.reserve(32 + data.size() + error.size());
  out.append("{\"type\":");
  common::appendJsonString(out, type);
  if (!data.empty()) {
    out.append(",\"data\":");
    common::appendJsonString(out, data);
  }
  if (!error.empty()) {
    out.append(",\"error\":");
    common::appendJsonString(out, error);
  }
  out.push_back('}');
  return out;
}

}  // namespace tamrinet::nativemsg
