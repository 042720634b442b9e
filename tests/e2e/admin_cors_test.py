#!/usr/bin/env python3
"""The session administration API offers nothing to a web page of another origin: no answer of
its routes carries an Access-Control-* field, a CORS preflight is refused like any other wrong
method, and what a page may send without a preflight (a "simple" request: no Authorization
field, a text/plain or form body) is refused and creates nothing.

The gateway does not look at Origin on these routes: a request with the admin token creates a
session whatever its Origin says. What keeps pages out is that a page cannot send the token
(Authorization needs a preflight, which fails), and the gateway has no ambient credential a
browser would add by itself (no cookie, no Basic scheme); nor may the page read any answer.
admin_cors_browser_test.py shows the same in Chromium.

Usage: admin_cors_test.py PATH_TO_tamrinet-gateway
"""

import json
import sys
import unittest

from harness.gateway_server import Gateway

BINARY = None
ADMIN = "admin-token-for-cors-tests-0123456789"
PAGE = "https://evil.test"


def cors_fields(headers):
    return {name: value for name, value in headers.items() if name.startswith("access-control-")}


class AdminCorsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.gw = Gateway(BINARY, "-admin-token", ADMIN).wait_ready()

    @classmethod
    def tearDownClass(cls):
        cls.gw.close()

    def sessions(self):
        return self.gw.health()["sessions"]

    def new_session_id(self):
        status, _, raw = self.gw.request("POST", "/v1/sessions", b"{}", {"Authorization": "Bearer " + ADMIN})
        self.assertEqual(status, 201, raw)
        return json.loads(raw)["id"]

    def test_no_answer_of_the_admin_routes_carries_cors_fields(self):
        live = self.new_session_id()
        preflight = {"Origin": PAGE, "Access-Control-Request-Method": "POST",
                     "Access-Control-Request-Headers": "authorization, content-type"}
        admin = {"Authorization": "Bearer " + ADMIN}
        cases = [
            # (case, method, path, fields, body, status, Allow)
            ("preflight of a creation", "OPTIONS", "/v1/sessions", preflight, b"", 405, "POST"),
            ("preflight of a revocation", "OPTIONS", "/v1/sessions/" + live,
             dict(preflight, **{"Access-Control-Request-Method": "DELETE"}), b"", 405, "DELETE"),
            ("preflight carrying the token", "OPTIONS", "/v1/sessions", dict(preflight, **admin), b"", 405, "POST"),
            ("creation from a page's origin", "POST", "/v1/sessions",
             dict(admin, Origin=PAGE, **{"Content-Type": "application/json"}), b"{}", 201, None),
            ("creation with the null origin", "POST", "/v1/sessions", dict(admin, Origin="null"), b"{}", 201, None),
            ("unauthorized creation", "POST", "/v1/sessions", {"Origin": PAGE}, b"{}", 401, None),
            ("invalid JSON", "POST", "/v1/sessions", dict(admin, Origin=PAGE), b"{", 400, None),
            ("GET of the creation route", "GET", "/v1/sessions", {"Origin": PAGE}, b"", 405, "POST"),
            ("HEAD of the creation route", "HEAD", "/v1/sessions", {"Origin": PAGE}, b"", 405, "POST"),
            ("unknown session", "DELETE", "/v1/sessions/nope", dict(admin, Origin=PAGE), b"", 404, None),
            ("unauthorized revocation", "DELETE", "/v1/sessions/" + live, {"Origin": PAGE}, b"", 401, None),
            ("revocation from a page's origin", "DELETE", "/v1/sessions/" + live, dict(admin, Origin=PAGE), b"",
             204, None),
        ]
        for name, method, path, fields, body, status, allow in cases:
            with self.subTest(name):
                got, headers, _ = self.gw.request(method, path, body, fields)
                self.assertEqual(got, status)
                self.assertEqual(cors_fields(headers), {})
                self.assertEqual(headers.get("allow"), allow)
                self.assertNotIn("set-cookie", headers)
                self.assertNotIn("www-authenticate", headers)

    def test_what_a_page_may_send_without_a_preflight_creates_nothing(self):
        # A fetch() without custom fields, or a form, from another origin; a browser sends these
        # without asking first and may add cookies or remembered Basic credentials of its own.
        before = self.sessions()
        simple = [
            ("text body", {"Content-Type": "text/plain;charset=UTF-8"}, b'{"ttlSeconds": 60}'),
            ("form body", {"Content-Type": "application/x-www-form-urlencoded"}, b"ttlSeconds=60"),
            ("multipart form", {"Content-Type": "multipart/form-data; boundary=x"},
             b"--x\r\nContent-Disposition: form-data; name=\"ttlSeconds\"\r\n\r\n60\r\n--x--\r\n"),
            ("a cookie", {"Content-Type": "text/plain", "Cookie": "token=" + ADMIN}, b"{}"),
            ("remembered Basic credentials", {"Authorization": "Basic YWRtaW46" + ADMIN}, b"{}"),
        ]
        for name, fields, body in simple:
            with self.subTest(name):
                status, headers, answer = self.gw.request("POST", "/v1/sessions", body,
                                                          dict(fields, Origin=PAGE, Referer=PAGE + "/"))
                self.assertEqual((status, answer), (401, b"unauthorized\n"))
                self.assertEqual(cors_fields(headers), {})
        status, headers, _ = self.gw.request("POST", "/v1/sessions/abc", b"", {"Origin": PAGE})
        self.assertEqual((status, headers["allow"]), (405, "DELETE"))  # DELETE itself needs a preflight
        self.assertEqual(self.sessions(), before)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit("usage: admin_cors_test.py PATH_TO_PROGRAM")
    BINARY = sys.argv.pop(1)
    unittest.main(verbosity=2)
