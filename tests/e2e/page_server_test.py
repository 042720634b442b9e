"""The browser VM page's session helper (scripts/vm/page_server.py) mints sessions for its own
pages only: a POST /session from another origin, without an Origin, or with a Host that is not the
helper's own address gets 403, and the gateway is never asked.

Usage: page_server_test.py   (loopback only; a stand-in for the gateway's admin API records what
the helper asks of it)
"""
import http.client
import http.server
import json
import os
import subprocess
import sys
import tempfile
import threading
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
PAGE_SERVER = os.path.join(HERE, "..", "..", "scripts", "vm", "page_server.py")
TIMEOUT = 10


class adminStandIn(http.server.BaseHTTPRequestHandler):
    """Answers POST /v1/sessions like the gateway and notes each request's body."""

    def log_message(self, *args):
        pass

    def do_POST(self):
        body = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
        self.server.asked.append((self.path, self.headers.get("Authorization"), body))
        answer = json.dumps({"id": "i", "origin": body["origin"], "protocol": "tamrinet.t",
                             "token": "t"}).encode()
        self.send_response(201)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(answer)))
        self.end_headers()
        self.wfile.write(answer)


class PageServerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.admin = http.server.ThreadingHTTPServer(("127.0.0.1", 0), adminStandIn)
        cls.admin.asked = []
        threading.Thread(target=cls.admin.serve_forever, daemon=True).start()
        cls.addClassCleanup(cls.admin.shutdown)
        cls.dir = tempfile.TemporaryDirectory()
        cls.addClassCleanup(cls.dir.cleanup)
        token_file = os.path.join(cls.dir.name, "admin-token")
        with open(token_file, "w") as f:
            f.write("admin-secret\n")
        cls.proc = subprocess.Popen(
            [sys.executable, PAGE_SERVER, "--gateway", "http://127.0.0.1:%d" % cls.admin.server_port,
             "--admin-token-file", token_file, "--guest", cls.dir.name],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True)
        cls.addClassCleanup(cls.stop)
        ready = cls.proc.stdout.readline().split()
        assert ready and ready[0] == "ready", ready
        cls.authority = ready[1].split("/")[2]  # 127.0.0.1:<port>
        cls.origin = "http://" + cls.authority

    @classmethod
    def stop(cls):
        cls.proc.terminate()
        cls.proc.wait(timeout=TIMEOUT)
        cls.proc.stdout.close()

    def post_session(self, origin, host):
        connection = http.client.HTTPConnection(self.authority, timeout=TIMEOUT)
        try:
            connection.putrequest("POST", "/session", skip_host=True)
            connection.putheader("Host", host)
            if origin is not None:
                connection.putheader("Origin", origin)
            connection.putheader("Content-Length", "0")
            connection.endheaders()
            answer = connection.getresponse()
            return answer.status, answer.read()
        finally:
            connection.close()

    def test_only_the_helpers_own_pages_get_sessions(self):
        port = self.authority.rsplit(":", 1)[1]
        refused = [(None, self.authority),                       # no Origin: not a page of ours
                   ("http://evil.example", self.authority),      # another site's page
                   ("http://localhost:" + port, self.authority),  # another spelling is another origin
                   ("null", self.authority),                     # a file:// page or a sandbox
                   (self.origin, "rebound.example:" + port),     # a name rebound to loopback
                   (self.origin, "127.0.0.1")]                   # Host without the port
        for origin, host in refused:
            with self.subTest(origin=origin, host=host):
                status, _ = self.post_session(origin, host)
                self.assertEqual(status, 403)
        self.assertEqual(self.admin.asked, [])

        status, body = self.post_session(self.origin, self.authority)
        self.assertEqual(status, 200, body)
        session = json.loads(body)
        self.assertEqual(session["protocol"], "tamrinet.t")
        self.assertEqual(session["url"], "ws://127.0.0.1:%d/v1/ethernet" % self.admin.server_port)
        self.assertEqual(len(self.admin.asked), 1)
        path, authorization, asked = self.admin.asked[0]
        self.assertEqual((path, authorization, asked["origin"]),
                         ("/v1/sessions", "Bearer admin-secret", self.origin))


if __name__ == "__main__":
    unittest.main(verbosity=2)
