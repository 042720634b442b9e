// The capture and status routes beside a real tunnel: the real HTTP server on loopback, a real
// WebSocket client (Beast's) for the page, and a queue for the device. What a capture holds
// (both directions, the refused frames marked, its statistics at the end), that it follows the
// VM slot from tunnel to tunnel, that a reader who stops reading loses frames and the tunnel
// does not, the limit of four, and what the status route shows and never shows.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>

#include "forwards/forward_registry.hpp"
#include "gateway/capture_readers.hpp"
#include "gateway/ethernet_relay.hpp"
#include "gateway/gateway.hpp"
#include "gateway/live_tunnels.hpp"
#include "gateway/routes.hpp"
#include "gateway/tunnel_watch.hpp"
#include "http/http_server.hpp"
#include "support/pcapng_reader.hpp"

// A namespace of its own: the unity build puts this file beside the other tests of the folder.
namespace tamrinet::gateway::captureRouteTest {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace json = boost::json;
using tcp = asio::ip::tcp;
using bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

constexpr std::string_view adminToken = "capture-test-admin-token";

// Frames for the guest wait here until the relay reads them; what the guest writes is kept.
struct frameQueue {
  std::mutex mu;
  std::deque<bytes> toGuest;
  std::vector<bytes> written;
  bool closed = false;

  std::size_t writtenCount() {
    std::lock_guard lock(mu);
    return written.size();
  }
};

class queueDevice final : public device::packetDevice {
 public:
  explicit queueDevice(std::shared_ptr<frameQueue> q) : q_(std::move(q)) {}

  asio::awaitable<common::result<std::size_t>> ReadFrame(std::span<std::uint8_t>) override {
    co_return common::fail("not used");
  }
  asio::awaitable<common::result<std::size_t>> ReadFrames(std::span<std::uint8_t>, device::frameSink& sink,
                                                          std::size_t maxFrames) override {
    asio::steady_timer tick(co_await asio::this_coro::executor);
    for (;;) {
      std::size_t n = 0;
      {
        std::lock_guard lock(q_->mu);
        if (q_->closed) co_return common::fail("device closed");
        while (!q_->toGuest.empty() && n < maxFrames) {
          sink.take(q_->toGuest.front());
          q_->toGuest.pop_front();
          ++n;
        }
      }
      if (n > 0) co_return n;
      tick.expires_after(1ms);
      co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }
  asio::awaitable<common::result<void>> WriteFrame(std::span<const std::uint8_t> frame) override {
    std::lock_guard lock(q_->mu);
    if (q_->closed) co_return common::fail("device closed");
    q_->written.emplace_back(frame.begin(), frame.end());
    co_return common::result<void>{};
  }
  common::result<void> Close() override {
    std::lock_guard lock(q_->mu);
    q_->closed = true;
    return {};
  }

 private:
  std::shared_ptr<frameQueue> q_;
};

serverSettings captureSettings() {
  serverSettings s;
  s.backend = "userspace";
  s.tapName = "tap-test";
  s.legacyToken = "legacy-token";
  s.adminToken = std::string(adminToken);
  s.defaultTTL = 10min;
  s.maxTTL = 1h;
  s.policy.guestNetwork = common::ipv4Prefix(common::ipv4Address(10, 77, 0, 0), 24);
  return s;
}

struct captureFixture {
  captureFixture()
      : settings(captureSettings()),
        record(settings, store),
        services{[this](const std::string&, const std::string&, const asio::any_io_executor&)
                     -> common::result<std::unique_ptr<device::packetDevice>> {
                   std::lock_guard lock(mu);
                   queue = std::make_shared<frameQueue>();
                   return std::make_unique<queueDevice>(queue);
                 },
                 tunnels, forwards, watch},
        routes(makeGatewayRoutes(record, services)),
        control(asio::make_strand(ioc)) {
    server.emplace(ioc, control, routes, nullptr);
    EXPECT_TRUE(server->listen("127.0.0.1:0").has_value());
    asio::co_spawn(control, server->serve(), asio::detached);
    for (auto& t : threads) t = std::thread([this] { ioc.run(); });
  }
  ~captureFixture() {
    ioc.stop();
    for (auto& t : threads) t.join();
  }

