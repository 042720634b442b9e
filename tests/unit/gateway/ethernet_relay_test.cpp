// The relay between a real WebSocket client (Beast's, independent of our server framing) and a
// scripted packet device, through the real HTTP server on loopback: the ways a tunnel ends that
// the userspace device cannot be made to show, the counting rules, and the release order.
#include "gateway/ethernet_relay.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>

#include "forwards/forward_registry.hpp"
#include "gateway/gateway.hpp"
#include "http/http_server.hpp"
#include "gateway/live_tunnels.hpp"
#include "gateway/tunnel_watch.hpp"
#include "support/fake_http.hpp"
#include "gateway/routes.hpp"
#include "gateway/tunnel_thread.hpp"

namespace tamrinet::gateway {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace beastWs = beast::websocket;
using tcp = asio::ip::tcp;
using bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// What the test sees of the device, also after the relay has dropped it.
struct deviceProbe {
  std::mutex mu;
  std::deque<bytes> toGuest;
  std::vector<bytes> written;
  std::optional<std::string> readFailure;
  std::optional<std::string> writeFailure;
  bool closed = false;
  bool slotTakenAtClose = false;

  void push(bytes frame) {
    std::lock_guard lock(mu);
    toGuest.push_back(std::move(frame));
  }
  std::vector<bytes> writtenFrames() {
    std::lock_guard lock(mu);
    return written;
  }
};

class scriptedDevice final : public device::packetDevice {
 public:
  scriptedDevice(std::shared_ptr<deviceProbe> probe, const std::atomic<bool>& slot)
      : probe_(std::move(probe)), slot_(slot) {}

  asio::awaitable<common::result<std::size_t>> ReadFrame(std::span<std::uint8_t> buffer) override {
    for (;;) {
      {
        std::lock_guard lock(probe_->mu);
        if (probe_->closed) co_return common::fail("device closed");
        if (probe_->readFailure) co_return common::fail(*probe_->readFailure);
        if (!probe_->toGuest.empty()) {
          bytes frame = std::move(probe_->toGuest.front());
          probe_->toGuest.pop_front();
          std::copy(frame.begin(), frame.end(), buffer.begin());
          co_return frame.size();
        }
      }
      // Polling keeps the double simple; the relay only needs ReadFrame to wait.
      asio::steady_timer tick(co_await asio::this_coro::executor, 2ms);
      co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }

  asio::awaitable<common::result<void>> WriteFrame(std::span<const std::uint8_t> frame) override {
    std::lock_guard lock(probe_->mu);
    if (probe_->closed) co_return common::fail("device closed");
    if (probe_->writeFailure) co_return common::fail(*probe_->writeFailure);
    probe_->written.emplace_back(frame.begin(), frame.end());
    co_return common::result<void>{};
  }

  common::result<void> Close() override {
    std::lock_guard lock(probe_->mu);
    if (!probe_->closed) probe_->slotTakenAtClose = slot_.load();
    probe_->closed = true;
    return {};
  }

 private:
  std::shared_ptr<deviceProbe> probe_;
  const std::atomic<bool>& slot_;
};

serverSettings relaySettings(std::uint64_t quota) {
  serverSettings s;
  s.backend = "userspace";
  s.tapName = "tap-test";
  s.legacyToken = "legacy-token";
  s.maxSessionBytes = quota;
  s.policy.guestNetwork = common::ipv4Prefix(common::ipv4Address(10, 77, 0, 0), 24);
  return s;
}

struct relayFixture {
  explicit relayFixture(std::uint64_t quota = 0)
      : settings(relaySettings(quota)),
        store([this] {
          return std::chrono::time_point_cast<std::chrono::nanoseconds>(
                     std::chrono::system_clock::now()) -
                 std::chrono::nanoseconds(storeBehind.load());
        }),
        record(settings, store),
        services{[this](const std::string&, const std::string&, const asio::any_io_executor&)
                     -> common::result<std::unique_ptr<device::packetDevice>> {
                   ++opened;
                   probe = std::make_shared<deviceProbe>();
                   return std::make_unique<scriptedDevice>(probe, record.active);
                 },
                 tunnels, forwards, watch},
        routes(makeGatewayRoutes(record, services)),
        control(asio::make_strand(ioc)) {
    // As in server mode: tunnels run on a thread of their own, apart from the HTTP server's.
    services.tunnelExecutor = frames.executor();
    server.emplace(ioc, control, routes, nullptr);
    auto listening = server->listen("127.0.0.1:0");
    EXPECT_TRUE(listening.has_value());
    asio::co_spawn(control, server->serve(), asio::detached);
    thread = std::thread([this] { ioc.run(); });
  }
  ~relayFixture() {
    ioc.stop();
    thread.join();
    frames.stop();
  }

