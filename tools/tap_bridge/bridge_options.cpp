#include "bridge_options.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "cli/option_parser.hpp"
#include "common/quoted_text.hpp"

namespace tamrinet::tools {
namespace {

// As typed: the numbers are brought into their ranges afterwards, as the bridge always did.
struct bridgeArguments {
  std::string adminTokenFile;
  std::uint64_t batch = 1;
  std::string counters;
  double drop = 0;
  double duplicate = 0;
  bool insecure = false;
  std::string nativeHost;
  std::string netns = "guest";
  std::string origin;
  double reorder = 0;
  std::uint64_t seed = 1;
  std::string tap = "tamri-guest0";
  std::uint64_t threads = 0;  // the mode's own: 2 in-process and with a native host, 1 as a client
  std::string websocket;
  std::string wsClient = "raw";
};

using bridgeOption = cli::optionSpecOf<bridgeArguments>;

constexpr std::array bridgeOptionSpecs = std::to_array<bridgeOption>({
    {"admin-token-file", &bridgeArguments::adminTokenFile,
     "with -websocket: the file of the admin token that asks for a session"},
    {"batch", &bridgeArguments::batch,
     "with -websocket: up to this many guest frames ready at once go as one batch message"},
    {"counters", &bridgeArguments::counters,
     "write the in-process network's counters to this file when it stops"},
    {"drop", &bridgeArguments::drop, "share of frames lost, each way"},
    {"duplicate", &bridgeArguments::duplicate, "share of frames sent twice, each way"},
    {"insecure", &bridgeArguments::insecure, "with -websocket: take any TLS certificate"},
    {"native-host", &bridgeArguments::nativeHost,
     "carry the frames through this program run as a native messaging host"},
    {"netns", &bridgeArguments::netns, "the network namespace the TAP device moves into"},
    {"origin", &bridgeArguments::origin, "with -websocket: the Origin of the page and its session"},
    {"reorder", &bridgeArguments::reorder,
     "share of frames held back and sent after the next one, each way"},
    {"seed", &bridgeArguments::seed, "seed of the faults' random choices"},
    {"tap", &bridgeArguments::tap, "the TAP device to make"},
    {"threads", &bridgeArguments::threads,
     "threads that run the bridge and its network; 0: two, or one as a WebSocket client"},
    {"websocket", &bridgeArguments::websocket,
     "carry the frames through a running gateway's tunnel at this ws:// or wss:// URL"},
    {"ws-client", &bridgeArguments::wsClient, "with -websocket: the client, raw or beast"},
});

static_assert(std::ranges::is_sorted(bridgeOptionSpecs, {}, &bridgeOption::name),
              "options are looked up and listed in byte order of their names");

bridgeCommandLine failure(std::string message) {
  bridgeCommandLine outcome;
  outcome.what = bridgeCommandLine::status::error;
  outcome.message = std::move(message);
  return outcome;
}

}  // namespace

bridgeCommandLine parseBridgeCommandLine(std::span<const std::string_view> arguments) {
  auto parsed = cli::parseOptions<bridgeArguments>(bridgeOptionSpecs, arguments, {});
  using status = cli::optionParse<bridgeArguments>::status;
  if (parsed.what == status::help) return {bridgeCommandLine::status::help, {}, {}};
  if (parsed.what == status::error) return failure(std::move(parsed.message));
  if (parsed.consumed < arguments.size()) {
    return failure("unexpected argument " + common::quoteText(arguments[parsed.consumed]));
  }
  const bridgeArguments& a = parsed.values;
  if (a.wsClient != "raw" && a.wsClient != "beast") {
    return failure("invalid value " + common::quoteText(a.wsClient) +
                   " for flag -ws-client: raw or beast");
  }
  if (!a.websocket.empty() && !a.nativeHost.empty()) {
    return failure("-websocket and -native-host exclude each other");
  }
  if (!a.websocket.empty() && a.adminTokenFile.empty()) {
    return failure("-websocket needs -admin-token-file");
  }
  bridgeCommandLine outcome;
  bridgeOptions& o = outcome.options;
  o.tap = a.tap;
  o.netns = a.netns;
  o.nativeHost = a.nativeHost;
  o.websocket = a.websocket;
  o.adminTokenFile = a.adminTokenFile;
  o.origin = a.origin;
  o.batch = static_cast<std::size_t>(std::clamp<std::uint64_t>(a.batch, 1, 65535));
  o.insecure = a.insecure;
  o.client = a.wsClient == "raw" ? websocketClient::raw : websocketClient::beast;
  o.counters = a.counters;
  // In-process, two threads let the TAP's kernel work overlap the network's. As a WebSocket
  // client the bridge only hands frames on: one thread, with no strand or wake-up between its
  // tasks, keeps it from being the slower end of the tunnel it measures.
  const std::uint64_t threads = a.threads != 0 ? a.threads : a.websocket.empty() ? 2 : 1;
  o.threads = static_cast<int>(std::min<std::uint64_t>(threads, 256));
  o.faults = {a.drop, a.duplicate, a.reorder};
  o.seed = static_cast<std::uint32_t>(a.seed);
  return outcome;
}

std::string bridgeUsageText() {
  return "usage: tap_bridge [options]\n" + cli::optionUsage<bridgeArguments>(bridgeOptionSpecs, {});
}

}  // namespace tamrinet::tools
