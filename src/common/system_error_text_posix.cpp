#include "common/errno_text.hpp"
#include "common/system_error_text.hpp"

namespace tamrinet::common {

std::string systemErrorText(int code) { return errnoText(code); }

}  // namespace tamrinet::common
