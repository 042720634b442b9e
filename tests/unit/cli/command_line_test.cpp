#include "cli/command_line.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace tamrinet::cli {
namespace {

using namespace std::chrono_literals;
using status = parseOutcome::status;

parseOutcome parse(std::initializer_list<std::string_view> args, environmentDefaults env = {}) {
  std::vector<std::string_view> list(args);
  return parseCommandLine(list, env);
}

TEST(CommandLine, NoArgumentsGivesDefaultsAndEnvironmentTokens) {
  auto outcome = parse({}, {"legacy-from-env", "admin-from-env"});
  ASSERT_EQ(outcome.what, status::run);
  const options& o = outcome.values;
  EXPECT_EQ(o.backend, "userspace");
  EXPECT_EQ(o.listen, "127.0.0.1:8086");
  EXPECT_EQ(o.tap, "tamritap0");
  EXPECT_EQ(o.guestNetwork, "10.77.0.0/24");
  EXPECT_EQ(o.sessionTTL, 15min);
  EXPECT_EQ(o.maxSessionTTL, 1h);
  EXPECT_EQ(o.maxSessionBytes, 1073741824u);
  EXPECT_FALSE(o.nativeMessaging || o.prepareAdapter || o.allowQueryToken || o.allowPrivateEgress);
  EXPECT_EQ(o.token, "legacy-from-env");
  EXPECT_EQ(o.adminToken, "admin-from-env");
}

TEST(CommandLine, ValueForms) {
  struct testCase {
    std::vector<std::string_view> args;
    std::function<bool(const options&)> check;
  };
  const testCase cases[] = {
      {{"-listen", ":9000"}, [](const options& o) { return o.listen == ":9000"; }},
      {{"--listen=:9000"}, [](const options& o) { return o.listen == ":9000"; }},
      {{"-listen="}, [](const options& o) { return o.listen.empty(); }},
      {{"-allow-origin", "a=b,c"}, [](const options& o) { return o.allowOrigin == "a=b,c"; }},
      {{"-allow-origin=a=b"}, [](const options& o) { return o.allowOrigin == "a=b"; }},
      // The next argument is taken as the value even when it looks like an option.
      {{"-listen", "-tap"}, [](const options& o) { return o.listen == "-tap" && o.tap == "tamritap0"; }},
      {{"-token", "x", "-token", "y"}, [](const options& o) { return o.token == "y"; }},
      {{"-allow-origin=a", "-allow-origin=b"}, [](const options& o) { return o.allowOrigin == "b"; }},
      {{"-session-ttl", "90s"}, [](const options& o) { return o.sessionTTL == 90s; }},
      {{"-session-ttl=1h30m"}, [](const options& o) { return o.sessionTTL == 90min; }},
      {{"-session-ttl=-5m"}, [](const options& o) { return o.sessionTTL == -5min; }},
      {{"-max-session-ttl=0"}, [](const options& o) { return o.maxSessionTTL == 0s; }},
      {{"-max-session-bytes", "0"}, [](const options& o) { return o.maxSessionBytes == 0; }},
      {{"-max-session-bytes=0x10"}, [](const options& o) { return o.maxSessionBytes == 16; }},
      {{"-max-session-bytes=010"}, [](const options& o) { return o.maxSessionBytes == 8; }},
      {{"-max-session-bytes=18446744073709551615"},
       [](const options& o) { return o.maxSessionBytes == UINT64_MAX; }},
      // Booleans: bare name, or "=" with one of the accepted forms.
      {{"-native-messaging"}, [](const options& o) { return o.nativeMessaging; }},
      {{"--prepare-adapter=T"}, [](const options& o) { return o.prepareAdapter; }},
      {{"-allow-query-token=1"}, [](const options& o) { return o.allowQueryToken; }},
      {{"-allow-private-egress=True"}, [](const options& o) { return o.allowPrivateEgress; }},
      {{"-native-messaging", "-native-messaging=false"},
       [](const options& o) { return !o.nativeMessaging; }},
      {{"-native-messaging", "-native-messaging=0", "-native-messaging=TRUE"},
       [](const options& o) { return o.nativeMessaging; }},
      // A boolean never takes the next argument: "false" is the first non-option.
      {{"-prepare-adapter", "false", "-tap", "x"},
       [](const options& o) { return o.prepareAdapter && o.tap == "tamritap0"; }},
      {{"-token=from-flag"}, [](const options& o) { return o.token == "from-flag"; }},
  };
  for (const auto& c : cases) {
    auto outcome = parseCommandLine(c.args, {"env", "env"});
    ASSERT_EQ(outcome.what, status::run) << c.args.front() << ": " << outcome.message;
    EXPECT_TRUE(c.check(outcome.values)) << c.args.front();
  }
}

TEST(CommandLine, StopsAtFirstNonOption) {
  const std::vector<std::string_view> cases[] = {
      {"-tap", "t1", "chrome-extension://abc/", "-tap", "t2", "-bogus"},
      {"-tap", "t1", "-", "-tap", "t2"},
      {"-tap", "t1", "--", "-tap", "t2", "-bogus"},
      {"-tap", "t1", "", "-tap", "t2"},
      {"--tap=t1", "--", "--"},
  };
  for (const auto& args : cases) {
    auto outcome = parseCommandLine(args, {});
    ASSERT_EQ(outcome.what, status::run) << outcome.message;
    EXPECT_EQ(outcome.values.tap, "t1");
  }
}

TEST(CommandLine, ErrorMessages) {
  struct testCase {
    std::vector<std::string_view> args;
    std::string want;
  };
  const testCase cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--x=1"}, "flag provided but not defined: -x"},
      {{"-Listen=a"}, "flag provided but not defined: -Listen"},
      {{"-tap", "t", "-bogus", "-h"}, "flag provided but not defined: -bogus"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"---"}, "bad flag syntax: ---"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-listen"}, "flag needs an argument: -listen"},
      {{"-tap", "t", "--session-ttl"}, "flag needs an argument: -session-ttl"},
      {{"-session-ttl", "5"}, R"(invalid value "5" for flag -session-ttl: parse error)"},
      {{"-session-ttl=1d"}, R"(invalid value "1d" for flag -session-ttl: parse error)"},
      {{"-max-session-ttl="}, R"(invalid value "" for flag -max-session-ttl: parse error)"},
      {{"-session-ttl=9223372036854775808ns"},
       R"(invalid value "9223372036854775808ns" for flag -session-ttl: parse error)"},
      {{"-max-session-bytes=-1"}, R"(invalid value "-1" for flag -max-session-bytes: parse error)"},
      {{"-max-session-bytes=1GiB"},
       R"(invalid value "1GiB" for flag -max-session-bytes: parse error)"},
      {{"-max-session-bytes", "18446744073709551616"},
       R"(invalid value "18446744073709551616" for flag -max-session-bytes: value out of range)"},
      {{"-max-session-bytes=\t1"},
       R"(invalid value "\t1" for flag -max-session-bytes: parse error)"},
      {{"-native-messaging=yes"},
       R"(invalid boolean value "yes" for -native-messaging: parse error)"},
      {{"-allow-query-token="}, R"(invalid boolean value "" for -allow-query-token: parse error)"},
      {{"--prepare-adapter=tRUE"},
       R"(invalid boolean value "tRUE" for -prepare-adapter: parse error)"},
  };
  for (const auto& c : cases) {
    auto outcome = parseCommandLine(c.args, {});
    ASSERT_EQ(outcome.what, status::error) << c.want;
    EXPECT_EQ(outcome.message, c.want);
  }
}

