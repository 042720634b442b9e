"""Many VM connections one after another, and restarts of the gateway under a live tunnel,
against the real program in gw (topology.py) with the userspace backend, through the WebSocket
client written by hand (raw_websocket.py), its sockets made inside gw (netns.py).

Usage: soak_tunnel_test.py BUILD_DIR   (root; makes and removes its own namespaces)

Cycles: 40 connect/disconnect cycles, 200 with TAMRINET_SOAK=1 (soak.py). Each opens a tunnel
and floods it with frames that make the network answer (DHCP, ARP, ICMP echo) and open host
sockets (TCP SYNs to the test host's hold port, a UDP flow), then ends it in turn by a close
frame, a TCP reset, the session's byte quota and the session's expiry: each ending is seen by
the client as documented and logged with its own cause, and the next VM gets the slot. After
the last cycle the slot is free, the test host holds no connection of the gateway's, the
gateway holds exactly the descriptors it held before the first cycle (every device and its host
sockets closed), and its RSS is at most RSS_MARGIN_KIB above what it was after the first four.

Restart: SIGTERM, then SIGKILL, to a gateway whose tunnel carries traffic: the client sees the
end (for SIGTERM within the shutdown bound, without a close frame or with 1000 "network tunnel
closed"), the process and its port and host connections are gone, and a gateway started again
on the same port counts from zero, refuses the old session and carries a fresh one's frames,
each counted once.
"""
import os
import signal
import socket
import struct
import sys
import threading
import time
import unittest

from harness import gateway_server
from harness import netns
from harness import soak
from harness import support
from peers import tcp_servers
from harness import topology as topo
from harness.frames import GATEWAY_MAC, arp_request, dhcp_discover, ethernet, icmp_echo, ipv4, tcp, udp
from harness.raw_websocket import Connection
from harness.tunnel_gateway import (DISCONNECTED, DISCOVER, GUEST_MAC, NOBODY_MAC, TunnelGateway, batch,
                            counters, dhcp_offer, ipv4_frame, settled_delta)

BUILD = os.path.abspath(sys.argv.pop(1) if len(sys.argv) > 1 else "build")
GATEWAY = os.path.join(BUILD, "tamrinet-gateway")
GUEST_IP = [10, 77, 0, 2]
GATEWAY_IP = [10, 77, 0, 1]
SRV = [int(x) for x in topo.SRV_IP.split(".")]
CYCLES = soak.pick(40, 200)
ENDINGS = ("close frame", "reset", "quota", "expiry")
FLOOD_MESSAGES = 20
HOST_CONNECTIONS = 8  # SYNs per cycle; the network connects at most 10 at once
# Both directions of one flood come to about 370 KB; a quota cycle floods on until it passes this.
QUOTA = 600_000
QUOTA_FLOOD_LIMIT = 400  # messages, far more than the quota lets through
# Heap pages the allocator keeps for reuse after a burst of devices: a device's network holds
# about 1.6 MB at most (its frame queue, TCP buffers), so a device that is never freed shows
# past this within a few cycles.
RSS_MARGIN_KIB = 8 * 1024
CLOSE_1000 = struct.pack("!H", 1000) + b"network tunnel closed"
END_WAIT = 30  # seconds for a tunnel's end to reach the client


def setUpModule():
    soak.check_configured()
    topo.module_workspace("soak_tunnel_")


def flood_message(cycle, index):
    """One batch of a cycle's flood: DHCP DISCOVERs, an ICMP echo to the gateway and frames to
    nobody; the first also opens host sockets and asks the gateway's address."""
    frames = [dhcp_discover(GUEST_MAC, xid=cycle * 1000 + index * 16 + j) for j in range(16)]
    frames.append(ethernet(GATEWAY_MAC, GUEST_MAC, 0x0800,
                           ipv4(GUEST_IP, GATEWAY_IP, 1, icmp_echo(cycle & 0xFFFF, index, b"x" * 56))))
    frames += [ipv4_frame(1000, destination=SRV, dst_mac=NOBODY_MAC)] * 8
    if index == 0:
        frames.append(arp_request(GUEST_MAC, GUEST_IP, GATEWAY_IP))
        for k in range(HOST_CONNECTIONS):
            sport = 20000 + (cycle * HOST_CONNECTIONS + k) % 40000
            frames.append(ethernet(GATEWAY_MAC, GUEST_MAC, 0x0800,
                                   ipv4(GUEST_IP, SRV, 6, tcp(GUEST_IP, sport, SRV, tcp_servers.HOLD_PORT,
                                                              cycle * 7919, 0x02))))
        frames.append(ethernet(GATEWAY_MAC, GUEST_MAC, 0x0800,
                               ipv4(GUEST_IP, SRV, 17, udp(GUEST_IP, 30000 + cycle % 1000, SRV, 9, b"ping"))))
    return batch(frames)