  // Waits until the slot is free again (the relay has released everything).
  bool slotFreed() {
    for (int i = 0; i < 1000 && record.active.load(); ++i) std::this_thread::sleep_for(10ms);
    return !record.active.load();
  }

  // How far the session store's clock lags the real one, which the relay's expiry follows.
  std::atomic<std::int64_t> storeBehind{0};
  serverSettings settings;
  sessions::sessionStore store;
  gateway record;
  liveTunnels tunnels;
  tunnelWatch watch;
  std::atomic<int> opened{0};
  std::shared_ptr<deviceProbe> probe;
  asio::io_context forwardContext;  // the forward registry's, never run: no forward is made
  forwards::forwardRegistry forwards{forwardContext.get_executor()};
  tunnelServices services;
  http::router routes;
  asio::io_context ioc;
  tunnelThread frames;  // destroyed before ioc, as in server mode
  asio::strand<asio::io_context::executor_type> control;
  std::optional<http::httpServer> server;
  std::thread thread;
};

struct browser {
  explicit browser(relayFixture& f, std::string token = "legacy-token") : ws(client) {
    auto endpoint = f.server->localEndpoint();
    beast::get_lowest_layer(ws).connect(endpoint);
    ws.set_option(beastWs::stream_base::decorator([token](beastWs::request_type& req) {
      req.set(beast::http::field::sec_websocket_protocol, "tamrinet." + token);
    }));
    ws.binary(true);
    ws.handshake(response, "127.0.0.1", "/v1/ethernet", ec);
    // A tunnel that fails to end fails the test instead of hanging it in receive().
    ws.set_option(beastWs::stream_base::timeout{beastWs::stream_base::none(), 10s, false});
  }

  void send(const bytes& message) { ws.write(asio::buffer(message)); }

  // The next message, or the error that ended the connection (a timeout after 10 s of silence).
  std::optional<bytes> receive() {
    beast::flat_buffer buffer;
    bool done = false;
    ws.async_read(buffer, [&](beast::error_code e, std::size_t) {
      ec = e;
      done = true;
    });
    // Not run(): the idle timer stays armed after the read and would hold it for 10 s.
    client.restart();
    while (!done && client.run_one() > 0) {
    }
    if (!done || ec) return std::nullopt;
    auto data = static_cast<const std::uint8_t*>(buffer.data().data());
    return bytes(data, data + buffer.size());
  }