  std::shared_ptr<frameQueue> device() {
    std::lock_guard lock(mu);
    return queue;
  }
  tcp::endpoint endpoint() const { return server->localEndpoint(); }

  // One whole request with Connection: close: (status line, head, body).
  std::tuple<std::string, std::string, std::string> request(const std::string& method,
                                                            const std::string& target,
                                                            bool authorized = true,
                                                            const std::string& body = "") {
    asio::io_context io;
    tcp::socket s(io);
    s.connect(endpoint());
    std::string text = method + " " + target + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n";
    if (authorized) text += "Authorization: Bearer " + std::string(adminToken) + "\r\n";
    text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    asio::write(s, asio::buffer(text));
    // Everything until the close, within 10 s: a response that does not end fails the test.
    std::string received;
    bool closed = false;
    asio::dynamic_string_buffer into(received);
    std::function<void()> readMore = [&] {
      s.async_read_some(into.prepare(65536), [&](boost::system::error_code ec, std::size_t n) {
        into.commit(n);
        if (ec) {
          closed = true;
          return;
        }
        readMore();
      });
    };
    readMore();
    io.run_for(10s);
    EXPECT_TRUE(closed) << method << " " << target << ": no end within 10 s";
    const auto headEnd = received.find("\r\n\r\n");
    return {received.substr(0, received.find("\r\n")), received.substr(0, headEnd + 4),
            received.substr(headEnd + 4)};
  }

  json::object status() {
    auto [line, head, body] = request("GET", "/v1/status");
    EXPECT_EQ(line, "HTTP/1.1 200 OK") << body;
    return json::parse(body).as_object();
  }

  std::mutex mu;
  serverSettings settings;
  sessions::sessionStore store;
  gateway record;
  liveTunnels tunnels;
  tunnelWatch watch;
  asio::io_context forwardContext;  // the forward registry's, never run: no forward is made
  forwards::forwardRegistry forwards{forwardContext.get_executor()};
  std::shared_ptr<frameQueue> queue;
  tunnelServices services;
  http::router routes;
  asio::io_context ioc;
  asio::strand<asio::io_context::executor_type> control;
  std::optional<http::httpServer> server;
  std::array<std::thread, 2> threads;
};

// A capture reader over HTTP/1.1: the chunked body decoded as it arrives.
class captureClient {
 public:
  explicit captureClient(captureFixture& f, const std::string& target = "/v1/capture",
                         bool readsNothing = false)
      : socket_(io_) {
    socket_.open(tcp::v4());
    if (readsNothing) socket_.set_option(asio::socket_base::receive_buffer_size(4096));
    socket_.connect(f.endpoint());
    asio::write(socket_, asio::buffer("GET " + target + " HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer " +
                                      std::string(adminToken) + "\r\n\r\n"));
    if (readsNothing) return;
    readHead();
  }

  const std::string& head() { return head_; }
  // How the status route names this reader ("ip:port").
  std::string peer() const {
    const auto local = socket_.local_endpoint();
    return local.address().to_string() + ":" + std::to_string(local.port());
  }

  void readHead() {
    std::size_t end;
    while ((end = raw_.find("\r\n\r\n")) == std::string::npos) fill();
    head_ = raw_.substr(0, end + 4);
    raw_.erase(0, end + 4);
  }

  // Decodes chunks until the body holds at least `count` whole blocks, or the body ends.
  void readBlocks(std::size_t count) {
    for (;;) {
      while (counted_ + 8 <= body_.size()) {
        const std::uint32_t total = capture::testing::le32(body_, counted_ + 4);
        if (total < 12 || counted_ + total > body_.size()) break;
        counted_ += total;
        ++blockCount_;
      }
      if (blockCount_ >= count || ended_) return;
      decodeOne();
    }
  }
  // Everything until the last chunk and the close.
  void readToEnd() {
    while (!ended_) decodeOne();
  }
  void close() { socket_.close(); }

  std::vector<capture::testing::block> blocks() { return capture::testing::readBlocks(body_); }
  bool ended() const { return ended_; }

