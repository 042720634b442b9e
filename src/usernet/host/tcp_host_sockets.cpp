#include "usernet/host/tcp_host_sockets.hpp"

#include <algorithm>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/system_error_text.hpp"
#include "usernet/host/socket_options.hpp"
#include "usernet/host/socket_reset.hpp"

namespace tamrinet::usernet::host {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using stack::tcpConnectionId;

namespace {

// Keep-alive finds a peer that vanished without a word; a minute is long enough to cost nothing.
constexpr std::chrono::seconds keepAliveIdle{60};
constexpr std::chrono::seconds keepAliveInterval{60};
// Reads per readability wake-up before the socket yields the strand to the others.
constexpr int readsPerWake = 8;

std::string causeText(const error_code& ec) {
  return ec.category() == boost::system::system_category() ? common::systemErrorText(ec.value())
                                                           : ec.message();
}

bool wouldBlock(const error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

}  // namespace

struct tcpHostSockets::state : std::enable_shared_from_this<state> {
  struct connection {
    connection(const asio::any_io_executor& ex, std::uint64_t s) : socket(ex), serial(s) {}
    connection(tcp::socket adopted, std::uint64_t s) : socket(std::move(adopted)), serial(s) {}

    tcp::socket socket;
    std::uint64_t serial;    // tells this connection from a later one under the same id
    std::size_t credit = 0;  // bytes the stack still allows us to read
    bool connected = false;
    bool readWaiting = false;  // a readability wait is pending, or the read loop runs
    bool writeWaiting = false;
    bool ended = false;    // the socket's stream ended; it stays open for sending
    bool failing = false;  // a failure is posted; nothing else is reported
  };

  state(asio::any_io_executor ex, tcpHostEvents& e)
      : executor(std::move(ex)), events(&e), receiveBuffer(receiveBufferSize) {
    // The io_context makes its reactor with the first socket, and the reactor needs descriptors
    // of its own: made now, a connect() without any left fails with an event, never a throw.
    tcp::socket makesTheReactor(executor);
  }

  connection* find(tcpConnectionId id) {
    auto it = connections.find(id);
    return it == connections.end() ? nullptr : &it->second;
  }
  connection* find(tcpConnectionId id, std::uint64_t serial) {
    connection* c = find(id);
    return c != nullptr && c->serial == serial ? c : nullptr;
  }

  // Every completion runs on the strand, whatever executor its socket was made with.
  template <class Handler>
  auto onStrand(Handler handler) {
    return asio::bind_executor(executor, std::move(handler));
  }

  void connect(tcpConnectionId id, const tcp::endpoint& destination) {
    connections.erase(id);  // an id is live once; a stale entry goes quietly
    connection& c = connections.try_emplace(id, executor, ++lastSerial).first->second;
    if (auto opened = openSocket(c.socket); !opened) {
      postConnectFailure(id, c.serial, opened.error().message());
      return;
    }
    c.socket.async_connect(destination,
                           onStrand([self = shared_from_this(), id, serial = c.serial](
                                        const error_code& ec) { self->onConnectDone(id, serial, ec); }));
  }

  void adopt(tcpConnectionId id, tcp::socket socket) {
    connections.erase(id);
    connection& c = connections.try_emplace(id, std::move(socket), ++lastSerial).first->second;
    c.connected = true;
    if (auto configured = configureSocket(c.socket); !configured) postFailure(id, c);
  }

  static common::result<void> openSocket(tcp::socket& socket) {
    error_code ec;
    socket.open(tcp::v4(), ec);
    if (ec) return common::fail(causeText(ec));
    return configureSocket(socket);
  }

  static common::result<void> configureSocket(tcp::socket& socket) {
    error_code ec;
    // The guest already sized its segments; holding them back would only add delay.
    socket.set_option(tcp::no_delay(true), ec);
    // send() and receive() return would_block instead of waiting.
    if (!ec) socket.non_blocking(true, ec);
    if (ec) return common::fail(causeText(ec));
    return setKeepAlive(socket.native_handle(), keepAliveIdle, keepAliveInterval);
  }

