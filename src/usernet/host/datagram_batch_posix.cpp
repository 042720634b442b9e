#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>
#include <vector>

#include "common/errno_text.hpp"
#include "usernet/host/datagram_batch.hpp"

namespace tamrinet::usernet::host {

struct datagramBatch::platformState {
  std::vector<mmsghdr> messages;
  std::vector<iovec> vectors;
};

datagramBatch::datagramBatch(std::size_t slots, std::size_t slotSize)
    : slots_(slots),
      slotSize_(slotSize),
      storage_(std::make_unique_for_overwrite<std::uint8_t[]>(slots * slotSize)),
      lengths_(std::make_unique<std::size_t[]>(slots)),
      platform_(std::make_unique<platformState>()) {
  platform_->messages.resize(slots);
  platform_->vectors.resize(slots);
  for (std::size_t i = 0; i < slots; ++i) {
    platform_->vectors[i] = {storage_.get() + i * slotSize, slotSize};
    platform_->messages[i] = {};
    platform_->messages[i].msg_hdr.msg_iov = &platform_->vectors[i];
    platform_->messages[i].msg_hdr.msg_iovlen = 1;
  }
}

datagramBatch::~datagramBatch() = default;

common::result<std::size_t> datagramBatch::receive(nativeSocket socket) {
  // A refusal is reported once, in place of a datagram: skip it and look again, a few times.
  for (int attempt = 0; attempt < 4; ++attempt) {
    const int n = ::recvmmsg(socket, platform_->messages.data(), static_cast<unsigned>(slots_),
                             MSG_DONTWAIT, nullptr);
    if (n >= 0) {
      for (int i = 0; i < n; ++i) lengths_[i] = platform_->messages[i].msg_len;
      return static_cast<std::size_t>(n);
    }
    if (errno == EINTR || errno == ECONNREFUSED) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::size_t{0};
    return common::fail(common::errnoText(errno));
  }
  return std::size_t{0};
}

std::span<const std::uint8_t> datagramBatch::datagram(std::size_t index) const {
  return {storage_.get() + index * slotSize_, lengths_[index]};
}

common::result<void> sendDatagrams(nativeSocket socket,
                                   std::span<const std::span<const std::uint8_t>> datagrams) {
  constexpr std::size_t perCall = 64;
  std::array<mmsghdr, perCall> messages;
  std::array<iovec, perCall> vectors;
  std::size_t next = 0;
  while (next < datagrams.size()) {
    const std::size_t count = std::min(perCall, datagrams.size() - next);
    for (std::size_t i = 0; i < count; ++i) {
      auto datagram = datagrams[next + i];
      vectors[i] = {const_cast<std::uint8_t*>(datagram.data()), datagram.size()};
      messages[i] = {};
      messages[i].msg_hdr.msg_iov = &vectors[i];
      messages[i].msg_hdr.msg_iovlen = 1;
    }
    const int n = ::sendmmsg(socket, messages.data(), static_cast<unsigned>(count), MSG_DONTWAIT);
    if (n > 0) {
      next += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == ECONNREFUSED) {
      ++next;  // the refusal took this datagram's place
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    // Asio's wording, which the diagnostic line has always carried.
    return common::fail(std::system_category().message(n < 0 ? errno : EIO));
  }
  return {};
}

}  // namespace tamrinet::usernet::host
