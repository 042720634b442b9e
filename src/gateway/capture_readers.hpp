// The live captures of the tunnel (GET /v1/capture): at most maxCaptureReaders at once, each
// with a ring of its own that the relay of whatever tunnel holds the VM slot fills (through
// capture_feed.hpp) and the reader's response empties (capture_route.cpp).
//
// The list changes only when a reader comes or goes, under a lock; the relay learns of a change
// from one atomic generation number that it compares once per burst, and copies the list only
// when that moved. A reader's counters are atomics, read by the status route.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "capture/capture_channel.hpp"
#include "common/result.hpp"
#include "common/wake_signal.hpp"
#include "http/http_handler.hpp"
#include "sessions/session_store.hpp"

namespace tamrinet::gateway {

// A capture costs its channel's ring in memory; four readers bound that to 16 MiB.
inline constexpr std::size_t maxCaptureReaders = 4;
// Frame bytes a reader has not taken yet (its blocks' bytes, to be exact): about 16 ms of a
// 2 Gbit/s tunnel, so a reader on the same machine keeps up; past it, frames are lost to that
// reader alone.
inline constexpr std::size_t captureRingBytes = 4 * 1024 * 1024;
// An ending capture (DELETE, shutdown) that cannot write its last block within this is cut off.
inline constexpr std::chrono::seconds captureEndBound{5};

struct captureRequest {
  std::uint32_t snaplen = 0;  // 0: whole frames
  std::string peer;           // the reader's address
  std::string protocol;       // "HTTP/1.1", "HTTP/2.0"
};

class captureReader : public std::enable_shared_from_this<captureReader> {
 public:
  captureReader(std::uint64_t id, captureRequest request,
                const boost::asio::any_io_executor& executor);

  const std::uint64_t id;
  const captureRequest request;
  const sessions::instant startedAt;
  capture::captureChannel channel;

  // For the status route. Added by the producer once per burst it shows: frames offered to this
  // reader, and those of them that did not fit; by the response: bytes written out.
  std::atomic<std::uint64_t> framesSeen{0};
  std::atomic<std::uint64_t> framesDropped{0};
  std::atomic<std::uint64_t> bytesSent{0};

  // The response sets it, looks at the channel once more, then waits; a producer that has published
  // and finds it set clears it and calls wake(). Sequentially consistent with the ring's publish,
  // so that one of the two always sees the other.
  std::atomic<bool> waiting{false};
  // From any thread: wakes the response on its strand.
  void wake();

  // From any thread: the response ends with its statistics block, or is cut off when it cannot
  // write within captureEndBound.
  void askToEnd();

  // On the response's strand.
  common::wakeSignal& signal() { return signal_; }
  bool endAsked() const { return endAsked_; }
  // The stream that askToEnd cuts off, while the response runs.
  void attach(http::responseStream* stream) { stream_ = stream; }
  void detach();

 private:
  boost::asio::any_io_executor executor_;
  common::wakeSignal signal_;
  boost::asio::steady_timer endBound_;
  bool endAsked_ = false;
  http::responseStream* stream_ = nullptr;
};

enum class captureRefusal { tooMany, shuttingDown };

class captureReaders {
 public:
  common::expected<std::shared_ptr<captureReader>, captureRefusal> add(
      captureRequest request, const boost::asio::any_io_executor& executor);
  void remove(std::uint64_t id);
  // Asks the reader to end; false when none has this id.
  bool end(std::uint64_t id);
  // Shutdown: every reader is asked to end, and no new one is taken.
  void endAll();

  std::vector<std::shared_ptr<captureReader>> list() const;
  // Moves whenever a reader comes or goes.
  std::uint64_t generation() const { return generation_.load(std::memory_order_acquire); }

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<captureReader>> readers_;
  std::atomic<std::uint64_t> generation_{0};
  std::uint64_t lastId_ = 0;
  bool ending_ = false;
};

}  // namespace tamrinet::gateway
