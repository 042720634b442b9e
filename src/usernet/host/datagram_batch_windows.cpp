#include <winsock2.h>

#include "common/windows_error_text.hpp"
#include "usernet/host/datagram_batch.hpp"

namespace tamrinet::usernet::host {

// Windows has no call that takes several datagrams: one recv each.
struct datagramBatch::platformState {};

datagramBatch::datagramBatch(std::size_t slots, std::size_t slotSize)
    : slots_(slots),
      slotSize_(slotSize),
      storage_(std::make_unique_for_overwrite<std::uint8_t[]>(slots * slotSize)),
      lengths_(std::make_unique<std::size_t[]>(slots)),
      platform_(std::make_unique<platformState>()) {}

datagramBatch::~datagramBatch() = default;

common::result<std::size_t> datagramBatch::receive(nativeSocket socket) {
  std::size_t count = 0;
  int refusals = 0;
  while (count < slots_) {
    char* into = reinterpret_cast<char*>(storage_.get() + count * slotSize_);
    const int n = ::recv(static_cast<SOCKET>(socket), into, static_cast<int>(slotSize_), 0);
    if (n != SOCKET_ERROR) {
      lengths_[count++] = static_cast<std::size_t>(n);
      continue;
    }
    const int code = ::WSAGetLastError();
    if (code == WSAEMSGSIZE) {  // cut to the slot, as recvmmsg does
      lengths_[count++] = slotSize_;
      continue;
    }
    if ((code == WSAECONNRESET || code == WSAECONNREFUSED) && ++refusals < 4) continue;
    if (code == WSAEWOULDBLOCK || count > 0) break;
    return common::fail(common::windowsErrorText(static_cast<unsigned long>(code)));
  }
  return count;
}

std::span<const std::uint8_t> datagramBatch::datagram(std::size_t index) const {
  return {storage_.get() + index * slotSize_, lengths_[index]};
}

// No call that sends several: one send each.
common::result<void> sendDatagrams(nativeSocket socket,
                                   std::span<const std::span<const std::uint8_t>> datagrams) {
  for (auto datagram : datagrams) {
    const int n = ::send(static_cast<SOCKET>(socket), reinterpret_cast<const char*>(datagram.data()),
                         static_cast<int>(datagram.size()), 0);
    if (n != SOCKET_ERROR) continue;
    const int code = ::WSAGetLastError();
    if (code == WSAECONNREFUSED) continue;
    if (code == WSAEWOULDBLOCK) break;
    return common::fail(common::windowsErrorText(static_cast<unsigned long>(code)));
  }
  return {};
}

}  // namespace tamrinet::usernet::host
