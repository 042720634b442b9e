// The far end of a host TCP socket in tests: plain blocking POSIX sockets on 127.0.0.1, every
// wait bounded by poll() so that a fault shows as a failed check, never as a hung test.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace tamrinet::usernet::host::testpeer {

constexpr std::chrono::milliseconds patience{5000};

class fileDescriptor {
 public:
  fileDescriptor() = default;
  explicit fileDescriptor(int fd) : fd_(fd) {}
  fileDescriptor(fileDescriptor&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  fileDescriptor& operator=(fileDescriptor&& o) noexcept {
    reset(std::exchange(o.fd_, -1));
    return *this;
  }
  ~fileDescriptor() { reset(); }
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

inline bool waitFor(int fd, short events, std::chrono::milliseconds timeout = patience) {
  pollfd p{fd, events, 0};
  return ::poll(&p, 1, static_cast<int>(timeout.count())) > 0;
}

// A socket bound to 127.0.0.1 on a port of the system's choosing.
inline fileDescriptor boundSocket(std::uint16_t& port) {
  fileDescriptor fd(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t length = sizeof a;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &length);
  port = ntohs(a.sin_port);
  return fd;
}

// One accepted connection.
class peer {
 public:
  peer() = default;
  explicit peer(fileDescriptor fd) : fd_(std::move(fd)) {}
  bool valid() const { return fd_.get() >= 0; }
  int fd() const { return fd_.get(); }

  bool sendAll(std::span<const std::uint8_t> data) {
    while (!data.empty()) {
      if (!waitFor(fd_.get(), POLLOUT)) return false;
      ssize_t n = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0) return false;
      data = data.subspan(static_cast<std::size_t>(n));
    }
    return true;
  }

  struct readOutcome {
    std::vector<std::uint8_t> data;
    bool ended = false;
    int error = 0;  // errno of a failed read
    bool timedOut = false;
  };
  // Bytes up to `limit` or the first end, error or time-out.
  readOutcome read(std::size_t limit, std::chrono::milliseconds timeout = patience) {
    readOutcome out;
    std::vector<std::uint8_t> chunk(64 * 1024);
    while (out.data.size() < limit) {
      if (!waitFor(fd_.get(), POLLIN, timeout)) {
        out.timedOut = true;
        break;
      }
      ssize_t n =
          ::recv(fd_.get(), chunk.data(), std::min(chunk.size(), limit - out.data.size()), 0);
      if (n < 0) {
        out.error = errno;
        break;
      }
      if (n == 0) {
        out.ended = true;
        break;
      }
      out.data.insert(out.data.end(), chunk.begin(), chunk.begin() + n);
    }
    return out;
  }

  void shutdownSend() { ::shutdown(fd_.get(), SHUT_WR); }
  // Closes with a reset instead of a FIN.
  void reset() {
    linger l{1, 0};
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
    fd_.reset();
  }

 private:
  fileDescriptor fd_;
};

class listener {
 public:
  // A small receive buffer (inherited by accepted sockets) makes a peer that stops reading
  // push back soon.
  explicit listener(int receiveBuffer = 0) : fd_(boundSocket(port_)) {
    if (receiveBuffer > 0) {
      ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    ::listen(fd_.get(), 16);
  }
  std::uint16_t port() const { return port_; }
  peer accept() {
    if (!waitFor(fd_.get(), POLLIN)) return peer();
    return peer(fileDescriptor(::accept(fd_.get(), nullptr, nullptr)));
  }

 private:
  std::uint16_t port_ = 0;
  fileDescriptor fd_;
};

inline std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed = 0) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 7 + i / 251);
  return out;
}

}  // namespace tamrinet::usernet::host::testpeer
