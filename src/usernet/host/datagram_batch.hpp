// Datagrams of a connected, non-blocking UDP socket, received and sent several at a time: one
// system call for a burst where the platform has one (recvmmsg and sendmmsg;
// datagram_batch_posix.cpp), a call per datagram elsewhere (datagram_batch_windows.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "common/result.hpp"
#include "usernet/host/socket_options.hpp"

namespace tamrinet::usernet::host {

class datagramBatch {
 public:
  // `slots` datagrams of up to `slotSize` bytes each. The storage is not written until datagrams
  // arrive, so slots that no burst reaches cost address space, not memory.
  datagramBatch(std::size_t slots, std::size_t slotSize);
  ~datagramBatch();
  datagramBatch(const datagramBatch&) = delete;
  datagramBatch& operator=(const datagramBatch&) = delete;

  // Receives what is waiting, at most `slots`; 0 when nothing is. A refusal reported by ICMP
  // (connection refused) is skipped. A datagram longer than a slot comes out cut to slotSize:
  // make slots one byte longer than the largest datagram taken, and drop those that fill one.
  common::result<std::size_t> receive(nativeSocket socket);

  std::span<const std::uint8_t> datagram(std::size_t index) const;
  std::size_t slotSize() const { return slotSize_; }

 private:
  struct platformState;
  std::size_t slots_;
  std::size_t slotSize_;
  std::unique_ptr<std::uint8_t[]> storage_;
  std::unique_ptr<std::size_t[]> lengths_;
  std::unique_ptr<platformState> platform_;
};

// Sends the datagrams in order. A refusal reported by ICMP loses the one datagram it is reported
// for and the others still go; a full socket buffer loses the rest, as a full link would. Any other
// failure stops there: its text (the system's sentence, "Network is unreachable") is the result.
common::result<void> sendDatagrams(nativeSocket socket,
                                   std::span<const std::span<const std::uint8_t>> datagrams);

}  // namespace tamrinet::usernet::host
