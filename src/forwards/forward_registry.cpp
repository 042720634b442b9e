#include "forwards/forward_registry.hpp"

#include <mutex>

#include "forwards/tcp_forward_listener.hpp"
#include "forwards/udp_forward_socket.hpp"

namespace tamrinet::forwards {

namespace asio = boost::asio;

namespace {

struct entry {
  forwardRecord record;
  std::shared_ptr<forwardListener> listener;  // none for toHost
};

bool isToHost(const forwardSettings& settings) { return settings.direction == forwardDirection::toHost; }

}  // namespace

struct forwardRegistry::state : std::enable_shared_from_this<state> {
  explicit state(asio::any_io_executor ex) : executor(std::move(ex)) {}

  std::shared_ptr<device::guestForwarding> current() const {
    std::lock_guard lock(mu);
    return attached;
  }

  // Under mu.
  std::vector<device::hostService> hostServices() const {
    std::vector<device::hostService> services;
    for (const auto& e : entries) {
      const forwardSettings& s = e.record.settings;
      if (isToHost(s)) services.push_back({e.record.tag, s.guestPort, s.targetAddress, s.targetPort});
    }
    return services;
  }

  forwardingSource source() {
    return [weak = weak_from_this()]() -> std::shared_ptr<device::guestForwarding> {
      auto self = weak.lock();
      return self ? self->current() : nullptr;
    };
  }

  common::result<std::shared_ptr<forwardListener>> listen(forwardRecord& record) {
    const forwardSettings& s = record.settings;
    const auto address = asio::ip::address_v4(s.listenAddress.bytes());
    const device::guestEndpoint target{s.guestAddress, s.guestPort};
    if (s.protocol == forwardProtocol::tcp) {
      auto opened = tcpForwardListener::open(executor, asio::ip::tcp::endpoint(address, s.listenPort),
                                             record.tag, target, source());
      if (!opened) return common::fail(opened.error());
      record.settings.listenPort = (*opened)->port();
      return std::shared_ptr<forwardListener>(*opened);
    }
    auto opened = udpForwardSocket::open(executor, asio::ip::udp::endpoint(address, s.listenPort),
                                         record.tag, target, source());
    if (!opened) return common::fail(opened.error());
    record.settings.listenPort = (*opened)->port();
    return std::shared_ptr<forwardListener>(*opened);
  }

  asio::any_io_executor executor;
  mutable std::mutex mu;
  std::vector<entry> entries;
  device::forwardTag lastTag = 0;
  std::shared_ptr<device::guestForwarding> attached;
  std::uint64_t attachment = 0;
};

forwardRegistry::forwardRegistry(asio::any_io_executor executor)
    : state_(std::make_shared<state>(std::move(executor))) {}

forwardRegistry::~forwardRegistry() { closeAll(); }

void forwardRegistry::closeAll() {
  std::lock_guard lock(state_->mu);
  for (auto& e : state_->entries) {
    if (e.listener) e.listener->closeNow();
  }
  state_->entries.clear();
  state_->attached.reset();
}

common::result<forwardRecord> forwardRegistry::add(const forwardSettings& settings) {
  std::lock_guard lock(state_->mu);
  if (state_->entries.size() >= maxForwards) {
    return common::fail("at most " + std::to_string(maxForwards) + " forwards");
  }
  if (isToHost(settings)) {
    for (const auto& e : state_->entries) {
      if (isToHost(e.record.settings) && e.record.settings.guestPort == settings.guestPort) {
        return common::fail("port " + std::to_string(settings.guestPort) +
                            " of 10.77.0.1 is forwarded to the host already");
      }
    }
  }
  forwardRecord record;
  record.tag = state_->lastTag + 1;
  record.id = std::to_string(record.tag);
  record.settings = settings;
  entry made{record, nullptr};
  if (!isToHost(settings)) {
    auto listener = state_->listen(made.record);
    if (!listener) return common::fail(listener.error());
    made.listener = std::move(*listener);
  }
  state_->lastTag = record.tag;
  state_->entries.push_back(made);
  if (isToHost(settings) && state_->attached) state_->attached->setHostServices(state_->hostServices());
  return made.record;
}

bool forwardRegistry::remove(std::string_view id, std::function<void()> closed) {
  std::lock_guard lock(state_->mu);
  auto& entries = state_->entries;
  auto it = std::find_if(entries.begin(), entries.end(),
                         [&](const entry& e) { return e.record.id == id; });
  if (it == entries.end()) return false;
  entry gone = std::move(*it);
  entries.erase(it);
  if (gone.listener) {
    // It ends its connections after the last one it handed on.
    gone.listener->close(std::move(closed));
    return true;
  }
  if (state_->attached) {
    // No new connection to the service, then an end to those there are, in this order.
    state_->attached->setHostServices(state_->hostServices());
    state_->attached->endForward(gone.record.tag);
  }
  if (closed) closed();
  return true;
}

std::vector<forwardRecord> forwardRegistry::list() const {
  std::lock_guard lock(state_->mu);
  std::vector<forwardRecord> records;
  records.reserve(state_->entries.size());
  for (const auto& e : state_->entries) records.push_back(e.record);
  return records;
}

std::uint64_t forwardRegistry::attach(std::shared_ptr<device::guestForwarding> forwarding) {
  std::lock_guard lock(state_->mu);
  state_->attached = std::move(forwarding);
  if (state_->attached) state_->attached->setHostServices(state_->hostServices());
  return ++state_->attachment;
}

void forwardRegistry::detach(std::uint64_t attachment) {
  std::lock_guard lock(state_->mu);
  if (state_->attachment == attachment) state_->attached.reset();
}

}  // namespace tamrinet::forwards
