#include "common/errno_text.hpp"

#include "common/c_library_error.hpp"

namespace tamrinet::common {

std::string errnoText(int errnum) {
  std::string text = cLibraryErrorText(errnum);
  // The C library capitalises its sentences; messages here are lower case.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      (text.size() == 1 || text[1] < 'A' || text[1] > 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

}  // namespace tamrinet::common
