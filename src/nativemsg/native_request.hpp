// Requests from the browser extension: one JSON object with a type and, for frames, base64 data.
#pragma once

#include <string>
#include <string_view>

#include "common/result.hpp"

namespace tamrinet::nativemsg {

struct nativeRequest {
  std::string Type;  // compared byte for byte
  std::string Data;  // "frame": the frame in standard base64
};

// Keys match exactly or else without regard to letter case; unknown keys are ignored; a null or
// absent key leaves its field empty; a top-level null is an empty request. Anything that is not
// one JSON value, a top-level value other than an object or null, or another type under a known
// key fails.
common::result<nativeRequest> decodeNativeRequest(std::string_view json);

}  // namespace tamrinet::nativemsg
