"""Headless Chromium opens the gateway's /v1/ethernet from a page, as a browser VM does.

Usage: websocket_browser_test.py PROGRAM

The gateway and two page servers run on loopback. The test creates a session bound to the first
page server's origin through the administration API; the page from that origin opens the tunnel
with the session's subprotocol, sends a DHCP DISCOVER built in the page and receives the offer.
The same page from the second server (another origin) offering the same session is refused.
Chromium is driven by playwright-core (tests/e2e/browser, installed by scripts/install-deps.sh
test). Skipped when Chromium, node or playwright-core is missing.
"""
import base64
import json
import os
import subprocess
import unittest

from harness import frames
from harness import program_argument
from harness.browser import (BROWSER_DIR, DRIVER_TIMEOUT, NODE, PAGE_DIR, PAGE_MAC, PAGE_XID, WAIT_MS, driver,
                             needs_browser)
from harness.gateway_server import Gateway
from harness.page_origin import pageServer

PROGRAM = program_argument()
DRIVER = driver("websocket_tunnel.mjs")
ADMIN = "browser-test-admin-token-0123456789abcdef"
SLOT_TIMEOUT = 20


@needs_browser
class websocketBrowserTest(unittest.TestCase):
    def setUp(self):
        self.gateway = Gateway(PROGRAM, "-admin-token", ADMIN).wait_ready()
        self.addCleanup(self.gateway.close)
        self.own, self.other = pageServer(PAGE_DIR), pageServer(PAGE_DIR)
        self.addCleanup(self.own.close)
        self.addCleanup(self.other.close)

    def session_for(self, origin):
        status, _, body = self.gateway.request(
            "POST", "/v1/sessions", json.dumps({"origin": origin}).encode(),
            {"Authorization": "Bearer " + ADMIN, "Content-Type": "application/json"})
        self.assertEqual(status, 201, body)
        return json.loads(body)["protocol"]

    def test_the_sessions_origin_gets_a_dhcp_offer_and_another_origin_is_refused(self):
        protocol = self.session_for(self.own.origin)
        own_page, other_page = self.own.origin + "/index.html", self.other.origin + "/index.html"
        ws_url = f"ws://127.0.0.1:{self.gateway.port}/v1/ethernet"
        out = subprocess.run([NODE, DRIVER, ws_url, protocol, str(WAIT_MS), own_page, other_page],
                             cwd=BROWSER_DIR, capture_output=True, text=True, timeout=DRIVER_TIMEOUT)
        self.assertEqual(out.returncode, 0, out.stderr)
        results = json.loads(out.stdout.strip().splitlines()[-1])
        gateway_log = self.gateway.log()

        own = results[own_page]
        self.assertEqual(own["origin"], self.own.origin)
        got = own["result"]
        self.assertTrue(got["opened"], f"{own}\ngateway:\n{gateway_log}")
        self.assertEqual(got["protocol"], protocol)
        self.assertIn(101, own["handshakes"], own)
        sent = frames.parse_dhcp(base64.b64decode(got["sent"]))
        self.assertIsNotNone(sent, "the page's DISCOVER is no DHCP frame")
        self.assertTrue(sent["ipChecksumOk"])
        self.assertEqual((sent["options"].get(53), sent["chaddr"], sent["xid"]),
                         (b"\x01", PAGE_MAC, PAGE_XID))
        self.assertTrue(got["frames"], f"no frame came back: {own}\ngateway:\n{gateway_log}")
        offer = frames.parse_dhcp(base64.b64decode(got["frames"][0]))
        self.assertIsNotNone(offer, got["frames"][0])
        self.assertEqual((offer["op"], offer["xid"], offer["chaddr"]), (2, PAGE_XID, PAGE_MAC))
        self.assertEqual((offer["sport"], offer["dport"]), (67, 68))
        self.assertEqual(offer["options"].get(53), b"\x02", "not an OFFER")
        self.assertEqual(offer["yiaddr"], "10.77.0.2")
        self.assertEqual(offer["options"].get(54), bytes([10, 77, 0, 1]), "server identifier")

        other = results[other_page]
        self.assertEqual(other["origin"], self.other.origin)
        self.assertFalse(other["result"]["opened"], other)
        self.assertEqual(other["result"]["closeCode"], 1006, other)
        # Chromium names a 401 to a WebSocket handshake as failed HTTP authentication.
        refused = 401 in other["handshakes"] or any(
            "Unexpected response code: 401" in m or "HTTP Authentication failed" in m
            for m in other["console"])
        self.assertTrue(refused, f"no 401 seen for the other origin: {other}")
        # The same upgrade request, made by hand with the other page's origin: 401.
        status, _, body = self.gateway.request("GET", "/v1/ethernet", headers={
            "Origin": self.other.origin, "Sec-WebSocket-Protocol": protocol,
            "Upgrade": "websocket", "Connection": "Upgrade", "Sec-WebSocket-Version": "13",
            "Sec-WebSocket-Key": base64.b64encode(os.urandom(16)).decode()})
        self.assertEqual(status, 401, body)

        # The page closed its tunnel: the slot comes free.
        self.gateway.wait_slot_free(SLOT_TIMEOUT, "the VM slot to be free after the page closed its tunnel")


if __name__ == "__main__":
    unittest.main(verbosity=2)
