// The receiver fed with hand-built client frames in chunks of many sizes: the events must not
// depend on how the bytes were split, messages come whole, the read limit refuses a frame by its
// header, and the buffer stays within its bound.
#include "websocket/websocket_receiver.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "websocket_test_frames.hpp"

namespace tamrinet::websocket {
namespace {

using namespace testing;

// Turns an event into text, so that whole sequences can be compared with ==. The strings are
// copies, which matters because a payload can point into the receiver's buffer and need not
// outlive the next call.
std::string describe(const websocket::websocketEvent& e) {
  auto payload = [&] { return std::string(e.payload.begin(), e.payload.end()); };
  switch (e.kind) {
    case websocket::websocketEventKind::message: return (e.text ? "text:" : "binary:") + payload();
    case websocket::websocketEventKind::ping: return "ping:" + payload();
    case websocket::websocketEventKind::close:
      // A close without a status gives plain "close", which keeps it apart from one with a status
      // and an empty reason, such as "close:1000:".
      if (!e.close.hasStatus) return "close";
      return "close:" + std::to_string(e.close.status) + ":" + std::string(e.close.reason);
    case websocket::websocketEventKind::failure:
      return "failure:" + std::to_string(e.failStatus) + ":" + std::string(e.problem);
    case websocket::websocketEventKind::needBytes: break;
  }
  return "needBytes";
}

// Feeds `stream` through readSpace/commit, `chunk` bytes at most per step, until it ends or the
// receiver finishes; the events in order.
std::vector<std::string> run(websocket::websocketReceiver& r, const bytes& stream, std::size_t chunk) {
  std::vector<std::string> events;
  std::size_t fed = 0;
  for (;;) {
    auto e = r.next();
    if (e.kind == websocket::websocketEventKind::needBytes) {
      // The end of the stream is checked only when the receiver asks for bytes, so events still
      // waiting in its buffer are collected first.
      if (fed == stream.size()) break;
      auto space = r.readSpace();
      // With no space n would be 0, and the loop would make no progress.
      EXPECT_FALSE(space.empty());
      // The smallest of three bounds: the chunk asked for, the space offered and the bytes left.
      // The larger chunk sizes are therefore often cut down by the receiver's own space.
      const std::size_t n = std::min({chunk, space.size(), stream.size() - fed});
      std::memcpy(space.data(), stream.data() + fed, n);
      r.commit(n);
      fed += n;
      continue;
    }
    // Described before the next call to next() or readSpace(), while the payload can still be
    // read.
    events.push_back(describe(e));
    if (e.kind == websocket::websocketEventKind::close || e.kind == websocket::websocketEventKind::failure) break;
  }
  return events;
}

// From one byte at a time, which splits every header, key and rune, up to more than the whole
// stream of about 70 kB.
const std::size_t chunkSizes[] = {1, 2, 3, 5, 7, 13, 64, 1000, 4096, 65536, 1 << 20};

TEST(WebsocketReceiver, EventsDoNotDependOnHowTheBytesArrive) {
  frameOptions first{.fin = false};
  // This fragment names its own key, since each frame is unmasked with the key from its own header
  // and not with that of the message's first frame.
  frameOptions more{.fin = false, .mask = {0x01, 0x02, 0x03, 0x04}};
  const std::string big(70000, 'x');
  bytes stream;
  append(stream, clientFrame(op::binary, "hello"));
  append(stream, clientFrame(op::binary, ""));
  append(stream, clientFrame(op::text, "h\xc3\xa9llo"));
  // A text message in three fragments, with "é" split across two of them and control frames
  // between them.
  append(stream, clientFrame(op::text, "ab\xc3", first));
  append(stream, clientFrame(op::ping, "are you there"));
  // The literal is split after \xa9 because c and d are hex digits and would otherwise be read as
  // part of the escape.
  append(stream, clientFrame(op::continuation, "\xa9" "cd", more));
  append(stream, clientFrame(op::pong, "ignored"));
  append(stream, clientFrame(op::continuation, "ef"));
  // A binary message whose fragments include empty ones.
  append(stream, clientFrame(op::binary, "", first));
  append(stream, clientFrame(op::continuation, "12", more));
  append(stream, clientFrame(op::continuation, ""));
  append(stream, clientFrame(op::binary, std::string(200, 'y')));  // 16-bit length
  append(stream, clientFrame(op::binary, big));                     // 64-bit length
  append(stream, clientFrame(op::close, closePayload(1000, "bye")));
  // The ping comes before the text message it interrupted, because that message is handed out only
  // when its last fragment is in. The pong leaves no event at all.
  const std::vector<std::string> want = {
      "binary:hello",
      "binary:",
      "text:h\xc3\xa9llo",
      "ping:are you there",
      "text:ab\xc3\xa9" "cdef",
      "binary:12",
      "binary:" + std::string(200, 'y'),
      "binary:" + big,
      "close:1000:bye",
  };
  for (std::size_t chunk : chunkSizes) {
    // A new receiver for each chunk size, because the stream ends in a close and a finished
    // receiver takes no further frames.
    websocket::websocketReceiver r(1 << 20, 4096);
    // Compared without printing 70 kB when they differ.
    EXPECT_TRUE(run(r, stream, chunk) == want) << "chunks of " << chunk;
    EXPECT_EQ(describe(r.next()), "close:1000:bye") << "finished: the close repeats";
  }
}

TEST(WebsocketReceiver, ReadLimitCountsWholeMessagesAndRefusesByTheHeader) {
  constexpr std::size_t limit = 100;
  // The text names the limit plus one, 101, and not the size of the refused message.
  const std::string failure = "failure:1009:read limited at 101 bytes";
  frameOptions first{.fin = false};
  struct testCase {
    const char* name;
    std::vector<bytes> frames;
    std::string want;
  };
  // Fragments are added up: 60 + 40 = 100 passes and 60 + 41 = 101 is refused. In the last row a
  // ping after 100 bytes, and an empty final fragment, still leave the message at the limit.
  const testCase cases[] = {
      {"one frame at the limit", {clientFrame(op::binary, std::string(100, 'a'))},
       "binary:" + std::string(100, 'a')},
      {"fragments up to the limit",
       {clientFrame(op::text, std::string(60, 'a'), first), clientFrame(op::ping, "p"),
        clientFrame(op::continuation, std::string(40, 'b'))},
       "text:" + std::string(60, 'a') + std::string(40, 'b')},
      {"one frame over the limit", {clientFrame(op::binary, std::string(101, 'a'))}, failure},
      {"fragments over the limit",
       {clientFrame(op::binary, std::string(60, 'a'), first),
        clientFrame(op::continuation, std::string(41, 'b'))},
       failure},
      {"control frames do not count",
       {clientFrame(op::binary, std::string(100, 'a'), first), clientFrame(op::ping, "p"),
        clientFrame(op::continuation, "")},
       "binary:" + std::string(100, 'a')},
  };
  for (const auto& c : cases) {
    bytes stream;
    for (const auto& f : c.frames) append(stream, f);
    websocket::websocketReceiver r(limit, 64);
    auto events = run(r, stream, 7);
    ASSERT_FALSE(events.empty()) << c.name;
    // Only the last event is compared, as some rows have a ping before it.
    EXPECT_EQ(events.back(), c.want) << c.name;
  }

  // The refusal needs nothing but the header: a gigabyte frame is never waited for.
  websocket::websocketReceiver r(limit, 64);
  bytes header = clientFrame(op::binary, "");
  // Rewrites a 6-byte empty frame by hand: length code 127 announces eight length bytes, which go
  // in before the key. 0x40000000 is 1,073,741,824.
  header[1] = 0x80 | 127;
  const bytes length{0, 0, 0, 0, 0x40, 0, 0, 0};
  header.insert(header.begin() + 2, length.begin(), length.end());
  // The stream ends with the header. A receiver that waited for payload would leave run() with an
  // empty list.
  EXPECT_EQ(run(r, header, 1), std::vector<std::string>{failure});
}

TEST(WebsocketReceiver, ViolationsNameTheCloseStatusThatAnswersThem) {
  frameOptions first{.fin = false};
  struct testCase {
    const char* name;
    std::vector<bytes> frames;
    std::string want;
  };
  // The byte strings fail in different ways: ff occurs nowhere in UTF-8, c0 80 is an overlong
  // form, and e2 82 is two bytes of a three-byte rune. The limit of 1000 used below is far above
  // these sizes, so it cannot be what stops them.
  const testCase cases[] = {
      {"unmasked", {clientFrame(op::binary, "x", {.masked = false})},
       "failure:1002:unmasked client frame"},
      {"reserved bit", {clientFrame(op::binary, "x", {.rsv = 4})}, "failure:1002:reserved bits set"},
      {"invalid text", {clientFrame(op::text, "a\xff")},
       "failure:1007:text message is not valid utf-8"},
      {"invalid text in a later fragment",
       {clientFrame(op::text, "ok", first), clientFrame(op::continuation, "\xc0\x80")},
       "failure:1007:text message is not valid utf-8"},
      {"text ending inside a rune",
       {clientFrame(op::text, "ok", first), clientFrame(op::continuation, "\xe2\x82")},
       "failure:1007:text message is not valid utf-8"},
      // Every byte is a valid prefix; only the end of the single frame shows the rune is cut.
      {"one-frame text ending inside a rune", {clientFrame(op::text, "ok\xe2\x82")},
       "failure:1007:text message is not valid utf-8"},
      {"one-frame text that is half a rune", {clientFrame(op::text, "\xc3")},
       "failure:1007:text message is not valid utf-8"},
      {"close with one byte", {clientFrame(op::close, "\x03")},
       "failure:1002:close frame with a one-byte payload"},
      {"close with status 1005", {clientFrame(op::close, closePayload(1005))},
       "failure:1002:invalid close status"},
      {"close reason not utf-8", {clientFrame(op::close, closePayload(1000, "\xff"))},
       "failure:1007:close reason is not valid utf-8"},
      {"continuation first", {clientFrame(op::continuation, "x")},
       "failure:1002:continuation frame without a message"},
  };
  for (const auto& c : cases) {
    bytes stream;
    for (const auto& f : c.frames) append(stream, f);
    websocket::websocketReceiver r(1000, 64);
    auto events = run(r, stream, 3);
    // Exactly one event: the failure is reported without any part of the broken message before it,
    // even when its first fragment was good.
    ASSERT_EQ(events.size(), 1u) << c.name;
    EXPECT_EQ(events[0], c.want) << c.name;
  }
}

TEST(WebsocketReceiver, OneFrameMessageIsHandedOutInPlace) {
  websocket::websocketReceiver r(1 << 20, 65536);
  ASSERT_EQ(r.next().kind, websocket::websocketEventKind::needBytes);
  auto space = r.readSpace();
  // Both frames go in with one commit. The first takes 6 + 5 = 11 bytes, so the second payload
  // starts at 11 + 6 = 17.
  bytes two = clientFrame(op::binary, "first");
  append(two, clientFrame(op::binary, "second"));
  std::memcpy(space.data(), two.data(), two.size());
  r.commit(two.size());
  auto e = r.next();
  ASSERT_EQ(e.kind, websocket::websocketEventKind::message);
  EXPECT_EQ(e.payload.data(), space.data() + 6);  // right behind the 6-byte header
  e = r.next();
  ASSERT_EQ(e.kind, websocket::websocketEventKind::message);
  // Measured from the pointer taken before the first event, so this also shows that the buffer did
  // not move between the two messages.
  EXPECT_EQ(e.payload.data(), space.data() + 11 + 6);
}

TEST(WebsocketReceiver, BufferStaysWithinTheLimitAndDoesNotGrowInSteadyState) {
  constexpr std::size_t limit = 1 << 20;
  constexpr std::size_t chunk = 65536;
  // Ethernet-sized messages: the buffer never grows past its first chunk.
  bytes small;
  // Each frame takes 2 + 2 + 4 + 1514 = 1522 bytes, about 3 MB in all. A 65536-byte buffer holds
  // 43 whole frames and part of another, so space already read has to be used again.
  for (int i = 0; i < 2000; ++i) append(small, clientFrame(op::binary, std::string(1514, 'e')));
  websocket::websocketReceiver r(limit, chunk);
  auto events = run(r, small, chunk);
  EXPECT_EQ(events.size(), 2000u);
  EXPECT_EQ(r.capacity(), chunk);

  // A message at the limit in 1000-byte fragments with pings between, then one in a single frame.
  std::string whole;
  bytes stream;
  for (std::size_t at = 0; at < limit; at += 1000) {
    const std::size_t n = std::min<std::size_t>(1000, limit - at);
    // The letter changes with each fragment, so pieces lost or put in the wrong order show up in
    // the comparison.
    std::string piece(n, static_cast<char>('a' + at / 1000 % 26));
    whole += piece;
    // Only the piece that reaches the limit is final. 1048576 bytes give 1048 pieces of 1000 and a
    // last one of 576.
    frameOptions o{.fin = at + n == limit};
    append(stream, clientFrame(at == 0 ? op::binary : op::continuation, piece, o));
    if (!o.fin) append(stream, clientFrame(op::ping, "p"));
  }
  append(stream, clientFrame(op::binary, whole));
  // The same receiver goes on: the first stream ended between frames without a close, so it is
  // still open.
  events = run(r, stream, chunk);
  // One ping follows each fragment but the last. Rounding up gives 1049 fragments, hence 1048
  // pings, and the two messages come after them.
  const std::size_t pings = (limit + 999) / 1000 - 1;
  ASSERT_EQ(events.size(), pings + 2);
  // Compared without printing a megabyte when they differ.
  EXPECT_TRUE(events[pings] == "binary:" + whole);
  EXPECT_TRUE(events[pings + 1] == "binary:" + whole);
  // The bound holds after the largest allowed message has arrived both in fragments and as a
  // single frame, with the headers covered by the slack.
  EXPECT_LE(r.capacity(), limit + websocketReceiveSlack);
}

TEST(WebsocketReceiver, DiscardingSkipsFramesWithoutBufferingThemUntilTheClose) {
  constexpr std::size_t chunk = 4096;
  // Over the limit: refused at its header; its payload is then skipped with everything else.
  const std::string huge(3'000'000, 'h');
  bytes stream = clientFrame(op::binary, huge);
  // Unmasked, which would be a failure in normal reading. While discarding, only its length
  // matters.
  append(stream, clientFrame(op::binary, huge.substr(0, 5000), {.masked = false}));
  append(stream, clientFrame(op::ping, "p"));
  append(stream, clientFrame(op::close, closePayload(1000)));
  websocket::websocketReceiver r(1000, chunk);
  std::size_t fed = 0;
  // One step of the loop in run(), spelled out here because discardUntilClose() has to be called
  // between two steps.
  auto feed = [&](std::size_t n) {
    auto space = r.readSpace();
    n = std::min({n, space.size(), stream.size() - fed});
    std::memcpy(space.data(), stream.data() + fed, n);
    r.commit(n);
    fed += n;
  };
  ASSERT_EQ(r.next().kind, websocket::websocketEventKind::needBytes);
  // The header of a 3,000,000-byte frame takes 2 + 8 + 4 = 14 bytes, so these 100 also hold the
  // first 86 payload bytes, which the skipping has to count.
  feed(100);
  EXPECT_EQ(describe(r.next()), "failure:1009:read limited at 1001 bytes");
  // Called after the failure has been read: from here next() asks for bytes again and reports
  // neither the unmasked frame nor the ping.
  r.discardUntilClose();
  websocket::websocketEvent e;
  while ((e = r.next()).kind == websocket::websocketEventKind::needBytes && fed < stream.size()) feed(chunk);
  // The loop stops at the first event other than needBytes, so a reported ping or failure would be
  // caught here.
  EXPECT_EQ(e.kind, websocket::websocketEventKind::close);
  EXPECT_EQ(fed, stream.size());
  // Three megabytes went through, yet the buffer is still one chunk: skipped payload is dropped as
  // it arrives.
  EXPECT_EQ(r.capacity(), chunk);
}

TEST(WebsocketReceiver, BytesAppendedBeforeReadingComeFirst) {
  bytes stream = clientFrame(op::binary, "pipelined");
  append(stream, clientFrame(op::text, "second"));
  websocket::websocketReceiver r(1000, 64);
  // The frames take 6 + 9 = 15 and 6 + 6 = 12 bytes. The first 23 of these 27 hold the whole first
  // frame and, of the second, its header and 2 payload bytes.
  const std::size_t early = stream.size() - 4;  // the second frame arrives in two parts
  r.append(std::span(stream).first(early));
  EXPECT_EQ(describe(r.next()), "binary:pipelined");
  EXPECT_EQ(r.next().kind, websocket::websocketEventKind::needBytes);
  // A frame that has only partly arrived counts as being inside a message.
  EXPECT_TRUE(r.midMessage());
  // The last 4 bytes come through readSpace and commit, and must join those that append() put in.
  EXPECT_EQ(run(r, bytes(stream.begin() + early, stream.end()), 64),
            std::vector<std::string>{"text:second"});
}

}  // namespace
}  // namespace tamrinet::websocket
