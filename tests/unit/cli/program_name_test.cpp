#include "cli/program_name.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tamrinet::cli {
namespace {

TEST(ProgramName, SelectsNativeHost) {
  struct testCase {
    std::string argv0;
    pathRules rules;
    bool want;
  };
  const testCase cases[] = {
      {"tamrinet-native-host", pathRules::posix, true},
      {"/usr/lib/tamrinet/tamrinet-native-host.exe", pathRules::posix, true},
      {"./TAMRINET-NATIVE-HOST.EXE", pathRules::posix, true},
      {"Tamrinet-Native-Host-x64.exe", pathRules::posix, true},
      // U+0130 lower-cases to "i" under the simple case mapping.
      {"TAMR\u0130NET-NATIVE-HOST", pathRules::posix, true},
      {"my-tamrinet-native-host.exe", pathRules::posix, false},
      {"tamrinet-native-hos", pathRules::posix, false},
      {"tamrinet_native_host", pathRules::posix, false},
      {"tamrinet-gateway", pathRules::posix, false},
      {"", pathRules::posix, false},
      {"/opt/tamrinet-native-host/gateway", pathRules::posix, false},
      {"/opt/tamrinet-native-host/", pathRules::posix, false},
      {"tamrinet\xff-native-host", pathRules::posix, false},
      // A backslash is part of a POSIX file name.
      {"C:\\bin\\tamrinet-native-host.exe", pathRules::posix, false},
      {"C:\\bin\\tamrinet-native-host.exe", pathRules::windows, true},
      {"C:\\Program Files\\Tamrinet\\TAMRINET-NATIVE-HOST.EXE", pathRules::windows, true},
      {"C:/bin/tamrinet-native-host.exe", pathRules::windows, true},
      {"C:tamrinet-native-host.exe", pathRules::windows, true},
      {"\\\\server\\share\\tamrinet-native-host.exe", pathRules::windows, true},
      {"\\\\?\\C:\\x\\Tamrinet-Native-Host.exe", pathRules::windows, true},
      {"D:my-tamrinet-native-host.exe", pathRules::windows, false},
      {"C:\\tamrinet-native-host\\gateway.exe", pathRules::windows, false},
      {"C:tamrinet-native-host.exe", pathRules::posix, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isNativeHostProgramName(c.argv0, c.rules), c.want)
        << c.argv0 << (c.rules == pathRules::windows ? " (windows)" : " (posix)");
  }
}

}  // namespace
}  // namespace tamrinet::cli