 private:
  // What arrives next; a capture that stays silent for 10 s fails the test instead of hanging it.
  void fill() {
    char chunk[65536];
    std::optional<boost::system::error_code> result;
    std::size_t n = 0;
    socket_.async_read_some(asio::buffer(chunk), [&](boost::system::error_code ec, std::size_t got) {
      result = ec;
      n = got;
    });
    io_.restart();
    io_.run_for(10s);
    if (!result) {
      socket_.cancel();
      io_.restart();
      io_.run();
      throw std::runtime_error("nothing from the capture for 10 s");
    }
    if (*result) throw std::runtime_error("capture connection ended: " + result->message());
    raw_.append(chunk, n);
  }
  void decodeOne() {
    std::size_t line;
    while ((line = raw_.find("\r\n")) == std::string::npos) fill();
    const std::size_t size = std::stoul(raw_.substr(0, line), nullptr, 16);
    while (raw_.size() < line + 2 + size + 2) fill();
    body_.insert(body_.end(), raw_.begin() + line + 2, raw_.begin() + line + 2 + size);
    raw_.erase(0, line + 2 + size + 2);
    if (size == 0) ended_ = true;
  }

  asio::io_context io_;
  tcp::socket socket_;
  std::string head_;
  std::string raw_;
  bytes body_;
  bool ended_ = false;
  std::size_t counted_ = 0;  // bytes of the body in whole blocks counted so far
  std::size_t blockCount_ = 0;
};

struct page {
  explicit page(captureFixture& f, const std::string& protocol = "tamrinet.legacy-token",
                const std::string& origin = "") : ws(client) {
    beast::get_lowest_layer(ws).connect(f.endpoint());
    ws.set_option(beast::websocket::stream_base::decorator([=](beast::websocket::request_type& req) {
      req.set(beast::http::field::sec_websocket_protocol, protocol);
      if (!origin.empty()) req.set(beast::http::field::origin, origin);
    }));
    ws.binary(true);
    ws.handshake("127.0.0.1", "/v1/ethernet");
  }
  void send(const bytes& message) { ws.write(asio::buffer(message)); }
  bytes receive() {
    beast::flat_buffer buffer;
    ws.read(buffer);
    auto data = static_cast<const std::uint8_t*>(buffer.data().data());
    return bytes(data, data + buffer.size());
  }
  void close() { ws.close(beast::websocket::close_code::normal); }

  asio::io_context client;
  beast::websocket::stream<beast::tcp_stream> ws;
};

bytes ipv4Frame(common::ipv4Address to, std::size_t length, std::uint8_t fill = 0) {
  bytes f(length, fill);
  f[12] = 0x08;
  f[13] = 0x00;
  auto d = to.bytes();
  std::copy(d.begin(), d.end(), f.begin() + 30);
  return f;
}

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
    std::this_thread::sleep_for(10ms);
  }
  return condition();
}

std::uint64_t figure(const json::object& status, const char* name) {
  if (!status.at("tunnel").is_object()) return 0;
  return status.at("tunnel").as_object().at(name).to_number<std::uint64_t>();
}

std::vector<capture::testing::packet> packetsOf(std::vector<capture::testing::block>& blocks) {
  std::vector<capture::testing::packet> out;
  for (auto& b : blocks) {
    if (b.type == capture::enhancedPacketType) out.push_back(capture::testing::readPacket(b));
  }
  return out;
}

const common::ipv4Address publicHost(8, 8, 8, 8), privateHost(10, 1, 2, 3);
constexpr std::uint32_t fromGuest = 1, toGuest = 2;

