"""What the headless Chromium tests share: Debian's Chromium driven by playwright-core from npm
(tests/e2e/browser, installed by scripts/install-deps.sh test), the driver scripts beside it, the
tunnel page, and the skip that says which piece is missing."""

import os
import shutil
import unittest

from . import E2E_DIR

BROWSER_DIR = os.path.join(E2E_DIR, "browser")
PAGE_DIR = os.path.join(BROWSER_DIR, "websocket_tunnel")  # the page that opens the tunnel
CHROMIUM = "/usr/bin/chromium"
NODE = shutil.which("node")
HAS_PLAYWRIGHT = os.path.isdir(os.path.join(BROWSER_DIR, "node_modules", "playwright-core"))
DRIVER_TIMEOUT = 180
PAGE_MAC = bytes.fromhex("525400aa0009")  # the tunnel page's own hardware address
PAGE_XID = 0x7A3C0001  # the transaction of the page's DHCP DISCOVER
WAIT_MS = 10000  # how long the page waits for the first frame back


def driver(name):
    """The path of a driver script of tests/e2e/browser (websocket_tunnel.mjs, ...)."""
    return os.path.join(BROWSER_DIR, name)


needs_browser = unittest.skipUnless(
    os.access(CHROMIUM, os.X_OK) and NODE and HAS_PLAYWRIGHT,
    "chromium, node or playwright-core (scripts/install-deps.sh test) is missing")
