// The Windows texts: FormatMessage's sentences without their line break, and the UTF-8/UTF-16
// conversion the wide-character calls go through. Windows only.
#ifdef _WIN32

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "common/windows_error_text.hpp"
#include "common/windows_utf16.hpp"

namespace tamrinet::common {
namespace {

TEST(WindowsErrorText, IsTheSystemsSentenceWithoutItsLineBreak) {
  for (unsigned long code : {ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_MOD_NOT_FOUND,
                             ERROR_PROC_NOT_FOUND, ERROR_NO_MORE_ITEMS}) {
    SCOPED_TRACE(code);
    const std::string text = windowsErrorText(code);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << text;
    EXPECT_NE(text.back(), ' ');
    EXPECT_EQ(text.find("winapi error"), std::string::npos) << text;
  }
  // Distinct codes, distinct sentences: the code reached FormatMessage.
  EXPECT_NE(windowsErrorText(ERROR_MOD_NOT_FOUND), windowsErrorText(ERROR_PROC_NOT_FOUND));
}

TEST(WindowsErrorText, ACodeWithoutASentenceIsNamedByNumber) {
  EXPECT_EQ(windowsErrorText(0x2000ABCDul), "winapi error #536914893");
}

TEST(WindowsUtf16, ConvertsBothWaysAcrossThePlanes) {
  const struct {
    std::string utf8;
    std::wstring utf16;
  } cases[] = {
      {"", L""},
      {"VM", L"VM"},
      {"t\xc3\xa4mri", L"t\u00e4mri"},
      {"\xe2\x9a\xa1", L"\u26a1"},
      {"\xf0\x9f\x98\x80", L"\xd83d\xde00"},  // U+1F600 as a surrogate pair
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.utf8);
    EXPECT_EQ(utf8ToUtf16(c.utf8), c.utf16);
    EXPECT_EQ(utf16ToUtf8(c.utf16), c.utf8);
  }
}

TEST(WindowsUtf16, BrokenInputBecomesReplacementCharacters) {
  EXPECT_EQ(utf8ToUtf16("a\xff" "b"), L"a\ufffd" L"b");
  EXPECT_EQ(utf16ToUtf8(std::wstring(L"a") + wchar_t(0xd800) + L"b"), "a\xef\xbf\xbd" "b");
}

}  // namespace
}  // namespace tamrinet::common

#endif
