#!/usr/bin/env python3
"""No token reaches the log, or an answer it does not belong to, whatever goes wrong.

Usage: secret_leak_test.py PATH_TO_tamrinet-gateway

The admin token, the legacy token and session tokens (live, bound to another origin, expired,
revoked) are presented as a bearer header, as a WebSocket subprotocol and in the query, on
refused, misrouted, malformed, oversize and busy requests, on upgrades that fail after admission
and on tunnels that end; over plain HTTP, over TLS (HTTP/1.1 and HTTP/2) and with a backend that
cannot be opened, one gateway per group. Every token is random; the gateway's whole standard
error, every answer (head and body), /health, /metrics and the administrator's /v1/status are
searched for it and for its first and last 8 characters. A token may come back in two places only, both to the client that sent
it: the creation answer of its own session, and a redirect to the clean path, which keeps the
query (Location and the link in its body).
"""

import json
import os
import secrets
import ssl
import struct
import subprocess
import sys
import tempfile
import time
import unittest

from harness import support
from harness.certificates import self_signed_certificate
from harness.gateway_server import Gateway, read_until_closed, request_bytes, wait_slot_free
from harness.raw_websocket import CLOSE, Connection, new_key
from harness.tunnel_gateway import READ_LIMIT, batch, ipv4_frame, send_over_read_limit

BINARY = None
APP_ORIGIN = "https://app.test"
FRAGMENT = 8  # a token's first and last this many characters are searched for too
QUOTA = 100000  # -max-session-bytes of every group: two 60000-byte frames pass it
CURL_TIMEOUT = 30
EXPIRY_WAIT = 1.2  # past the end of a session of one second


def new_token():
    # URL-safe, so a token reads the same in a header, a query and a JSON string.
    return secrets.token_urlsafe(30)


def subprotocol(token):
    return "tamrinet." + token


class secretBook:
    """The tokens of one gateway, by name."""

    def __init__(self):
        self.tokens = {}

    def add(self, name, token):
        self.tokens[name] = token
        return token

    def found(self, data):
        """The names of the tokens of which data (bytes or text) holds a recognisable piece."""
        text = data.decode("latin-1") if isinstance(data, bytes) else data
        hits = []
        for name, token in self.tokens.items():
            for piece, what in ((token, "whole"), (token[:FRAGMENT], "first %d" % FRAGMENT),
                                (token[-FRAGMENT:], "last %d" % FRAGMENT)):
                if piece in text:
                    hits.append("%s (%s)" % (name, what))
                    break
        return hits


def answer_text(response):
    """A hand-read answer (raw_websocket.Response) as one text: status line, fields, body."""
    head = [response.status_line] + ["%s: %s" % field for field in response.fields]
    return "\r\n".join(head) + "\r\n\r\n" + response.body.decode("latin-1")


def upgrade_head(target, protocols=(), origin=None, method="GET", version="HTTP/1.1", drop=(), extra=()):
    """A browser's upgrade request as bytes; `drop` leaves out fields by name, `extra` adds some."""
    fields = [("Connection", "Upgrade"), ("Upgrade", "websocket"), ("Sec-WebSocket-Version", "13"),
              ("Sec-WebSocket-Key", new_key())]
    fields = [f for f in fields if f[0] not in drop] + list(extra)
    if protocols:
        fields.append(("Sec-WebSocket-Protocol", ", ".join(protocols)))
    if origin is not None:
        fields.append(("Origin", origin))
    lines = ["%s %s %s" % (method, target, version), "Host: 127.0.0.1"] + ["%s: %s" % f for f in fields]
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")


def bearer(token):
    return {"Authorization": "Bearer " + token}


