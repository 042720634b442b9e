#include "usernet/host/diagnostics.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <regex>

#include "support/environment.hpp"

namespace tamrinet::usernet::host {
namespace {

// Fixes the local zone for the duration of a test.
class zone {
 public:
  explicit zone(const char* tz) {
    const char* old = std::getenv("TZ");
    saved_ = old ? old : "";
    had_ = old != nullptr;
    testsupport::setEnvironment("TZ", tz);
    testsupport::reloadTimeZone();
  }
  ~zone() {
    if (had_) {
      testsupport::setEnvironment("TZ", saved_);
    } else {
      testsupport::unsetEnvironment("TZ");
    }
    testsupport::reloadTimeZone();
  }

 private:
  std::string saved_;
  bool had_;
};

std::chrono::system_clock::time_point at(std::time_t seconds, int micros = 0) {
  return std::chrono::system_clock::from_time_t(seconds) + std::chrono::microseconds(micros);
}

TEST(diagnosticsTest, switchLinesQuoteWhatIsNotBare) {
  zone utc("UTC");
  EXPECT_EQ(formatDiagnosticLine(at(1797336458), stack::diagnosticLevel::error,
                                 "cannot receive packets from pipe, disconnecting: cannot read size "
                                 "from socket: EOF"),
            "time=\"2026-12-15T12:07:38Z\" level=error msg=\"cannot receive packets from pipe, "
            "disconnecting: cannot read size from socket: EOF\"\n");
  // A bare value stays bare; a line break inside the message is escaped.
  EXPECT_EQ(formatDiagnosticLine(at(0), stack::diagnosticLevel::warning, "a-b.c_d/e@f^g+h"),
            "time=\"1970-01-01T00:00:00Z\" level=warning msg=a-b.c_d/e@f^g+h\n");
  EXPECT_EQ(formatDiagnosticLine(at(0), stack::diagnosticLevel::error,
                                 "Can't proxy a datagram to udp: Network is unreachable\n"),
            "time=\"1970-01-01T00:00:00Z\" level=error msg=\"Can't proxy a datagram to udp: "
            "Network is unreachable\\n\"\n");
}

TEST(diagnosticsTest, switchLinesCarryTheZoneOffset) {
  zone east("XYZ-5:30");
  EXPECT_EQ(formatDiagnosticLine(at(0), stack::diagnosticLevel::error, "x"),
            "time=\"1970-01-01T05:30:00+05:30\" level=error msg=x\n");
  zone west("XYZ+3");
  EXPECT_EQ(formatDiagnosticLine(at(0), stack::diagnosticLevel::error, "x"),
            "time=\"1969-12-31T21:00:00-03:00\" level=error msg=x\n");
}

TEST(diagnosticsTest, martianLineHasItsOwnFormat) {
  zone utc("UTC");
  std::string line = formatMartianLine(at(1797336458, 42), 4321, true, {"network_ipv4.cpp", 64});
  EXPECT_TRUE(std::regex_match(
      line, std::regex(R"(W1215 12:07:38\.000042 +4321 network_ipv4\.cpp:64\] Martian packet dropped )"
                       R"(with loopback source address\. If your traffic is unexpectedly dropped, )"
                       R"(you may want to allow martian packets\.\n)")))
      << line;
  EXPECT_NE(formatMartianLine(at(0), 1, false, {"network_ipv4.cpp", 64}).find("loopback destination address."),
            std::string::npos);
}

}  // namespace
}  // namespace tamrinet::usernet::host
