#include "usernet/host/hosted_network.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <unordered_map>
#include <vector>

#include "common/heap_release.hpp"
#include "common/process_id.hpp"
#include "common/resource_limits.hpp"
#include "common/task_failure.hpp"
#include "usernet/host/diagnostic_limiter.hpp"
#include "usernet/host/forwarded_traffic.hpp"
#include "usernet/host/guest_frame_queue.hpp"
#include "usernet/host/socket_reset.hpp"
#include "usernet/host/tcp_host_sockets.hpp"
#include "usernet/host/udp_host_sockets.hpp"
#include "usernet/stack/network.hpp"

namespace tamrinet::usernet::host {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;

namespace {

// What may wait for the guest before producers (the switch, host sockets) pause: 64 full-size
// frames' worth of bytes, which covers one reply burst (a fragmented 64 KiB datagram is 45
// frames) and lets small frames (short datagrams, ACKs) queue and leave in bursts several times
// as long; and at most this many frames, so that a burst of the largest datagrams read while
// there was room still fits below the hard limit (udpHostSockets::burst of 45 frames each).
constexpr std::size_t guestQueueHighWaterBytes = 64 * guestFrameQueue::slotSize;
constexpr std::size_t guestQueueHighWaterFrames = 256;
// A network held back by those marks is woken once the reader has all but emptied the queue, so
// that it refills the queue in one burst rather than a frame per wake-up.
constexpr std::size_t guestQueueRoomMark = 32;
// Producers that cannot pause (timers, resolver answers) may overshoot; past this, frames drop.
constexpr std::size_t guestQueueHardLimit = 1024;
static_assert(guestQueueHighWaterFrames + udpHostSockets::burst * 45 <= guestQueueHardLimit);
// Guest frames handled back to back before the flush point runs anyway, so that a long batch
// still gets its ACKs on the way.
constexpr int maxGuestBurst = 32;
// Host peers' datagrams posted to the strand and not yet taken: UDP has no back-pressure, so a
// flood beyond this is dropped rather than queued.
constexpr std::size_t maxForwardedDatagramsWaiting = 256;

// The limits of a network in this process: its TCP connections leave the descriptors the rest
// of the process needs.
stack::networkLimits processLimits() {
  stack::networkLimits limits;
  limits.tcpConnections = stack::networkLimits::tcpConnectionsFor(common::openFileLimit());
  return limits;
}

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
        network_(*this, options.network, processLimits()),
        deadline_(strand_),
        tcp_(strand_, *this),
        udp_(strand_, *this),
        forwards_(network_, tcp_) {}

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
                          },
                          nullptr});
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

  std::shared_ptr<device::guestForwarding> forwarding() override;

  // ---- port forwards, on the strand (posted by networkForwarding) ----

  void forwardConnection(device::forwardTag tag, asio::ip::tcp::socket socket,
                         const device::guestEndpoint& target) {
    if (stopped_) {
      resetAndClose(socket);
      return;
    }
    deliverTcpEvent([&](stack::instant now) {
      forwards_.connectToGuest(tag, std::move(socket), target, now);
    });
  }
  void forwardDatagram(device::forwardTag tag,
                       const std::shared_ptr<device::udpForwardReplies>& replies,
                       const device::hostPeer& peer, const device::guestEndpoint& target,
                       std::span<const std::uint8_t> datagram) {
    datagramsWaiting_.fetch_sub(1);
    if (stopped_) return;
    forwards_.sendToGuest(tag, replies, peer, target, datagram, monotonicNow());
    afterStackCall();
  }
  void setHostServices(std::vector<device::hostService> services) {
    forwards_.setHostServices(std::move(services));
  }
  void endForward(device::forwardTag tag) {
    deliverTcpEvent([&](stack::instant now) { forwards_.endForward(tag, now); });
  }
  // Taken from any thread before a datagram is posted; false: drop it.
  bool reserveDatagram() {
    if (datagramsWaiting_.fetch_add(1) < maxForwardedDatagramsWaiting) return true;
    datagramsWaiting_.fetch_sub(1);
    return false;
  }

  asio::strand<asio::any_io_executor> strand() const { return strand_; }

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
      // The frames of a batch arrived together: one reading of the clock for each burst of them.
      auto now = monotonicNow();
      int burst = 0;
      for (const auto& frame : batch) {
        if (stopped_) break;
        network_.onGuestFrame(frame, now);
        if (++burst >= maxGuestBurst) {
          network_.poll(now);
          burst = 0;
          now = monotonicNow();
        }
      }
      if (!stopped_) {
        udp_.flush();  // the burst's datagrams to each flow in one system call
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
    const auto load = channel_->guestQueueLoad();
    if (load.bytes >= guestQueueHighWaterBytes || load.frames >= guestQueueHighWaterFrames) return 0;
    const std::size_t slot = guestFrameQueue::slotSize;
    return std::min(guestQueueHighWaterFrames - load.frames,
                    (guestQueueHighWaterBytes - load.bytes + slot - 1) / slot);
  }

  void tcpConnect(stack::tcpConnectionId id, const stack::tcpFlowKey& key) override {
    if (stopped_) return;
    if (auto service = forwards_.serviceFor(id, key)) {
      tcp_.connect(id, *service);
      return;
    }
    tcp_.connect(id, key);
  }
  std::size_t tcpSend(stack::tcpConnectionId id, std::span<const std::uint8_t> data) override {
    return tcp_.send(id, data);
  }
  std::size_t tcpSendPieces(stack::tcpConnectionId id,
                            std::span<const std::span<const std::uint8_t>> pieces) override {
    return tcp_.send(id, pieces);
  }
  void tcpShutdownSend(stack::tcpConnectionId id) override { tcp_.shutdownSend(id); }
  void tcpGrant(stack::tcpConnectionId id, std::size_t bytes) override { tcp_.grant(id, bytes); }
  void tcpClose(stack::tcpConnectionId id) override {
    forwards_.connectionEnded(id);
    tcp_.close(id);
  }
  void tcpAbort(stack::tcpConnectionId id) override {
    forwards_.connectionEnded(id);
    tcp_.abort(id);
  }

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
  std::size_t tcpReadRoom(stack::tcpConnectionId id) override {
    return stopped_ ? 0 : network_.tcpReadRoom(id);
  }

  void udpOpen(stack::udpFlowId id, const stack::udpFlowKey& key) override {
    if (!stopped_) udp_.open(id, key);
  }
  void udpSend(stack::udpFlowId id, std::span<const std::uint8_t> payload) override {
    if (!forwards_.sendToPeer(id, payload)) udp_.send(id, payload);
  }
  void udpClose(stack::udpFlowId id) override {
    if (!forwards_.flowEnded(id)) udp_.close(id);
  }

  // ---- udpHostEvents ----

  void onUdpFromHost(stack::udpFlowId id,
                     std::span<const std::span<const std::uint8_t>> datagrams) override {
    if (stopped_) return;
    guestWakeHold hold(*this);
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
  bool guestQueueFull() const override { return guestQueueRoom() == 0; }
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
    forwards_.stop();
    if (lookups_) lookups_->close();
    udp_.closeAll();
    tcp_.abortAll();
    channel_->closeNetworkSide();
    deadline_.cancel();
    // What its connections held is free now; the allocator keeps it unless asked.
    if (pool_) asio::post(*pool_, [] { common::releaseFreeHeap(); });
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
  forwardedTraffic forwards_;
  std::atomic<std::size_t> datagramsWaiting_{0};
  bool stopped_ = false;
};

