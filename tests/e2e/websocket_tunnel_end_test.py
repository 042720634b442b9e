#!/usr/bin/env python3
"""Process tests of how an Ethernet tunnel ends, against the real program on a loopback port with
the userspace backend, through a WebSocket client written by hand (raw_websocket.py): every
cause, with what the browser sees, the one log line, the counters and the slot free for the next
VM; a browser that stops reading (memory stays bounded, the tunnel recovers); a signal to the
process while a VM is connected.

Usage: websocket_tunnel_end_test.py PATH_TO_tamrinet-gateway
"""

import struct
import sys
import time
import unittest

from harness import support
from harness.frames import dhcp_discover
from harness.raw_websocket import BINARY, CLOSE, PING, PONG, Connection
from harness.tunnel_gateway import (DISCONNECTED, DISCOVER, GUEST_MAC, READ_LIMIT, WAIT, TunnelGateway, batch,
                            counters, delta, dhcp_offer, ipv4_frame, send_over_read_limit, sync)

BINARY_PATH = None


class EndingCausesTest(unittest.TestCase):
    """Every way a running tunnel ends: what the browser sees, the one log line, the counters, and
    that the slot is free for the next VM."""

    @classmethod
    def setUpClass(cls):
        cls.gateways = {"default": TunnelGateway(BINARY_PATH),
                        "quota 100": TunnelGateway(BINARY_PATH, "-max-session-bytes", "100"),
                        # The DISCOVER fits, the OFFER that answers it does not.
                        "quota discover": TunnelGateway(BINARY_PATH, "-max-session-bytes",
                                                        str(len(DISCOVER) + 1))}

    @classmethod
    def tearDownClass(cls):
        for g in cls.gateways.values():
            g.close()

    def test_ending_causes(self):
        def browser_close(conn):
            conn.send_close(4000, b"bye now")

        def empty_close(conn):
            conn.send_close()

        def connection_breaks(conn):
            conn.close()

        def over_read_limit(conn):
            fin, opcode, payload = send_over_read_limit(conn)
            self.assertEqual((fin, opcode), (True, CLOSE))
            # Answered as a browser does, once the message is out; else the server waits for it.
            conn.send_close(1009)
            return [payload]

        def over_quota(conn):
            conn.send_binary(ipv4_frame(60))
            conn.send_binary(ipv4_frame(40))
            sync(conn)  # exactly at the quota: still open
            conn.send_binary(ipv4_frame(34))

        def answer_over_quota(conn):
            conn.send_binary(DISCOVER)

        def device_refuses_frame(conn):
            conn.send_binary(ipv4_frame(READ_LIMIT))

        def wait_for_expiry(conn):
            sync(conn)

        close_1000 = struct.pack("!H", 1000) + b"network tunnel closed"
        none = {"bytesFromGuest": 0, "bytesToGuest": 0, "framesDropped": 0}
        cases = [
            # (cause, gateway, session ttl, action, close frames seen (None: not looked at; a
            #  tuple: one of these),
            #  the log line's cause: exact text, or pieces it must hold where the WebSocket layer
            #  words it, counter change)
            ("browser close", "default", None, browser_close, [struct.pack("!H", 4000) + b"bye now"],
             ["4000", "bye now"], none),
            ("empty browser close", "default", None, empty_close, [b""], [], none),
            ("connection breaks", "default", None, connection_breaks, None, [], none),
            ("message over the read limit", "default", None, over_read_limit,
             [struct.pack("!H", 1009) + b"read limited at 1048577 bytes"], ["read limited at 1048577 bytes"],
             none),
            ("guest frame over the quota", "quota 100", None, over_quota, [close_1000],
             "session byte quota exceeded", dict(none, bytesFromGuest=100)),
            # The device side ends it by cancelling, which closes without a close frame, but the
            # orderly close may get its frame out first: both are what a browser may see.
            ("device frame over the quota", "quota discover", None, answer_over_quota, ([], [close_1000]),
             "session byte quota exceeded", dict(none, bytesFromGuest=len(DISCOVER))),
            ("device refuses the frame", "default", None, device_refuses_frame, [close_1000],
             "invalid Ethernet frame length 1048576", none),
            ("session expires", "default", 1, wait_for_expiry, [], [], none),
        ]
        for cause, which, ttl, action, want_closes, want_log, want_change in cases:
            with self.subTest(cause):
                g = self.gateways[which]
                g.wait_slot_free()
                s = g.session(ttl=ttl)
                lines_before = len(g.disconnect_lines())
                before = counters(g.health())
                started = time.monotonic()
                conn = g.tunnel(s["protocol"])
                try:
                    seen = action(conn)
                    if want_closes is not None:
                        closes = (seen or []) + conn.closes_until_end()
                        if isinstance(want_closes, tuple):
                            self.assertIn(closes, want_closes)
                        else:
                            self.assertEqual(closes, want_closes)
                finally:
                    conn.close()
                if ttl is not None:
                    self.assertGreaterEqual(time.monotonic() - started, ttl - 0.2)
                lines = support.wait_until(lambda: g.disconnect_lines()[lines_before:] or None,
                                           "the disconnect line")
                self.assertEqual(len(lines), 1, lines)
                cause_text = lines[0][len(DISCONNECTED):]
                if isinstance(want_log, str):
                    self.assertEqual(cause_text, want_log)
                else:
                    self.assertTrue(cause_text, lines[0])
                    for piece in want_log:
                        self.assertIn(piece, cause_text)
                g.wait_slot_free()
                self.assertEqual(delta(before, counters(g.health())), want_change)
                # The next VM gets in.
                with g.tunnel(g.session()["protocol"]) as nxt:
                    sync(nxt)
                    nxt.send_close(1000)
                    self.assertEqual(nxt.closes_until_end(), [struct.pack("!H", 1000)])


