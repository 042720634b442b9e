// The host loop: reads requests one at a time, acts on them, and answers; each opened device gets
// one relay task that sends every frame it yields to the extension.
//
// Tasks: the loop, the relay tasks and the device's network (coroutines on one I/O thread), the
// reader thread of nativeRequestReader and the writer thread of nativeMessageWriter. The device lock guards only
// which device is current; it is never held while writing a response, and frames reach the
// device from the loop alone, one at a time.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/base64.hpp"
#include "common/task_failure.hpp"
#include "nativemsg/message_io.hpp"
#include "nativemsg/native_host.hpp"
#include "nativemsg/native_messaging.hpp"
#include "usernet/host/userspace_device.hpp"

namespace tamrinet::nativemsg {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using common::result;

namespace {

// How long the tasks of a closed device may take to end before the mode returns.
constexpr auto shutdownGrace = std::chrono::milliseconds(500);

struct hostState {
  asio::io_context& io;
  device::deviceContext deviceContext;
  deviceOpener openDevice;
  nativeRequestReader reader;
  std::shared_ptr<nativeMessageWriter> writer;

  std::mutex deviceMu;
  std::shared_ptr<device::packetDevice> current;

  void closeDevice() {
    std::shared_ptr<device::packetDevice> closing;
    {
      std::lock_guard lock(deviceMu);
      closing = std::move(current);
      current.reset();
    }
    if (closing) (void)closing->Close();
  }

  std::shared_ptr<device::packetDevice> currentDevice() {
    std::lock_guard lock(deviceMu);
    return current;
  }
};

// A burst of the device's frames, each already in the form its message carries.
struct encodedFrames final : device::frameSink {
  void take(std::span<const std::uint8_t> frame) override {
    frames.push_back(common::encodeBase64(frame));
  }
  std::vector<std::string> frames;
};

// Sends every frame the device yields until it fails (it fails once closed).
awaitable<void> relayNativeFrames(std::shared_ptr<device::packetDevice> device,
                                  std::shared_ptr<nativeMessageWriter> writer) {
  constexpr std::size_t framesPerRead = 32;
  std::vector<std::uint8_t> scratch(device::maxFrameSize);
  encodedFrames burst;
  while (true) {
    burst.frames.clear();
    auto n = co_await device->ReadFrames(scratch, burst, framesPerRead);
    if (!n) co_return;
    for (const auto& data : burst.frames) {
      const auto written = co_await writer->writeFrame(data);
      if (!written) co_return;
    }
  }
}

// Answers "open". Fails only when "ready" for a new device cannot be written.
awaitable<result<void>> onOpen(hostState& host) {
  std::shared_ptr<device::packetDevice> opened;
  {
    std::unique_lock lock(host.deviceMu);
    if (!host.current) {
      auto device = host.openDevice(host.deviceContext);
      if (!device) {
        lock.unlock();
        co_await host.writer->write("error", "", device.error().message());
        co_return result<void>{};
      }
      host.current = std::move(*device);
      opened = host.current;
    }
  }
  auto written = co_await host.writer->write("ready", "", "");
  if (!opened) co_return result<void>{};
  if (!written) {
    host.closeDevice();
    co_return written;
  }
  // "ready" goes out before the first frame of the new device.
  asio::co_spawn(host.io, relayNativeFrames(opened, host.writer),
                 common::onTaskFailure("native messaging relay"));
  co_return result<void>{};
}

awaitable<void> onFrame(hostState& host, const std::string& data) {
  auto frame = common::decodeBase64(data);
  if (!frame || !device::frameSizeFits(frame->size())) {
    co_await host.writer->write("error", "", "invalid Ethernet frame");
    co_return;
  }
  auto device = host.currentDevice();
  if (!device) {
    co_await host.writer->write("error", "", "network is not open");
    co_return;
  }
  if (auto r = co_await device->WriteFrame(*frame); !r) {
    co_await host.writer->write("error", "", r.error().message());
  }
}

awaitable<result<void>> hostLoop(hostState& host) {
  while (true) {
    auto request = co_await host.reader.next();
    if (!request) {
      host.closeDevice();
      auto kind = request.error().kind();
      if (kind == common::errorKind::endOfStream || kind == common::errorKind::truncated) {
        co_return result<void>{};
      }
      co_return common::fail(request.error());
    }
    const std::string& type = request->Type;
    if (type == "open") {
      if (auto r = co_await onOpen(host); !r) co_return r;
    } else if (type == "close") {
      host.closeDevice();
      if (auto r = co_await host.writer->write("closed", "", ""); !r) {
        host.closeDevice();
        co_return r;
      }
    } else if (type == "frame") {
      co_await onFrame(host, request->Data);
    } else {
      co_await host.writer->write("error", "", "unsupported message type");
    }
  }
}

}  // namespace

result<void> runNativeHost(hostOptions options) {
  // One I/O thread: the loop, the relays and the network hand frames to each other all the time,
  // and on one thread those hand-offs need no wake-ups. Blocking work has threads of its own.
  asio::io_context io(1);
  asio::thread_pool blocking(4);  // the system resolver of the device's network
  if (!options.openDevice) {
    options.openDevice = [](const device::deviceContext& context) {
      return usernet::host::openUserspaceDevice(context);
    };
  }
  hostState host{io,
                 device::deviceContext{io.get_executor(), &blocking},
                 std::move(options.openDevice),
                 nativeRequestReader(options.inputFd, io.get_executor()),
                 std::make_shared<nativeMessageWriter>(options.outputFd, io.get_executor()),
                 {},
                 {}};

  std::optional<result<void>> outcome;
  asio::co_spawn(io, hostLoop(host), [&](std::exception_ptr failure, result<void> r) {
    outcome = failure ? common::fail("native messaging host failed") : std::move(r);
  });
  while (!outcome && io.run_one() > 0) {
  }
  // The loop closed the device: give its network and relay a moment to finish on their own (the
  // network's closing line), without waiting on a reader of standard output that may never read.
  host.closeDevice();
  io.run_for(shutdownGrace);
  io.stop();
  // The reader and writer threads are detached (a blocked read or write must not keep the
  // process alive), so they must be told before the executor goes.
  host.reader.stopCompletions();
  host.writer->stopCompletions();
  blocking.stop();
  return outcome.value_or(result<void>{});
}

result<void> runNativeMessaging() { return runNativeHost(hostOptions{}); }

}  // namespace tamrinet::nativemsg