def srv_connections_of(port):
    """Established connections to the test host's port."""
    out = topo.run(topo.in_ns(topo.SRV, "ss", "-Htn", "state", "established", f"( sport = :{port} )"))
    return len(out.stdout.splitlines())


class reader:
    """The client's reading side in a thread of its own: every frame until the server ends the
    connection, close frames answered as a browser does (closes_until_end)."""

    def __init__(self, conn):
        self.conn, self.closes, self.failure = conn, None, None
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        try:
            self.closes = self.conn.closes_until_end(skip_others=True, timeout=END_WAIT)
        except (AssertionError, OSError) as e:
            self.failure = e

    def done(self):
        return not self.thread.is_alive()

    def join(self, what):
        self.thread.join(END_WAIT + 5)
        if self.thread.is_alive():
            raise AssertionError("the end of the tunnel never reached the client: " + what)
        if self.failure:
            raise AssertionError(f"{what}: {self.failure}")
        return self.closes


class TunnelCyclesTest(unittest.TestCase):
    def run_cycle(self, g, cycle, ending):
        """One connect, flood and end, and what the client, the log and the counters show of it."""
        session = g.session(ttl=1 if ending == "expiry" else None)
        lines_before = len(g.disconnect_lines())
        before = counters(g.health())
        conn = g.tunnel(session["protocol"])
        try:
            read = reader(conn)
            messages = FLOOD_MESSAGES if ending != "quota" else QUOTA_FLOOD_LIMIT
            for index in range(messages):
                if read.done():
                    break
                try:
                    conn.send_binary(flood_message(cycle, index))
                except OSError:
                    break  # the quota ended it while this message was on its way
            if ending != "quota":
                # Ended only once the network has answered, so that every cycle has it working.
                support.wait_until(lambda: counters(g.health())["bytesToGuest"] > before["bytesToGuest"],
                                   f"an answer to the flood of cycle {cycle} ({ending})")
            if ending == "close frame":
                conn.send_close(4000, b"cycle %d" % cycle)
            elif ending == "reset":
                conn.sock.shutdown(socket.SHUT_RD)  # wakes the reader; nothing goes out
                read.join(f"cycle {cycle}: the reader")
                conn.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                conn.close()
            closes = read.join(f"cycle {cycle} ({ending})")
        finally:
            conn.close()
        want_closes = {"close frame": ([struct.pack("!H", 4000) + b"cycle %d" % cycle],),
                       "reset": ([],),
                       # Crossed by a guest frame: closed in the orderly way; by an answer: dropped.
                       "quota": ([CLOSE_1000], []),
                       "expiry": ([],)}[ending]
        lines = support.wait_until(lambda: g.disconnect_lines()[lines_before:] or None,
                                   f"the disconnect line of cycle {cycle} ({ending})",
                                   detail=lambda: f"the client saw {closes}, {conn.ending!r}; the gateway's log:\n"
                                                  + support.tail(g.gw.log(), 30))
        g.wait_slot_free()
        self.assertIn(closes, want_closes, f"cycle {cycle} ({ending}); the gateway logged {lines}")
        self.assertEqual(len(lines), 1, lines)
        cause = lines[0][len(DISCONNECTED):]
        want_cause = {"close frame": "cycle %d" % cycle, "reset": "reset", "quota": "session byte quota exceeded",
                      "expiry": "session expired"}[ending]
        self.assertIn(want_cause, cause, f"cycle {cycle} ({ending})")

    def test_connect_flood_disconnect_cycles(self):
        with netns.entered(topo.GW):
            g = TunnelGateway(GATEWAY, "-max-session-bytes", str(QUOTA))
            try:
                self.cycles(g)
            finally:
                g.close()

    def cycles(self, g):
        pid = g.gw.proc.pid
        idle = soak.quiet_figures(pid)
        start = time.monotonic()
        samples = []
        for cycle in range(CYCLES):
            ending = ENDINGS[cycle % len(ENDINGS)]
            with self.subTest(cycle=cycle, ending=ending):
                self.run_cycle(g, cycle, ending)
            if cycle == len(ENDINGS) - 1:
                # Memory the first devices leave for the next ones (allocator arenas, pools).
                warm = self.settled_figures(pid, idle["fds"])
            if (cycle + 1) % 20 == 0:
                samples.append(soak.process_figures(pid)["rss_kib"])
        elapsed = time.monotonic() - start
        health = g.health()
        self.assertFalse(health["active"], health)
        support.wait_until(lambda: srv_connections_of(tcp_servers.HOLD_PORT) == 0,
                           "the test host's connections from the gateway to end",
                           detail=lambda: "%d still up" % srv_connections_of(tcp_servers.HOLD_PORT))
        after = self.settled_figures(pid, idle["fds"])
        soak.figure("tunnel_cycles", cycles=CYCLES, seconds=round(elapsed, 1),
                    per_cycle_ms=round(elapsed / CYCLES * 1000), rss_kib_idle=idle["rss_kib"],
                    rss_kib_after_4=warm["rss_kib"], rss_kib_after=after["rss_kib"],
                    rss_kib_every_20=",".join(map(str, samples)), fds_idle=idle["fds"], fds_after=after["fds"],
                    bytes_from_guest=health["bytesFromGuest"], bytes_to_guest=health["bytesToGuest"],
                    disconnect_lines=len(g.disconnect_lines()))
        self.assertEqual(len(g.disconnect_lines()), CYCLES)
        self.assertEqual(after["fds"], idle["fds"])
        self.assertLessEqual(after["rss_kib"], warm["rss_kib"] + RSS_MARGIN_KIB)

    def settled_figures(self, pid, fds):
        """The process's figures once its descriptors are back at fds (None: as they are)."""
        if fds is not None:
            support.wait_until(lambda: support.open_descriptors(pid) == fds,
                               f"the gateway's descriptors back at {fds}",
                               detail=lambda: "now %d" % support.open_descriptors(pid))
        return soak.process_figures(pid)