TEST(CaptureRoute, ShowsBothDirectionsMarksRefusedFramesAndEndsWithItsStatistics) {
  captureFixture f;
  captureClient capture(f, "/v1/capture?snaplen=100");
  EXPECT_TRUE(capture.head().starts_with("HTTP/1.1 200 OK\r\n")) << capture.head();
  EXPECT_NE(capture.head().find("Content-Type: application/x-pcapng\r\n"), std::string::npos);

  page p(f);
  const bytes first = ipv4Frame(publicHost, 60, 1), refused = ipv4Frame(privateHost, 70, 2),
              second = ipv4Frame(publicHost, 200, 3), reply = ipv4Frame(publicHost, 90, 4);
  p.send(batch({first, refused, second}));
  ASSERT_TRUE(waitFor([&] { return f.device() && f.device()->writtenCount() == 2; }));
  {
    std::lock_guard lock(f.device()->mu);
    f.device()->toGuest.push_back(reply);
  }
  EXPECT_EQ(p.receive(), reply);
  capture.readBlocks(2 + 4);  // live: before the capture ends
  ASSERT_TRUE(waitFor([&] { return figure(f.status(), "framesToGuest") == 1; }));

  const auto status = f.status();
  EXPECT_EQ(figure(status, "framesFromGuest"), 2u);
  EXPECT_EQ(figure(status, "bytesFromGuest"), 260u);
  EXPECT_EQ(figure(status, "bytesToGuest"), 90u);
  EXPECT_EQ(figure(status, "framesDropped"), 1u);
  const auto& captures = status.at("captures").as_array();
  ASSERT_EQ(captures.size(), 1u);
  const std::string id(captures[0].as_object().at("id").as_string());

  auto [line, head, body] = f.request("DELETE", "/v1/capture/" + id);
  EXPECT_EQ(line, "HTTP/1.1 204 No Content");
  capture.readToEnd();
  auto blocks = capture.blocks();
  ASSERT_EQ(blocks.size(), 2u + 4u + 1u);  // section, interface, four packets, statistics
  EXPECT_EQ(blocks[1].type, 1u);
  EXPECT_EQ(capture::testing::le32(blocks[1].body, 4), 100u);  // the snap length asked for
  const auto packets = packetsOf(blocks);
  ASSERT_EQ(packets.size(), 4u);
  const std::vector<std::pair<const bytes*, std::uint32_t>> expected = {
      {&first, fromGuest}, {&refused, fromGuest}, {&second, fromGuest}, {&reply, toGuest}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const bytes& frame = *expected[i].first;
    const std::size_t kept = std::min<std::size_t>(frame.size(), 100);
    EXPECT_EQ(packets[i].data, bytes(frame.begin(), frame.begin() + kept)) << i;
    EXPECT_EQ(packets[i].original, frame.size()) << i;
    EXPECT_EQ(packets[i].flags, expected[i].second) << i;
    EXPECT_EQ(packets[i].comment.has_value(), i == 1) << i;
  }
  EXPECT_EQ(packets[1].comment, "refused by the egress policy");

  auto& statistics = blocks.back();
  EXPECT_EQ(statistics.type, 5u);
  capture::testing::readOptions(statistics, 12);
  EXPECT_EQ(capture::testing::le64(statistics.option(4).value_or("")), 4u);  // seen
  EXPECT_EQ(capture::testing::le64(statistics.option(7).value_or("")), 0u);  // lost
  EXPECT_EQ(capture::testing::le64(statistics.option(8).value_or("")), 4u);  // delivered
  p.close();
}

TEST(CaptureRoute, FollowsTheVmSlotFromOneTunnelToTheNext) {
  captureFixture f;
  captureClient capture(f);
  const bytes a = ipv4Frame(publicHost, 60, 0xA), b = ipv4Frame(publicHost, 60, 0xB);
  {
    page p(f);
    p.send(a);
    ASSERT_TRUE(waitFor([&] { return f.device() && f.device()->writtenCount() == 1; }));
    p.close();
  }
  ASSERT_TRUE(waitFor([&] { return !f.record.active.load(); }));
  EXPECT_TRUE(f.status().at("tunnel").is_null());
  {
    page p(f);
    p.send(b);
    ASSERT_TRUE(waitFor([&] { return figure(f.status(), "framesFromGuest") == 1; }));
    p.close();
  }
  f.watch.captures.endAll();
  capture.readToEnd();
  auto blocks = capture.blocks();
  const auto packets = packetsOf(blocks);
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(packets[0].data, a);
  EXPECT_EQ(packets[1].data, b);
}

// What a capture's statistics block says: frames seen, lost, delivered.
std::array<std::uint64_t, 3> statisticsOf(capture::testing::block& b) {
  EXPECT_EQ(b.type, capture::interfaceStatisticsType);
  capture::testing::readOptions(b, 12);
  return {capture::testing::le64(b.option(4).value_or("")), capture::testing::le64(b.option(7).value_or("")),
          capture::testing::le64(b.option(8).value_or(""))};
}

