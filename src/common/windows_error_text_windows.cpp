#include "common/windows_error_text.hpp"

#include <windows.h>

#include <memory>
#include <string_view>

#include "common/windows_utf16.hpp"

namespace tamrinet::common {
namespace {

struct localFree {
  void operator()(wchar_t* p) const { ::LocalFree(p); }
};

}  // namespace

std::string windowsErrorText(unsigned long code) {
  wchar_t* buffer = nullptr;
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  const std::unique_ptr<wchar_t, localFree> owned(buffer);
  if (length == 0 || buffer == nullptr) return "winapi error #" + std::to_string(code);
  std::wstring_view text(buffer, length);
  // System messages end in "\r\n", some with a blank before it.
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) {
    text.remove_suffix(1);
  }
  return utf16ToUtf8(text);
}

}  // namespace tamrinet::common
