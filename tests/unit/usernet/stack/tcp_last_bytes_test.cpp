// The end of a connection: the guest's last bytes and its FIN reach the host socket before the
// socket is released, whichever side closed first and however slowly the socket takes them.
#include <limits>

#include "tcp_fixture.hpp"

namespace tamrinet::usernet::stack {
namespace {

using testsupport::tcpFlags::ack;
using testsupport::tcpFlags::fin;
using testsupport::tcpFlags::psh;

class tcpLastBytesTest : public tcpTest {
 protected:
  // The host's stream ends; the gateway's FIN goes out and is returned.
  decodedTcp hostEnds(const guestEnd& g) {
    network.onTcpHostEnded(g.id, now);
    auto segments = segmentsToGuest();
    EXPECT_TRUE(!segments.empty() && segments.back().has(fin));
    return segments.empty() ? decodedTcp{} : segments.back();
  }
};

TEST_F(tcpLastBytesTest, lastBytesAndFinAfterOurFinAckedReachTheHostBeforeTheClose) {
  // Our FIN first (FIN-WAIT-2), then the guest's last bytes and FIN in one segment: TIME-WAIT
  // begins at once, yet the bytes are still only in the receive buffer.
  guestEnd g = establishedConnection(plainSyn());
  const decodedTcp ourFin = hostEnds(g);
  acknowledge(g, ourFin.sequence + 1);
  const bytes last = pattern(300);
  sendData(g, last, ack | psh | fin);
  network.poll(now);

  const auto& socket = socketOf(g);
  EXPECT_EQ(socket.received, last);
  EXPECT_TRUE(socket.shutdownSend);
  EXPECT_TRUE(socket.closed);
  EXPECT_FALSE(socket.aborted);
}

TEST_F(tcpLastBytesTest, aSlowHostSocketGetsTheGuestsLastBytesBeforeItIsReleased) {
  // The guest closes first while the host socket takes nothing; the host then ends too and
  // the guest acknowledges our FIN (LAST-ACK done): the bytes still wait for the socket.
  guestEnd g = establishedConnection(plainSyn());
  host.sendRoom = 0;
  const bytes last = pattern(300);
  sendData(g, last, ack | psh | fin);
  network.poll(now);
  const decodedTcp ourFin = hostEnds(g);
  acknowledge(g, ourFin.sequence + 1);
  network.poll(now);
  advance(30s);  // longer than TIME-WAIT: a socket still writing is not given up on

  const auto& socket = socketOf(g);
  EXPECT_FALSE(socket.closed || socket.aborted);
  EXPECT_EQ(network.tcpConnections(), 1u);

  host.sendRoom = std::numeric_limits<std::size_t>::max();
  network.onTcpWritable(g.id, now);
  EXPECT_EQ(socket.received, last);
  EXPECT_TRUE(socket.shutdownSend);
  EXPECT_TRUE(socket.closed);
  EXPECT_FALSE(socket.aborted);

  advance(5s);  // TIME-WAIT ends
  EXPECT_EQ(network.tcpConnections(), 0u);
}

TEST_F(tcpLastBytesTest, aNewIncarnationResetsTheSocketStillOwedTheOldOnesBytes) {
  // As above, the bytes wait in TIME-WAIT for a socket that takes nothing; then the guest
  // opens the same connection again. The old socket cannot be closed as if all went through.
  guestEnd g = establishedConnection(plainSyn());
  host.sendRoom = 0;
  sendData(g, pattern(300), ack | psh | fin);
  network.poll(now);
  const decodedTcp ourFin = hostEnds(g);
  acknowledge(g, ourFin.sequence + 1);
  network.poll(now);
  synOptions again = plainSyn();
  again.iss = g.offered.iss + 100000;
  sendSyn(again, g.port);

  const auto& socket = socketOf(g);
  EXPECT_TRUE(socket.aborted);
  EXPECT_FALSE(socket.closed);
  ASSERT_EQ(host.connects.size(), 2u);  // the new incarnation connects afresh
  EXPECT_NE(host.connects[1], g.id);
}

}  // namespace
}  // namespace tamrinet::usernet::stack
