#include "websocket/websocket_receiver.hpp"

#include <algorithm>
#include <cstring>

namespace tamrinet::websocket {

websocketReceiver::websocketReceiver(std::size_t readLimit, std::size_t readChunk)
    : readLimit_(readLimit),
      readChunk_(std::max<std::size_t>(readChunk, websocketMaxHeaderSize)),
      limitProblem_("read limited at " + std::to_string(readLimit + 1) + " bytes"),
      buffer_(std::make_unique_for_overwrite<std::uint8_t[]>(readChunk_)),
      capacity_(readChunk_) {}

websocketEvent websocketReceiver::next() {
  if (finished_) return last_;
  begin_ += consumeOnNext_;
  consumeOnNext_ = 0;
  if (assembledLent_) {
    assembledLent_ = false;
    messageBegin_ = messageEnd_ = 0;
  }
  return discarding_ ? nextDiscarded() : nextFrame();
}

websocketEvent websocketReceiver::nextFrame() {
  for (;;) {
    std::span<std::uint8_t> unread(buffer_.get() + begin_, end_ - begin_);
    auto parsed = parseWebsocketFrameHeader(unread, messageOpen_);
    if (parsed.status == websocketParseStatus::protocolError) {
      return fail(websocketStatus::protocolError, parsed.problem);
    }
    if (parsed.status == websocketParseStatus::needMore) return needHeader();
    const websocketFrameHeader& h = parsed.header;
    if (!h.isControl()) {
      // Refused before its payload arrives, so the buffer never grows for it.
      const std::uint64_t sofar = messageOpen_ ? messageEnd_ - messageBegin_ : 0;
      if (h.payloadLength > readLimit_ - sofar) {
        return fail(websocketStatus::messageTooBig, limitProblem_);
      }
    }
    const std::size_t frameSize = h.headerSize + static_cast<std::size_t>(h.payloadLength);
    if (unread.size() < frameSize) return needBytes(frameSize);
    auto payload = unread.subspan(h.headerSize, static_cast<std::size_t>(h.payloadLength));
    unmaskWebsocketPayload(payload, h.mask, 0);
    switch (h.opcode) {
      case websocketOpcode::ping: {
        consumeOnNext_ = frameSize;
        websocketEvent e;
        e.kind = websocketEventKind::ping;
        e.payload = payload;
        return e;
      }
      case websocketOpcode::pong:
        begin_ += frameSize;  // we never ping, so a pong answers nothing
        continue;
      case websocketOpcode::close: {
        websocketEvent e;
        e.close = parseWebsocketClosePayload(payload);
        begin_ += frameSize;
        if (!e.close.valid) return fail(e.close.failStatus, e.close.problem);
        e.kind = websocketEventKind::close;
        e.payload = payload;
        return finish(e);
      }
      default: {
        auto e = dataFrame(h, payload);
        if (e.kind != websocketEventKind::needBytes) return e;
        begin_ += frameSize;  // a fragment taken into the message
      }
    }
  }
}

// A data frame that has fully arrived. needBytes means: a fragment was taken, go on parsing.
websocketEvent websocketReceiver::dataFrame(const websocketFrameHeader& h,
                                            std::span<std::uint8_t> payload) {
  constexpr std::string_view badText = "text message is not valid utf-8";
  websocketEvent e;
  e.kind = websocketEventKind::message;
  const std::size_t frameSize = h.headerSize + payload.size();
  if (!messageOpen_) {
    e.text = h.opcode == websocketOpcode::text;
    if (e.text) {
      utf8_.reset();
      if (!utf8_.feed(payload) || (h.fin && !utf8_.complete())) {
        begin_ += frameSize;
        return fail(websocketStatus::invalidPayload, badText);
      }
    }
    if (h.fin) {
      consumeOnNext_ = frameSize;
      e.payload = payload;
      return e;
    }
    // The first fragment's payload stays where it is; later ones join it.
    messageOpen_ = true;
    messageText_ = e.text;
    messageBegin_ = begin_ + h.headerSize;
    messageEnd_ = messageBegin_ + payload.size();
    return {};
  }
  if (messageText_ && !utf8_.feed(payload)) {
    begin_ += frameSize;
    return fail(websocketStatus::invalidPayload, badText);
  }
  // The payload lies behind at least its own header, so it only ever moves down.
  if (!payload.empty()) std::memmove(buffer_.get() + messageEnd_, payload.data(), payload.size());
  messageEnd_ += payload.size();
  if (!h.fin) return {};
  begin_ += frameSize;
  messageOpen_ = false;
  if (messageText_ && !utf8_.complete()) return fail(websocketStatus::invalidPayload, badText);
  assembledLent_ = true;
  e.text = messageText_;
  e.payload = std::span<const std::uint8_t>(buffer_.get() + messageBegin_, messageEnd_ - messageBegin_);
  return e;
}

websocketEvent websocketReceiver::nextDiscarded() {
  for (;;) {
    if (skip_ != 0) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(skip_, end_ - begin_));
      begin_ += n;
      skip_ -= n;
      if (skip_ != 0) return needBytes(end_ - begin_ + 1);
    }
    std::span<const std::uint8_t> unread(buffer_.get() + begin_, end_ - begin_);
    auto parsed = parseWebsocketFrameLayout(unread);
    if (parsed.status == websocketParseStatus::protocolError) {
      return fail(websocketStatus::protocolError, parsed.problem);
    }
    if (parsed.status == websocketParseStatus::needMore) return needHeader();
    if (parsed.header.opcode == websocketOpcode::close) {
      websocketEvent e;
      e.kind = websocketEventKind::close;
      return finish(e);
    }
    skip_ = parsed.header.headerSize + parsed.header.payloadLength;
  }
}

