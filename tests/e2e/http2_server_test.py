#!/usr/bin/env python3
"""Process tests of HTTP/2 over TLS: every route answers over h2 as over HTTP/1.1 (curl on the same
port), no extended CONNECT (nghttp), plain HTTP stays HTTP/1.1, WebSocket only over HTTP/1.1, and
hostile peers built from raw frames (h2_frames.py), each while another client is served.

Usage: http2_server_test.py PATH_TO_tamrinet-gateway
"""

import json
import os
import ssl
import subprocess
import sys
import tempfile
import time
import unittest

from harness import h2_frames as h2
from harness import support
from harness.certificates import self_signed_certificate
from harness.gateway_server import Gateway
from harness.raw_websocket import Connection as WebSocketConnection

BINARY = None
ADMIN = "admin-token-for-http2-tests"
BEARER = "Authorization: Bearer " + ADMIN
CERT_DIR = None


def make_certificate():
    directory = tempfile.TemporaryDirectory()
    return (directory, *self_signed_certificate(directory.name))


def start_tls():
    return Gateway(BINARY, "-admin-token", ADMIN, "-tls-cert", CERT_DIR[1], "-tls-key", CERT_DIR[2]).wait_ready()


def curl(port, version, method, path, body=None, headers=(), scheme="https"):
    """(http version, status, header dict by lower-case name, body) of one curl request."""
    with tempfile.NamedTemporaryFile() as out, tempfile.NamedTemporaryFile() as head:
        args = ["curl", "-sS", "--noproxy", "*", "--max-time", "20", "--path-as-is", "--cacert", CERT_DIR[1],
                version, "-X", method, "-o", out.name, "-D", head.name, "-w", "%{http_version}"]
        if method == "HEAD":
            args[args.index("-X"):args.index("-X") + 2] = ["--head"]
        for h in headers:
            args += ["-H", h]
        if body is not None:
            args += ["--data-binary", "@-"]
        done = subprocess.run(args + ["%s://127.0.0.1:%d%s" % (scheme, port, path)], input=body,
                              capture_output=True, timeout=30)
        assert done.returncode == 0, done.stderr
        with open(head.name, "rb") as f:
            lines = f.read().decode("latin-1").split("\r\n")
        status = int(lines[0].split()[1])
        fields = {}
        for line in lines[1:]:
            if ":" in line:
                name, _, value = line.partition(":")
                fields[name.strip().lower()] = value.strip()
        with open(out.name, "rb") as f:
            body = b"" if method == "HEAD" else f.read()  # --head writes the head there
        return done.stdout.decode(), status, fields, body


def assert_health_served(test, port):
    """Another client, on a connection of its own, still gets /health over HTTP/2."""
    version, status, _, body = curl(port, "--http2", "GET", "/health")
    test.assertEqual((version, status), ("2", 200))
    test.assertIn(b'"ok":true', body)


def create_session(port, version):
    _, status, _, body = curl(port, version, "POST", "/v1/sessions", b"{}", [BEARER])
    assert status == 201, (status, body)
    return json.loads(body)


class SamePortTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.gw = start_tls()

    @classmethod
    def tearDownClass(cls):
        cls.gw.close()

    def test_every_route_answers_alike_over_http2_and_http11(self):
        cases = [
            ("health", "GET", "/health", None, ()),
            ("health HEAD", "HEAD", "/health", None, ()),
            ("metrics", "GET", "/metrics", None, ()),
            ("unknown route", "GET", "/nowhere", None, ()),
            ("unclean path: 301", "GET", "/v1//sessions?a=1", None, ()),
            ("unclean path, POST: 301 without body", "POST", "/health/../metrics", b"", ()),
            ("admin without token", "POST", "/v1/sessions", b"{}", ()),
            ("admin wrong method", "GET", "/v1/sessions", None, (BEARER,)),
            ("admin bad JSON", "POST", "/v1/sessions", b"{", (BEARER,)),
            # The JSON value comes last, so that only a body read to its end yields a session.
            ("admin body at the 4096-byte limit", "POST", "/v1/sessions", b" " * 4094 + b"{}", (BEARER,)),
            ("admin body over the limit", "POST", "/v1/sessions", b" " * 5000 + b"{}", (BEARER,)),
            ("revoke an unknown session", "DELETE", "/v1/sessions/none", None, (BEARER,)),
            ("ethernet without token", "GET", "/v1/ethernet", None, ()),
            # (An oversized header list is not here: curl's own HTTP/2 library refuses to send more
            # than 64 KiB of fields; AttackTest sends one by hand.)
        ]
        ignored = {"date", "connection"}
        for name, method, path, body, headers in cases:
            with self.subTest(name):
                v2, status2, fields2, body2 = curl(self.gw.port, "--http2", method, path, body, headers)
                v1, status1, fields1, body1 = curl(self.gw.port, "--http1.1", method, path, body, headers)
                self.assertEqual((v2, v1), ("2", "1.1"))
                self.assertEqual(status2, status1)
                if status2 == 201:  # a new session each time: the same fields, other values and length
                    self.assertEqual(sorted(json.loads(body2)), sorted(json.loads(body1)))
                    ignored_here = ignored | {"content-length"}
                else:
                    ignored_here = ignored
                    self.assertEqual(body2, body1)
                self.assertEqual({k: v for k, v in fields2.items() if k not in ignored_here},
                                 {k: v for k, v in fields1.items() if k not in ignored_here})
        # The statuses themselves, so that two equal faults cannot pass as agreement.
        statuses = [curl(self.gw.port, "--http2", m, p, b, h)[1] for _, m, p, b, h in cases]
        self.assertEqual(statuses, [200, 200, 200, 404, 301, 301, 401, 405, 400, 201, 400, 404, 401])

    def test_admin_create_and_revoke_over_http2(self):
        for version in ("--http2", "--http1.1"):
            with self.subTest(version):
                created = create_session(self.gw.port, version)
                path = "/v1/sessions/" + created["id"]
                got, status, _, body = curl(self.gw.port, version, "DELETE", path, None, [BEARER])
                self.assertEqual((got, status, body), (version[6:], 204, b""))
                self.assertEqual(curl(self.gw.port, version, "DELETE", path, None, [BEARER])[1], 404)

    def test_nghttp_sees_our_settings_without_extended_connect(self):
        done = subprocess.run(["nghttp", "-v", "-n", "https://127.0.0.1:%d/health" % self.gw.port],
                              capture_output=True, timeout=30, text=True)
        self.assertEqual(done.returncode, 0, done.stderr)
        server = done.stdout.split("recv SETTINGS frame", 1)[1].split("send SETTINGS", 1)[0]
        self.assertIn("SETTINGS_MAX_CONCURRENT_STREAMS(0x03):100", server)
        self.assertIn("SETTINGS_MAX_HEADER_LIST_SIZE(0x06):65536", server)
        self.assertNotIn("ENABLE_CONNECT_PROTOCOL", done.stdout)
        self.assertNotIn("(0x08)", server)
        self.assertIn("The negotiated protocol: h2", done.stdout)

    def test_websocket_is_refused_over_http2_and_upgrades_over_http11(self):
        created = create_session(self.gw.port, "--http2")
        upgrade = ["Sec-WebSocket-Version: 13", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==",
                   "Sec-WebSocket-Protocol: " + created["protocol"]]
        version, status, _, body = curl(self.gw.port, "--http2", "GET", "/v1/ethernet", None, upgrade)
        self.assertEqual((version, status, body),
                         ("2", 426, b"WebSocket is served over HTTP/1.1 only, not over HTTP/2\n"))
        # Extended CONNECT (RFC 8441) was not announced: a :protocol makes the stream malformed.
        with h2.Client(self.gw.port) as c:
            c.send(h2.frame(h2.HEADERS, h2.END_HEADERS, 1, h2.header_block(
                "CONNECT", "/v1/ethernet", [(":protocol", "websocket"), ("sec-websocket-version", "13")])))
            reset = c.read_until(lambda f: f[2] == 1)[-1]
            self.assertEqual((reset[0], h2.error_code(reset[3])), (h2.RST_STREAM, h2.PROTOCOL_ERROR))
            c.send(h2.request(3, "GET", "/health"))
            self.assertIn(b'"ok":true', c.response(3)[1])
        # The same session over TLS and HTTP/1.1 upgrades (no ALPN: HTTP/1.1).
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.load_verify_locations(CERT_DIR[1])
        with WebSocketConnection(self.gw.port, context) as conn:
            response, _ = conn.upgrade(protocols=[created["protocol"]])
            self.assertEqual(response.status, 101)
            self.assertEqual(conn.sock.selected_alpn_protocol(), None)

    def test_plain_http_stays_http11(self):
        with Gateway(BINARY, "-admin-token", ADMIN).wait_ready() as gw:
            version, status, _, _ = curl(gw.port, "--http2", "GET", "/health", scheme="http")
            self.assertEqual((version, status), ("1.1", 200))
            done = subprocess.run(["curl", "-sS", "--noproxy", "*", "--max-time", "10", "--http2-prior-knowledge",
                                   "-o", os.devnull, "-w", "%{http_version}", "http://127.0.0.1:%d/health" % gw.port],
                                  capture_output=True, timeout=30, text=True)
            self.assertNotEqual(done.returncode, 0)
            self.assertNotEqual(done.stdout, "2")


