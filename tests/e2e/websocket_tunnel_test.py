#!/usr/bin/env python3
"""Process tests of the Ethernet tunnel, /v1/ethernet, against the real program on a loopback port
with the userspace backend, through a WebSocket client written by hand (raw_websocket.py):
admission, the upgrade answers, the single VM slot, frames both ways (single and batched), the
counters of /health, the WebSocket behaviour the browser relies on, and every way a tunnel ends.

Usage: websocket_tunnel_test.py PATH_TO_tamrinet-gateway
"""

import json
import os
import re
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from frames import GATEWAY_MAC, dhcp_discover, parse_dhcp_reply
from gateway_server import LOG_PREFIX, Gateway
from raw_websocket import (BINARY, CLOSE, CONTINUATION, PING, PONG, TEXT, Closed, Connection,
                           accept_for)

BINARY_PATH = None
ADMIN = "admin-token-for-tunnel-tests-0123456789"
LEGACY = "legacy-token-for-tunnel-tests"
APP_ORIGIN = "https://app.test"
TAP = "tamritap0"
DISCONNECTED = "VM disconnected from %s: " % TAP
READ_LIMIT = 1048576
WAIT = 15  # bound of every poll

GUEST_MAC = bytes.fromhex("020000aabb01")
# Unicast, neither the gateway nor a learned address: the virtual switch drops such a frame
# without an answer, while the policy (which looks only at EtherType and IPv4 destination) lets
# it through. That makes frames that are counted and answered by nothing.
NOBODY_MAC = bytes.fromhex("0200000000ee")
DISCOVER = dhcp_discover(GUEST_MAC)


def ipv4_frame(length, destination=(8, 8, 8, 8), dst_mac=NOBODY_MAC):
    """An IPv4 frame of exactly `length` bytes (at least 34) to `destination`."""
    header = struct.pack("!BBHHHBBH4s4s", 0x45, 0, min(length - 14, 65535), 1, 0, 64, 253, 0,
                         bytes([10, 77, 0, 2]), bytes(destination))
    return dst_mac + GUEST_MAC + b"\x08\x00" + header + b"\0" * (length - 34)


def batch(frames, count=None):
    out = b"TN2\0" + struct.pack("!H", len(frames) if count is None else count)
    for f in frames:
        out += struct.pack("!H", len(f)) + f
    return out


def wait_until(predicate, what):
    deadline = time.monotonic() + WAIT
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.02)
    raise AssertionError("timed out waiting for " + what)


class TunnelGateway:
    """A running gateway with the admin API on, and the requests the tests make of it."""

    def __init__(self, *args):
        self.gw = Gateway(BINARY_PATH, "-admin-token", ADMIN, *args).wait_ready()
        self.port = self.gw.port

    def close(self):
        self.gw.close()

    def health(self):
        status, _, body = self.gw.request("GET", "/health")
        assert status == 200, status
        return json.loads(body)

    def session(self, origin="", ttl=None):
        body = {"origin": origin}
        if ttl is not None:
            body["ttlSeconds"] = ttl
        status, _, raw = self.gw.request("POST", "/v1/sessions", json.dumps(body).encode(),
                                         {"Authorization": "Bearer " + ADMIN})
        assert status == 201, raw
        return json.loads(raw)

    def disconnect_lines(self):
        """The gateway's own disconnect lines, without their date and time. The virtual network
        writes lines of its own format beside them, which are not looked at here."""
        own = re.compile("^" + LOG_PREFIX + "(" + re.escape(DISCONNECTED) + ".*)$")
        return [m.group(1) for m in map(own.match, self.gw.log().splitlines()) if m]

    def wait_slot_free(self):
        wait_until(lambda: not self.health()["active"], "the VM slot to be free")

    def tunnel(self, protocol, tls_context=None, **upgrade):
        """An open tunnel offering `protocol`; the caller closes it."""
        conn = Connection(self.port, tls_context)
        response, key = conn.upgrade(protocols=[protocol], **upgrade)
        assert response.status == 101, (response.status_line, response.body)
        assert response.get("Sec-WebSocket-Accept") == accept_for(key)
        return conn


