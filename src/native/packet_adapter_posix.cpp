// The adapter layer on Linux: a TUN device (/dev/net/tun, IFF_TUN | IFF_NO_PI) named by the
// request. Unless the name belongs to a persistent TUN device made beforehand (ip tuntap add),
// the interface exists only while the device is open. Reads wait in poll() beside an eventfd
// that close() signals, because closing a descriptor does not wake a thread blocked on it.
#include "native/packet_adapter.hpp"

#ifdef __linux__

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "common/errno_text.hpp"
#include "common/quoted_text.hpp"

namespace tamrinet::native {

namespace {

using common::error;
using common::fail;

error closedError() { return error(adapterClosedText, common::errorKind::closed); }

// Why TUNSETIFF refused, in terms of what the user can change.
std::string setInterfaceFailure(const std::string& name, int errnum) {
  std::string quoted = common::quoteText(name);
  switch (errnum) {
    case EPERM:
      return "cannot create TUN device " + quoted + ": " + common::errnoText(errnum) +
             " (needs CAP_NET_ADMIN, or a persistent TUN device of that name owned by this user)";
    case EBUSY:
      return "cannot create TUN device " + quoted + ": " + common::errnoText(errnum) +
             " (the device is in use)";
    case EINVAL:
      if (::if_nametoindex(name.c_str()) != 0) {
        return "cannot create TUN device " + quoted + ": the name is taken by another interface";
      }
      break;
    default:
      break;
  }
  return "cannot create TUN device " + quoted + ": " + common::errnoText(errnum);
}

class tunAdapter final : public packetAdapter {
 public:
  tunAdapter(int tun, int wake) : tun_(tun), wake_(wake) {}
  ~tunAdapter() override { (void)close(); }

  // Packets that are already waiting come out together, so a busy adapter costs one lock per
  // batch and no poll() between packets.
  int batchSize() const override { return 8; }

  common::result<std::size_t> readPackets(std::span<const std::span<std::uint8_t>> buffers,
                                          std::span<std::size_t> sizes) override {
    const std::size_t room = std::min(buffers.size(), sizes.size());
    if (room == 0) return 0;
    if (!enter()) return fail(closedError());
    auto first = readOne(buffers[0]);
    std::size_t count = 0;
    if (first) {
      sizes[count++] = *first;
      while (count < room) {
        ssize_t n = ::read(tun_, buffers[count].data(), buffers[count].size());
        if (n < 0) break;  // nothing more waiting; a real failure shows on the next call
        sizes[count++] = static_cast<std::size_t>(n);
      }
    }
    leave();
    if (!first) return fail(first.error());
    return count;
  }

  common::result<void> writePackets(std::span<const std::span<const std::uint8_t>> packets) override {
    if (!enter()) return fail(closedError());
    common::result<void> outcome;
    for (auto packet : packets) {
      ssize_t n = ::write(tun_, packet.data(), packet.size());
      // A full transmit queue loses the packet, as a full ring would.
      if (n < 0 && errno != EAGAIN && errno != ENOBUFS && errno != EINTR) {
        outcome = fail("Write failed: " + common::errnoText(errno));
        break;
      }
    }
    leave();
    return outcome;
  }

  common::result<void> close() override {
    std::unique_lock lock(mutex_);
    if (closed_) return {};
    closed_ = true;
    const std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    idle_.wait(lock, [this] { return inProgress_ == 0; });
    ::close(tun_);
    ::close(wake_);
    return {};
  }

 private:
  bool enter() {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    ++inProgress_;
    return true;
  }
  void leave() {
    std::lock_guard lock(mutex_);
    if (--inProgress_ == 0) idle_.notify_all();
  }

  common::result<std::size_t> readOne(std::span<std::uint8_t> buffer) {
    for (;;) {
      ssize_t n = ::read(tun_, buffer.data(), buffer.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EAGAIN && errno != EINTR) return fail("Read failed: " + common::errnoText(errno));
      pollfd fds[2] = {{tun_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
        return fail("Read failed: " + common::errnoText(errno));
      }
      if (fds[1].revents != 0) return fail(closedError());
      if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
        return fail("Read failed: " + common::errnoText(EIO));
      }
    }
  }

  const int tun_;
  const int wake_;
  std::mutex mutex_;
  std::condition_variable idle_;
  int inProgress_ = 0;
  bool closed_ = false;
};

}  // namespace

common::result<std::unique_ptr<packetAdapter>> createPacketAdapter(const adapterRequest& request) {
  const std::string prefix = "Error creating interface: ";
  if (request.name.size() >= IFNAMSIZ) {
    return fail(prefix + "interface name " + common::quoteText(request.name) + " is longer than " +
                std::to_string(IFNAMSIZ - 1) + " bytes");
  }
  // The kernel would choose a name itself for these, and the device made would not be the one
  // the user named.
  if (request.name.empty() || request.name.find('%') != std::string::npos) {
    return fail(prefix + "interface name " + common::quoteText(request.name) +
                " is empty or holds a % template");
  }
  int tun = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (tun < 0) {
    int errnum = errno;
    std::string hint = errnum == EACCES || errnum == EPERM ? " (needs root or CAP_NET_ADMIN)" : "";
    return fail(prefix + "open /dev/net/tun: " + common::errnoText(errnum) + hint);
  }
  ifreq request_{};
  request_.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::memcpy(request_.ifr_name, request.name.data(), request.name.size());
  if (::ioctl(tun, TUNSETIFF, &request_) < 0) {
    int errnum = errno;
    ::close(tun);
    return fail(prefix + setInterfaceFailure(request.name, errnum));
  }
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    int errnum = errno;
    ::close(tun);
    return fail("Error starting session: eventfd: " + common::errnoText(errnum));
  }
  return std::make_unique<tunAdapter>(tun, wake);
}

}  // namespace tamrinet::native

#else

namespace tamrinet::native {

common::result<std::unique_ptr<packetAdapter>> createPacketAdapter(const adapterRequest&) {
  return common::fail("Error creating interface: no layer-3 adapter on this platform");
}

}  // namespace tamrinet::native

#endif
