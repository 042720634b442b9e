// tap_bridge: carries the Ethernet frames of a TAP device, moved into a network namespace where a
// real TCP/IP stack (the test guest) uses it, to and from the gateway's userspace network.
//
//   tap_bridge [--tap NAME] [--netns NS] [--native-host PROGRAM]
//              [--websocket URL --admin-token-file FILE [--origin O] [--batch N] [--insecure]
//                           [--ws-client beast|raw]]
//              [--drop P] [--duplicate P] [--reorder P] [--seed N] [--counters FILE]
//              [--threads N]
// (bridge_options.cpp: the table of these options, read by the program's own option machinery).
//
// By default the frames go to a userspace device in this process; with --native-host they go
// through PROGRAM run as a native messaging host (the bridge plays the browser extension); with
// --websocket they go through a running gateway's /v1/ethernet (the bridge plays the browser page:
// it asks the administration API for a session with the admin token, then opens the tunnel; up to
// N guest frames that are ready at once travel as one batch message; --insecure takes any TLS
// certificate; --ws-client picks the raw WebSocket client, the default, which reads many frames at
// once, or Boost.Beast's).
// Prints "ready" on standard output once the TAP device is in its namespace and the network is
// open; runs until SIGINT or SIGTERM, or until the network ends. With --counters, the in-process
// network's counters are written to FILE ("name value" lines) when it stops. Over a WebSocket, the
// link's counters are printed on standard error when it ends ("websocket link: ..."). SIGUSR1
// prints the frames through the TAP so far ("tap frames: from-guest N to-guest M"). --threads:
// the I/O threads, by default 2 in-process and with --native-host, 1 as a WebSocket client.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/resource_limits.hpp"
#include "common/task_failure.hpp"
#include "bridge_options.hpp"
#include "device_link.hpp"
#include "fault_injector.hpp"
#include "gateway_session.hpp"
#include "native_host_link.hpp"
#include "segment_coalescer.hpp"
#include "tap_device.hpp"
#include "websocket_link.hpp"
#include "usernet/host/userspace_device.hpp"

namespace asio = boost::asio;
using namespace tamrinet;

