"""A browser extension in headless Chromium reaches the native messaging host.

Usage: native_extension_test.py PROGRAM

The program is installed for the extension under a name that begins with
"tamrinet-native-host", so the mode is chosen by the program name, and Chromium's own
arguments (the caller's origin) follow. Skipped when Chromium is not installed.
"""
import base64
import http.server
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest

from harness import frames
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "vm"))
from make_extension import extension_key, install_native_host  # noqa: E402

PROGRAM = os.path.abspath(sys.argv.pop(1) if len(sys.argv) > 1 else "build/tamrinet-gateway")
HERE = os.path.dirname(os.path.abspath(__file__))
CHROMIUM = shutil.which("chromium")
HOST_NAME = "com.tamrinet.test"


class reportServer(http.server.ThreadingHTTPServer):
    def __init__(self):
        self.reports = []
        self.got = threading.Event()
        outer = self

        class handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
                outer.reports.append(json.loads(body))
                outer.got.set()
                self.send_response(204)
                self.end_headers()

            def log_message(self, *args):
                pass

        super().__init__(("127.0.0.1", 0), handler)


@unittest.skipUnless(CHROMIUM, "chromium is not installed")
class nativeExtensionTest(unittest.TestCase):
    def test_extension_opens_the_network_and_gets_a_dhcp_offer(self):
        work = tempfile.mkdtemp(prefix="tamrinet-ext-")
        server = reportServer()
        threading.Thread(target=server.serve_forever, daemon=True).start()
        browser = None
        try:
            key, ext_id = extension_key(os.path.join(work, "key.pem"))
            host_path = os.path.join(work, "Tamrinet-Native-Host-test")
            os.symlink(PROGRAM, host_path)

            ext = os.path.join(work, "extension")
            os.makedirs(ext)
            with open(os.path.join(HERE, "browser", "native_extension", "background.js")) as f:
                script = f.read()
            discover = base64.b64encode(frames.dhcp_discover(bytes.fromhex("525400aa0001"))).decode()
            script = (script.replace("__HOST_NAME__", HOST_NAME)
                      .replace("__REPORT_URL__", f"http://127.0.0.1:{server.server_port}/report")
                      .replace("__DISCOVER_BASE64__", discover))
            with open(os.path.join(ext, "background.js"), "w") as f:
                f.write(script)
            with open(os.path.join(ext, "manifest.json"), "w") as f:
                json.dump({"manifest_version": 3, "name": "tamrinet native test", "version": "1.0",
                           "key": key, "permissions": ["nativeMessaging"],
                           "host_permissions": ["http://127.0.0.1/*"],
                           "background": {"service_worker": "background.js"}}, f)

            profile = os.path.join(work, "profile")
            install_native_host(profile, HOST_NAME, host_path, ext_id)

            browser = subprocess.Popen(
                [CHROMIUM, "--headless=new", "--no-sandbox", "--disable-gpu", "--disable-quic",
                 "--no-first-run", "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", f"--user-data-dir={profile}",
                 "--disable-features=DisableLoadExtensionCommandLineSwitch",
                 f"--disable-extensions-except={ext}", f"--load-extension={ext}", "about:blank"],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            self.assertTrue(server.got.wait(60), "the extension reported nothing")
            report = server.reports[0]
            types = [m.get("type") for m in report["received"]]
            self.assertEqual(types[0], "ready", report)
            offers = [frames.parse_dhcp_reply(base64.b64decode(m["data"]))
                      for m in report["received"] if m.get("type") == "frame"]
            self.assertIn((2, "10.77.0.2"), offers, report)
        finally:
            if browser and browser.poll() is None:
                browser.terminate()
                try:
                    browser.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    browser.kill()
                    browser.wait()
            server.shutdown()
            server.server_close()
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    unittest.main(verbosity=2)