  void postConnectFailure(tcpConnectionId id, std::uint64_t serial, std::string cause) {
    asio::post(executor, [self = shared_from_this(), id, serial, cause = std::move(cause)] {
      if (!self->release(id, serial)) return;
      self->events->onTcpConnectFailed(id, stack::tcpConnectFailure::other, cause);
    });
  }

  void onConnectDone(tcpConnectionId id, std::uint64_t serial, const error_code& ec) {
    connection* c = find(id, serial);
    if (c == nullptr || ec == asio::error::operation_aborted) return;
    if (ec) {
      release(id, serial);
      events->onTcpConnectFailed(id,
                                 ec == asio::error::connection_refused
                                     ? stack::tcpConnectFailure::refused
                                     : stack::tcpConnectFailure::other,
                                 causeText(ec));
      return;
    }
    c->connected = true;
    events->onTcpConnected(id);
    if ((c = find(id, serial)) != nullptr) watchReadable(id, *c);  // credit granted early
  }

  std::size_t send(tcpConnectionId id, std::span<const std::uint8_t> data) {
    connection* c = find(id);
    if (c == nullptr || !c->connected || c->failing || data.empty()) return 0;
    error_code ec;
    std::size_t n = c->socket.send(asio::buffer(data.data(), data.size()), 0, ec);
    if (ec && !wouldBlock(ec)) {
      postFailure(id, *c);
      return 0;
    }
    if (ec) n = 0;
    if (n < data.size()) watchWritable(id, *c);
    return n;
  }

  void watchWritable(tcpConnectionId id, connection& c) {
    if (c.writeWaiting) return;
    c.writeWaiting = true;
    c.socket.async_wait(tcp::socket::wait_write,
                        onStrand([self = shared_from_this(), id, serial = c.serial](
                                     const error_code& ec) { self->onWritableAgain(id, serial, ec); }));
  }

  void onWritableAgain(tcpConnectionId id, std::uint64_t serial, const error_code& ec) {
    connection* c = find(id, serial);
    if (c == nullptr || c->failing || ec == asio::error::operation_aborted) return;
    c->writeWaiting = false;
    if (ec) {
      fail(id, serial);
      return;
    }
    events->onTcpWritable(id);
  }

  void grant(tcpConnectionId id, std::size_t bytes) {
    connection* c = find(id);
    if (c == nullptr) return;
    c->credit += bytes;
    watchReadable(id, *c);
  }

  // Waits for readability only with credit in hand: a socket with unread bytes and no credit
  // would wake us again and again.
  void watchReadable(tcpConnectionId id, connection& c) {
    if (c.readWaiting || c.credit == 0 || !c.connected || c.ended || c.failing) return;
    c.readWaiting = true;
    c.socket.async_wait(tcp::socket::wait_read,
                        onStrand([self = shared_from_this(), id, serial = c.serial](
                                     const error_code& ec) { self->onReadable(id, serial, ec); }));
  }

  void onReadable(tcpConnectionId id, std::uint64_t serial, const error_code& ec) {
    connection* c = find(id, serial);
    if (c == nullptr || c->failing || ec == asio::error::operation_aborted) return;
    if (ec) {
      fail(id, serial);
      return;
    }
    // readWaiting stays set while events run, so a grant made from inside one only adds credit.
    for (int round = 0; round < readsPerWake && c->credit > 0; ++round) {
      std::size_t want = std::min(c->credit, receiveBuffer.size());
      error_code rec;
      std::size_t n = c->socket.receive(asio::buffer(receiveBuffer.data(), want), 0, rec);
      if (wouldBlock(rec)) break;
      if (rec) {
        endOrFail(id, *c, rec);
        return;
      }
      c->credit -= n;
      events->onTcpFromHost(id, std::span<const std::uint8_t>(receiveBuffer.data(), n));
      if ((c = find(id, serial)) == nullptr || c->failing) return;  // closed from inside
    }
    c->readWaiting = false;
    if (c->credit == 0) {
      peekForEnd(id, *c);
      return;
    }
    watchReadable(id, *c);
  }

