#include "common/system_error_text.hpp"
#include "common/windows_error_text.hpp"

namespace tamrinet::common {

std::string systemErrorText(int code) { return windowsErrorText(static_cast<unsigned long>(code)); }

}  // namespace tamrinet::common