TEST(CommandLine, HelpRequests) {
  const std::vector<std::string_view> cases[] = {
      {"-h"}, {"--h"}, {"-help"}, {"--help"}, {"-help=false"}, {"-h", "-bogus"},
      {"-tap", "x", "-h"},
  };
  for (const auto& args : cases) {
    EXPECT_EQ(parseCommandLine(args, {}).what, status::help) << args.back();
  }
  // After the end of the options "-h" is just an ignored argument.
  EXPECT_EQ(parse({"--", "-h"}).what, status::run);
  EXPECT_EQ(parse({"run", "-h"}).what, status::run);
}

TEST(CommandLine, UsageText) {
  const std::string want =
      "Usage of C:\\tools\\gw.exe:\n"
      "  -admin-token string\n"
      "    \tadmin bearer token used to create sessions\n"
      "  -admin-token-file string\n"
      "    \tread admin bearer token from a file\n"
      "  -allow-origin string\n"
      "    \tcomma-separated browser origins allowed to use legacy tokens\n"
      "  -allow-private-egress\n"
      "    \tallow guest access to private/link-local destination networks\n"
      "  -allow-query-token\n"
      "    \tallow legacy tokens in WebSocket query parameters\n"
      "  -backend string\n"
      "    \tpacket backend: userspace (default, unprivileged) or native (optional "
      "high-performance TAP/Wintun) (default \"userspace\")\n"
      "  -guest-network string\n"
      "    \tguest CIDR allowed to reach gateway services (default \"10.77.0.0/24\")\n"
      "  -listen string\n"
      "    \tHTTP/WebSocket listen address (default \"127.0.0.1:8086\")\n"
      "  -max-session-bytes uint\n"
      "    \tmaximum combined bytes per WebSocket session; 0 disables (default 1073741824)\n"
      "  -max-session-ttl duration\n"
      "    \tmaximum secure-session lifetime (default 1h0m0s)\n"
      "  -native-messaging\n"
      "    \trun as the Corvane Chrome Native Messaging userspace-network helper\n"
      "  -prepare-adapter\n"
      "    \tcreate/open the native packet adapter and exit\n"
      "  -session-ttl duration\n"
      "    \tdefault secure-session lifetime (default 15m0s)\n"
      "  -tap string\n"
      "    \texisting TAP interface (default \"tamritap0\")\n"
      "  -tls-cert string\n"
      "    \tTLS certificate file; requires -tls-key\n"
      "  -tls-key string\n"
      "    \tTLS private key file; requires -tls-cert\n"
      "  -token string\n"
      "    \toptional legacy static token\n"
      "  -token-file string\n"
      "    \tread legacy browser token from a file\n";
  EXPECT_EQ(usageText("C:\\tools\\gw.exe"), want);
}

}  // namespace
}  // namespace tamrinet::cli
