// One parameter of a raw query string ("a=1&b=2"), form-decoded.
#pragma once

#include <string>
#include <string_view>

namespace tamrinet::http {

// The value of the first pair whose decoded key is name, or "" when there is none (a key without
// "=" has the empty value). A pair that does not decode, or that holds a ";" (once a separator, so
// its meaning is ambiguous), is skipped rather than spoiling the whole query.
std::string firstQueryValue(std::string_view rawQuery, std::string_view name);

}  // namespace tamrinet::http
