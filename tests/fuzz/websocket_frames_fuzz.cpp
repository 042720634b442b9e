// Fuzz target: the WebSocket frame codec and receiver fed with arbitrary client bytes.
//
// Input: a 16-bit read limit, a read chunk size, a 32-bit seed for the sizes of the pieces the
// bytes arrive in, then the bytes themselves. The stream is fed twice, in pieces and all at once,
// and the events must be the same. Every event is checked against the rules it stands for (with
// an independent UTF-8 decoder), the buffer against its bound, and a finished receiver is made
// to skip the rest of the stream. The codec's own functions get checks of their own on the bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/utf8.hpp"
#include "fuzz_reader.hpp"
#include "websocket/websocket_frame.hpp"
#include "websocket/websocket_receiver.hpp"

namespace {

using namespace tamrinet;
using namespace tamrinet::websocket;

void check(bool condition) {
  if (!condition) __builtin_trap();
}

bool decodes(std::span<const std::uint8_t> bytes) {
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  while (!text.empty()) {
    auto rune = common::decodeFirstRune(text);
    if (!rune.valid) return false;
    text.remove_prefix(rune.length);
  }
  return true;
}

std::string describe(const websocketEvent& e) {
  std::string out(1, static_cast<char>('0' + static_cast<int>(e.kind)));
  out += e.text ? 't' : 'b';
  out.append(e.payload.begin(), e.payload.end());
  out += '|' + std::to_string(e.close.status) + '|' + std::to_string(e.failStatus) + '|';
  out.append(e.problem);
  return out;
}

void checkEvent(const websocketEvent& e, std::size_t readLimit) {
  switch (e.kind) {
    case websocketEventKind::message:
      check(e.payload.size() <= readLimit);
      if (e.text) check(decodes(e.payload));
      break;
    case websocketEventKind::ping:
      check(e.payload.size() <= websocketMaxControlPayload);
      break;
    case websocketEventKind::close:
      check(e.close.valid && e.payload.size() <= websocketMaxControlPayload);
      check(e.close.hasStatus == !e.payload.empty());
      if (e.close.hasStatus) check(isValidReceivedCloseStatus(e.close.status));
      check(decodes({reinterpret_cast<const std::uint8_t*>(e.close.reason.data()), e.close.reason.size()}));
      break;
    case websocketEventKind::failure:
      check(e.failStatus == 1002 || e.failStatus == 1007 || e.failStatus == 1009);
      check(!e.problem.empty());
      if (e.failStatus == 1009) check(e.problem == "read limited at " + std::to_string(readLimit + 1) + " bytes");
      break;
    case websocketEventKind::needBytes:
      break;
  }
}

struct pieceSizes {
  std::uint32_t state;
  std::size_t next() {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return 1 + (state >> 8) % (std::size_t{1} << (state % 13));
  }
};

// Feeds the stream in pieces (all at once when `pieces` is null), checking as it goes; the
// events in order.
std::vector<std::string> feed(std::span<const std::uint8_t> stream, std::size_t readLimit,
                              std::size_t readChunk, pieceSizes* pieces) {
  websocketReceiver r(readLimit, readChunk);
  const std::size_t bound = std::max(std::max<std::size_t>(readChunk, websocketMaxHeaderSize),
                                     readLimit + websocketReceiveSlack);
  std::vector<std::string> events;
  std::size_t fed = 0;
  auto give = [&] {
    auto space = r.readSpace();
    check(!space.empty());
    check(r.capacity() <= bound);
    std::size_t n = std::min(space.size(), stream.size() - fed);
    if (pieces) n = std::min(n, pieces->next());
    std::memcpy(space.data(), stream.data() + fed, n);
    r.commit(n);
    fed += n;
  };
  websocketEvent e;
  for (;;) {
    e = r.next();
    if (e.kind == websocketEventKind::needBytes) {
      if (fed == stream.size()) return events;
      give();
      continue;
    }
    checkEvent(e, readLimit);
    events.push_back(describe(e));
    if (e.kind == websocketEventKind::close || e.kind == websocketEventKind::failure) break;
  }
  check(describe(r.next()) == events.back());  // a finished receiver repeats its last event
  // The rest is skipped without the buffer growing.
  const std::size_t capacity = r.capacity();
  r.discardUntilClose();
  while (r.next().kind == websocketEventKind::needBytes && fed < stream.size()) give();
  check(r.capacity() == capacity);
  return events;
}

void checkCodec(std::span<const std::uint8_t> bytes, bool messageOpen) {
  auto whole = parseWebsocketFrameHeader(bytes, messageOpen);
  if (whole.status == websocketParseStatus::header) {
    check(whole.header.headerSize <= websocketMaxHeaderSize && whole.header.headerSize <= bytes.size());
    check(whole.header.masked);
    check(!whole.header.isControl() || (whole.header.fin && whole.header.payloadLength <= 125));
  }
  // A prefix never decides differently: it needs more, or says what the whole said.
  for (std::size_t n = 0; n < std::min<std::size_t>(bytes.size(), 15); ++n) {
    auto prefix = parseWebsocketFrameHeader(bytes.first(n), messageOpen);
    if (prefix.status == websocketParseStatus::needMore) continue;
    check(prefix.status == whole.status && prefix.problem == whole.problem);
    if (prefix.status == websocketParseStatus::header) {
      check(prefix.header.headerSize == whole.header.headerSize && prefix.header.headerSize <= n &&
            prefix.header.payloadLength == whole.header.payloadLength);
    }
  }
  auto close = parseWebsocketClosePayload(bytes.first(std::min<std::size_t>(bytes.size(), 125)));
  if (!close.valid) check(close.failStatus == 1002 || close.failStatus == 1007);

  // Unmasking is its own inverse, and may be done in two pieces.
  if (bytes.size() >= 5) {
    std::array<std::uint8_t, 4> mask{bytes[0], bytes[1], bytes[2], bytes[3]};
    std::vector<std::uint8_t> data(bytes.begin() + 4, bytes.end());
    std::vector<std::uint8_t> inPieces = data;
    const std::uint64_t offset = bytes[4];
    unmaskWebsocketPayload(data, mask, offset);
    const std::size_t split = offset % inPieces.size();
    unmaskWebsocketPayload(std::span(inPieces).first(split), mask, offset);
    unmaskWebsocketPayload(std::span(inPieces).subspan(split), mask, offset + split);
    check(data == inPieces);
    unmaskWebsocketPayload(data, mask, offset);
    check(std::equal(data.begin(), data.end(), bytes.begin() + 4));
  }

  // What we build, a client parser reads back.
  if (bytes.size() >= 8) {
    std::uint64_t length = 0;
    for (std::size_t i = 0; i < 8; ++i) length = length << 8 | bytes[i];
    length >>= 1;
    auto h = buildWebsocketHeader(websocketOpcode::binary, length);
    auto parsed = parseWebsocketFrameLayout(h.view());
    check(parsed.status == websocketParseStatus::header && parsed.header.payloadLength == length &&
          parsed.header.fin && !parsed.header.masked && parsed.header.headerSize == h.size);
    std::string_view reason(reinterpret_cast<const char*>(bytes.data() + 2), bytes.size() - 2);
    auto frame = buildWebsocketCloseFrame(1000, reason);
    check(frame.size <= 2 + websocketMaxControlPayload);
    if (decodes(bytes.subspan(2))) check(parseWebsocketClosePayload(frame.view().subspan(2)).valid);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::reader in({data, size});
  const std::size_t readLimit = in.u16();
  const std::size_t readChunk = 14 + std::size_t{in.byte()} * 16;
  pieceSizes pieces{in.u32() | 1};
  const auto stream = in.rest();
  checkCodec(stream, (readLimit & 1) != 0);
  auto inPieces = feed(stream, readLimit, readChunk, &pieces);
  auto atOnce = feed(stream, readLimit, readChunk, nullptr);
  check(inPieces == atOnce);
  return 0;
}
