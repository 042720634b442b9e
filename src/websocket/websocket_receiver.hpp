// The receive side of the server end of a WebSocket, without I/O: bytes go in, events come out
// (a whole message, a ping to answer, the client's close, a violation to answer with a close).
//
// Theory of operation. All bytes live in one buffer. Received bytes are appended at its end and
// frames are parsed from its front; a frame is unmasked in place once all of it has arrived. A
// message of one frame is handed out as a view of its payload where it lies, without a copy. The
// fragments of a longer message are moved down, one after the other, behind the first one's
// payload, so that the message is contiguous when its last fragment arrives; control frames
// between fragments are answered and dropped. The buffer starts at one read chunk and grows only
// when a frame cannot fit otherwise: never beyond the read limit plus one frame header and a
// control frame, because a data frame that would take a message past the limit is refused as
// soon as its header is read. Nothing is allocated per message.
//
// A view handed out stays valid until the next call of next(). After the client's close or a
// violation the receiver is finished: next() repeats that last event. discardUntilClose() turns
// it into a skipper that drops every frame without buffering it until the client's close frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/utf8_validator.hpp"
#include "websocket/websocket_frame.hpp"

namespace tamrinet::websocket {

// The buffer never exceeds the larger of one read chunk and the read limit plus this.
inline constexpr std::size_t websocketReceiveSlack = websocketMaxHeaderSize + websocketMaxControlPayload;

enum class websocketEventKind { needBytes, message, ping, close, failure };

struct websocketEvent {
  websocketEventKind kind = websocketEventKind::needBytes;
  bool text = false;                      // message: a text message (else binary)
  std::span<const std::uint8_t> payload;  // message, ping: its payload; close: the raw payload
  websocketClosePayload close;            // close: the payload parsed (not when discarding)
  // failure: the status of the close frame that answers it, and the problem (also the reason).
  std::uint16_t failStatus = 0;
  std::string_view problem;
};

class websocketReceiver {
 public:
  websocketReceiver(std::size_t readLimit, std::size_t readChunk);

  // The next event from the bytes held. needBytes: call readSpace() and commit() first.
  websocketEvent next();

  // Where to receive into: at least one byte, and room for the whole current frame.
  std::span<std::uint8_t> readSpace();
  void commit(std::size_t n);
  // Copies bytes in as if received (those that came behind the upgrade request).
  void append(std::span<const std::uint8_t> bytes);

  void discardUntilClose();

  // Part of a frame or of a fragmented message has arrived (an end of stream now truncates it).
  bool midMessage() const { return begin_ != end_ || messageOpen_ || skip_ != 0; }
  std::size_t capacity() const { return capacity_; }

 private:
  websocketEvent nextFrame();
  websocketEvent nextDiscarded();
  websocketEvent dataFrame(const websocketFrameHeader& h, std::span<std::uint8_t> payload);
  websocketEvent finish(websocketEvent e);
  websocketEvent fail(std::uint16_t status, std::string_view problem);
  websocketEvent needBytes(std::size_t frameSize);
  websocketEvent needHeader();

  std::size_t readLimit_;
  std::size_t readChunk_;
  std::string limitProblem_;  // "read limited at <limit + 1> bytes"
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t capacity_ = 0;
  std::size_t begin_ = 0;  // first byte not yet parsed
  std::size_t end_ = 0;    // one past the last byte received
  std::size_t consumeOnNext_ = 0;  // bytes at begin_ still lent out by the last event
  std::size_t need_ = 0;           // bytes from begin_ that the current frame needs
  // A fragmented message being assembled at [messageBegin_, messageEnd_).
  bool messageOpen_ = false;
  bool messageText_ = false;
  bool assembledLent_ = false;  // the last event lent out an assembled message
  std::size_t messageBegin_ = 0;
  std::size_t messageEnd_ = 0;
  common::utf8Validator utf8_;
  bool finished_ = false;
  websocketEvent last_;
  bool discarding_ = false;
  std::uint64_t skip_ = 0;  // bytes of a discarded frame still to drop
};

}  // namespace tamrinet::websocket
