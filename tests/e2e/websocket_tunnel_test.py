#!/usr/bin/env python3
"""Process tests of the Ethernet tunnel, /v1/ethernet, against the real program on a loopback port
with the userspace backend, through a WebSocket client written by hand (raw_websocket.py):
admission, the upgrade answers, the single VM slot, frames both ways (single and batched), the
counters of /health, and the WebSocket behaviour the browser relies on. How a tunnel ends is
websocket_tunnel_end_test.py's.

Usage: websocket_tunnel_test.py PATH_TO_tamrinet-gateway
"""

import json
import ssl
import struct
import sys
import tempfile
import unittest

from harness.frames import dhcp_discover
from harness.certificates import self_signed_certificate
from harness.raw_websocket import BINARY, CONTINUATION, PING, PONG, TEXT, Connection, accept_for
from harness.tunnel_gateway import (ADMIN, GUEST_MAC, NOBODY_MAC, READ_LIMIT, TunnelGateway, batch, counters,
                            delta, dhcp_offer, ipv4_frame, settled_delta, sync)

BINARY_PATH = None
LEGACY = "legacy-token-for-tunnel-tests"
APP_ORIGIN = "https://app.test"


class TunnelTest(unittest.TestCase):
    """One gateway for admission, upgrade and relay behaviour; a legacy token is set for the
    origin https://app.test and allowed in the query."""

    @classmethod
    def setUpClass(cls):
        cls.g = TunnelGateway(BINARY_PATH, "-token", LEGACY, "-allow-origin",
                              APP_ORIGIN + ", https://other-app.test", "-allow-query-token")
        cls.s = cls.g.session()
        cls.sub = cls.s["protocol"]

    @classmethod
    def tearDownClass(cls):
        log = cls.g.gw.log()
        cls.g.close()
        assert LEGACY not in log and cls.s["token"] not in log

    def setUp(self):
        self.g.wait_slot_free()

    def open(self, **upgrade):
        conn = self.g.tunnel(self.sub, **upgrade)
        self.addCleanup(conn.close)
        return conn

    def finish(self, conn):
        conn.send_close(1000)
        self.assertEqual(conn.closes_until_end(), [struct.pack("!H", 1000)])
        self.g.wait_slot_free()

    def assertHttpError(self, response, status, message):
        self.assertEqual((response.status, response.body), (status, (message + "\n").encode()))
        self.assertEqual(response.get("Content-Type"), "text/plain; charset=utf-8")
        self.assertEqual(response.get("X-Content-Type-Options"), "nosniff")

    # Admission.

    def test_refused_admissions_get_401_and_leave_the_slot_alone(self):
        bound = self.g.session(origin="https://bound.test")
        token = self.s["token"]
        cases = [
            ("no credential", [], APP_ORIGIN, ""),
            ("unknown token", ["tamrinet.nope"], APP_ORIGIN, ""),
            ("prefix in capitals", ["TAMRINET." + token], APP_ORIGIN, ""),
            ("prefix alone", ["tamrinet."], APP_ORIGIN, ""),
            ("token without prefix", [token], APP_ORIGIN, ""),
            ("legacy token, origin not allowed", ["tamrinet." + LEGACY], "https://evil.test", ""),
            ("legacy token, no Origin", ["tamrinet." + LEGACY], None, ""),
            ("session bound elsewhere", [bound["protocol"]], APP_ORIGIN, ""),
            ("session token in the query", [], APP_ORIGIN, "?token=" + token),
            ("query token, origin not allowed", [], "https://evil.test", "?token=" + LEGACY),
            ("query: only the first token counts", [], APP_ORIGIN, "?token=x&token=" + LEGACY),
        ]
        with self.open() as holder:  # the slot is taken: a refusal must still be 401, not 409
            for name, protocols, origin, query in cases:
                with self.subTest(name):
                    with Connection(self.g.port) as conn:
                        response, _ = conn.upgrade("/v1/ethernet" + query, protocols, origin)
                        self.assertHttpError(response, 401, "unauthorized")
            sync(holder)
            self.finish(holder)

    def test_admitted_forms_and_the_subprotocol_echo(self):
        bound = self.g.session(origin="https://bound.test")
        cases = [
            # (name, path, offered, origin, echoed)
            ("session, echoed as written", "/v1/ethernet",
             ["chat", "TAMRINET." + self.s["token"], self.sub], None, "TAMRINET." + self.s["token"]),
            ("bound session from its origin", "/v1/ethernet", [bound["protocol"]], "https://bound.test",
             bound["protocol"]),
            ("legacy subprotocol", "/v1/ethernet", ["tamrinet.wrong", "tamrinet." + LEGACY],
             "https://other-app.test", "tamrinet." + LEGACY),
            ("legacy query token, percent-encoded", "/v1/ethernet?a=1&token=" + LEGACY.replace("-", "%2D"),
             [], APP_ORIGIN, None),
        ]
        for name, path, offered, origin, echoed in cases:
            with self.subTest(name):
                with Connection(self.g.port) as conn:
                    response, key = conn.upgrade(path, offered, origin,
                                                 extra=[("Sec-WebSocket-Extensions",
                                                         "permessage-deflate; client_max_window_bits")])
                    self.assertEqual(response.status_line, "HTTP/1.1 101 Switching Protocols")
                    self.assertEqual(response.all("Upgrade"), ["websocket"])
                    self.assertEqual(response.all("Connection"), ["Upgrade"])
                    self.assertEqual(response.all("Sec-WebSocket-Accept"), [accept_for(key)])
                    self.assertEqual(response.all("Sec-WebSocket-Protocol"), [echoed] if echoed else [])
                    self.assertEqual(response.all("Sec-WebSocket-Extensions"), [])
                    self.assertEqual(response.all("Server"), [])
                    sync(conn)
                    self.finish(conn)

    # Answers before the upgrade.

    def test_upgrade_refusals_free_the_slot(self):
        upgrade_headers = [("Connection", "Upgrade"), ("Upgrade", "websocket")]
        violation = "WebSocket protocol violation: "
        key = "dGhlIHNhbXBsZSBub25jZQ=="
        valid = [("Connection", "Upgrade"), ("Upgrade", "websocket"), ("Sec-WebSocket-Version", "13"),
                 ("Sec-WebSocket-Key", key)]

        def without(name, headers=valid):
            return [h for h in headers if h[0] != name]

        cases = [
            # (name, method, protocol, headers, status, message, extra headers expected)
            ("plain GET", "GET", "HTTP/1.1", [], 426,
             violation + 'Connection header "" does not contain Upgrade', upgrade_headers),
            ("HTTP/1.0", "GET", "HTTP/1.0", valid, 426,
             violation + 'handshake request must be at least HTTP/1.1: "HTTP/1.0"', []),
            ("Connection keep-alive", "GET", "HTTP/1.1", [("Connection", "keep-alive")] + valid[1:], 426,
             violation + 'Connection header "keep-alive" does not contain Upgrade', upgrade_headers),
            ("Upgrade h2c", "GET", "HTTP/1.1", [valid[0], ("Upgrade", "h2c")] + valid[2:], 426,
             violation + 'Upgrade header "h2c" does not contain websocket', upgrade_headers),
            ("POST", "POST", "HTTP/1.1", valid + [("Content-Length", "0")], 405,
             violation + 'handshake request method is not GET but "POST"', []),
            ("version 8", "GET", "HTTP/1.1", without("Sec-WebSocket-Version") + [("Sec-WebSocket-Version", "8")],
             400, 'unsupported WebSocket protocol version (only 13 is supported): "8"',
             [("Sec-WebSocket-Version", "13")]),
            ("no key", "GET", "HTTP/1.1", without("Sec-WebSocket-Key"), 400,
             violation + "missing Sec-WebSocket-Key", []),
            ("two keys", "GET", "HTTP/1.1", valid + [("Sec-WebSocket-Key", key)], 400,
             violation + "multiple Sec-WebSocket-Key headers", []),
            ("short key", "GET", "HTTP/1.1", without("Sec-WebSocket-Key") + [("Sec-WebSocket-Key", "AAAA")], 400,
             violation + 'invalid Sec-WebSocket-Key "AAAA", must be a 16 byte base64 encoded string', []),
        ]
        before = counters(self.g.health())
        lines_before = self.g.disconnect_lines()
        for name, method, protocol, headers, status, message, extra in cases:
            with self.subTest(name):
                with Connection(self.g.port) as conn:
                    response = conn.request("/v1/ethernet", headers + [("Sec-WebSocket-Protocol", self.sub)],
                                            method=method, protocol=protocol)
                    self.assertHttpError(response, status, message)
                    for field, value in extra:
                        self.assertEqual(response.all(field), [value], field)
                self.assertFalse(self.g.health()["active"])
        self.assertEqual(counters(self.g.health()), before)
        self.assertEqual(self.g.disconnect_lines(), lines_before)  # nothing is logged
        # The slot really is free: a proper upgrade succeeds.
        conn = self.open()
        sync(conn)
        self.finish(conn)

    def test_a_second_vm_gets_409_while_the_first_goes_on(self):
        first = self.open()
        with Connection(self.g.port) as second:
            response, _ = second.upgrade(protocols=[self.sub])
            self.assertHttpError(response, 409, "a VM is already connected")
        self.assertTrue(self.g.health()["active"])
        first.send_binary(dhcp_discover(GUEST_MAC))
        dhcp_offer(first)
        self.finish(first)

    # Frames both ways.

    def test_dhcp_discover_alone_and_in_a_batch_gets_an_offer(self):
        conn = self.open()
        before = counters(self.g.health())
        discover = dhcp_discover(GUEST_MAC, xid=0x1111)
        conn.send_binary(discover)
        offer = dhcp_offer(conn)
        want = {"bytesFromGuest": len(discover), "bytesToGuest": len(offer), "framesDropped": 0}
        self.assertEqual(settled_delta(self.g, before, want), want)
        after = counters(self.g.health())

        silent = ipv4_frame(60)
        second = dhcp_discover(GUEST_MAC, xid=0x2222)
        conn.send_binary(batch([silent, second]))
        offer2 = dhcp_offer(conn)
        self.assertEqual(offer2[14 + 20 + 8 + 4:14 + 20 + 8 + 8], struct.pack("!I", 0x2222))
        want = {"bytesFromGuest": len(silent) + len(second), "bytesToGuest": len(offer2), "framesDropped": 0}
        self.assertEqual(settled_delta(self.g, after, want), want)
        self.finish(conn)

    def test_counting_of_refused_and_undecodable_messages(self):
        conn = self.open()
        cases = [
            # (name, send, counter change)
            ("text message", lambda: conn.send_text("hello"),
             {"bytesFromGuest": 0, "bytesToGuest": 0, "framesDropped": 1}),
            # Decoding is all or nothing: the whole frames before the fault are not written either.
            ("batch that promises a fourth frame", lambda: conn.send_binary(batch([ipv4_frame(60)] * 3, count=4)),
             {"bytesFromGuest": 0, "bytesToGuest": 0, "framesDropped": 1}),
            ("batch with a byte after its last frame", lambda: conn.send_binary(batch([ipv4_frame(60)] * 3) + b"\0"),
             {"bytesFromGuest": 0, "bytesToGuest": 0, "framesDropped": 1}),
            ("13-byte message", lambda: conn.send_binary(ipv4_frame(34)[:13]),
             {"bytesFromGuest": 0, "bytesToGuest": 0, "framesDropped": 1}),
            ("empty batch", lambda: conn.send_binary(batch([])),
             {"bytesFromGuest": 0, "bytesToGuest": 0, "framesDropped": 0}),
            ("batch whose middle frame is private", lambda: conn.send_binary(
                batch([ipv4_frame(60), ipv4_frame(61, (10, 0, 0, 1)), ipv4_frame(70)])),
             {"bytesFromGuest": 130, "bytesToGuest": 0, "framesDropped": 1}),
            ("IPv6 frame", lambda: conn.send_binary(NOBODY_MAC + GUEST_MAC + b"\x86\xdd" + b"\0" * 60),
             {"bytesFromGuest": 0, "bytesToGuest": 0, "framesDropped": 1}),
        ]
        for name, send, change in cases:
            with self.subTest(name):
                before = counters(self.g.health())
                send()
                sync(conn)
                self.assertEqual(delta(before, counters(self.g.health())), change)
        # Still open and relaying.
        conn.send_binary(dhcp_discover(GUEST_MAC))
        dhcp_offer(conn)
        self.finish(conn)

    def test_revoking_the_session_leaves_its_tunnel_open(self):
        s = self.g.session()
        conn = self.g.tunnel(s["protocol"])
        self.addCleanup(conn.close)
        status, _, _ = self.g.gw.request("DELETE", "/v1/sessions/" + s["id"], headers={"Authorization": "Bearer " + ADMIN})
        self.assertEqual(status, 204)
        conn.send_binary(dhcp_discover(GUEST_MAC))
        dhcp_offer(conn)
        self.finish(conn)

    def test_a_message_of_exactly_the_read_limit_is_delivered(self):
        conn = self.open()
        frames = [ipv4_frame(65535)] * 15 + [ipv4_frame(65513)]
        message = batch(frames)
        self.assertEqual(len(message), READ_LIMIT)
        before = counters(self.g.health())
        conn.send_binary(message)
        sync(conn)
        self.assertEqual(delta(before, counters(self.g.health())),
                         {"bytesFromGuest": sum(map(len, frames)), "bytesToGuest": 0, "framesDropped": 0})
        self.finish(conn)

    # WebSocket behaviour.

    def test_pings_get_pongs_with_the_same_payload(self):
        conn = self.open()
        for payload in (b"", b"x", bytes(range(125))):
            with self.subTest(size=len(payload)):
                sync(conn, payload)
        self.finish(conn)

    def test_fragmented_messages_are_reassembled(self):
        conn = self.open()
        discover = dhcp_discover(GUEST_MAC)
        conn.send_frame(BINARY, discover[:10], fin=False)
        conn.send_frame(CONTINUATION, discover[10:100], fin=False)
        conn.send_frame(PING, b"between")  # control frames may come between fragments
        self.assertEqual(conn.recv_frame(), (True, PONG, b"between"))
        conn.send_frame(CONTINUATION, discover[100:], fin=True)
        dhcp_offer(conn)
        # A fragmented text message is still one dropped message.
        before = counters(self.g.health())
        conn.send_frame(TEXT, b"he", fin=False)
        conn.send_frame(CONTINUATION, b"llo", fin=True)
        sync(conn)
        self.assertEqual(delta(before, counters(self.g.health()))["framesDropped"], 1)
        self.finish(conn)

    def test_over_tls(self):
        with tempfile.TemporaryDirectory() as folder:
            cert, key = self_signed_certificate(folder)
            tls = ssl.create_default_context(cafile=cert)
            g = TunnelGateway(BINARY_PATH, "-tls-cert", cert, "-tls-key", key)
            self.addCleanup(g.close)
            # The admin API is reached over TLS too; Gateway.request speaks plain HTTP, so the
            # session comes through a TLS socket of our own.
            with Connection(g.port, tls) as admin:
                body = b"{}"
                admin.send_raw(b"POST /v1/sessions HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                               ADMIN.encode() + b"\r\nContent-Length: 2\r\nConnection: close\r\n\r\n" + body)
                raw = admin.read_until_closed()
            self.assertTrue(raw.startswith(b"HTTP/1.1 201"), raw[:40])
            protocol = json.loads(raw.split(b"\r\n\r\n", 1)[1])["protocol"]
            conn = g.tunnel(protocol, tls)
            self.addCleanup(conn.close)
            conn.send_binary(dhcp_discover(GUEST_MAC))
            dhcp_offer(conn)
            conn.send_close(4001, b"tls bye")
            self.assertEqual(conn.closes_until_end(), [struct.pack("!H", 4001) + b"tls bye"])


class BackendTest(unittest.TestCase):
    def test_native_backend_cannot_be_opened(self):
        # A name no interface can have, so the device fails the same way with or without root
        # and nothing is made in the namespace the test runs in.
        g = TunnelGateway(BINARY_PATH, "-backend", "native", "-tap", "tamritap-name-too-long")
        self.addCleanup(g.close)
        s = g.session()
        with Connection(g.port) as conn:
            response, _ = conn.upgrade(protocols=[s["protocol"]])
        self.assertEqual(response.status, 503)
        self.assertEqual(response.body, b'open packet device: Error creating interface: interface name '
                                        b'"tamritap-name-too-long" is longer than 15 bytes\n')
        self.assertEqual(response.get("Content-Type"), "text/plain; charset=utf-8")
        self.assertFalse(g.health()["active"])
        self.assertEqual(g.disconnect_lines(), [])


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit("usage: websocket_tunnel_test.py PATH_TO_PROGRAM")
    BINARY_PATH = sys.argv.pop(1)
    unittest.main(verbosity=2)
