#include "usernet/host/datagram_batch.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <thread>
#include <vector>

namespace tamrinet::usernet::host {
namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using bytes = std::vector<std::uint8_t>;

// A connected pair on loopback: `peer` sends, `socket` is read through the batch.
struct loopbackPair {
  asio::io_context io;
  udp::socket socket{io, udp::endpoint(asio::ip::address_v4::loopback(), 0)};
  udp::socket peer{io, udp::endpoint(asio::ip::address_v4::loopback(), 0)};
  loopbackPair() {
    socket.connect(peer.local_endpoint());
    peer.connect(socket.local_endpoint());
    socket.non_blocking(true);
  }
};

// Receives until `want` datagrams came or a second passed (loopback delivery is not instant on
// every platform).
std::vector<bytes> receiveAll(datagramBatch& batch, nativeSocket socket, std::size_t want,
                              std::vector<std::size_t>& calls) {
  std::vector<bytes> got;
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (got.size() < want && std::chrono::steady_clock::now() < giveUp) {
    auto n = batch.receive(socket);
    EXPECT_TRUE(n.has_value()) << n.error().message();
    if (!n) break;
    if (*n == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    calls.push_back(*n);
    for (std::size_t i = 0; i < *n; ++i) {
      auto d = batch.datagram(i);
      got.emplace_back(d.begin(), d.end());
    }
  }
  return got;
}

TEST(datagramBatch, takesDatagramsInOrderUpToItsSlotsAndCutsTheLongest) {
  loopbackPair pair;
  datagramBatch batch(4, 1501);
  std::vector<bytes> sent;
  for (std::size_t i = 0; i < 10; ++i) {
    sent.push_back(bytes(i == 9 ? 3000 : 1 + i * 150, static_cast<std::uint8_t>(i)));
    pair.peer.send(asio::buffer(sent.back()));
  }
  std::vector<std::size_t> calls;
  auto got = receiveAll(batch, pair.socket.native_handle(), sent.size(), calls);
  ASSERT_EQ(got.size(), sent.size());
  for (std::size_t i = 0; i < 9; ++i) EXPECT_EQ(got[i], sent[i]) << "datagram " << i;
  EXPECT_EQ(got[9], bytes(1501, 9)) << "a datagram longer than its slot fills it";
  for (std::size_t n : calls) EXPECT_LE(n, 4u);
  auto rest = batch.receive(pair.socket.native_handle());
  ASSERT_TRUE(rest.has_value());
  EXPECT_EQ(*rest, 0u) << "nothing waiting is no datagram, not an error";
}

TEST(datagramBatch, aRefusalFromAClosedPortIsNoError) {
  asio::io_context io;
  udp::socket closed(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto nobody = closed.local_endpoint();
  closed.close();
  udp::socket socket(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  socket.connect(nobody);
  socket.non_blocking(true);
  if (auto ignored = ignorePortUnreachable(socket.native_handle()); !ignored) {
    FAIL() << ignored.error().message();
  }
  datagramBatch batch(4, 100);
  bytes probe(10, 1);
  for (int i = 0; i < 3; ++i) {
    boost::system::error_code ec;
    socket.send(asio::buffer(probe), 0, ec);  // may itself report the refusal of the last
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto n = batch.receive(socket.native_handle());
    ASSERT_TRUE(n.has_value()) << n.error().message();
    EXPECT_EQ(*n, 0u);
  }
}

TEST(datagramBatch, sendsALotInOrderBeyondOneCallsWorth) {
  loopbackPair pair;
  pair.peer.non_blocking(true);
  std::vector<bytes> sent;
  std::vector<std::span<const std::uint8_t>> views;
  // Small enough that the receiving socket's buffer holds them all.
  for (std::size_t i = 0; i < 100; ++i) sent.push_back(bytes(1 + i % 7 * 10, static_cast<std::uint8_t>(i)));
  for (const auto& d : sent) views.emplace_back(d);
  auto result = sendDatagrams(pair.socket.native_handle(), views);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  datagramBatch batch(16, 1501);
  std::vector<std::size_t> calls;
  auto got = receiveAll(batch, pair.peer.native_handle(), sent.size(), calls);
  ASSERT_EQ(got.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(got[i], sent[i]) << "datagram " << i;
}

TEST(datagramBatch, aRefusedSendLosesADatagramNotTheFlow) {
  asio::io_context io;
  udp::socket closed(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto nobody = closed.local_endpoint();
  closed.close();
  udp::socket socket(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  socket.connect(nobody);
  socket.non_blocking(true);
  ASSERT_TRUE(ignorePortUnreachable(socket.native_handle()).has_value());
  bytes probe(10, 1);
  const std::vector<std::span<const std::uint8_t>> views(3, probe);
  for (int i = 0; i < 3; ++i) {
    auto result = sendDatagrams(socket.native_handle(), views);
    EXPECT_TRUE(result.has_value()) << "lot " << i << ": " << result.error().message();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the refusal comes back
  }
}

TEST(datagramBatch, aSendThatFailsOtherwiseSaysWhy) {
  asio::io_context io;
  udp::socket socket(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  socket.non_blocking(true);  // not connected: nowhere to send
  bytes probe(10, 1);
  const std::vector<std::span<const std::uint8_t>> views(2, probe);
  auto result = sendDatagrams(socket.native_handle(), views);
  ASSERT_FALSE(result.has_value());
  EXPECT_FALSE(result.error().message().empty());
}

}  // namespace
}  // namespace tamrinet::usernet::host