  // The credit ran out: an end of stream (or reset) already there is reported now rather than
  // at the next grant. A peek, not a wait, so unread data never wakes us.
  void peekForEnd(tcpConnectionId id, connection& c) {
    std::uint8_t probe;
    error_code ec;
    c.socket.receive(asio::buffer(&probe, 1), tcp::socket::message_peek, ec);
    if (ec && !wouldBlock(ec)) endOrFail(id, c, ec);
  }

  void endOrFail(tcpConnectionId id, connection& c, const error_code& ec) {
    c.readWaiting = false;
    if (ec == asio::error::eof) {
      c.ended = true;
      events->onTcpHostEnded(id);
      return;
    }
    fail(id, c.serial);
  }

  void postFailure(tcpConnectionId id, connection& c) {
    c.failing = true;
    asio::post(executor,
               [self = shared_from_this(), id, serial = c.serial] { self->fail(id, serial); });
  }

  void fail(tcpConnectionId id, std::uint64_t serial) {
    if (!release(id, serial)) return;
    events->onTcpHostFailed(id);
  }

  // Drops the connection if it is still the one named; the socket closes with it.
  bool release(tcpConnectionId id, std::uint64_t serial) {
    if (find(id, serial) == nullptr) return false;
    connections.erase(id);
    return true;
  }

  void close(tcpConnectionId id) {
    auto it = connections.find(id);
    if (it == connections.end()) return;
    error_code ignored;
    it->second.socket.close(ignored);  // nothing is left to report a failure to
    connections.erase(it);
  }

  void abort(tcpConnectionId id) {
    auto it = connections.find(id);
    if (it == connections.end()) return;
    resetAndClose(it->second.socket);
    connections.erase(it);
  }

  void abortAll() {
    // Only reads when nothing is left, so a destructor running off the strand after abortAll()
    // ran on it does not race with completions still draining there.
    if (connections.empty()) return;
    for (auto& [id, c] : connections) resetAndClose(c.socket);
    connections.clear();
  }

  asio::any_io_executor executor;
  tcpHostEvents* events;
  std::unordered_map<tcpConnectionId, connection> connections;
  std::vector<std::uint8_t> receiveBuffer;  // shared: every read completes before the next
  std::uint64_t lastSerial = 0;
};

tcpHostSockets::tcpHostSockets(asio::any_io_executor strand, tcpHostEvents& events)
    : state_(std::make_shared<state>(std::move(strand), events)) {}

tcpHostSockets::~tcpHostSockets() { state_->abortAll(); }

void tcpHostSockets::connect(tcpConnectionId id, const stack::tcpFlowKey& key) {
  state_->connect(id, tcp::endpoint(asio::ip::address_v4(key.destinationAddress.bytes()),
                                    key.destinationPort));
}
void tcpHostSockets::connect(tcpConnectionId id, const tcp::endpoint& destination) {
  state_->connect(id, destination);
}
void tcpHostSockets::adopt(tcpConnectionId id, tcp::socket socket) {
  state_->adopt(id, std::move(socket));
}
std::size_t tcpHostSockets::send(tcpConnectionId id, std::span<const std::uint8_t> data) {
  return state_->send(id, data);
}
void tcpHostSockets::shutdownSend(tcpConnectionId id) {
  if (auto* c = state_->find(id)) {
    error_code ignored;  // a socket that cannot shut down reports its failure on the next read
    c->socket.shutdown(tcp::socket::shutdown_send, ignored);
  }
}
void tcpHostSockets::grant(tcpConnectionId id, std::size_t bytes) { state_->grant(id, bytes); }
void tcpHostSockets::close(tcpConnectionId id) { state_->close(id); }
void tcpHostSockets::abort(tcpConnectionId id) { state_->abort(id); }
void tcpHostSockets::abortAll() { state_->abortAll(); }
std::size_t tcpHostSockets::size() const { return state_->connections.size(); }

}  // namespace tamrinet::usernet::host
