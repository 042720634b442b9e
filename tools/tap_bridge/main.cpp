// tap_bridge: carries the Ethernet frames of a TAP device, moved into a network namespace where a
// real TCP/IP stack (the test guest) uses it, to and from the gateway's userspace network.
//
//   tap_bridge [--tap NAME] [--netns NS] [--native-host PROGRAM]
//              [--drop P] [--duplicate P] [--reorder P] [--seed N] [--counters FILE]
//              [--threads N]
//
// By default the frames go to a userspace device in this process; with --native-host they go
// through PROGRAM run as a native messaging host (the bridge plays the browser extension).
// Prints "ready" on standard output once the TAP device is in its namespace and the network is
// open; runs until SIGINT or SIGTERM, or until the network ends. With --counters, the in-process
// network's counters are written to FILE ("name value" lines) when it stops.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "common/resource_limits.hpp"
#include "device_link.hpp"
#include "fault_injector.hpp"
#include "native_host_link.hpp"
#include "tap_device.hpp"
#include "usernet/host/userspace_device.hpp"

namespace asio = boost::asio;
using namespace tamrinet;

namespace {

struct bridgeOptions {
  std::string tap = "tamri-guest0";
  std::string netns = "guest";
  std::string nativeHost;
  std::string counters;
  int threads = 2;
  tools::faultRates faults;
  std::uint32_t seed = 1;
};

bool parseOptions(int argc, char** argv, bridgeOptions& o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) return false;
    std::string v = argv[++i];
    if (a == "--tap") o.tap = v;
    else if (a == "--netns") o.netns = v;
    else if (a == "--native-host") o.nativeHost = v;
    else if (a == "--drop") o.faults.drop = std::stod(v);
    else if (a == "--duplicate") o.faults.duplicate = std::stod(v);
    else if (a == "--reorder") o.faults.reorder = std::stod(v);
    else if (a == "--counters") o.counters = v;
    else if (a == "--threads") o.threads = std::max(1, std::stoi(v));
    else if (a == "--seed") o.seed = static_cast<std::uint32_t>(std::stoul(v));
    else return false;
  }
  return true;
}

asio::awaitable<void> guestToGateway(asio::posix::stream_descriptor& tap, tools::frameLink& link,
                                     tools::faultInjector faults) {
  std::vector<std::uint8_t> buffer(65536);
  while (true) {
    auto [ec, n] = co_await tap.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    for (auto& frame : faults.pass({buffer.begin(), buffer.begin() + n})) {
      if (!co_await link.send(frame)) co_return;
    }
  }
}

asio::awaitable<void> gatewayToGuest(asio::posix::stream_descriptor& tap, tools::frameLink& link,
                                     tools::faultInjector faults, asio::signal_set& signals) {
  while (true) {
    auto frame = co_await link.receive();
    if (!frame) break;
    for (auto& f : faults.pass(std::move(*frame))) {
      auto [ec, n] = co_await tap.async_write_some(asio::buffer(f), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
    }
  }
  // The network ended: let the guest side and the signal watch end too.
  boost::system::error_code ignored;
  tap.close(ignored);
  signals.cancel();
}

}  // namespace

int main(int argc, char** argv) {
  if (auto failed = common::raiseOpenFileLimit()) {
    std::cerr << "tap_bridge: " << failed->message() << "\n";
  }
  bridgeOptions options;
  if (!parseOptions(argc, argv, options)) {
    std::cerr << "usage: tap_bridge [--tap NAME] [--netns NS] [--native-host PROGRAM] "
                 "[--drop P] [--duplicate P] [--reorder P] [--seed N] [--counters FILE] [--threads N]\n";
    return 2;
  }
  auto fd = tools::createTap(options.tap);
  if (!fd) {
    std::cerr << "tap_bridge: " << fd.error().message() << "\n";
    return 1;
  }
  if (auto moved = tools::moveToNamespace(options.tap, options.netns); !moved) {
    std::cerr << "tap_bridge: " << moved.error().message() << "\n";
    return 1;
  }

  asio::io_context io;
  asio::thread_pool blocking(4);
  std::unique_ptr<tools::frameLink> link;
  tools::nativeHostLink* nativeHost = nullptr;
  if (options.nativeHost.empty()) {
    usernet::host::hostedNetworkOptions network;
    network.executor = io.get_executor();
    network.blockingPool = &blocking;
    if (!options.counters.empty()) {
      network.onStopped = [path = options.counters](const usernet::stack::networkCounters& c) {
        std::ofstream out(path);
        usernet::stack::visitCounters(c, [&](std::string_view name, std::uint64_t value) {
          out << name << ' ' << value << '\n';
        });
      };
    }
    auto device = usernet::host::openUserspaceDevice(std::move(network));
    if (!device) {
      std::cerr << "tap_bridge: " << device.error().message() << "\n";
      return 1;
    }
    link = std::make_unique<tools::deviceLink>(std::move(*device));
  } else {
    auto started = tools::nativeHostLink::start(io, options.nativeHost);
    if (!started) {
      std::cerr << "tap_bridge: " << started.error().message() << "\n";
      return 1;
    }
    nativeHost = started->get();
    link = std::move(*started);
  }
  asio::posix::stream_descriptor tap(io, *fd);

  asio::signal_set signals(io, SIGINT, SIGTERM);
  // Closing both ends lets every task finish on its own, so the network's last lines get out.
  signals.async_wait([&](auto, int) {
    link->close();
    boost::system::error_code ignored;
    tap.close(ignored);
  });
  auto run = [&]() -> asio::awaitable<void> {
    if (nativeHost && !co_await nativeHost->open()) {
      std::cerr << "tap_bridge: the native messaging host did not open its network\n";
      link->close();
      tap.close();
      signals.cancel();
      co_return;
    }
    asio::co_spawn(io, guestToGateway(tap, *link, tools::faultInjector(options.faults, options.seed)),
                   asio::detached);
    asio::co_spawn(io,
                   gatewayToGuest(tap, *link, tools::faultInjector(options.faults, options.seed + 1),
                                  signals),
                   asio::detached);
    std::cout << "ready" << std::endl;
  };
  asio::co_spawn(io, run(), asio::detached);

  std::vector<std::thread> more;
  for (int i = 1; i < options.threads; ++i) more.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : more) t.join();
  blocking.join();
  return 0;
}
