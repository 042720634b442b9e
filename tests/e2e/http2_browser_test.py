"""Headless Chromium against the gateway over TLS: the page's fetch of /health goes over HTTP/2,
and its WebSocket to /v1/ethernet on the same host and port goes over HTTP/1.1 (the gateway does
not announce extended CONNECT), opens and carries the tunnel.

Usage: http2_browser_test.py PROGRAM

Skipped when Chromium, node or playwright-core is missing (scripts/install-deps.sh test).
"""
import base64
import json
import subprocess
import tempfile
import unittest

from harness import frames
from harness.certificates import self_signed_certificate
from harness.gateway_server import Gateway
from harness import program_argument
from harness.browser import (BROWSER_DIR, DRIVER_TIMEOUT, NODE, PAGE_DIR, PAGE_MAC, PAGE_XID, WAIT_MS, driver,
                             needs_browser)
from harness.page_origin import pageServer

PROGRAM = program_argument()
DRIVER = driver("h2_then_websocket.mjs")
ADMIN = "h2-browser-test-admin-token-0123456789"


@needs_browser
class http2BrowserTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        cert, key = self_signed_certificate(self.dir.name)
        self.cert = cert
        self.gateway = Gateway(PROGRAM, "-admin-token", ADMIN, "-tls-cert", cert, "-tls-key", key).wait_ready()
        self.addCleanup(self.gateway.close)
        self.page = pageServer(PAGE_DIR)
        self.addCleanup(self.page.close)

    def test_fetch_over_http2_and_the_tunnel_over_http11_on_one_port(self):
        origin = "https://127.0.0.1:%d" % self.gateway.port
        created = subprocess.run(["curl", "-sS", "--noproxy", "*", "--max-time", "20", "--cacert", self.cert,
                                  "-H", "Authorization: Bearer " + ADMIN, "--data-binary",
                                  json.dumps({"origin": self.page.origin}), origin + "/v1/sessions"],
                                 capture_output=True, timeout=30, check=True)
        protocol = json.loads(created.stdout)["protocol"]
        out = subprocess.run([NODE, DRIVER, origin, protocol, str(WAIT_MS), self.page.origin + "/index.html"],
                             cwd=BROWSER_DIR, capture_output=True, text=True, timeout=DRIVER_TIMEOUT)
        self.assertEqual(out.returncode, 0, out.stderr)
        got = json.loads(out.stdout.strip().splitlines()[-1])
        self.assertEqual(got["healthProtocol"], "h2", got)
        self.assertEqual(got["handshakes"], [101], got)
        result = got["result"]
        self.assertTrue(result["opened"], "%s\ngateway:\n%s" % (got, self.gateway.log()))
        self.assertEqual(result["protocol"], protocol)
        self.assertTrue(result["frames"], got)
        offer = frames.parse_dhcp(base64.b64decode(result["frames"][0]))
        self.assertEqual((offer["op"], offer["xid"], offer["chaddr"]), (2, PAGE_XID, PAGE_MAC))
        self.assertEqual(offer["options"].get(53), b"\x02", "not an OFFER")


if __name__ == "__main__":
    unittest.main(verbosity=2)