class RestartTest(unittest.TestCase):
    """A signal to a gateway whose tunnel carries traffic, and a fresh gateway on the same port."""

    def test_restart_under_live_tunnel(self):
        cases = [
            # (signal, exit status, close frames the client may see)
            (signal.SIGTERM, 0, ([], [CLOSE_1000])),
            (signal.SIGKILL, -signal.SIGKILL, ([],)),
        ]
        with netns.entered(topo.GW):
            port = gateway_server.free_loopback_port()
            for sig, status, want_closes in cases:
                with self.subTest(signal=sig.name):
                    self.restart(port, sig, status, want_closes)

    def restart(self, port, sig, status, want_closes):
        old = TunnelGateway(GATEWAY, port=port)
        try:
            stale = old.session()
            conn = old.tunnel(stale["protocol"])
            read = reader(conn)
            sent, signalled, started = 0, None, time.monotonic()
            while not read.done() and time.monotonic() - started < END_WAIT:
                try:
                    conn.send_binary(flood_message(sent, sent % FLOOD_MESSAGES))
                    sent += 1
                except OSError:
                    break
                if signalled is None and time.monotonic() - started > 1:
                    carried = counters(old.health())
                    signalled = time.monotonic()
                    old.gw.proc.send_signal(sig)
            self.assertIsNotNone(signalled, "the tunnel ended before the signal")
            closes = read.join(f"after {sig.name}")
            end_seconds = time.monotonic() - signalled
            conn.close()
            self.assertEqual(old.gw.wait(), status, support.tail(old.gw.log()))
            exit_seconds = time.monotonic() - signalled
            soak.figure("restart_" + sig.name, messages_sent=sent, bytes_from_guest_before=carried["bytesFromGuest"],
                        bytes_to_guest_before=carried["bytesToGuest"], end_seconds=round(end_seconds, 2),
                        exit_seconds=round(exit_seconds, 2), closes=closes, ending=repr(conn.ending))
            self.assertGreater(carried["bytesToGuest"], 0)
            self.assertIn(closes, want_closes)
            if sig == signal.SIGTERM:
                self.assertLess(exit_seconds, 8)
                self.assertEqual(old.disconnect_lines(), [DISCONNECTED + "gateway shutting down"])
            # Nothing of the old process is left: not the process, not its port, not its host
            # connections.
            self.assertFalse(os.path.exists(f"/proc/{old.gw.proc.pid}"))
            with self.assertRaises(ConnectionRefusedError):
                socket.create_connection(("127.0.0.1", port), timeout=5).close()
            support.wait_until(lambda: srv_connections_of(tcp_servers.HOLD_PORT) == 0,
                               "the test host's connections from the old gateway to end")
        finally:
            old.close()

        new = TunnelGateway(GATEWAY, port=port)
        try:
            health = new.health()
            self.assertEqual((health["active"], health["sessions"], counters(health)),
                             (False, 0, {"bytesFromGuest": 0, "bytesToGuest": 0, "framesDropped": 0}))
            refused = Connection(port)
            response, _ = refused.upgrade(protocols=[stale["protocol"]])
            refused.close()
            self.assertEqual(response.status, 401)
            with new.tunnel(new.session()["protocol"]) as conn:
                conn.send_binary(DISCOVER)
                offer = dhcp_offer(conn)
                self.assertEqual(settled_delta(new, counters(health), {"bytesFromGuest": len(DISCOVER),
                                                                       "bytesToGuest": len(offer),
                                                                       "framesDropped": 0}),
                                 {"bytesFromGuest": len(DISCOVER), "bytesToGuest": len(offer), "framesDropped": 0})
                conn.send_close(1000)
                self.assertEqual(conn.closes_until_end(skip_others=True), [struct.pack("!H", 1000)])
            new.wait_slot_free()
        finally:
            new.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
