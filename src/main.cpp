// The program's entry: reads the environment and the command line, chooses the mode (native
// messaging host, adapter preparation or gateway server) and turns its outcome into the exit
// status: 0 normal end, 1 fatal error (logged first), 2 unusable command line.
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "backends/open_gateway_device.hpp"
#include "cli/command_line.hpp"
#include "cli/program_name.hpp"
#include "cli/server_inputs.hpp"
#include "common/quoted_text.hpp"
#include "common/ipv4_address.hpp"
#include "common/log.hpp"
#include "common/resource_limits.hpp"
#include "gateway/run_server.hpp"
#include "http/tls_library.hpp"
#include "nativemsg/native_messaging.hpp"

namespace {

using namespace tamrinet;

#ifdef _WIN32
constexpr cli::pathRules programPathRules = cli::pathRules::windows;
#else
constexpr cli::pathRules programPathRules = cli::pathRules::posix;
#endif

constexpr int exitOk = 0;
constexpr int exitFatal = 1;
constexpr int exitUsage = 2;

std::string environmentValue(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

int runNativeMessagingMode() {
  if (auto done = nativemsg::runNativeMessaging(); !done) {
    common::logLine(done.error().message());
    return exitFatal;
  }
  return exitOk;
}

int prepareAdapter(const cli::options& values) {
  boost::asio::io_context io;
  boost::asio::thread_pool blockingPool(1);
  int status = exitOk;
  {
    auto device = backends::openGatewayDevice({io.get_executor(), &blockingPool}, values.backend,
                                            values.tap);
    if (!device) {
      common::logLine(device.error().message());
      status = exitFatal;
    } else {
      (void)(*device)->Close();  // nothing was carried; a failed release changes nothing
      // Let tasks woken by the close finish before the device and its executor go away.
      io.poll();
      common::logLine("adapter " + values.tap + " is ready");
    }
  }
  blockingPool.stop();
  blockingPool.join();
  return status;
}

int runServerMode(const cli::options& values) {
  gateway::serverSettings settings;
  settings.adminToken = values.adminToken;
  settings.legacyToken = values.token;
  if (!values.adminTokenFile.empty()) {
    auto token = cli::readTokenFile(values.adminTokenFile);
    if (!token) {
      common::logLine("read admin token file: " + token.error().message());
      return exitFatal;
    }
    settings.adminToken = std::move(*token);
  }
  if (!values.tokenFile.empty()) {
    auto token = cli::readTokenFile(values.tokenFile);
    if (!token) {
      common::logLine("read browser token file: " + token.error().message());
      return exitFatal;
    }
    settings.legacyToken = std::move(*token);
  }
  if (settings.adminToken.empty() && settings.legacyToken.empty()) {
    common::logLine("set -admin-token/TAMRINET_ADMIN_TOKEN (recommended) or a legacy -token");
    return exitFatal;
  }
  auto guestNetwork = common::ipv4Prefix::parse(values.guestNetwork);
  if (!guestNetwork) {
    common::logLine("invalid -guest-network: " + common::quoteText(values.guestNetwork));
    return exitFatal;
  }

  settings.backend = values.backend;
  settings.tapName = values.tap;
  settings.allowQuery = values.allowQueryToken;
  settings.defaultTTL = values.sessionTTL;
  settings.maxTTL = values.maxSessionTTL;
  settings.policy.allowPrivate = values.allowPrivateEgress;
  settings.policy.guestNetwork = *guestNetwork;
  settings.maxSessionBytes = values.maxSessionBytes;
  settings.allowOrigins = cli::splitOrigins(values.allowOrigin);
  settings.listen = values.listen;
  settings.tlsCert = values.tlsCert;
  settings.tlsKey = values.tlsKey;
  return gateway::runServer(settings, backends::openGatewayDevice);
}

}  // namespace

int main(int argc, char** argv) {
  http::setUpTlsLibrary();
  // Each guest TCP connection holds a socket. Still usable with the lower limit, so only logged.
  if (auto raised = common::raiseOpenFileLimit(); !raised) {
    common::logLine(raised.error().message());
  }
  std::string_view programName = argc > 0 && argv[0] != nullptr ? argv[0] : "";
  cli::environmentDefaults environment{environmentValue("TAMRINET_TOKEN"),
                                       environmentValue("TAMRINET_ADMIN_TOKEN")};
  std::vector<std::string_view> arguments;
  for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);

  cli::parseOutcome parsed = cli::parseCommandLine(arguments, environment);
  switch (parsed.what) {
    case cli::parseOutcome::status::help:
      common::writeStandardError(cli::usageText(programName));
      return exitOk;
    case cli::parseOutcome::status::error:
      common::writeStandardError(parsed.message + "\n" + cli::usageText(programName));
      return exitUsage;
    case cli::parseOutcome::status::run:
      break;
  }

  const cli::options& values = parsed.values;
  if (values.nativeMessaging || cli::isNativeHostProgramName(programName, programPathRules)) {
    return runNativeMessagingMode();
  }
  if (values.prepareAdapter) return prepareAdapter(values);
  return runServerMode(values);
}
