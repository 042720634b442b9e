#include "usernet/host/udp_host_sockets.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <unordered_map>
#include <vector>

#include "common/task_failure.hpp"
#include "common/wake_signal.hpp"
#include "usernet/host/datagram_batch.hpp"
#include "usernet/host/socket_options.hpp"
#include "wire/udp.hpp"

namespace tamrinet::usernet::host {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using asio::ip::udp;
using stack::udpFlowId;

namespace {
constexpr std::string_view proxyError = "Can't proxy a datagram to udp: ";
}  // namespace

struct udpHostSockets::state : std::enable_shared_from_this<state> {
  struct flow {
    explicit flow(const asio::any_io_executor& ex) : socket(ex) {}
    udp::socket socket;
  };

  state(asio::any_io_executor ex, udpHostEvents& e)
      : executor(std::move(ex)),
        events(&e),
        roomAvailable(executor),
        datagrams(burst, wire::maximumUdpPayload + 1) {}

  void fail(udpFlowId id, const std::string& cause) {
    events->udpError(std::string(proxyError) + cause + "\n");
    asio::post(executor, [self = shared_from_this(), id] {
      if (self->events != nullptr) self->events->onUdpFlowFailed(id);
    });
  }

  static awaitable<void> read(std::shared_ptr<state> self, udpFlowId id,
                              std::shared_ptr<flow> f) {
    auto live = [&] { return self->events != nullptr && f->socket.is_open(); };
    while (live()) {
      while (live() && self->events->guestQueueFull()) co_await self->roomAvailable.wait();
      if (!live()) break;
      auto [ec] = co_await f->socket.async_wait(udp::socket::wait_read,
                                                asio::as_tuple(use_awaitable));
      if (ec || !live()) break;
      // Take what is there, a burst per system call, while the guest's queue has room.
      for (int round = 0; round < burstsPerWake && live(); ++round) {
        auto received = self->datagrams.receive(f->socket.native_handle());
        if (!received || *received == 0) break;
        std::size_t kept = 0;
        for (std::size_t i = 0; i < *received; ++i) {
          auto datagram = self->datagrams.datagram(i);
          if (datagram.size() > wire::maximumUdpPayload) continue;  // it filled its slot
          self->burstViews[kept++] = datagram;
        }
        self->events->onUdpFromHost(id, std::span(self->burstViews.data(), kept));
        if (*received < burst || !live() || self->events->guestQueueFull()) break;
      }
    }
  }

  // Sends the queued datagrams of the flows, a call per flow; a flow that fails loses the rest.
  void flush() {
    if (outgoing.empty()) return;
    // Grouped by flow, each flow's own order kept: the offsets grow in the order of queuing. A
    // plain sort on both needs no temporary buffer (stable_sort's trips AddressSanitizer's
    // alloc-dealloc check in this libstdc++).
    std::sort(outgoing.begin(), outgoing.end(), [](const queuedDatagram& a, const queuedDatagram& b) {
      return a.id != b.id ? a.id < b.id : a.offset < b.offset;
    });
    for (std::size_t first = 0; first < outgoing.size();) {
      const udpFlowId id = outgoing[first].id;
      std::size_t end = first;
      views.clear();
      while (end < outgoing.size() && outgoing[end].id == id) {
        views.emplace_back(outgoingBytes.data() + outgoing[end].offset, outgoing[end].length);
        ++end;
      }
      if (auto it = flows.find(id); it != flows.end()) {
        if (auto sent = sendDatagrams(it->second->socket.native_handle(), views); !sent) {
          fail(id, sent.error().message());
        }
      }
      first = end;
    }
    outgoing.clear();
    outgoingBytes.clear();
  }

  struct queuedDatagram {
    udpFlowId id;
    std::size_t offset;
    std::size_t length;
  };

  asio::any_io_executor executor;
  udpHostEvents* events;  // null once closeAll() ran
  common::wakeSignal roomAvailable;
  std::unordered_map<udpFlowId, std::shared_ptr<flow>> flows;
  datagramBatch datagrams;  // shared by the flows' readers: each empties it before yielding
  std::array<std::span<const std::uint8_t>, burst> burstViews;
  std::vector<queuedDatagram> outgoing;     // queued by send(), in the guest's order
  std::vector<std::uint8_t> outgoingBytes;  // their payloads, one after the other
  std::vector<std::span<const std::uint8_t>> views;
};

udpHostSockets::udpHostSockets(asio::any_io_executor strand, udpHostEvents& events)
    : state_(std::make_shared<state>(std::move(strand), events)) {}

udpHostSockets::~udpHostSockets() { closeAll(); }

void udpHostSockets::open(udpFlowId id, const stack::udpFlowKey& key) {
  if (state_->events == nullptr) return;
  auto f = std::make_shared<state::flow>(state_->executor);
  boost::system::error_code ec;
  udp::endpoint destination(asio::ip::address_v4(key.destinationAddress.bytes()),
                            key.destinationPort);
  f->socket.open(udp::v4(), ec);
  if (!ec) f->socket.connect(destination, ec);
  if (!ec) f->socket.non_blocking(true, ec);
  if (ec) {
    state_->fail(id, ec.message());
    return;
  }
  // A closed port on the far side must not end the flow's receiving (the guest may retry).
  if (auto ignored = ignorePortUnreachable(f->socket.native_handle()); !ignored) {
    state_->fail(id, ignored.error().message());
    return;
  }
  state_->flows[id] = f;
  asio::co_spawn(state_->executor, state::read(state_, id, f),
                 common::onTaskFailure("userspace network task", [self = state_] {
                   if (self->events != nullptr) self->events->onUdpReaderFailed();
                 }));
}

void udpHostSockets::send(udpFlowId id, std::span<const std::uint8_t> payload) {
  state& s = *state_;
  if (!s.flows.contains(id)) return;
  s.outgoing.push_back({id, s.outgoingBytes.size(), payload.size()});
  s.outgoingBytes.insert(s.outgoingBytes.end(), payload.begin(), payload.end());
  if (s.outgoing.size() >= sendLotDatagrams || s.outgoingBytes.size() >= sendLotBytes) s.flush();
}

void udpHostSockets::flush() { state_->flush(); }

void udpHostSockets::close(udpFlowId id) {
  state_->flush();  // the flow's id may name a new flow next
  auto it = state_->flows.find(id);
  if (it == state_->flows.end()) return;
  boost::system::error_code ec;
  it->second->socket.close(ec);
  state_->flows.erase(it);
}

void udpHostSockets::closeAll() {
  state_->events = nullptr;
  state_->outgoing.clear();
  state_->outgoingBytes.clear();
  for (auto& [id, f] : state_->flows) {
    boost::system::error_code ec;
    f->socket.close(ec);
  }
  state_->flows.clear();
  state_->roomAvailable.notify();
}

void udpHostSockets::guestRoom() { state_->roomAvailable.notify(); }

std::size_t udpHostSockets::size() const { return state_->flows.size(); }

}  // namespace tamrinet::usernet::host