namespace {

// Frames read from the TAP without waiting after each wait for it, at most.
constexpr std::size_t tapBurst = 32;

// After each wait the TAP (non-blocking) is read on without waiting, up to a burst, so that what
// the guest has ready now is handed on together and nothing waits for more: as shared messages
// with --batch N (N frames a burst), frame by frame otherwise. Frame buffers are reused.
// Frames through the TAP, counted before segments are joined for the guest (so that a joined
// write counts its segments); reported on SIGUSR1, for benchmarks.
struct tapFrameCounts {
  std::atomic<std::uint64_t> fromGuest{0};
  std::atomic<std::uint64_t> toGuest{0};
};

asio::awaitable<void> guestToGateway(asio::posix::stream_descriptor& tap, tools::frameLink& link,
                                     tools::faultInjector faults, std::size_t batch,
                                     tapFrameCounts& counts) {
  std::vector<std::uint8_t> buffer(tools::vnetHeaderSize + 65536);
  std::vector<std::vector<std::uint8_t>> ready;
  std::size_t count = 0;
  // Each read is a virtio-net header and a frame; no offload is asked of the guest's kernel, so
  // the header says nothing the frame does not.
  auto take = [&](std::size_t n) {
    if (n < tools::vnetHeaderSize) return;
    counts.fromGuest.fetch_add(1, std::memory_order_relaxed);
    std::span<const std::uint8_t> frame(buffer.data() + tools::vnetHeaderSize, n - tools::vnetHeaderSize);
    if (!faults.active()) {
      if (ready.size() <= count) ready.emplace_back();
      ready[count++].assign(frame.begin(), frame.end());
      return;
    }
    for (auto& passed : faults.pass({frame.begin(), frame.end()})) {
      if (ready.size() <= count) ready.emplace_back();
      ready[count++] = std::move(passed);
    }
  };
  const std::size_t burst = batch > 1 ? batch : tapBurst;
  bool tapEnded = false;
  while (!tapEnded) {
    auto [ec, n] = co_await tap.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    count = 0;
    take(n);
    while (count < burst) {
      boost::system::error_code again;
      n = tap.read_some(asio::buffer(buffer), again);
      if (again) {
        tapEnded = again != asio::error::would_block && again != asio::error::try_again;
        break;
      }
      take(n);
    }
    if (batch == 1) {
      for (std::size_t i = 0; i < count; ++i) {
        const bool sent = co_await link.send(ready[i]);
        if (!sent) co_return;
      }
    } else {
      const bool sent = co_await link.sendMany(std::span(ready.data(), count));
      if (!sent) co_return;
    }
  }
}

// A TAP write seldom has to wait (the kernel queues the frame or drops it), so it is made at once
// on the non-blocking descriptor and waits for room only when told it would block.
asio::awaitable<bool> writeToTap(asio::posix::stream_descriptor& tap, const tools::tapWrite& write) {
  const std::array<asio::const_buffer, 2> buffers{
      asio::buffer(write.header), asio::buffer(write.frame.data(), write.frame.size())};
  while (true) {
    boost::system::error_code ec;
    tap.write_some(buffers, ec);
    if (!ec) co_return true;
    if (ec != asio::error::would_block && ec != asio::error::try_again) co_return false;
    auto [waitError] = co_await tap.async_wait(asio::posix::descriptor_base::wait_write,
                                               asio::as_tuple(asio::use_awaitable));
    if (waitError) co_return false;
  }
}

// Without faults to inject, the TCP segments of a burst that belong together reach the guest as
// one (segment_coalescer.hpp); with them, every frame goes alone so that each can be dropped,
// duplicated or held back.
// Owns the TAP's end: it closes the TAP once the network has ended, whatever ended it.
asio::awaitable<void> gatewayToGuest(asio::posix::stream_descriptor& tap, tools::frameLink& link,
                                     tools::faultInjector faults, asio::signal_set& signals,
                                     tapFrameCounts& counts) {
  tools::segmentCoalescer coalescer;
  bool tapOpen = true;
  while (tapOpen) {
    auto frames = co_await link.receiveMany();
    if (frames.empty()) break;
    counts.toGuest.fetch_add(frames.size(), std::memory_order_relaxed);
    if (!faults.active()) {
      for (const auto& write : coalescer.coalesce(frames)) {
        tapOpen = co_await writeToTap(tap, write);
        if (!tapOpen) break;
      }
      continue;
    }
    for (auto frame : frames) {
      for (auto& f : faults.pass({frame.begin(), frame.end()})) {
        tapOpen = tapOpen && co_await writeToTap(tap, tools::tapWrite{{}, f});
      }
      if (!tapOpen) break;
    }
  }
  // The TAP is gone (closed on a stop signal, or failing) while the link may still run: the link
  // is closed and read on to its end, because the raw WebSocket client completes its closing
  // handshake only when someone reads the gateway's reply (else it waits out its time limit).
  if (!tapOpen) {
    link.close();
    for (;;) {
      auto rest = co_await link.receiveMany();
      if (rest.empty()) break;
    }
  }
  // The network ended: let the guest side and the signal watch end too.
  boost::system::error_code ignored;
  tap.close(ignored);
  signals.cancel();
}

}  // namespace

