// The bytes of a capture on their way from the tunnel to one reader: a ring with one producer
// (the relay of the tunnel in progress) and one consumer (the reader's response), without a lock.
//
// The producer appends pieces, which stay invisible until it publishes them; it may reserve room
// and fill it in later, before publishing. What does not fit is refused at once: a reader that
// falls behind loses frames, the tunnel never waits for it. The consumer sees everything
// published, in at most two pieces (the ring's end and its start), and gives the room back as
// it has written the bytes out.
//
// Positions only grow (64 bits do not wrap in practice); the capacity is a power of two. Tunnels
// may follow one another as producers as long as each one's last call happens before the next
// one's first (the VM slot orders them).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>

namespace tamrinet::capture {

class captureRing {
 public:
  // Rounded up to a power of two. The memory is touched only as it is first written.
  explicit captureRing(std::size_t capacity);

  std::size_t capacity() const { return mask_ + 1; }

  // Producer: the pieces, one after the other, unpublished; false (and nothing written) when
  // they do not fit into the room left.
  bool append(std::initializer_list<std::span<const std::uint8_t>> pieces);
  // Whether `size` more bytes fit now.
  bool fits(std::size_t size);
  // Room for `size` bytes at the position given, to fill() before publishing; nothing when it
  // does not fit.
  std::optional<std::uint64_t> reserve(std::size_t size);
  void fill(std::uint64_t at, std::span<const std::uint8_t> bytes);
  // Takes back what was appended or reserved from `at` (a position reserve gave) on.
  void rewind(std::uint64_t at) { pending_ = at; }
  void publish();

  // Consumer: what is published and not yet consumed, as the ring's end then its start (either
  // may be empty). Valid until consume().
  std::array<std::span<const std::uint8_t>, 2> readable() const;
  void consume(std::size_t n);
  bool empty() const { return readable()[0].empty(); }
  // Copies published bytes from `offset` past the consumed ones (offset + into.size() must be
  // readable).
  void copyOut(std::size_t offset, std::span<std::uint8_t> into) const;

 private:
  void copyIn(std::uint64_t at, std::span<const std::uint8_t> bytes);

  std::unique_ptr<std::uint8_t[]> bytes_;
  std::size_t mask_;
  alignas(64) std::atomic<std::uint64_t> published_{0};
  alignas(64) std::atomic<std::uint64_t> consumed_{0};
  // The producer's own: where the next block goes, and how far the consumer was last seen.
  alignas(64) std::uint64_t pending_ = 0;
  std::uint64_t consumedSeen_ = 0;
};

}  // namespace tamrinet::capture