void websocketReceiver::discardUntilClose() {
  discarding_ = true;
  finished_ = false;
  messageOpen_ = false;
  assembledLent_ = false;
  messageBegin_ = messageEnd_ = 0;
  begin_ += consumeOnNext_;
  consumeOnNext_ = 0;
}

websocketEvent websocketReceiver::finish(websocketEvent e) {
  finished_ = true;
  last_ = e;
  return e;
}

websocketEvent websocketReceiver::fail(std::uint16_t status, std::string_view problem) {
  websocketEvent e;
  e.kind = websocketEventKind::failure;
  e.failStatus = status;
  e.problem = problem;
  return finish(e);
}

websocketEvent websocketReceiver::needBytes(std::size_t frameSize) {
  need_ = frameSize;
  return {};
}

// Room for the longest header, whatever this one turns out to be.
websocketEvent websocketReceiver::needHeader() {
  return needBytes(std::max(end_ - begin_ + 1, websocketMaxHeaderSize));
}

std::span<std::uint8_t> websocketReceiver::readSpace() {
  const std::size_t unread = end_ - begin_;
  const std::size_t want = need_ > unread ? need_ - unread : 1;
  if (!messageOpen_ && unread == 0) begin_ = end_ = 0;
  const std::size_t messageSize = messageOpen_ ? messageEnd_ - messageBegin_ : 0;
  const std::size_t kept = messageSize + unread;
  // Packed: what is kept starts at 0 with no gap of dropped headers behind the message.
  const bool packed = end_ == kept;
  // Moving down what is kept is cheap while it is small; a large frame in progress was given room
  // for all of it when it began, so it is not moved again.
  const bool tight = capacity_ - end_ < want;
  const bool lowRoom = capacity_ - end_ < readChunk_ / 2 && kept <= readChunk_ / 4;
  if (!packed && (tight || lowRoom)) {
    std::uint8_t* base = buffer_.get();
    if (messageOpen_) std::memmove(base, base + messageBegin_, messageSize);
    std::memmove(base + messageSize, base + begin_, unread);
    messageBegin_ = 0;
    messageEnd_ = messageSize;
    begin_ = messageSize;
    end_ = kept;
  }
  if (capacity_ - end_ < want) {
    // Doubling keeps a message that arrives in many fragments from being copied once per fragment;
    // past the size of the longest frame the limit allows, only what is needed is added.
    const std::size_t longestFrame = readLimit_ + websocketMaxHeaderSize;
    const std::size_t grown = std::max(end_ + want, std::min(2 * capacity_, longestFrame));
    auto bigger = std::make_unique_for_overwrite<std::uint8_t[]>(grown);
    std::memcpy(bigger.get(), buffer_.get(), end_);
    buffer_ = std::move(bigger);
    capacity_ = grown;
  }
  return {buffer_.get() + end_, capacity_ - end_};
}

void websocketReceiver::commit(std::size_t n) { end_ += std::min(n, capacity_ - end_); }

void websocketReceiver::append(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    need_ = end_ - begin_ + bytes.size();
    auto space = readSpace();
    const std::size_t n = std::min(space.size(), bytes.size());
    std::memcpy(space.data(), bytes.data(), n);
    commit(n);
    bytes = bytes.subspan(n);
  }
}

}  // namespace tamrinet::websocket
