#pragma once

#include <string>
#include <string_view>

namespace tamrinet::nativemsg {

// Largest message either way, and the largest response the host writes.
inline constexpr std::size_t maxNativeMessage = 1048576;

// {"type":...,"data":...,"error":...}: compact, keys in this order, data and error only when not
// empty, strings escaped HTML-safe.
std::string encodeNativeResponse(std::string_view type, std::string_view data,
                                 std::string_view error);

}  // namespace tamrinet::nativemsg