TEST(CaptureRoute, AReaderThatStopsReadingLosesFramesAndTheTunnelDoesNot) {
  captureFixture f;
  // Two readers that read nothing for a while: the first ends right after, the second reads on.
  captureClient ending(f, "/v1/capture", /*readsNothing=*/true);
  captureClient resuming(f, "/v1/capture", /*readsNothing=*/true);
  ASSERT_TRUE(waitFor([&] { return f.status().at("captures").as_array().size() == 2; }));
  page p(f);
  p.send(ipv4Frame(publicHost, 60));
  ASSERT_TRUE(waitFor([&] { return f.device() != nullptr; }));

  // Far more than a reader's ring and both sockets' buffers hold.
  constexpr std::size_t frames = 8000;
  const std::size_t ring = captureRingBytes;
  ASSERT_GT(frames * 1514, 2 * ring);
  {
    std::lock_guard lock(f.device()->mu);
    for (std::size_t i = 0; i < frames; ++i) f.device()->toGuest.push_back(ipv4Frame(publicHost, 1514));
  }
  for (std::size_t i = 0; i < frames; ++i) ASSERT_EQ(p.receive().size(), 1514u) << i;

  // The status route's entries by reader: which was listed first depends on the server's threads.
  const auto status = f.status();
  std::array<std::uint64_t, 2> lost{};
  std::string endingId;
  for (const auto& entry : status.at("captures").as_array()) {
    const auto& reader = entry.as_object();
    const bool isEnding = reader.at("peer").as_string() == ending.peer();
    EXPECT_TRUE(isEnding || reader.at("peer").as_string() == resuming.peer()) << reader;
    EXPECT_EQ(reader.at("framesSeen").to_number<std::uint64_t>(), frames + 1);
    lost[isEnding ? 0 : 1] = reader.at("framesDropped").to_number<std::uint64_t>();
    if (isEnding) endingId = reader.at("id").as_string();
  }
  EXPECT_GT(lost[0], 0u);
  EXPECT_GT(lost[1], 0u);

  // Ended now, the first gets what was kept, and its statistics count the frames lost since.
  EXPECT_EQ(std::get<0>(f.request("DELETE", "/v1/capture/" + endingId)), "HTTP/1.1 204 No Content");
  ending.readHead();
  ending.readToEnd();
  auto endingBlocks = ending.blocks();
  const auto endingPackets = packetsOf(endingBlocks);
  EXPECT_EQ(endingPackets.size() + lost[0], frames + 1);
  EXPECT_EQ(statisticsOf(endingBlocks.back()),
            (std::array<std::uint64_t, 3>{frames + 1, lost[0], endingPackets.size()}));

  // The second reads on: a frame after the ones it kept says how many went missing before it.
  resuming.readHead();
  resuming.readBlocks(2 + (frames + 1 - lost[1]));
  const bytes last = ipv4Frame(publicHost, 60, 0xEE);
  {
    std::lock_guard lock(f.device()->mu);
    f.device()->toGuest.push_back(last);
  }
  EXPECT_EQ(p.receive(), last);
  resuming.readBlocks(2 + (frames + 1 - lost[1]) + 1);
  f.watch.captures.endAll();
  resuming.readToEnd();
  auto blocks = resuming.blocks();
  const auto packets = packetsOf(blocks);
  ASSERT_EQ(packets.size() + lost[1], frames + 2);
  EXPECT_EQ(packets.back().data, last);
  std::uint64_t announced = 0;
  for (const auto& packet : packets) announced += packet.drops.value_or(0);
  EXPECT_EQ(announced, lost[1]);
  EXPECT_EQ(statisticsOf(blocks.back()),
            (std::array<std::uint64_t, 3>{frames + 2, lost[1], packets.size()}));
  p.close();
}

TEST(CaptureRoute, TakesFourReadersAtOnce) {
  captureFixture f;
  std::vector<std::unique_ptr<captureClient>> readers;
  for (std::size_t i = 0; i < maxCaptureReaders; ++i) readers.push_back(std::make_unique<captureClient>(f));
  auto [line, head, body] = f.request("GET", "/v1/capture");
  EXPECT_EQ(line, "HTTP/1.1 409 Conflict");
  EXPECT_EQ(body, "too many captures\n");
  readers.front()->close();  // the capture ends when its reader goes
  ASSERT_TRUE(waitFor([&] { return f.status().at("captures").as_array().size() == 3; }));
  captureClient another(f);
  EXPECT_TRUE(another.head().starts_with("HTTP/1.1 200 OK\r\n"));
}