class LogInjectionTest(unittest.TestCase):
    """Text a peer chooses reaches the log only escaped: a close reason that carries a line break
    and a forged date cannot start a line of its own, and no terminal control gets through."""

    def test_close_reason_cannot_forge_a_log_line(self):
        g = TunnelGateway(BINARY_PATH)
        self.addCleanup(g.close)
        forged = "2026/01/01 00:00:00 FORGED LINE"
        # ESC sequences (clear screen, window title ended by BEL), a carriage return and the
        # one-rune C1 control sequence introducer, all valid UTF-8 as a close reason must be.
        reason = ("x\n" + forged + "\x1b[2J\x1b]0;title\x07\r\u009b31m").encode()
        conn = g.tunnel(g.session()["protocol"])
        self.addCleanup(conn.close)
        conn.send_close(4000, reason)
        self.assertEqual(conn.closes_until_end(), [struct.pack("!H", 4000) + reason])
        lines = support.wait_until(lambda: g.disconnect_lines() or None, "the disconnect line")
        self.assertEqual(len(lines), 1, lines)
        self.assertTrue(lines[0].endswith(r"x\n" + forged + r"\x1b[2J\x1b]0;title\a\r\u009b31m"), lines[0])
        log = g.gw.log()
        self.assertEqual([line for line in log.splitlines() if line.startswith(forged)], [])
        for control in ("\x1b", "\x07", "\r", "\u009b"):
            self.assertNotIn(control, log)


class SlowBrowserTest(unittest.TestCase):
    """A browser that stops reading while its guest keeps asking: the gateway holds no more than
    the socket buffers and the network's bounded queue, and the tunnel carries on once the
    browser reads again."""

    def test_memory_stays_bounded_and_tunnel_recovers(self):
        g = TunnelGateway(BINARY_PATH)
        try:
            conn = Connection(g.port)
            response, _ = conn.upgrade(protocols=[g.session()["protocol"]])
            self.assertEqual(response.status, 101)
            conn.set_timeout(60)
            before = support.resident_kib(g.gw.proc.pid)
            # 80,000 DISCOVERs, each answered by an OFFER of about 340 bytes: 27 MB toward a
            # browser that reads nothing, far more than the socket buffers on the way hold.
            for i in range(800):
                conn.send_binary(batch([dhcp_discover(GUEST_MAC, xid=i * 100 + j) for j in range(100)]))
            support.wait_until(lambda: counters(g.health())["bytesFromGuest"] == 80000 * len(DISCOVER),
                       "every DISCOVER to reach the network")
            grown = support.resident_kib(g.gw.proc.pid) - before
            support.check_memory_growth(self, grown, 64 * 1024, "the gateway's growth")
            # Reading again: what the network kept arrives, then the answer to a ping.
            conn.send_frame(PING, b"after")
            offers = 0
            while True:
                fin, opcode, payload = conn.recv_frame()
                if opcode == PONG:
                    self.assertEqual(payload, b"after")
                    break
                self.assertEqual(opcode, BINARY)
                offers += 1
            self.assertGreater(offers, 0)
            conn.send_close(1000)
            # The pong is sent at once, ahead of offers still on their way to the browser.
            self.assertEqual(conn.closes_until_end(skip_others=True), [struct.pack("!H", 1000)])
            conn.close()
        finally:
            g.close()


class ShutdownTest(unittest.TestCase):
    """A signal while a VM is connected: the tunnel ends like any other (its line is logged, the
    browser's connection ends) and the process exits 0 within the shutdown bound."""

    def test_signal_ends_live_tunnel_and_exits(self):
        g = TunnelGateway(BINARY_PATH)
        try:
            conn = g.tunnel(g.session()["protocol"])
            conn.send_binary(DISCOVER)
            dhcp_offer(conn)
            started = time.monotonic()
            g.gw.terminate()
            conn.set_timeout(WAIT)
            closes = conn.closes_until_end()
            # Dropped at once (the pending read is cancelled) or closed in the orderly way.
            self.assertIn(closes, ([], [struct.pack("!H", 1000) + b"network tunnel closed"]))
            self.assertEqual(g.gw.wait(), 0, g.gw.log())
            self.assertLess(time.monotonic() - started, 8)
            self.assertEqual(g.disconnect_lines(), [DISCONNECTED + "gateway shutting down"])
            conn.close()
        finally:
            g.close()


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit("usage: websocket_tunnel_end_test.py PATH_TO_PROGRAM")
    BINARY_PATH = sys.argv.pop(1)
    unittest.main(verbosity=2)