int main(int argc, char** argv) {
  if (auto raised = common::raiseOpenFileLimit(); !raised) {
    std::cerr << "tap_bridge: " << raised.error().message() << "\n";
  }
  const std::vector<std::string_view> arguments(argv + 1, argv + argc);
  const tools::bridgeCommandLine parsed = tools::parseBridgeCommandLine(arguments);
  if (parsed.what == tools::bridgeCommandLine::status::help) {
    std::cout << tools::bridgeUsageText();
    return 0;
  }
  if (parsed.what == tools::bridgeCommandLine::status::error) {
    std::cerr << "tap_bridge: " << parsed.message << "\n" << tools::bridgeUsageText();
    return 2;
  }
  const tools::bridgeOptions& options = parsed.options;

  // One thread takes no locks in the scheduler.
  asio::io_context io(options.threads == 1 ? 1 : BOOST_ASIO_CONCURRENCY_HINT_DEFAULT);
  // With more than one thread the bridge's own tasks, its TAP, its signal watch and its link's
  // ends share one strand: a WebSocket stream takes one reader and one writer only from one
  // strand, and the TAP is closed by one task while another reads it. One thread is one already.
  // The in-process network runs on a strand of its own.
  const asio::any_io_executor where =
      options.threads > 1 ? asio::any_io_executor(asio::make_strand(io)) : io.get_executor();
  std::unique_ptr<tools::websocketLink> websocket;
  if (!options.websocket.empty()) {
    auto token = tools::readAdminToken(options.adminTokenFile);
    if (!token) {
      std::cerr << "tap_bridge: " << token.error().message() << "\n";
      return 1;
    }
    auto created = tools::websocketLink::create(
        where, {options.websocket, *token, options.origin, options.batch, options.insecure, options.client});
    if (!created) {
      std::cerr << "tap_bridge: " << created.error().message() << "\n";
      return 1;
    }
    websocket = std::move(*created);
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

  asio::thread_pool blocking(4);
  std::unique_ptr<tools::frameLink> link;
  tools::nativeHostLink* nativeHost = nullptr;
  tools::websocketLink* websocketLink = websocket.get();
  if (websocket) {
    link = std::move(websocket);
  } else if (options.nativeHost.empty()) {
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
    auto started = tools::nativeHostLink::start(where, options.nativeHost);
    if (!started) {
      std::cerr << "tap_bridge: " << started.error().message() << "\n";
      return 1;
    }
    nativeHost = started->get();
    link = std::move(*started);
  }
  asio::posix::stream_descriptor tap(where, *fd);
  tap.non_blocking(true);  // frames toward the guest are written at once (writeToTap)

  tapFrameCounts counts;
  asio::signal_set signals(where, SIGINT, SIGTERM, SIGUSR1);
  // SIGUSR1 prints the frame counts; the others close both ends, which lets every task finish on
  // its own, so the network's last lines get out.
  std::function<void(const boost::system::error_code&, int)> onSignal =
      [&](const boost::system::error_code& ec, int number) {
        if (ec) return;
        if (number == SIGUSR1) {
          std::cerr << "tap frames: from-guest " << counts.fromGuest.load() << " to-guest "
                    << counts.toGuest.load() << std::endl;
          signals.async_wait(onSignal);
          return;
        }
        // gatewayToGuest ends with the link and then closes the TAP, which ends guestToGateway.
        link->close();
      };
  signals.async_wait(onSignal);
  // What a task that failed leaves behind: both ends closed and nothing more to wait for.
  auto endOnStrand = [&] {
    link->close();
    boost::system::error_code ignored;
    tap.close(ignored);
    signals.cancel();
  };
  int status = 0;
  auto run = [&]() -> asio::awaitable<void> {
    std::string failed;
    const bool hostOpened = !nativeHost || co_await nativeHost->open();
    if (!hostOpened) {
      failed = "the native messaging host did not open its network";
    } else if (websocketLink) {
      if (auto opened = co_await websocketLink->open(); !opened) failed = opened.error().message();
    }
    if (!failed.empty()) {
      std::cerr << "tap_bridge: " << failed << "\n";
      status = websocketLink ? 1 : 0;
      endOnStrand();  // the tasks that would close the TAP never started
      co_return;
    }
    asio::co_spawn(where,
                   guestToGateway(tap, *link, tools::faultInjector(options.faults, options.seed),
                                  options.batch, counts),
                   common::onTaskFailure("guestToGateway", [&] { link->close(); }));
    asio::co_spawn(where,
                   gatewayToGuest(tap, *link, tools::faultInjector(options.faults, options.seed + 1),
                                  signals, counts),
                   common::onTaskFailure("gatewayToGuest", [&] { endOnStrand(); }));
    std::cout << "ready" << std::endl;
  };
  asio::co_spawn(where, run(), common::onTaskFailure("tap_bridge", [&] { endOnStrand(); }));

  std::vector<std::thread> more;
  for (int i = 1; i < options.threads; ++i) more.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : more) t.join();
  blocking.join();
  if (websocketLink) {
    auto c = websocketLink->counters();
    if (!websocketLink->ending().empty()) std::cerr << "tap_bridge: " << websocketLink->ending() << "\n";
    std::cerr << "websocket link: " << c.messagesSent << " messages sent (" << c.batchesSent
              << " batches) with " << c.framesSent << " frames, " << c.framesSkipped
              << " frames skipped, " << c.messagesReceived << " messages received\n";
  }
  return status;
}