// What the device offers as its port forwards: every call posts to the network's strand, and
// finds nothing to do once the network is gone.
class networkForwarding final : public device::guestForwarding {
 public:
  explicit networkForwarding(std::weak_ptr<hostedNetworkImpl> network)
      : network_(std::move(network)) {}

  void connectToGuest(device::forwardTag tag, asio::ip::tcp::socket socket,
                      device::guestEndpoint target) override {
    auto network = network_.lock();
    if (!network) {
      resetAndClose(socket);
      return;
    }
    asio::post(network->strand(), [network, tag, target, s = std::move(socket)]() mutable {
      network->forwardConnection(tag, std::move(s), target);
    });
  }

  void sendToGuest(device::forwardTag tag, std::shared_ptr<device::udpForwardReplies> replies,
                   device::hostPeer peer, device::guestEndpoint target,
                   std::vector<std::uint8_t> datagram) override {
    auto network = network_.lock();
    if (!network || !network->reserveDatagram()) return;
    asio::post(network->strand(), [network, tag, peer, target, replies = std::move(replies),
                                   datagram = std::move(datagram)] {
      network->forwardDatagram(tag, replies, peer, target, datagram);
    });
  }

  void setHostServices(std::vector<device::hostService> services) override {
    if (auto network = network_.lock()) {
      asio::post(network->strand(), [network, services = std::move(services)]() mutable {
        network->setHostServices(std::move(services));
      });
    }
  }

  void endForward(device::forwardTag tag) override {
    if (auto network = network_.lock()) {
      asio::post(network->strand(), [network, tag] { network->endForward(tag); });
    }
  }

 private:
  std::weak_ptr<hostedNetworkImpl> network_;
};

std::shared_ptr<device::guestForwarding> hostedNetworkImpl::forwarding() {
  return std::make_shared<networkForwarding>(weak_from_this());
}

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
