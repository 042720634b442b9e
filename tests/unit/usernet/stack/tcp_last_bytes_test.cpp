// The end of a connection: the guest's last bytes and its FIN reach the host socket before the
// socket is released, whichever side closed first and however slowly the socket takes them.
#include <limits>

#include "tcp_guest_fixture.hpp"

namespace tamrinet::usernet::stack {
namespace {

TEST_F(tcpGuestTest, lastBytesAndFinAfterOurFinAckedReachTheHostBeforeTheClose) {
  // Our FIN first (FIN-WAIT-2), then the guest's last bytes and FIN in one segment: TIME-WAIT
  // begins at once, yet the bytes are still only in the receive buffer.
  const decodedSegment ourFin = hostEnds();
  guestSegment(flag::ack, guestIsn + 1, ourFin.seq + 1);
  const bytes last = pattern(300);
  guestSegment(flag::ack | flag::psh | flag::fin, guestIsn + 1, ourFin.seq + 1, last);
  network.poll(now);

  const auto& socket = host.sockets[id.value];
  EXPECT_EQ(socket.received, last);
  EXPECT_TRUE(socket.shutdownSend);
  EXPECT_TRUE(socket.closed);
  EXPECT_FALSE(socket.aborted);
}

TEST_F(tcpGuestTest, aSlowHostSocketGetsTheGuestsLastBytesBeforeItIsReleased) {
  // The guest closes first while the host socket takes nothing; the host then ends too and
  // the guest acknowledges our FIN (LAST-ACK done): the bytes still wait for the socket.
  host.sendRoom = 0;
  const bytes last = pattern(300);
  guestSegment(flag::ack | flag::psh | flag::fin, guestIsn + 1, iss + 1, last);
  network.poll(now);
  const decodedSegment ourFin = hostEnds();
  guestSegment(flag::ack, guestIsn + 1 + 300 + 1, ourFin.seq + 1);
  network.poll(now);
  advance(30s);  // longer than TIME-WAIT: a socket still writing is not given up on

  const auto& socket = host.sockets[id.value];
  EXPECT_FALSE(socket.closed || socket.aborted);
  EXPECT_EQ(network.tcpConnections(), 1u);

  host.sendRoom = std::numeric_limits<std::size_t>::max();
  network.onTcpWritable(id, now);
  EXPECT_EQ(socket.received, last);
  EXPECT_TRUE(socket.shutdownSend);
  EXPECT_TRUE(socket.closed);
  EXPECT_FALSE(socket.aborted);

  advance(5s);  // TIME-WAIT ends
  EXPECT_EQ(network.tcpConnections(), 0u);
}

TEST_F(tcpGuestTest, aNewIncarnationResetsTheSocketStillOwedTheOldOnesBytes) {
  // As above, the bytes wait in TIME-WAIT for a socket that takes nothing; then the guest
  // opens the same connection again. The old socket cannot be closed as if all went through.
  host.sendRoom = 0;
  guestSegment(flag::ack | flag::psh | flag::fin, guestIsn + 1, iss + 1, pattern(300));
  network.poll(now);
  const decodedSegment ourFin = hostEnds();
  guestSegment(flag::ack, guestIsn + 1 + 300 + 1, ourFin.seq + 1);
  network.poll(now);
  guestSegment(flag::syn, guestIsn + 100000, 0);

  const auto& socket = host.sockets[id.value];
  EXPECT_TRUE(socket.aborted);
  EXPECT_FALSE(socket.closed);
  ASSERT_EQ(host.connects.size(), 2u);  // the new incarnation connects afresh
  EXPECT_NE(host.connects[1], id);
}

}  // namespace
}  // namespace tamrinet::usernet::stack