def sync(conn, payload=b"sync"):
    """A ping answered proves the server has finished with every message sent before it."""
    conn.send_frame(PING, payload)
    fin, opcode, got = conn.recv_frame()
    assert (fin, opcode, got) == (True, PONG, payload), (fin, opcode, got)


def dhcp_offer(conn):
    """The next binary message, which must be one whole DHCP OFFER frame from the gateway."""
    opcode, frame = conn.recv_data_frame()
    assert opcode == BINARY
    assert frame[6:12] == GATEWAY_MAC, frame[:14].hex()
    reply = parse_dhcp_reply(frame)
    assert reply == (2, "10.77.0.2"), reply
    return frame


def end_of_connection(conn):
    """Reads what the server still sends until it ends the TCP connection, answering a close
    frame at once as a browser does. Gives the payloads of the close frames received."""
    closes = []
    try:
        while True:
            fin, opcode, payload = conn.recv_frame()
            assert fin and opcode == CLOSE, (fin, opcode, payload[:20])
            closes.append(payload)
            if not conn.close_sent:
                try:
                    conn.send_close(*((struct.unpack("!H", payload[:2])[0], payload[2:]) if payload else ()))
                except OSError:
                    pass
    except Closed:
        return closes


def counters(health):
    return {k: health[k] for k in ("bytesFromGuest", "bytesToGuest", "framesDropped")}


def delta(before, after):
    return {k: after[k] - before[k] for k in before}


def settled_delta(g, before, want):
    """The counters' change since `before`, once it equals `want` or the wait is over. The relay
    adds a frame sent to the browser to bytesToGuest only after the send has finished, so the
    browser may hold the frame a moment before the counter shows it."""
    last = {}

    def reached():
        last.update(delta(before, counters(g.health())))
        return last == want
    try:
        wait_until(reached, "the counters to reach %s" % want)
    except AssertionError:
        pass
    return last


class TunnelTest(unittest.TestCase):
    """One gateway for admission, upgrade and relay behaviour; a legacy token is set for the
    origin https://app.test and allowed in the query."""

    @classmethod
    def setUpClass(cls):
        cls.g = TunnelGateway("-token", LEGACY, "-allow-origin", APP_ORIGIN + ", https://other-app.test",
                              "-allow-query-token")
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
        self.assertEqual(end_of_connection(conn), [struct.pack("!H", 1000)])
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
            cert, key = os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem")
            subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                            "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                            "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", cert],
                           check=True, capture_output=True, timeout=60)
            tls = ssl.create_default_context(cafile=cert)
            g = TunnelGateway("-tls-cert", cert, "-tls-key", key)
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
            self.assertEqual(end_of_connection(conn), [struct.pack("!H", 4001) + b"tls bye"])


class BackendTest(unittest.TestCase):
    def test_native_backend_cannot_be_opened(self):
        # A name no interface can have, so the device fails the same way with or without root
        # and nothing is made in the namespace the test runs in.
        g = TunnelGateway("-backend", "native", "-tap", "tamritap-name-too-long")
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


class EndingCausesTest(unittest.TestCase):
    """Every way a running tunnel ends: what the browser sees, the one log line, the counters, and
    that the slot is free for the next VM."""

    @classmethod
    def setUpClass(cls):
        cls.gateways = {"default": TunnelGateway(), "quota 100": TunnelGateway("-max-session-bytes", "100"),
                        # The DISCOVER fits, the OFFER that answers it does not.
                        "quota discover": TunnelGateway("-max-session-bytes", str(len(DISCOVER) + 1))}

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
            # Sent from a thread: the server answers 1009 before it has read the whole message.
            message = ipv4_frame(READ_LIMIT + 1)

            def send():
                try:
                    conn.send_binary(message)
                except OSError:
                    pass
            sender = threading.Thread(target=send)
            sender.start()
            try:
                fin, opcode, payload = conn.recv_frame()
            finally:
                sender.join(timeout=WAIT)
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
                        closes = (seen or []) + end_of_connection(conn)
                        if isinstance(want_closes, tuple):
                            self.assertIn(closes, want_closes)
                        else:
                            self.assertEqual(closes, want_closes)
                finally:
                    conn.close()
                if ttl is not None:
                    self.assertGreaterEqual(time.monotonic() - started, ttl - 0.2)
                lines = wait_until(lambda: g.disconnect_lines()[lines_before:] or None, "the disconnect line")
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
                    self.assertEqual(end_of_connection(nxt), [struct.pack("!H", 1000)])


