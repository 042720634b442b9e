#!/usr/bin/env python3
"""Process tests of the session administration API of the running gateway: every status of its
table, the body limit and its connection close, the creation response, revocation, many
concurrent clients, and that no token ever reaches the log.

Usage: session_api_test.py PATH_TO_tamrinet-gateway
"""

import calendar
import json
import re
import sys
import threading
import unittest

from harness.gateway_server import Gateway, listening_line, log_lines, read_response, read_until_closed, request_bytes

BINARY = None
ADMIN = "admin-token-for-session-tests-0123456789"
BEARER = {"Authorization": "Bearer " + ADMIN}
URL_SAFE = re.compile(r"^[A-Za-z0-9_-]+$")
RFC3339 = re.compile(r"^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})(?:\.(\d{1,9}))?Z$")


def instant_ns(text):
    """An RFC 3339 UTC instant as nanoseconds since the epoch (fraction of 1 to 9 digits, no trailing zero)."""
    m = RFC3339.match(text)
    assert m, text
    fraction = m.group(7) or ""
    assert not fraction.endswith("0"), text
    seconds = calendar.timegm(tuple(int(g) for g in m.groups()[:6]))
    return seconds * 10**9 + int(fraction.ljust(9, "0") or "0")


def start(*args):
    return Gateway(BINARY, *args).wait_ready()


class SessionApiTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.gw = start("-admin-token", ADMIN)
        cls.tokens = []

    @classmethod
    def tearDownClass(cls):
        log = cls.gw.log()
        cls.gw.close()
        # Checked once every test of the class has run against this server.
        assert log_lines(log) == [listening_line(cls.gw.listen)], log
        for token in cls.tokens:
            assert token not in log

    def post(self, body=b"", headers=BEARER, method="POST", path="/v1/sessions"):
        return self.gw.request(method, path, body if isinstance(body, bytes) else body.encode(), headers)

    def create(self, body=b""):
        status, headers, raw = self.post(body)
        self.assertEqual(status, 201, raw)
        self.assertEqual(headers["content-type"], "application/json")
        self.assertTrue(raw.endswith(b"}\n"))
        created = json.loads(raw)
        self.tokens.append(created["token"])
        return created

    def assertError(self, response, status, message):
        got_status, headers, body = response
        self.assertEqual((got_status, body), (status, (message + "\n").encode()))
        self.assertEqual(headers["content-type"], "text/plain; charset=utf-8")
        self.assertEqual(headers["x-content-type-options"], "nosniff")
        self.assertFalse([h for h in headers if h.startswith("access-control-")], headers)

    def test_creation_response(self):
        created = self.create(b'{"origin": "https://app.test<&>", "ttlSeconds": 120}')
        self.assertEqual(list(created), ["createdAt", "expiresAt", "id", "origin", "protocol", "token"])
        self.assertEqual(created["origin"], "https://app.test<&>")
        self.assertEqual(created["protocol"], "tamrinet." + created["token"])
        self.assertEqual(len(created["id"]), 16)
        self.assertEqual(len(created["token"]), 43)
        self.assertRegex(created["id"], URL_SAFE)
        self.assertRegex(created["token"], URL_SAFE)
        self.assertEqual(instant_ns(created["expiresAt"]) - instant_ns(created["createdAt"]), 120 * 10**9)
        # The raw text escapes the origin HTML-safe.
        status, _, raw = self.post(b'{"origin": "<x>"}')
        self.assertEqual(status, 201)
        self.tokens.append(json.loads(raw)["token"])
        self.assertIn(b'"origin":"\\u003cx\\u003e"', raw)

    def test_empty_body_takes_the_default_lifetime(self):
        for body in (b"", b"  \r\n\t", b"null", b"{}", b'{"ttlSeconds": 0}', b'{"ttlSeconds": -1}',
                     b'{"unknown": [1, {"x": null}]}', b'{"ttlSeconds": 60} trailing text'):
            with self.subTest(body=body):
                created = self.create(body)
                lifetime = instant_ns(created["expiresAt"]) - instant_ns(created["createdAt"])
                self.assertEqual(lifetime, (60 if b"trailing" in body else 900) * 10**9)
                if b"origin" not in body:
                    self.assertEqual(created["origin"], "")

    def test_lifetime_limits(self):
        created = self.create(b'{"ttlSeconds": 3600}')
        self.assertEqual(instant_ns(created["expiresAt"]) - instant_ns(created["createdAt"]), 3600 * 10**9)
        created = self.create(b'{"TTLSECONDS": 7, "ORIGIN": "https://o.test"}')
        self.assertEqual(instant_ns(created["expiresAt"]) - instant_ns(created["createdAt"]), 7 * 10**9)
        self.assertEqual(created["origin"], "https://o.test")
        for ttl in (b"3601", b"9223372036854775807", b"100000000000"):
            with self.subTest(ttl=ttl):
                self.assertError(self.post(b'{"ttlSeconds": ' + ttl + b"}"), 400, "session TTL outside allowed range")

    def test_invalid_json(self):
        for body in (b'{"ttlSeconds": 1.5}', b'{"ttlSeconds": "60"}', b'{"ttlSeconds": 1e2}',
                     b'{"ttlSeconds": 9223372036854775808}', b'{"origin": 5}', b"{", b"[]", b'"x"', b"42",
                     b"{'a': 1}", b'{"origin": "a",}'):
            with self.subTest(body=body):
                self.assertError(self.post(body), 400, "invalid JSON")

    def test_body_beyond_the_limit_closes_the_connection(self):
        body = b" " * 5000 + b"{}"
        with self.gw.connect() as s:
            s.sendall(request_bytes("POST", "/v1/sessions", body, BEARER))
            status, headers, raw = read_response(s, "POST")
            self.assertEqual((status, raw), (400, b"invalid JSON\n"))
            self.assertEqual(headers.get("connection"), "close")
            self.assertEqual(read_until_closed(s), b"")
        # Within the limit the connection stays usable.
        with self.gw.connect() as s:
            self.assertEqual(self.gw.request("POST", "/v1/sessions", b"{", BEARER, sock=s)[0], 400)
            status, headers, raw = self.gw.request("POST", "/v1/sessions", b" " * 4096, BEARER, sock=s)
            self.assertEqual(status, 201)
            self.tokens.append(json.loads(raw)["token"])
            self.assertNotIn("connection", headers)
            self.assertEqual(self.gw.request("GET", "/health", sock=s)[0], 200)

    def test_chunked_body(self):
        with self.gw.connect() as s:
            s.sendall(b"POST /v1/sessions HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + ADMIN.encode() +
                      b"\r\nTransfer-Encoding: chunked\r\n\r\n"
                      b"9\r\n{\"ttlSeco\r\nc\r\nnds\": 42}   \r\n0\r\n\r\n")
            status, _, raw = read_response(s, "POST")
            self.assertEqual(status, 201, raw)
            created = json.loads(raw)
            self.tokens.append(created["token"])
            self.assertEqual(instant_ns(created["expiresAt"]) - instant_ns(created["createdAt"]), 42 * 10**9)
            self.assertEqual(self.gw.request("GET", "/health", sock=s)[0], 200)

    def test_method_is_checked_before_authorization(self):
        for method in ("GET", "PUT", "HEAD", "OPTIONS", "DELETE", "post", "PATCH"):
            with self.subTest(method=method):
                status, headers, body = self.post(method=method, headers={})
                self.assertEqual(status, 405)
                self.assertEqual(headers["allow"], "POST")
                if method != "HEAD":
                    self.assertEqual(body, b"method not allowed\n")
        for method in ("GET", "POST", "OPTIONS", "delete"):
            with self.subTest(method=method):
                status, headers, _ = self.post(method=method, headers={}, path="/v1/sessions/abc")
                self.assertEqual((status, headers["allow"]), (405, "DELETE"))

    def test_unauthorized(self):
        for authorization in (None, "bearer " + ADMIN, "Bearer  " + ADMIN, "Bearer " + ADMIN[:-1],
                              "Bearer " + ADMIN + "x", "Bearer", "Bearer ", ADMIN, "Basic " + ADMIN):
            with self.subTest(authorization=authorization):
                headers = {} if authorization is None else {"Authorization": authorization}
                self.assertError(self.post(b"{}", headers=headers), 401, "unauthorized")
                self.assertError(self.post(headers=headers, method="DELETE", path="/v1/sessions/x"), 401,
                                 "unauthorized")
        # Only the first Authorization header counts.
        with self.gw.connect() as s:
            s.sendall(b"POST /v1/sessions HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer wrong\r\n"
                      b"Authorization: Bearer "
                      + ADMIN.encode() + b"\r\nContent-Length: 0\r\n\r\n")
            self.assertEqual(read_response(s, "POST")[0], 401)

    def test_revocation(self):
        created = self.create()
        session_path = "/v1/sessions/" + created["id"]
        self.assertError(self.post(method="DELETE", path="/v1/sessions/"), 404, "404 page not found")
        self.assertError(self.post(method="DELETE", path="/v1/sessions/" + created["token"]), 404,
                         "404 page not found")
        self.assertError(self.post(method="DELETE", path=session_path + "/extra"), 404, "404 page not found")
        status, headers, body = self.post(method="DELETE", path=session_path)
        self.assertEqual((status, body), (204, b""))
        self.assertNotIn("content-length", headers)
        self.assertError(self.post(method="DELETE", path=session_path), 404, "404 page not found")


