// The browser's end of a loopback WebSocket for tests: blocking reads and writes of raw bytes,
// plain or TLS, each read bounded by a time-out so that a server that stays silent fails the test
// instead of hanging it. Frames are built and parsed by websocket_test_frames.hpp.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "websocket_test_frames.hpp"

namespace tamrinet::websocket::testing {

class testClient {
 public:
  enum class readResult { data, end, timeout };

  virtual ~testClient() = default;
  virtual void send(const bytes& b) = 0;

  // Waits up to `wait` for more bytes and appends them to what is pending.
  readResult fill(std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    std::uint8_t chunk[65536];
    if (!buffered() && !readable(wait)) return readResult::timeout;
    const long n = receive(chunk, sizeof chunk);
    if (n <= 0) return readResult::end;
    pending_.insert(pending_.end(), chunk, chunk + n);
    return readResult::data;
  }

  // The next whole server frame; nothing (and a test failure) when the stream ends or stays
  // silent first.
  std::optional<serverFrame> frame() {
    for (;;) {
      if (auto f = takeServerFrame(pending_)) return f;
      auto r = fill();
      if (r != readResult::data) {
        ADD_FAILURE() << (r == readResult::end ? "stream ended" : "no frame in time") << " with "
                      << pending_.size() << " bytes pending";
        return std::nullopt;
      }
    }
  }

  // True when the server ends the stream with no byte after what was already taken.
  bool endsHere() {
    for (;;) {
      if (!pending_.empty()) return false;
      auto r = fill();
      if (r == readResult::end) return true;
      if (r == readResult::timeout) return false;
    }
  }

  std::string text(std::size_t n) {
    while (pending_.size() < n) {
      if (fill() != readResult::data) break;
    }
    n = std::min(n, pending_.size());
    std::string out(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
    return out;
  }

  bytes& pending() { return pending_; }

 protected:
  virtual int fd() = 0;
  virtual bool buffered() { return false; }
  virtual long receive(std::uint8_t* into, std::size_t n) = 0;

  bool readable(std::chrono::milliseconds wait) {
    pollfd p{fd(), POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(wait.count())) > 0;
  }

 private:
  bytes pending_;
};

// Reads and writes go straight to the descriptor, so that one thread may read while another
// writes.
class plainClient final : public testClient {
 public:
  explicit plainClient(boost::asio::ip::tcp::socket s) : socket_(std::move(s)) {}
  void send(const bytes& b) override {
    std::size_t at = 0;
    while (at < b.size()) {
      const long n = ::send(fd(), b.data() + at, b.size() - at, MSG_NOSIGNAL);
      if (n <= 0) {
        ADD_FAILURE() << "send failed";
        return;
      }
      at += static_cast<std::size_t>(n);
    }
  }
  void shutdownSend() { ::shutdown(fd(), SHUT_WR); }
  // Ends the connection with a reset instead of a FIN.
  void reset() {
    socket_.set_option(boost::asio::socket_base::linger(true, 0));
    socket_.close();
  }

 protected:
  int fd() override { return socket_.native_handle(); }
  long receive(std::uint8_t* into, std::size_t n) override { return ::recv(fd(), into, n, 0); }

 private:
  boost::asio::ip::tcp::socket socket_;
};

class tlsClient final : public testClient {
 public:
  using stream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;
  explicit tlsClient(std::unique_ptr<stream> s) : stream_(std::move(s)) {}
  void send(const bytes& b) override { boost::asio::write(*stream_, boost::asio::buffer(b)); }

 protected:
  int fd() override { return stream_->lowest_layer().native_handle(); }
  bool buffered() override { return SSL_pending(stream_->native_handle()) > 0; }
  long receive(std::uint8_t* into, std::size_t n) override {
    boost::system::error_code ec;
    const std::size_t got = stream_->read_some(boost::asio::buffer(into, n), ec);
    return ec ? 0 : static_cast<long>(got);
  }

 private:
  std::unique_ptr<stream> stream_;
};

}  // namespace tamrinet::websocket::testing