TEST(CaptureRoute, RefusalsComeBeforeAnyCapture) {
  captureFixture f;
  struct testCase {
    std::string method, target;
    bool authorized;
    std::string line, body;
  };
  const std::vector<testCase> cases = {
      {"POST", "/v1/capture", true, "HTTP/1.1 405 Method Not Allowed", "method not allowed\n"},
      {"GET", "/v1/capture", false, "HTTP/1.1 401 Unauthorized", "unauthorized\n"},
      {"GET", "/v1/capture?snaplen=65536", true, "HTTP/1.1 400 Bad Request", "invalid snaplen\n"},
      {"GET", "/v1/capture?snaplen=-1", true, "HTTP/1.1 400 Bad Request", "invalid snaplen\n"},
      {"GET", "/v1/capture/1", true, "HTTP/1.1 405 Method Not Allowed", "method not allowed\n"},
      {"DELETE", "/v1/capture/1", false, "HTTP/1.1 401 Unauthorized", "unauthorized\n"},
      {"DELETE", "/v1/capture/1", true, "HTTP/1.1 404 Not Found", "404 page not found\n"},
      {"DELETE", "/v1/capture/", true, "HTTP/1.1 404 Not Found", "404 page not found\n"},
      {"POST", "/v1/status", true, "HTTP/1.1 405 Method Not Allowed", "method not allowed\n"},
      {"GET", "/v1/status", false, "HTTP/1.1 401 Unauthorized", "unauthorized\n"},
  };
  for (const auto& c : cases) {
    auto [line, head, body] = f.request(c.method, c.target, c.authorized);
    EXPECT_EQ(line, c.line) << c.method << " " << c.target;
    EXPECT_EQ(body, c.body) << c.method << " " << c.target;
  }
  EXPECT_TRUE(f.watch.captures.list().empty());
}

TEST(StatusRoute, ShowsTheSessionsAndTheOpenTunnelButNeverAToken) {
  captureFixture f;
  auto [line, head, created] = f.request("POST", "/v1/sessions", true,
                                         R"({"origin": "http://page.test"})");
  ASSERT_EQ(line, "HTTP/1.1 201 Created");
  const auto session = json::parse(created).as_object();
  const std::string token(session.at("token").as_string()), id(session.at("id").as_string());

  auto before = f.status();
  EXPECT_TRUE(before.at("tunnel").is_null());
  EXPECT_FALSE(before.at("version").as_string().empty());
  page p(f, "tamrinet." + token, "http://page.test");
  p.send(ipv4Frame(publicHost, 60));
  ASSERT_TRUE(waitFor([&] { return figure(f.status(), "framesFromGuest") == 1; }));

  auto [statusLine, statusHead, text] = f.request("GET", "/v1/status");
  EXPECT_NE(statusHead.find("Content-Type: application/json\r\n"), std::string::npos);
  EXPECT_EQ(text.find(token), std::string::npos) << text;
  EXPECT_EQ(text.find(adminToken), std::string::npos) << text;
  EXPECT_EQ(text.find("\"token\""), std::string::npos) << text;
  const auto status = json::parse(text).as_object();
  const auto& sessions = status.at("sessions").as_array();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].as_object().at("id").as_string(), id);
  EXPECT_EQ(sessions[0].as_object().at("origin").as_string(), "http://page.test");
  EXPECT_EQ(sessions[0].as_object().at("expiresAt"), session.at("expiresAt"));
  const auto& tunnel = status.at("tunnel").as_object();
  EXPECT_EQ(tunnel.at("session").as_string(), id);
  EXPECT_EQ(tunnel.at("origin").as_string(), "http://page.test");
  EXPECT_TRUE(tunnel.at("peer").as_string().starts_with("127.0.0.1:"));
  p.close();
  ASSERT_TRUE(waitFor([&] { return !f.record.active.load(); }));
  EXPECT_TRUE(f.status().at("tunnel").is_null());

  page legacy(f);
  legacy.send(ipv4Frame(publicHost, 60));
  ASSERT_TRUE(waitFor([&] { return figure(f.status(), "framesFromGuest") == 1; }));
  EXPECT_EQ(f.status().at("tunnel").as_object().at("session").as_string(), "legacy");
  legacy.close();
}

}  // namespace
}  // namespace tamrinet::gateway::captureRouteTest