def acked_client(port):
    """A client past the SETTINGS exchange, so that the next frames it sends stand alone."""
    c = h2.Client(port)
    c.read_until(lambda f: f[0] == h2.SETTINGS and not f[1] & h2.ACK)
    return c


class AttackTest(unittest.TestCase):
    """Each hostile connection ends with the proper error; another client is served meanwhile."""

    @classmethod
    def setUpClass(cls):
        cls.gw = start_tls()

    @classmethod
    def tearDownClass(cls):
        cls.gw.close()

    def goaway_of(self, frames):
        found = [h2.goaway(p) for kind, _, _, p in frames if kind == h2.GOAWAY]
        self.assertTrue(found, frames)
        return found[0]

    def test_bad_preface(self):
        with h2.Client(self.gw.port, connect=False) as c:
            c.send(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            assert_health_served(self, self.gw.port)
            self.assertEqual(self.goaway_of(c.frames_until_closed(10)), (0, h2.PROTOCOL_ERROR))

    def test_malformed_frames_end_the_connection_with_their_error(self):
        cases = [
            ("SETTINGS length not a multiple of 6", h2.frame(h2.SETTINGS, 0, 0, b"\0" * 5), h2.FRAME_SIZE_ERROR),
            ("PING of 7 bytes", h2.frame(h2.PING, 0, 0, b"\0" * 7), h2.FRAME_SIZE_ERROR),
            ("DATA on stream 0", h2.frame(h2.DATA, 0, 0, b"x"), h2.PROTOCOL_ERROR),
            ("WINDOW_UPDATE of 0 on the connection", h2.window_update(0, 0), h2.PROTOCOL_ERROR),
            ("HEADERS on an even (server) stream", h2.request(2, "GET", "/health"), h2.PROTOCOL_ERROR),
            ("HPACK index beyond both tables", h2.frame(h2.HEADERS, h2.END_HEADERS | h2.END_STREAM, 1, b"\xff\x7f"),
             h2.COMPRESSION_ERROR),
            ("frame larger than SETTINGS_MAX_FRAME_SIZE", h2.frame(h2.DATA, 0, 1, b"\0" * 20000), h2.FRAME_SIZE_ERROR),
        ]
        for name, data, code in cases:
            with self.subTest(name), acked_client(self.gw.port) as c:
                c.send(data)
                assert_health_served(self, self.gw.port)
                self.assertEqual(self.goaway_of(c.frames_until_closed(10))[1], code)

    def test_rapid_reset_ends_the_connection(self):
        with h2.Client(self.gw.port) as c:
            sent = 0
            try:
                for i in range(0, 3000, 100):
                    c.send(b"".join(h2.request(2 * s + 1, "GET", "/health") + h2.rst_stream(2 * s + 1, h2.CANCEL)
                                    for s in range(i, i + 100)))
                    sent = i + 100
            except OSError:
                pass  # the server closed while we were still sending
            assert_health_served(self, self.gw.port)
            last, code = self.goaway_of(c.frames_until_closed(10))
            self.assertNotEqual(code, h2.NO_ERROR)
            # Ended after about its burst of 200 resets, long before the flood was through.
            self.assertLess(last, 2 * 400 + 1)
            self.assertGreater(sent, 0)

    def test_continuation_flood(self):
        with acked_client(self.gw.port) as c:
            c.send(h2.frame(h2.HEADERS, 0, 1, h2.header_block("GET", "/health")))
            try:
                for i in range(200):
                    c.send(h2.frame(h2.CONTINUATION, 0, 1, h2.literal("x-c%d" % i, "v")))
            except OSError:
                pass
            assert_health_served(self, self.gw.port)
            self.assertEqual(self.goaway_of(c.frames_until_closed(10))[1], h2.ENHANCE_YOUR_CALM)

    def test_oversized_header_list_gets_431_on_its_stream_only(self):
        with acked_client(self.gw.port) as c:
            block = h2.header_block("GET", "/health") + b"".join(
                h2.literal("x-h%d" % i, "v" * 4000) for i in range(20))  # 80 KiB > 64 KiB
            chunks = [block[i:i + 16000] for i in range(0, len(block), 16000)]
            frames = h2.frame(h2.HEADERS, h2.END_STREAM, 1, chunks[0])
            for j, chunk in enumerate(chunks[1:], start=2):
                frames += h2.frame(h2.CONTINUATION, h2.END_HEADERS if j == len(chunks) else 0, 1, chunk)
            c.send(frames)
            block, body = c.response(1)
            self.assertEqual((h2.first_status(block), body), (431, b"431 Request Header Fields Too Large"))
            assert_health_served(self, self.gw.port)
            c.send(h2.request(3, "GET", "/health"))
            self.assertIn(b'"ok":true', c.response(3)[1])

    def test_header_list_size_counts_32_bytes_per_field(self):
        # RFC 9113 section 6.5.2: name, value and 32 bytes per field. Some 2,000 tiny fields take
        # 8 KB on the wire but count 64 KiB: a list of exactly 65,536 passes, one byte more is 431.
        def counted(fields):
            return sum(len(n) + len(v) + 32 for n, v in fields)

        pseudo = [(":method", "GET"), (":scheme", "https"), (":authority", "127.0.0.1"), (":path", "/health")]
        for total, status in [(65536, 200), (65537, 431)]:
            with self.subTest(total=total), acked_client(self.gw.port) as c:
                tiny = [("x", "")] * ((total - counted(pseudo)) // 33 - 1)
                last = ("x", "v" * (total - counted(pseudo + tiny) - 33))
                self.assertEqual(counted(pseudo + tiny + [last]), total)
                block = h2.header_block("GET", "/health", tiny + [last])
                self.assertLess(len(block), 16384)  # one frame, an eighth of the limit in raw bytes
                c.send(h2.frame(h2.HEADERS, h2.END_HEADERS | h2.END_STREAM, 1, block))
                self.assertEqual(h2.first_status(c.response(1)[0]), status)

    def test_hpack_bomb_gets_431_without_the_memory_it_decodes_to(self):
        # One 4,000-byte field enters the dynamic table, then 12,000 one-byte references to it:
        # 48 MB of header fields from a 16 KB frame.
        before = support.resident_kib(self.gw.proc.pid)
        with acked_client(self.gw.port) as c:
            entry = b"\x40" + h2.hpack_int(5, 7) + b"x-big" + h2.hpack_int(4000, 7) + b"a" * 4000
            block = h2.header_block("GET", "/health") + entry + b"\xbe" * 12000  # 0xbe: index 62, the entry
            c.send(h2.frame(h2.HEADERS, h2.END_HEADERS | h2.END_STREAM, 1, block))
            block, body = c.response(1)
            self.assertEqual((h2.first_status(block), body), (431, b"431 Request Header Fields Too Large"))
            assert_health_served(self, self.gw.port)
        support.check_memory_growth(self, support.resident_kib(self.gw.proc.pid) - before, 8 * 1024, "VmRSS growth")

    def test_stream_flood_beyond_100_concurrent_streams(self):
        with acked_client(self.gw.port) as c:
            # Authorised POSTs whose bodies never come: each stream stays open.
            c.send(b"".join(h2.request(2 * i + 1, "POST", "/v1/sessions", [("authorization", "Bearer " + ADMIN)],
                                       end_stream=False) for i in range(150)))
            assert_health_served(self, self.gw.port)
            frames = c.frames_until_closed(10)
            self.assertEqual(self.goaway_of(frames), (199, h2.PROTOCOL_ERROR))  # the 100th stream is the last
            self.assertEqual([f for f in frames if f[0] == h2.HEADERS], [])  # no open stream got an answer

    def test_client_that_never_reads_keeps_memory_bounded(self):
        # Each request draws a 301 of about 2 x 12 KB (Location and body repeat the query); 2000 of
        # them would be 48 MB of answers if the server produced output for a peer that never reads.
        # It does not: output is produced only as the socket takes it (at most 256 KiB ahead).
        query = "a" * 12000
        before = support.resident_kib(self.gw.proc.pid)
        with h2.Client(self.gw.port, timeout=3) as c:
            c.send(h2.settings((h2.SETTINGS_INITIAL_WINDOW_SIZE, 0x7fffffff)) + h2.window_update(0, 0x7fff0000))
            sent = 0
            try:
                # In batches well below 100 concurrent streams, paced, so that a server that kept
                # producing output would finish streams as fast as they come and never refuse one.
                for i in range(0, 2000, 20):
                    c.send(b"".join(h2.request(2 * s + 1, "GET", "/./health?" + query) for s in range(i, i + 20)))
                    sent += 20
                    time.sleep(0.05)
            except OSError:
                pass  # sending blocks once the server stops reading, or the connection ends
            time.sleep(1)
            grown = support.resident_kib(self.gw.proc.pid) - before
            assert_health_served(self, self.gw.port)
            # Reading at last: each request was answered or refused (REFUSED_STREAM, safe to retry)
            # once 100 streams stood waiting on the output; none was buffered beyond that.
            c.sock.settimeout(10)
            answered, refused = set(), set()
            while len(answered) + len(refused) < sent:
                kind, flags, stream, payload = c.read_frame()
                if kind == h2.DATA and flags & h2.END_STREAM:
                    answered.add(stream)
                elif kind == h2.RST_STREAM:
                    self.assertEqual(h2.error_code(payload), h2.REFUSED_STREAM)
                    refused.add(stream)
        self.assertGreater(sent, 10)
        support.check_memory_growth(self, grown, 16 * 1024, "VmRSS growth after %d requests" % sent)
        self.assertEqual(answered | refused, set(range(1, 2 * sent, 2)))

    def test_peer_that_never_reads_is_dropped_once_writes_stall(self):
        def open_on_server(client_port):
            done = subprocess.run(["ss", "-Htn", "state", "established", "( sport = :%d and dport = :%d )"
                                   % (self.gw.port, client_port)], capture_output=True, text=True, timeout=10)
            return done.stdout.strip() != ""

        with h2.Client(self.gw.port, timeout=3) as c:
            c.send(h2.settings((h2.SETTINGS_INITIAL_WINDOW_SIZE, 0x7fffffff)) + h2.window_update(0, 0x7fff0000))
            try:
                for i in range(0, 400, 20):  # until the socket buffers both ways are full
                    c.send(b"".join(h2.request(2 * s + 1, "GET", "/./health?" + "a" * 12000) for s in range(i, i + 20)))
                    time.sleep(0.05)
            except OSError:
                pass
            start = time.monotonic()
            client_port = c.sock.getsockname()[1]
            self.assertTrue(open_on_server(client_port))
            assert_health_served(self, self.gw.port)
            while open_on_server(client_port) and time.monotonic() - start < 60:
                time.sleep(1)
            elapsed = time.monotonic() - start
        self.assertTrue(20 <= elapsed <= 45, elapsed)  # 30 s without a byte taken

    def test_header_deadline_closes_the_connection(self):
        with acked_client(self.gw.port) as c:
            c.send(h2.frame(h2.HEADERS, 0, 1, h2.header_block("GET", "/health")))  # no END_HEADERS
            start = time.monotonic()
            assert_health_served(self, self.gw.port)
            frames = c.frames_until_closed(20)
            elapsed = time.monotonic() - start
            self.assertEqual(self.goaway_of(frames)[1], h2.NO_ERROR)
            self.assertTrue(4 <= elapsed <= 10, elapsed)

    def test_idle_connection_gets_goaway_after_70_seconds(self):
        with acked_client(self.gw.port) as c:
            c.send(h2.request(1, "GET", "/health"))
            c.response(1)
            start = time.monotonic()
            c.sock.settimeout(100)
            frames = c.frames_until_closed(100)
            elapsed = time.monotonic() - start
            self.assertEqual(self.goaway_of(frames), (1, h2.NO_ERROR))
            self.assertTrue(65 <= elapsed <= 80, elapsed)

    def test_window_that_never_opens_resets_the_stream(self):
        with acked_client(self.gw.port) as c:
            c.send(h2.settings((h2.SETTINGS_INITIAL_WINDOW_SIZE, 0)))
            c.read_until(lambda f: f[0] == h2.SETTINGS and f[1] & h2.ACK)
            start = time.monotonic()
            c.send(h2.request(1, "GET", "/health"))
            c.sock.settimeout(60)
            seen = c.read_until(lambda f: f[0] == h2.RST_STREAM and f[2] == 1)
            elapsed = time.monotonic() - start
            assert_health_served(self, self.gw.port)
            self.assertEqual(h2.error_code(seen[-1][3]), h2.CANCEL)
            self.assertEqual([f[0] for f in seen if f[2] == 1], [h2.HEADERS, h2.RST_STREAM])  # no DATA
            self.assertTrue(25 <= elapsed <= 45, elapsed)
            c.send(h2.request(3, "HEAD", "/health"))  # the connection itself goes on
            self.assertEqual(c.response(3)[1], b"")


class ShutdownTest(unittest.TestCase):
    def test_sigterm_sends_goaway_and_the_open_stream_completes(self):
        with start_tls() as gw:
            with acked_client(gw.port) as c:
                c.send(h2.request(1, "POST", "/v1/sessions", [("authorization", "Bearer " + ADMIN)], end_stream=False))
                time.sleep(0.3)
                gw.terminate()
                seen = c.read_until(lambda f: f[0] == h2.GOAWAY)
                self.assertEqual(h2.goaway(seen[-1][3]), (1, h2.NO_ERROR))
                # A stream opened after the GOAWAY is not served; the open one finishes.
                c.send(h2.request(3, "GET", "/health"))
                c.send(h2.frame(h2.DATA, h2.END_STREAM, 1, b"{}"))
                block, body = c.response(1)
                self.assertEqual(h2.first_status(block), 201)
                self.assertIn(b'"token"', body)
                rest = c.frames_until_closed(10)
                self.assertEqual([f for f in rest if f[2] == 3 and f[0] == h2.HEADERS], [])
            self.assertEqual(gw.wait(), 0)


if __name__ == "__main__":
    BINARY = sys.argv.pop(1)
    CERT_DIR = make_certificate()
    try:
        unittest.main(verbosity=2)
    finally:
        CERT_DIR[0].cleanup()