class LogInjectionTest(unittest.TestCase):
    """Text a peer chooses reaches the log only escaped: a close reason that carries a line break
    and a forged date cannot start a line of its own, and no terminal control gets through."""

    def test_close_reason_cannot_forge_a_log_line(self):
        g = TunnelGateway()
        self.addCleanup(g.close)
        forged = "2026/01/01 00:00:00 FORGED LINE"
        # ESC sequences (clear screen, window title ended by BEL), a carriage return and the
        # one-rune C1 control sequence introducer, all valid UTF-8 as a close reason must be.
        reason = ("x\n" + forged + "\x1b[2J\x1b]0;title\x07\r\u009b31m").encode()
        conn = g.tunnel(g.session()["protocol"])
        self.addCleanup(conn.close)
        conn.send_close(4000, reason)
        self.assertEqual(end_of_connection(conn), [struct.pack("!H", 4000) + reason])
        lines = wait_until(lambda: g.disconnect_lines() or None, "the disconnect line")
        self.assertEqual(len(lines), 1, lines)
        self.assertTrue(lines[0].endswith(r"x\n" + forged + r"\x1b[2J\x1b]0;title\a\r\u009b31m"), lines[0])
        log = g.gw.log()
        self.assertEqual([line for line in log.splitlines() if line.startswith(forged)], [])
        for control in ("\x1b", "\x07", "\r", "\u009b"):
            self.assertNotIn(control, log)


def resident_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


class SlowBrowserTest(unittest.TestCase):
    """A browser that stops reading while its guest keeps asking: the gateway holds no more than
    the socket buffers and the network's bounded queue, and the tunnel carries on once the
    browser reads again."""

    def test_memory_stays_bounded_and_tunnel_recovers(self):
        g = TunnelGateway()
        try:
            conn = Connection(g.port)
            response, _ = conn.upgrade(protocols=[g.session()["protocol"]])
            self.assertEqual(response.status, 101)
            conn.set_timeout(60)
            before = resident_kib(g.gw.proc.pid)
            # 80,000 DISCOVERs, each answered by an OFFER of about 340 bytes: 27 MB toward a
            # browser that reads nothing, far more than the socket buffers on the way hold.
            for i in range(800):
                conn.send_binary(batch([dhcp_discover(GUEST_MAC, xid=i * 100 + j) for j in range(100)]))
            wait_until(lambda: counters(g.health())["bytesFromGuest"] == 80000 * len(DISCOVER),
                       "every DISCOVER to reach the network")
            grown = resident_kib(g.gw.proc.pid) - before
            self.assertLess(grown, 64 * 1024, "the gateway grew by %d KiB" % grown)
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
            self.assertEqual(end_of_connection(conn), [struct.pack("!H", 1000)])
            conn.close()
        finally:
            g.close()


class ShutdownTest(unittest.TestCase):
    """A signal while a VM is connected: the tunnel ends like any other (its line is logged, the
    browser's connection ends) and the process exits 0 within the shutdown bound."""

    def test_signal_ends_live_tunnel_and_exits(self):
        g = TunnelGateway()
        try:
            conn = g.tunnel(g.session()["protocol"])
            conn.send_binary(DISCOVER)
            dhcp_offer(conn)
            started = time.monotonic()
            g.gw.terminate()
            conn.set_timeout(WAIT)
            closes = end_of_connection(conn)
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
        sys.exit("usage: websocket_tunnel_test.py PATH_TO_PROGRAM")
    BINARY_PATH = sys.argv.pop(1)
    unittest.main(verbosity=2)