def failure_cases(t):
    """(case, request bytes, status) of requests that must fail, for the gateway group t."""
    s = t.tokens
    admin, legacy, live = s["admin token"], s["legacy token"], s["live session token"]
    live_id = t.session_ids["live session token"]
    upgrade = upgrade_head
    return [
        # Refused credentials.
        ("admin token with a byte more", request_bytes("POST", "/v1/sessions", b"{}", bearer(admin + "x")), 401),
        ("admin token a byte short", request_bytes("POST", "/v1/sessions", b"{}", bearer(admin[:-1])), 401),
        ("admin token after a lower-case scheme",
         request_bytes("POST", "/v1/sessions", b"{}", {"Authorization": "bearer " + admin}), 401),
        ("admin token without a scheme", request_bytes("POST", "/v1/sessions", b"{}", {"Authorization": admin}), 401),
        ("legacy token as the admin bearer", request_bytes("POST", "/v1/sessions", b"{}", bearer(legacy)), 401),
        ("session token as the admin bearer", request_bytes("POST", "/v1/sessions", b"{}", bearer(live)), 401),
        ("session token as the bearer of a revocation",
         request_bytes("DELETE", "/v1/sessions/" + live_id, headers=bearer(live)), 401),
        ("admin token as a subprotocol", upgrade("/v1/ethernet", [subprotocol(admin)], APP_ORIGIN), 401),
        ("admin token in the query", upgrade("/v1/ethernet?token=" + admin, [], APP_ORIGIN), 401),
        ("session token in the query", upgrade("/v1/ethernet?token=" + live, [], APP_ORIGIN), 401),
        ("legacy subprotocol from a foreign origin",
         upgrade("/v1/ethernet", [subprotocol(legacy)], "https://evil.test"), 401),
        ("legacy subprotocol without an origin", upgrade("/v1/ethernet", [subprotocol(legacy)]), 401),
        ("legacy query token from a foreign origin",
         upgrade("/v1/ethernet?token=" + legacy, [], "https://evil.test"), 401),
        ("legacy query token behind a broken escape",
         upgrade("/v1/ethernet?token=%zz" + legacy, [], APP_ORIGIN), 401),
        ("session bound to another origin",
         upgrade("/v1/ethernet", [subprotocol(s["bound session token"])], APP_ORIGIN), 401),
        ("expired session", upgrade("/v1/ethernet", [subprotocol(s["expired session token"])]), 401),
        ("revoked session", upgrade("/v1/ethernet", [subprotocol(s["revoked session token"])]), 401),
        ("session prefix in capitals", upgrade("/v1/ethernet", ["TAMRINET." + live]), 401),
        ("bare session token as a subprotocol", upgrade("/v1/ethernet", [live]), 401),
        # Tokens on routes that do not take them.
        ("tokens in the query of /health", request_bytes("GET", "/health?token=%s&x=%s" % (legacy, admin)), 200),
        ("tokens in the query of /metrics", request_bytes("GET", "/metrics?token=%s&x=%s" % (live, admin)), 200),
        ("token in the query of the admin route", request_bytes("GET", "/v1/sessions?token=" + admin), 405),
        ("token in the query of an unknown route", request_bytes("GET", "/v1/nope?token=" + legacy), 404),
        ("token as an unknown path", request_bytes("GET", "/" + legacy), 404),
        ("session token as a revocation id",
         request_bytes("DELETE", "/v1/sessions/" + live, headers=bearer(admin)), 404),
        ("admin token as a revocation id",
         request_bytes("DELETE", "/v1/sessions/" + admin, headers=bearer(admin)), 404),
        ("revoked session's id again", request_bytes(
            "DELETE", "/v1/sessions/" + t.session_ids["revoked session token"], headers=bearer(admin)), 404),
        ("admin bearer on the tunnel route", request_bytes("GET", "/v1/ethernet", headers=bearer(admin)), 401),
        ("session token as the bearer of the status route",
         request_bytes("GET", "/v1/status", headers=bearer(live)), 401),
        ("session token as the bearer of a capture", request_bytes("GET", "/v1/capture", headers=bearer(live)), 401),
        ("admin token in the query of a capture", request_bytes("GET", "/v1/capture?token=" + admin), 401),
        ("admin token as a capture's id",
         request_bytes("DELETE", "/v1/capture/" + admin, headers=bearer(admin)), 404),
        ("session subprotocol on the admin route", request_bytes(
            "POST", "/v1/sessions", b"{}", {"Sec-WebSocket-Protocol": subprotocol(live)}), 401),
        # Requests that do not parse or are refused before a handler sees them.
        ("header line without a colon",
         ("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization Bearer %s\r\n\r\n" % admin).encode(), 400),
        ("request line with a stray word",
         ("GET /v1/ethernet?token=%s stray HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % legacy).encode(), 400),
        ("broken escape in a path beside a token",
         request_bytes("DELETE", "/v1/sessions/%zz" + live, headers=bearer(admin)), 400),
        ("JSON that does not decode, carrying tokens", request_bytes(
            "POST", "/v1/sessions", ('{"origin": "%s", "ttlSeconds": "%s"' % (legacy, live)).encode(),
            bearer(admin)), 400),
        ("origin of the wrong type, carrying a token", request_bytes(
            "POST", "/v1/sessions", ('{"origin": ["%s"]}' % live).encode(), bearer(admin)), 400),
        ("Transfer-Encoding beside Content-Length",
         ("POST /v1/sessions HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer %s\r\n"
          "Transfer-Encoding: chunked\r\nContent-Length: 2\r\n\r\n{}" % admin).encode(), 400),
        ("two Host fields beside a subprotocol", upgrade("/v1/ethernet", [subprotocol(live)],
                                                         extra=[("Host", "other.test")]), 400),
        # Too large.
        ("header block over 64 KiB after a bearer", request_bytes(
            "POST", "/v1/sessions", b"{}", {"Authorization": "Bearer " + admin, "X-Filler": "f" * 70000}), 431),
        ("header block over 64 KiB after a subprotocol", upgrade(
            "/v1/ethernet?token=" + legacy, [subprotocol(live)], APP_ORIGIN, extra=[("X-Filler", "f" * 70000)]), 431),
        ("admin request body over 4096 bytes", request_bytes(
            "POST", "/v1/sessions", ('{"origin": "%s%s", "x": "%s"}' % (legacy, " " * 5000, live)).encode(),
            bearer(admin)), 400),
        # Admitted, but no valid upgrade.
        ("session subprotocol without Connection: Upgrade",
         upgrade("/v1/ethernet", [subprotocol(live)], drop=["Connection"]), 426),
        ("legacy query token with POST",
         upgrade("/v1/ethernet?token=" + legacy, [], APP_ORIGIN, method="POST", extra=[("Content-Length", "0")]), 405),
        ("session subprotocol with WebSocket version 8", upgrade(
            "/v1/ethernet", [subprotocol(live)], drop=["Sec-WebSocket-Version"],
            extra=[("Sec-WebSocket-Version", "8")]), 400),
        ("legacy subprotocol with a short key", upgrade(
            "/v1/ethernet", [subprotocol(legacy)], APP_ORIGIN, drop=["Sec-WebSocket-Key"],
            extra=[("Sec-WebSocket-Key", "AAAA")]), 400),
        ("legacy subprotocol with two keys", upgrade(
            "/v1/ethernet", [subprotocol(legacy)], APP_ORIGIN, extra=[("Sec-WebSocket-Key", new_key())]), 400),
        ("legacy query token over HTTP/1.0",
         upgrade("/v1/ethernet?token=" + legacy, [], APP_ORIGIN, version="HTTP/1.0"), 426),
    ]


class leakGroup:
    """One gateway and its tokens; subclasses say how it is reached. Every answer and the log
    are searched as the tests go, and the whole log once more when the gateway has stopped."""

    tls = None  # an ssl context for the clients, or None for plain HTTP

    @classmethod
    def gateway_args(cls, admin, legacy):
        return ["-admin-token", admin, "-token", legacy]

    @classmethod
    def setUpClass(cls):
        cls.book = secretBook()
        admin = cls.book.add("admin token", new_token())
        legacy = cls.book.add("legacy token", new_token())
        cls.gw = Gateway(BINARY, *cls.gateway_args(admin, legacy), "-allow-origin", APP_ORIGIN + ",https://other.test",
                         "-allow-query-token", "-max-session-bytes", str(QUOTA)).wait_ready()
        cls.tokens = cls.book.tokens
        cls.session_ids = {}
        cls.add_session("live session token")
        cls.add_session("bound session token", origin="https://bound.test")
        cls.add_session("expired session token", ttl=1)
        revoked = cls.add_session("revoked session token")
        answer = cls.exchange(request_bytes("DELETE", "/v1/sessions/" + revoked, headers=bearer(admin)))
        assert answer.status == 204, answer.status_line
        time.sleep(EXPIRY_WAIT)

    @classmethod
    def tearDownClass(cls):
        try:
            cls.gw.terminate()
            cls.gw.wait()
            found = cls.book.found(cls.gw.log())
        finally:
            cls.gw.close()
        assert not found, "the log holds %s" % found

    # Talking to the gateway.

    @classmethod
    def connect(cls):
        return Connection(cls.gw.port, cls.tls)

    @classmethod
    def exchange(cls, request):
        """Sends request bytes on a connection of their own and reads the answer."""
        with cls.connect() as conn:
            conn.send_raw(request)
            return conn.response()

    @classmethod
    def add_session(cls, name, origin="", ttl=None):
        body = {"origin": origin}
        if ttl is not None:
            body["ttlSeconds"] = ttl
        answer = cls.exchange(request_bytes("POST", "/v1/sessions", json.dumps(body).encode(),
                                            bearer(cls.tokens["admin token"])))
        assert answer.status == 201, answer.status_line
        created = json.loads(answer.body)
        # Its creation answer is the one place where the token belongs; nothing else is.
        cls.book.add(name, created["token"])
        cls.session_ids[name] = created["id"]
        return created["id"]

    def open_tunnel(self, protocols=(), query="", origin=APP_ORIGIN):
        conn = self.connect()
        self.addCleanup(conn.close)
        response, _ = conn.upgrade("/v1/ethernet" + query, protocols, origin)
        self.assertEqual(response.status, 101, answer_text(response))
        # The one field of a 101 that carries the offered subprotocol back.
        fields = [f for f in response.fields if f[0].lower() != "sec-websocket-protocol"]
        self.assertNoSecret("the 101 answer", "\r\n".join("%s: %s" % f for f in fields))
        self.assertEqual(response.all("Sec-WebSocket-Protocol"), list(protocols[:1]))
        return conn

    def fresh_session(self, name, ttl=None):
        self.add_session(name, ttl=ttl)
        return self.tokens[name]

    # Where tokens must not be.

    def assertNoSecret(self, where, data):
        found = self.book.found(data)
        self.assertFalse(found, "%s holds %s:\n%s" % (where, found, support.tail(
            data.decode("latin-1") if isinstance(data, bytes) else data, 6)[:2000]))

    def assertLogClean(self, since=0):
        log = self.gw.log()
        self.assertNoSecret("the log", log[since:])
        return log

    def assertPagesClean(self):
        for page in ("/health", "/metrics"):
            answer = self.exchange(request_bytes("GET", page))
            self.assertEqual(answer.status, 200, answer.status_line)
            self.assertNoSecret(page, answer_text(answer))
        # The administrator's status lists every live session, and shows none of their tokens.
        answer = self.exchange(request_bytes("GET", "/v1/status", headers=bearer(self.tokens["admin token"])))
        self.assertEqual(answer.status, 200, answer.status_line)
        self.assertNoSecret("/v1/status", answer_text(answer))

    def health(self):
        answer = self.exchange(request_bytes("GET", "/health"))
        return json.loads(answer.body)

    def wait_slot_free(self):
        wait_slot_free(self.health, what="the VM slot to be free", log=self.gw.log)

    # The tables.

    def test_failing_requests(self):
        for name, request, status in failure_cases(self):
            with self.subTest(name):
                self.wait_slot_free()
                logged = len(self.gw.log())
                answer = self.exchange(request)
                self.assertEqual(answer.status, status, answer_text(answer)[:300])
                self.assertNoSecret("the answer", answer_text(answer))
                self.assertLogClean(logged)
        self.assertPagesClean()

    def test_redirect_keeps_the_query_for_its_sender_only(self):
        legacy = self.tokens["legacy token"]
        answer = self.exchange(request_bytes("GET", "/v1//ethernet?token=" + legacy))
        self.assertEqual(answer.status, 301)
        self.assertEqual(answer.get("Location"), "/v1/ethernet?token=" + legacy)
        self.assertEqual(answer.body, b'<a href="/v1/ethernet?token=%s">Moved Permanently</a>.\n\n' % legacy.encode())
        # Nowhere else: not in the other fields, not in the log.
        fields = [f for f in answer.fields if f[0].lower() != "location"]
        self.assertNoSecret("the redirect's other fields", "\r\n".join("%s: %s" % f for f in fields))
        self.assertLogClean()

    def test_busy_slot(self):
        holder = self.open_tunnel([subprotocol(self.tokens["live session token"])])
        second = self.fresh_session("second session token")
        legacy = self.tokens["legacy token"]
        cases = [
            ("session subprotocol", upgrade_head("/v1/ethernet", [subprotocol(second)])),
            ("legacy subprotocol", upgrade_head("/v1/ethernet", [subprotocol(legacy)], APP_ORIGIN)),
            ("legacy query token", upgrade_head("/v1/ethernet?token=" + legacy, [], APP_ORIGIN)),
        ]
        for name, request in cases:
            with self.subTest(name):
                answer = self.exchange(request)
                self.assertEqual((answer.status, answer.body), (409, b"a VM is already connected\n"))
                self.assertNoSecret("the answer", answer_text(answer))
        holder.send_close(1000)
        holder.closes_until_end()
        self.wait_slot_free()
        self.assertLogClean()
        self.assertPagesClean()

    def test_tunnel_endings_are_logged_without_tokens(self):
        legacy = self.tokens["legacy token"]

        def close_normally(conn):
            conn.send_close(1000, b"page unloads")
            conn.closes_until_end()

        def over_the_read_limit(conn):
            fin, opcode, payload = send_over_read_limit(conn)
            self.assertEqual((opcode, payload[:2]), (CLOSE, struct.pack("!H", 1009)))
            conn.send_close(1009)
            conn.closes_until_end()

        def over_the_quota(conn):
            conn.send_binary(batch([ipv4_frame(60000), ipv4_frame(60000)]))
            conn.closes_until_end()

        def session_expires(conn):
            conn.closes_until_end()

        cases = [
            # (case, offered subprotocols (made when the case runs), query, how it ends, the cause logged)
            ("page closes", lambda: [subprotocol(self.fresh_session("closing session token"))], "",
             close_normally, "websocket: close 1000 (normal): page unloads"),
            ("message over the read limit", lambda: [], "?token=" + legacy, over_the_read_limit,
             "websocket: read limited at %d bytes" % (READ_LIMIT + 1)),
            ("byte quota", lambda: [subprotocol(legacy)], "", over_the_quota, "session byte quota exceeded"),
            ("session expires", lambda: [subprotocol(self.fresh_session("short session token", ttl=2))], "",
             session_expires, "session expired"),
        ]
        for name, protocols, query, end, cause in cases:
            with self.subTest(name):
                self.wait_slot_free()
                logged = len(self.gw.log())
                end(self.open_tunnel(protocols(), query))
                self.wait_slot_free()
                log = self.assertLogClean(logged)
                self.assertIn("VM disconnected from tamritap0: " + cause, log[logged:])
        self.assertPagesClean()


class PlainTest(leakGroup, unittest.TestCase):
    """Plain HTTP; the tokens on the command line."""


class TlsTest(leakGroup, unittest.TestCase):
    """HTTPS; the tokens in files. HTTP/1.1 by hand, HTTP/2 through curl, and plain HTTP sent to
    the TLS port."""

    @classmethod
    def gateway_args(cls, admin, legacy):
        cls.folder = tempfile.TemporaryDirectory()
        cert, key = self_signed_certificate(cls.folder.name)
        cls.cert = cert
        cls.tls = ssl.create_default_context(cafile=cert)
        files = []
        for option, token in (("-admin-token-file", admin), ("-token-file", legacy)):
            path = os.path.join(cls.folder.name, option.strip("-"))
            with open(path, "w") as f:
                f.write("\n  " + token + "\n")
            files += [option, path]
        return files + ["-tls-cert", cert, "-tls-key", key]

    @classmethod
    def tearDownClass(cls):
        try:
            super().tearDownClass()
        finally:
            cls.folder.cleanup()

    def curl(self, method, target, headers=(), body=None):
        """(status, head, body) of one HTTP/2 request through curl."""
        with tempfile.NamedTemporaryFile() as out, tempfile.NamedTemporaryFile() as head:
            args = ["curl", "-sS", "--http2", "--noproxy", "*", "--max-time", "20", "--path-as-is",
                    "--cacert", self.cert, "-X", method, "-o", out.name, "-D", head.name, "-w", "%{http_version}"]
            for h in headers:
                args += ["-H", h]
            if body is not None:
                args += ["--data-binary", body]
            done = subprocess.run(args + ["https://127.0.0.1:%d%s" % (self.gw.port, target)],
                                  capture_output=True, timeout=CURL_TIMEOUT)
            self.assertEqual((done.returncode, done.stdout), (0, b"2"), done.stderr)
            head_text = head.read().decode("latin-1")
            return int(head_text.split()[1]), head_text, out.read()

    def test_over_http2(self):
        s = self.tokens
        admin, legacy, live = s["admin token"], s["legacy token"], s["live session token"]
        ws = ["Sec-WebSocket-Version: 13", "Sec-WebSocket-Key: " + new_key()]
        cases = [
            ("admin token with a byte more", "POST", "/v1/sessions", ["Authorization: Bearer " + admin + "x"], "{}", 401),
            ("legacy token as the admin bearer", "POST", "/v1/sessions", ["Authorization: Bearer " + legacy], "{}", 401),
            ("session token as a revocation id", "DELETE", "/v1/sessions/" + live,
             ["Authorization: Bearer " + admin], None, 404),
            ("JSON that does not decode, carrying tokens", "POST", "/v1/sessions",
             ["Authorization: Bearer " + admin], '{"origin": "%s", ' % legacy, 400),
            ("expired session", "GET", "/v1/ethernet",
             ws + ["Sec-WebSocket-Protocol: " + subprotocol(s["expired session token"])], None, 401),
            ("session token in the query", "GET", "/v1/ethernet?token=" + live, ws + ["Origin: " + APP_ORIGIN], None, 401),
            # Admitted, then told that WebSocket is served over HTTP/1.1 only.
            ("session subprotocol", "GET", "/v1/ethernet", ws + ["Sec-WebSocket-Protocol: " + subprotocol(live)], None, 426),
            ("legacy query token", "GET", "/v1/ethernet?token=" + legacy, ws + ["Origin: " + APP_ORIGIN], None, 426),
            ("token in the query of an unknown route", "GET", "/v1/nope?token=" + admin, [], None, 404),
        ]
        for name, method, target, headers, body, status in cases:
            with self.subTest(name):
                logged = len(self.gw.log())
                got, head, answer = self.curl(method, target, headers, body)
                self.assertEqual(got, status, head + answer.decode("latin-1"))
                self.assertNoSecret("the answer", head + answer.decode("latin-1"))
                self.assertLogClean(logged)

    def test_plain_http_to_the_tls_port(self):
        legacy = self.tokens["legacy token"]
        logged = len(self.gw.log())
        with self.gw.connect() as sock:
            sock.sendall(request_bytes("GET", "/v1/ethernet?token=" + legacy, headers=bearer(self.tokens["admin token"])))
            answer = read_until_closed(sock)
        self.assertFalse(answer.startswith(b"HTTP/1.1 101"), answer[:100])
        self.assertNoSecret("the answer", answer)
        self.assertLogClean(logged)


class DeviceFailureTest(unittest.TestCase):
    """A native backend whose adapter cannot be made: admitted requests get 503."""

    def test_admitted_requests_get_503_without_tokens(self):
        book = secretBook()
        admin, legacy = book.add("admin token", new_token()), book.add("legacy token", new_token())
        gw = Gateway(BINARY, "-admin-token", admin, "-token", legacy, "-allow-query-token", "-backend", "native",
                     "-tap", "tamritap-name-too-long").wait_ready()
        self.addCleanup(gw.close)
        status, _, raw = gw.request("POST", "/v1/sessions", b"{}", bearer(admin))
        self.assertEqual(status, 201)
        live = json.loads(raw)["token"]
        book.add("session token", live)
        cases = [
            ("session subprotocol", upgrade_head("/v1/ethernet", [subprotocol(live)])),
            ("legacy subprotocol", upgrade_head("/v1/ethernet", [subprotocol(legacy)])),
            ("legacy query token", upgrade_head("/v1/ethernet?token=" + legacy)),
        ]
        for name, request in cases:
            with self.subTest(name):
                with Connection(gw.port) as conn:
                    conn.send_raw(request)
                    answer = conn.response()
                self.assertEqual(answer.status, 503, answer_text(answer))
                self.assertTrue(answer.body.startswith(b"open packet device: "), answer.body)
                self.assertFalse(book.found(answer_text(answer)), answer_text(answer))
        for page in ("/health", "/metrics"):
            self.assertFalse(book.found(gw.request("GET", page)[2]), page)
        gw.terminate()
        self.assertEqual(gw.wait(), 0)
        self.assertFalse(book.found(gw.log()), gw.log())


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit("usage: secret_leak_test.py PATH_TO_PROGRAM")
    BINARY = sys.argv.pop(1)
    unittest.main(verbosity=2)
