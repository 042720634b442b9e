// The TAP bridge's command line, read by the program's own table machinery
// (cli/option_parser.hpp): "--tap NAME" and "-tap=NAME" alike. What main.cpp's header comment
// lists is all there is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "fault_injector.hpp"
#include "websocket_link.hpp"

namespace tamrinet::tools {

struct bridgeOptions {
  std::string tap = "tamri-guest0";
  std::string netns = "guest";
  std::string nativeHost;
  std::string websocket;
  std::string adminTokenFile;
  std::string origin;
  std::size_t batch = 1;  // 1 to 65535
  bool insecure = false;
  websocketClient client = websocketClient::raw;
  std::string counters;
  int threads = 2;  // at least 1: by default 2, or 1 as a WebSocket client
  faultRates faults;
  std::uint32_t seed = 1;
};

struct bridgeCommandLine {
  enum class status { run, help, error };
  status what = status::run;
  bridgeOptions options;  // for run
  std::string message;    // for error
};

// arguments: everything after the program name.
bridgeCommandLine parseBridgeCommandLine(std::span<const std::string_view> arguments);

// "usage: tap_bridge [options]" and one entry per option; every line ends with a line break.
std::string bridgeUsageText();

}  // namespace tamrinet::tools
