#!/usr/bin/env python3
"""Headless Chromium: a page of another origin cannot use the administration API, even when it
knows the admin token.

Usage: admin_cors_browser_test.py PROGRAM

The gateway and a page server run on loopback (two ports: two origins). The page tries the API
with fetch() in every way a page can (browser/admin_cors.mjs): with the token (a preflight the
gateway refuses, so the request never leaves), without it as a "simple" request or with the
browser's own credentials (sent, refused, unreadable), in no-cors mode (the token is stripped; the
answer is opaque), and a DELETE. No session comes of it. The same authorized fetch from a page of
the gateway's own origin creates one, so the refusal is CORS and not a broken request.
Skipped when Chromium, node or playwright-core (scripts/install-deps.sh test) is missing.
"""
import json
import subprocess
import unittest

from harness.gateway_server import Gateway
from harness.page_origin import pageServer
from harness import program_argument
from harness.browser import BROWSER_DIR, DRIVER_TIMEOUT, NODE, PAGE_DIR, driver, needs_browser

PROGRAM = program_argument()
DRIVER = driver("admin_cors.mjs")
ADMIN = "cors-browser-test-admin-token-0123456789"


@needs_browser
class adminCorsBrowserTest(unittest.TestCase):
    def test_a_page_of_another_origin_creates_no_session(self):
        gateway = Gateway(PROGRAM, "-admin-token", ADMIN).wait_ready()
        self.addCleanup(gateway.close)
        page = pageServer(PAGE_DIR)
        self.addCleanup(page.close)
        gateway_url = f"http://127.0.0.1:{gateway.port}"
        out = subprocess.run([NODE, DRIVER, page.origin + "/index.html", gateway_url, ADMIN], cwd=BROWSER_DIR,
                             capture_output=True, text=True, timeout=DRIVER_TIMEOUT)
        self.assertEqual(out.returncode, 0, out.stderr)
        result = json.loads(out.stdout.strip().splitlines()[-1])
        seen = json.dumps(result, indent=1)
        self.assertEqual(result["origin"], page.origin)

        tried = result["crossOrigin"]
        # With the token: a preflight first, refused with 405 and no Access-Control-Allow-*, so
        # the request itself never leaves. Without it the request goes, is refused (401), and
        # the page may not read the answer; no-cors strips the token and gives an opaque answer.
        for name in ("authorized POST", "simple POST", "POST with credentials", "authorized DELETE"):
            self.assertFalse(tried[name]["fetched"], seen)
        opaque = tried["no-cors POST with the token"]
        self.assertEqual((opaque["fetched"], opaque["type"], opaque["status"], opaque["body"]),
                         (True, "opaque", 0, ""), seen)

        def answered(requests):
            """The kinds of request to the API that got an answer, with its status. A request
            stopped by CORS has none; Chromium does not always report the status of an answer it
            keeps from the page, so each kind counts once."""
            return sorted({(r["method"], r["url"][len(gateway_url):], r["status"]) for r in requests
                           if "status" in r and r["url"].startswith(gateway_url + "/v1/")})

        self.assertEqual(answered(result["crossOriginNetwork"]),
                         [("OPTIONS", "/v1/sessions", 405), ("OPTIONS", "/v1/sessions/some-id", 405),
                          ("POST", "/v1/sessions", 401)], seen)

        # From the gateway's own origin the same fetch creates a session: the token and the
        # request are good, and what stopped them above is the missing CORS permission.
        same = result["sameOrigin"]
        self.assertEqual((same["fetched"], same["status"]), (True, 201), seen)
        self.assertEqual(answered(result["sameOriginNetwork"]), [("POST", "/v1/sessions", 201)], seen)
        # That one is all: nothing from the other origin made a session.
        self.assertEqual(gateway.health()["sessions"], 1, seen)


if __name__ == "__main__":
    unittest.main(verbosity=2)