  asio::io_context client;
  beastWs::stream<beast::tcp_stream> ws;
  beastWs::response_type response;
  beast::error_code ec;
};

bytes frameTo(std::uint16_t etherType, common::ipv4Address destination, std::size_t length) {
  bytes f(length, 0);
  f[12] = static_cast<std::uint8_t>(etherType >> 8);
  f[13] = static_cast<std::uint8_t>(etherType);
  if (length >= 34) {
    auto d = destination.bytes();
    std::copy(d.begin(), d.end(), f.begin() + 30);
  }
  return f;
}
bytes arpFrame() { return frameTo(0x0806, {}, 42); }
bytes ipv4Frame(common::ipv4Address to, std::size_t length = 34) { return frameTo(0x0800, to, length); }

bytes batch(const std::vector<bytes>& frames) {
  bytes m{'T', 'N', '2', 0, 0, static_cast<std::uint8_t>(frames.size())};
  for (const auto& f : frames) {
    m.push_back(static_cast<std::uint8_t>(f.size() >> 8));
    m.push_back(static_cast<std::uint8_t>(f.size()));
    m.insert(m.end(), f.begin(), f.end());
  }
  return m;
}

bool waitFor(const std::function<bool()>& condition) {
  for (int i = 0; i < 1000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return condition();
}

// The log lines written while it lives. Stops capturing however the test leaves, so that a
// failed assertion does not leave a capture behind for the next test to trip over.
class logCapture {
 public:
  logCapture() { ::testing::internal::CaptureStderr(); }
  ~logCapture() {
    if (!taken_) ::testing::internal::GetCapturedStderr();
  }
  std::string take() {
    taken_ = true;
    return ::testing::internal::GetCapturedStderr();
  }

 private:
  bool taken_ = false;
};

TEST(EthernetRelay, CountsWhatItDropsAndWritesWhatPasses) {
  relayFixture f;
  browser b(f);
  ASSERT_FALSE(b.ec) << b.ec.message();
  EXPECT_EQ(b.response[beast::http::field::sec_websocket_protocol], "tamrinet.legacy-token");

  const common::ipv4Address publicHost(8, 8, 8, 8), privateHost(10, 0, 0, 1);
  b.send(batch({arpFrame(), ipv4Frame(privateHost), ipv4Frame(publicHost)}));  // middle refused
  b.ws.text(true);
  b.ws.write(asio::buffer(std::string("not a frame")));  // text: dropped
  b.ws.binary(true);
  b.send(bytes{'T', 'N', '2', 0, 0});                        // undecodable: dropped once
  b.send(batch({arpFrame(), bytes(13, 0)}));                 // bad entry: nothing of it written
  b.send(ipv4Frame(publicHost, 70000));                      // longer than any frame: the device decides

  // The relay counts a frame once its write has returned, a moment after the device has it.
  const std::uint64_t passed = 42u + 34u + 70000u;
  ASSERT_TRUE(waitFor([&] { return f.record.bytesFromGuest.load() >= passed; }))
      << f.record.bytesFromGuest.load();
  EXPECT_EQ(f.record.bytesFromGuest.load(), passed);
  auto written = f.probe->writtenFrames();
  ASSERT_EQ(written.size(), 3u);
  EXPECT_EQ(written[0], arpFrame());
  EXPECT_EQ(written[1], ipv4Frame(publicHost));
  EXPECT_EQ(written[2].size(), 70000u);
  EXPECT_EQ(f.record.framesDropped.load(), 4u);

  // Toward the guest: a frame shorter than an Ethernet header is dropped, the next one sent.
  f.probe->push(bytes(10, 1));
  f.probe->push(bytes(60, 2));
  auto received = b.receive();
  ASSERT_TRUE(received);
  EXPECT_EQ(*received, bytes(60, 2));
  EXPECT_EQ(f.record.framesDropped.load(), 5u);
  // Counted once the send has returned, which may be a moment after the browser has the frame.
  EXPECT_TRUE(waitFor([&] { return f.record.bytesToGuest.load() == 60u; }));
}

// How each ending looks to the browser, and that the device is closed while the slot is still
// held, then the slot freed.
TEST(EthernetRelay, EndingsAndReleaseOrder) {
  // Shutdown cancels like an expiry: a pending read drops the connection, otherwise the orderly
  // close gets out first; both are fine.
  enum class seen { orderlyClose, noCloseFrame, either };
  struct endingCase {
    const char* name;
    std::uint64_t quota;
    std::function<void(relayFixture&, browser&)> cause;
    seen expected;
  };
  const std::vector<endingCase> cases = {
      {"device write fails", 0,
       [](relayFixture& f, browser& b) {
         {
           std::lock_guard lock(f.probe->mu);
           f.probe->writeFailure = "write failed on purpose";
         }
         b.send(arpFrame());
       },
       seen::orderlyClose},
      {"device read fails", 0,
       [](relayFixture& f, browser&) {
         std::lock_guard lock(f.probe->mu);
         f.probe->readFailure = "read failed on purpose";
       },
       seen::noCloseFrame},
      {"guest frame crosses the quota", 100,
       [](relayFixture&, browser& b) {
         b.send(arpFrame());                                   // 42
         b.send(ipv4Frame(common::ipv4Address(8, 8, 8, 8), 58));  // 100: passes
         b.send(arpFrame());                                   // 142: ends
       },
       seen::orderlyClose},
      {"device frame crosses the quota", 100,
       [](relayFixture& f, browser& b) {
         b.send(ipv4Frame(common::ipv4Address(8, 8, 8, 8), 60));
         ASSERT_TRUE(waitFor([&] { return f.probe->writtenFrames().size() == 1; }));
         f.probe->push(bytes(50, 3));
       },
       seen::noCloseFrame},
      {"shutdown", 0, [](relayFixture& f, browser&) { f.tunnels.endAll(false); }, seen::either},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    relayFixture f(c.quota);
    browser b(f);
    ASSERT_FALSE(b.ec) << b.ec.message();
    c.cause(f, b);
    auto message = b.receive();
    EXPECT_FALSE(message) << "a frame reached the browser";
    if (c.expected == seen::orderlyClose) {
      EXPECT_EQ(b.ec, beastWs::error::closed) << b.ec.message();
      EXPECT_EQ(b.ws.reason().code, 1000);
      EXPECT_EQ(b.ws.reason().reason, "network tunnel closed");
    } else if (c.expected == seen::noCloseFrame) {
      EXPECT_NE(b.ec, beastWs::error::closed) << "got a close frame";
    } else if (b.ec == beastWs::error::closed) {
      EXPECT_EQ(b.ws.reason().code, 1000);
    }
    EXPECT_TRUE(f.slotFreed());
    {
      std::lock_guard lock(f.probe->mu);
      EXPECT_TRUE(f.probe->closed);
      EXPECT_TRUE(f.probe->slotTakenAtClose);
    }
    EXPECT_TRUE(waitFor([&] { return f.tunnels.empty(); }));
  }
}

// A browser that closes while frames stream toward it gets its own close back, and the log
// names its close: the answer waits behind the frame being sent, and the send after that one,
// refused because a close frame is on its way, must not end the tunnel first and drop the
// connection under the answer.
TEST(EthernetRelay, BrowserCloseIsAnsweredWhileFramesStreamToIt) {
  logCapture log;
  relayFixture f;
  browser b(f);
  ASSERT_FALSE(b.ec) << b.ec.message();
  // Far more than the socket buffers between the two hold, so that a send stays in progress
  // while the browser does not read.
  constexpr std::size_t frames = 12000;
  for (std::size_t i = 0; i < frames; ++i) f.probe->push(bytes(1500, 8));
  auto queued = [&] {
    std::lock_guard lock(f.probe->mu);
    return f.probe->toGuest.size();
  };
  std::size_t last = frames + 1;
  ASSERT_TRUE(waitFor([&] {
    const std::size_t now = queued();
    const bool still = now == last;
    last = now;
    return still && now > 0;
  })) << "the relay never stopped reading the device";
  // Reads (and drops) the frames ahead of the answer, then the answer itself.
  b.ws.close(beastWs::close_reason(static_cast<beastWs::close_code>(4000), "bye"), b.ec);
  EXPECT_FALSE(b.ec) << b.ec.message();
  EXPECT_EQ(b.ws.reason().code, 4000);
  EXPECT_EQ(b.ws.reason().reason, "bye");
  ASSERT_TRUE(f.slotFreed());
  EXPECT_NE(log.take().find("VM disconnected from tap-test: websocket: close 4000: bye\n"),
            std::string::npos);
}

// Both directions draw on one budget: a frame that brings the total exactly to the quota passes,
// one byte more ends the tunnel and is neither written nor sent.
TEST(EthernetRelay, QuotaPassesItsExactTotalAndEndsOneByteBeyond) {
  struct step {
    bool fromGuest;  // else from the device
    std::size_t length;
  };
  struct quotaCase {
    const char* name;
    std::vector<step> passing;
    step crossing;
  };
  const quotaCase cases[] = {
      {"guest frames to exactly 100", {{true, 60}, {true, 40}}, {true, 34}},
      {"guest frames one byte over", {{true, 60}}, {true, 41}},
      {"device frames to exactly 100", {{false, 60}, {false, 40}}, {false, 14}},
      {"device frame one byte over", {{false, 60}}, {false, 41}},
      {"guest then device to exactly 100", {{true, 60}, {false, 40}}, {true, 34}},
      {"guest then device one byte over", {{true, 60}}, {false, 41}},
  };
  const common::ipv4Address publicHost(8, 8, 8, 8);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logCapture log;
    relayFixture f(100);
    browser b(f);
    ASSERT_FALSE(b.ec) << b.ec.message();
    std::size_t written = 0;
    for (const step& s : c.passing) {
      if (s.fromGuest) {
        b.send(ipv4Frame(publicHost, s.length));
        ++written;
        ASSERT_TRUE(waitFor([&] { return f.probe->writtenFrames().size() == written; }));
      } else {
        f.probe->push(bytes(s.length, 5));
        auto received = b.receive();
        ASSERT_TRUE(received) << b.ec.message();
        EXPECT_EQ(received->size(), s.length);
      }
    }
    if (c.crossing.fromGuest) {
      b.send(ipv4Frame(publicHost, c.crossing.length));
    } else {
      f.probe->push(bytes(c.crossing.length, 6));
    }
    EXPECT_FALSE(b.receive()) << "the crossing frame reached the browser";
    ASSERT_TRUE(f.slotFreed());
    EXPECT_EQ(f.probe->writtenFrames().size(), written) << "the crossing frame was written";
    EXPECT_NE(log.take().find("VM disconnected from tap-test: session byte quota exceeded\n"),
              std::string::npos);
  }
}

// A session's tunnel ends when the session expires; here the session's end has already passed
// on the relay's clock while the store, on a clock an hour behind, still admits it.
TEST(EthernetRelay, SessionExpiryEndsTheTunnelWithItsReason) {
  logCapture log;
  relayFixture f;
  f.storeBehind = std::chrono::nanoseconds(1h).count();
  auto granted = f.store.create("", 10min);
  ASSERT_TRUE(granted) << granted.error().message();
  browser b(f, granted->Token);
  ASSERT_FALSE(b.ec) << b.ec.message();
  EXPECT_EQ(b.response[beast::http::field::sec_websocket_protocol], "tamrinet." + granted->Token);
  // Usually the pending read is cancelled and the connection dropped; the orderly close may
  // also get out first.
  EXPECT_FALSE(b.receive());
  if (b.ec == beastWs::error::closed) {
    EXPECT_EQ(b.ws.reason().code, 1000);
  }
  ASSERT_TRUE(f.slotFreed());
  EXPECT_NE(log.take().find("VM disconnected from tap-test: session expired\n"), std::string::npos);
  std::lock_guard lock(f.probe->mu);
  EXPECT_TRUE(f.probe->closed);
}

TEST(EthernetRelay, SecondVmIsRefusedWithoutTouchingTheFirst) {
  relayFixture f;
  browser first(f);
  ASSERT_FALSE(first.ec);
  browser second(f);
  EXPECT_TRUE(second.ec);
  EXPECT_EQ(second.response.result_int(), 409);
  EXPECT_EQ(f.opened.load(), 1);

  f.probe->push(bytes(60, 7));
  auto received = first.receive();
  ASSERT_TRUE(received);
  EXPECT_EQ(*received, bytes(60, 7));
}

TEST(EthernetRelay, RefusedUpgradeClosesTheDeviceAndFreesTheSlot) {
  relayFixture f;
  asio::io_context client;
  tcp::socket s(client);
  s.connect(f.server->localEndpoint());
  std::string request =
      "GET /v1/ethernet HTTP/1.1\r\nHost: t\r\nSec-WebSocket-Protocol: tamrinet.legacy-token\r\n\r\n";
  asio::write(s, asio::buffer(request));
  std::string answer;
  beast::error_code ec;
  asio::read_until(s, asio::dynamic_buffer(answer), "\r\n\r\n", ec);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 426 ")) << answer;
  EXPECT_TRUE(f.slotFreed());
  EXPECT_EQ(f.opened.load(), 1);
  std::lock_guard lock(f.probe->mu);
  EXPECT_TRUE(f.probe->closed);
}

TEST(EthernetRelay, AdmittedRequestOverHttp2IsRefusedWithoutOpeningADevice) {
  relayFixture f;
  http::requestHead head = http::testing::fakeRequest::makeHead("GET", "/v1/ethernet");
  head.protocol = "HTTP/2.0";
  head.headers.set("Sec-WebSocket-Protocol", "tamrinet.legacy-token");
  head.headers.set("Sec-WebSocket-Version", "13");
  head.headers.set("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ==");
  http::testing::fakeRequest request(head);
  http::testing::fakeResponse response;
  http::testing::runHandler(handleEthernet(f.record, f.services, request, response));
  EXPECT_EQ(response.status(), 426);
  EXPECT_EQ(response.body(), std::string(http2WebSocketRefusal) + "\n");
  EXPECT_EQ(f.opened.load(), 0);
  EXPECT_FALSE(f.record.active.load());

  // The same request without a token is refused as any other.
  head.headers.erase("Sec-WebSocket-Protocol");
  http::testing::fakeRequest anonymous(head);
  http::testing::fakeResponse refused;
  http::testing::runHandler(handleEthernet(f.record, f.services, anonymous, refused));
  EXPECT_EQ(refused.status(), 401);
}

}  // namespace
}  // namespace tamrinet::gateway
