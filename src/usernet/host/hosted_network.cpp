#include "usernet/host/hosted_network.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <unordered_map>
#include <vector>

#include "common/process_id.hpp"
#include "common/task_failure.hpp"
#include "usernet/host/diagnostic_limiter.hpp"
#include "usernet/host/tcp_host_sockets.hpp"
#include "usernet/host/udp_host_sockets.hpp"
#include "usernet/stack/network.hpp"

namespace tamrinet::usernet::host {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;

namespace {

// Frames waiting for the guest before producers (the switch, host sockets) pause. A few dozen
// frames cover one reply burst (a fragmented 64 KiB datagram is 45 frames).
constexpr std::size_t guestQueueHighWater = 64;
// A network held back by that mark is woken once the reader has taken half of it, so that it
// refills the queue in one burst rather than a frame per wake-up.
constexpr std::size_t guestQueueRoomMark = guestQueueHighWater / 2;
// Producers that cannot pause (timers, resolver answers) may overshoot; past this, frames drop.
constexpr std::size_t guestQueueHardLimit = 1024;
// Guest frames handled back to back before the flush point runs anyway, so that a long batch
// still gets its ACKs on the way.
constexpr int maxGuestBurst = 32;

stack::instant monotonicNow() {
  return std::chrono::duration_cast<stack::instant>(
      std::chrono::steady_clock::now().time_since_epoch());
}

std::chrono::steady_clock::time_point toTimePoint(stack::instant t) {
  return std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(t));
}

class hostedNetworkImpl final : public hostedNetwork,
                                public std::enable_shared_from_this<hostedNetworkImpl>,
                                private stack::networkHost,
                                private tcpHostEvents,
                                private udpHostEvents {
 public:
  explicit hostedNetworkImpl(hostedNetworkOptions options)
      : strand_(asio::make_strand(options.executor)),
        pool_(options.blockingPool),
        resolve_(std::move(options.resolve)),
        diagnostics_(options.diagnostics ? std::move(options.diagnostics) : standardErrorSink()),
        onStopped_(std::move(options.onStopped)),
        network_(*this, options.network),
        deadline_(strand_),
        tcp_(strand_, *this),
        udp_(strand_, *this) {}

  void start(std::shared_ptr<frameChannel> channel) override {
    channel_ = std::move(channel);
    lookups_ = lookupService::of(strand_.get_inner_executor())
                   .open({strand_, pool_, std::move(resolve_),
                          [weak = weak_from_this()](stack::lookupId id,
                                                    const stack::dnsLookupResult& result) {
                            auto self = weak.lock();
                            if (!self || self->stopped_) return;
                            self->network_.onResolved(id, result, monotonicNow());
                            self->afterStackCall();
                          }});
    channel_->onGuestRoom([weak = weak_from_this(), strand = strand_] {
      asio::post(strand, [weak] {
        auto self = weak.lock();
        if (!self || self->stopped_) return;
        self->udp_.guestRoom();
        guestWakeHold hold(*self);
        self->network_.poll(monotonicNow());
        self->afterStackCall();
      });
    });
    // Everything of this network runs on its strand, so the stack needs no lock.
    asio::co_spawn(strand_, serveVirtualSwitch(shared_from_this()), failureHandler());
  }

 private:
  static awaitable<void> serveVirtualSwitch(std::shared_ptr<hostedNetworkImpl> self) {
    asio::co_spawn(self->strand_, timerLoop(self), self->failureHandler());
    co_await self->serve();
    self->stop();
  }

  awaitable<void> serve() {
    guestFrameBatch batch;
    while (!stopped_) {
      if (auto r = co_await channel_->takeFromGuest(batch); !r) {
        if (!stopped_) {
          reportError("cannot receive packets from pipe, disconnecting: cannot read size from "
                      "socket: " + r.error().message());
        }
        break;
      }
      // Guest input is never held back by frames waiting for the guest: its ACKs are what
      // frees them. The flush point waits for the end of the batch, so one ACK answers many
      // frames.
      guestWakeHold hold(*this);
      int burst = 0;
      for (const auto& frame : batch) {
        if (stopped_) break;
        const auto now = monotonicNow();
        network_.onGuestFrame(frame, now);
        if (++burst >= maxGuestBurst) {
          network_.poll(now);
          burst = 0;
        }
      }
      if (!stopped_) {
        network_.poll(monotonicNow());
        afterStackCall();
      }
      channel_->recycle(batch);
    }
  }

  // ---- networkHost ----

  std::span<std::uint8_t> guestFrameSlot() override {
    if (stopped_) return {};
    return channel_->guestSlot();
  }

  void sendGuestFrame(std::size_t length) override {
    if (!stopped_) channel_->pushForGuest(length);
  }

  std::size_t guestQueueRoom() const override {
    const std::size_t queued = channel_->guestQueued();
    return queued >= guestQueueHighWater ? 0 : guestQueueHighWater - queued;
  }

  void tcpConnect(stack::tcpConnectionId id, const stack::tcpFlowKey& key) override {
    if (!stopped_) tcp_.connect(id, key);
  }
  std::size_t tcpSend(stack::tcpConnectionId id, std::span<const std::uint8_t> data) override {
    return tcp_.send(id, data);
  }
  void tcpShutdownSend(stack::tcpConnectionId id) override { tcp_.shutdownSend(id); }
  void tcpGrant(stack::tcpConnectionId id, std::size_t bytes) override { tcp_.grant(id, bytes); }
  void tcpClose(stack::tcpConnectionId id) override { tcp_.close(id); }
  void tcpAbort(stack::tcpConnectionId id) override { tcp_.abort(id); }

  // ---- tcpHostEvents: socket events into the stack, then its flush point ----

  template <class Call>
  void deliverTcpEvent(Call call) {
    if (stopped_) return;
    guestWakeHold hold(*this);
    const auto now = monotonicNow();
    call(now);
    network_.poll(now);
    afterStackCall();
  }

  void onTcpConnected(stack::tcpConnectionId id) override {
    deliverTcpEvent([&](stack::instant now) { network_.onTcpConnected(id, now); });
  }
  void onTcpConnectFailed(stack::tcpConnectionId id, stack::tcpConnectFailure failure,
                          std::string_view cause) override {
    deliverTcpEvent(
        [&](stack::instant now) { network_.onTcpConnectFailed(id, failure, cause, now); });
  }
  void onTcpFromHost(stack::tcpConnectionId id, std::span<const std::uint8_t> data) override {
    deliverTcpEvent([&](stack::instant now) { network_.onTcpFromHost(id, data, now); });
  }
  void onTcpHostEnded(stack::tcpConnectionId id) override {
    deliverTcpEvent([&](stack::instant now) { network_.onTcpHostEnded(id, now); });
  }
  void onTcpHostFailed(stack::tcpConnectionId id) override {
    deliverTcpEvent([&](stack::instant now) { network_.onTcpHostFailed(id, now); });
  }
  void onTcpWritable(stack::tcpConnectionId id) override {
    deliverTcpEvent([&](stack::instant now) { network_.onTcpWritable(id, now); });
  }

  void udpOpen(stack::udpFlowId id, const stack::udpFlowKey& key) override {
    if (!stopped_) udp_.open(id, key);
  }
  void udpSend(stack::udpFlowId id, std::span<const std::uint8_t> payload) override {
    udp_.send(id, payload);
  }
  void udpClose(stack::udpFlowId id) override { udp_.close(id); }

  // ---- udpHostEvents ----

  void onUdpFromHost(stack::udpFlowId id,
                     std::span<const std::span<const std::uint8_t>> datagrams) override {
    if (stopped_) return;
    const auto now = monotonicNow();
    for (auto datagram : datagrams) {
      if (stopped_) break;
      network_.onUdpFromHost(id, datagram, now);
    }
    afterStackCall();
  }
  void onUdpFlowFailed(stack::udpFlowId id) override {
    if (stopped_) return;
    network_.onUdpFlowFailed(id);
    afterStackCall();
  }
  void udpError(std::string message) override {
    if (udpErrorLines_.allow(monotonicNow())) reportError(std::move(message));
  }
  bool guestQueueFull() const override { return channel_->guestQueued() >= guestQueueHighWater; }
  void onUdpReaderFailed() override { stop(); }

  bool resolve(stack::lookupId id, const stack::dnsLookup& lookup) override {
    return !stopped_ && lookups_->resolve(id, lookup);
  }

  void diagnostic(stack::diagnosticLevel level, std::string message) override {
    diagnostics_(formatDiagnosticLine(std::chrono::system_clock::now(), level, message));
  }

  void martianPacket(bool loopbackSource, sourcePosition where) override {
    diagnostics_(formatMartianLine(std::chrono::system_clock::now(),
                                   static_cast<int>(common::currentProcessId()), loopbackSource,
                                   where));
  }

  // ---- tasks ----

  static awaitable<void> timerLoop(std::shared_ptr<hostedNetworkImpl> self) {
    while (!self->stopped_) {
      auto next = self->network_.nextDeadline();
      self->deadline_.expires_at(next ? toTimePoint(*next)
                                      : std::chrono::steady_clock::time_point::max());
      auto [ec] = co_await self->deadline_.async_wait(asio::as_tuple(use_awaitable));
      if (self->stopped_) break;
      if (!ec) {
        self->network_.onTimer(monotonicNow());
        self->afterStackCall();
      }
    }
  }

  // ---- helpers ----

  // The frames one stack call sends wake the device's reader once, at its end. Nests.
  class guestWakeHold {
   public:
    explicit guestWakeHold(hostedNetworkImpl& network) : network_(network) {
      if (network_.guestWakeHolds_++ == 0) network_.channel_->holdGuestWakes();
    }
    ~guestWakeHold() {
      if (--network_.guestWakeHolds_ == 0) network_.channel_->releaseGuestWakes();
    }
    guestWakeHold(const guestWakeHold&) = delete;
    guestWakeHold& operator=(const guestWakeHold&) = delete;

   private:
    hostedNetworkImpl& network_;
  };

  // A sooner deadline than the armed one wakes the timer loop to re-arm.
  void afterStackCall() {
    auto next = network_.nextDeadline();
    if (next && toTimePoint(*next) < deadline_.expiry()) deadline_.cancel();
  }

  void reportError(std::string message) {
    diagnostic(stack::diagnosticLevel::error, std::move(message));
  }

  // A task that died of an exception (allocation) ends the whole network, and its side of the channel with it,
  // so that the device's owner sees the end instead of a network that silently stopped.
  std::function<void(std::exception_ptr)> failureHandler() {
    return common::onTaskFailure("userspace network task", [weak = weak_from_this()] {
      auto self = weak.lock();
      if (!self) return;
      self->stop();
    });
  }

  void stop() {
    if (stopped_) return;
    stopped_ = true;
    if (onStopped_) {
      stack::networkCounters counters = network_.counters();
      counters.udpErrorLinesSuppressed = udpErrorLines_.suppressed();
      onStopped_(counters);
    }
    network_.onGuestDisconnected();
    if (lookups_) lookups_->close();
    udp_.closeAll();
    tcp_.abortAll();
    channel_->closeNetworkSide();
    deadline_.cancel();
  }

  asio::strand<asio::any_io_executor> strand_;
  std::shared_ptr<frameChannel> channel_;  // set by start(), before any task runs
  asio::thread_pool* pool_;
  resolveFunction resolve_;                 // handed to the lookup client by start()
  std::shared_ptr<lookupClient> lookups_;   // set by start()
  lineSink diagnostics_;
  std::function<void(const stack::networkCounters&)> onStopped_;
  stack::virtualNetwork network_;

  asio::steady_timer deadline_;
  int guestWakeHolds_ = 0;
  diagnosticLimiter udpErrorLines_;
  tcpHostSockets tcp_;
  udpHostSockets udp_;
  bool stopped_ = false;
};

}  // namespace

frameChannelLimits hostedNetwork::channelLimits() {
  frameChannelLimits limits;
  limits.guestSlots = guestQueueHardLimit;
  limits.guestRoomMark = guestQueueRoomMark;
  return limits;
}

std::shared_ptr<hostedNetwork> hostedNetwork::create(hostedNetworkOptions options) {
  return std::make_shared<hostedNetworkImpl>(std::move(options));
}

}  // namespace tamrinet::usernet::host