class ConcurrencyTest(unittest.TestCase):
    def test_many_concurrent_creations_and_revocations(self):
        gw = start("-admin-token", ADMIN)
        self.addCleanup(gw.close)
        clients, per_client = 16, 1000 // 16 + 1
        created, errors = [], []
        lock = threading.Lock()

        def create_many():
            try:
                with gw.connect() as s:  # each client keeps its connection alive
                    for _ in range(per_client):
                        status, _, raw = gw.request("POST", "/v1/sessions", b"{}", BEARER, sock=s)
                        if status != 201:
                            raise AssertionError(status)
                        with lock:
                            created.append(json.loads(raw))
            except Exception as e:  # reported by the main thread
                with lock:
                    errors.append(e)

        def revoke_many(ids):
            try:
                with gw.connect() as s:
                    for session_id in ids:
                        status, _, _ = gw.request("DELETE", "/v1/sessions/" + session_id, headers=BEARER, sock=s)
                        if status != 204:
                            raise AssertionError(status)
            except Exception as e:
                with lock:
                    errors.append(e)

        def run_all(target, args_list):
            threads = [threading.Thread(target=target, args=args) for args in args_list]
            for t in threads:
                t.start()
            for t in threads:
                t.join(timeout=120)
                self.assertFalse(t.is_alive())

        run_all(create_many, [()] * clients)
        self.assertEqual(errors, [])
        total = clients * per_client
        self.assertGreaterEqual(total, 1000)
        self.assertEqual(len(created), total)
        self.assertEqual(len({c["id"] for c in created}), total)
        self.assertEqual(len({c["token"] for c in created}), total)
        self.assertEqual(json.loads(gw.request("GET", "/health")[2])["sessions"], total)
        self.assertIn(b"\ntamrinet_sessions %d\n" % total, gw.request("GET", "/metrics")[2])

        ids = [c["id"] for c in created]
        run_all(revoke_many, [(ids[i::clients],) for i in range(clients)])
        self.assertEqual(errors, [])
        self.assertEqual(json.loads(gw.request("GET", "/health")[2])["sessions"], 0)

        gw.terminate()
        self.assertEqual(gw.wait(), 0)
        log = gw.log()
        self.assertEqual(log_lines(log), [listening_line(gw.listen)])
        for c in created:
            self.assertNotIn(c["token"], log)


class ConfigurationTest(unittest.TestCase):
    def test_without_admin_token_every_request_past_the_method_check_is_401(self):
        with start("-token", "legacy-token-value") as gw:
            for headers in ({}, {"Authorization": "Bearer "}, {"Authorization": "Bearer legacy-token-value"}):
                status, _, body = gw.request("POST", "/v1/sessions", b"{}", headers)
                self.assertEqual((status, body), (401, b"unauthorized\n"))
                status, _, body = gw.request("DELETE", "/v1/sessions/x", headers=headers)
                self.assertEqual((status, body), (401, b"unauthorized\n"))
            status, headers, _ = gw.request("GET", "/v1/sessions")
            self.assertEqual((status, headers["allow"]), (405, "POST"))

    def test_negative_default_lifetime_refuses_requests_that_rely_on_it(self):
        with start("-admin-token", ADMIN, "-session-ttl", "-5m") as gw:
            status, _, body = gw.request("POST", "/v1/sessions", b"{}", BEARER)
            self.assertEqual((status, body), (400, b"session TTL outside allowed range\n"))
            status, _, body = gw.request("POST", "/v1/sessions", b'{"ttlSeconds": 60}', BEARER)
            self.assertEqual(status, 201, body)

    def test_maximum_lifetime_option(self):
        with start("-admin-token", ADMIN, "-max-session-ttl", "90s", "-session-ttl", "90s") as gw:
            status, _, body = gw.request("POST", "/v1/sessions", b"", BEARER)
            self.assertEqual(status, 201, body)
            status, _, body = gw.request("POST", "/v1/sessions", b'{"ttlSeconds": 91}', BEARER)
            self.assertEqual((status, body), (400, b"session TTL outside allowed range\n"))


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit("usage: session_api_test.py PATH_TO_PROGRAM")
    BINARY = sys.argv.pop(1)
    unittest.main(verbosity=2)
