#!/usr/bin/env python3
"""The Python examples against the real program: ws_origin_check.py prints the handshake's answer
and exits 0 only for 101 (a session's own origin), 1 for a 401 (another origin, an unknown
token); native_host_driver.py goes through the host's exchange and exits 0.

Usage: examples_test.py PATH_TO_tamrinet-gateway SOURCE_DIR
"""

import json
import os
import subprocess
import sys
import unittest

from harness.gateway_server import Gateway

PROGRAM = SOURCE = None
RUN_TIMEOUT = 60
ADMIN = "admin-token-for-the-examples"


def example(name, *args):
    done = subprocess.run([sys.executable, os.path.join(SOURCE, "examples", "python", name), *args],
                          capture_output=True, stdin=subprocess.DEVNULL, timeout=RUN_TIMEOUT)
    return done.returncode, done.stdout.decode(errors="replace"), done.stderr.decode(errors="replace")


class ExamplesTest(unittest.TestCase):
    def test_origin_check_exit_status_follows_the_answer(self):
        with Gateway(PROGRAM, "-admin-token", ADMIN) as gateway:
            gateway.wait_ready()
            status, _, body = gateway.request("POST", "/v1/sessions", b'{"origin": "http://localhost:3000"}',
                                              {"Authorization": "Bearer " + ADMIN})
            self.assertEqual(status, 201, body)
            protocol = json.loads(body)["protocol"]
            address = "127.0.0.1:%d" % gateway.port
            for offered, origin, exit_status, answer in (
                    (protocol, "http://127.0.0.1:3000", 1, "HTTP/1.1 401 Unauthorized unauthorized"),
                    ("tamrinet.unknown", "http://localhost:3000", 1, "HTTP/1.1 401 Unauthorized unauthorized"),
                    (protocol, "http://localhost:3000", 0, "HTTP/1.1 101 Switching Protocols")):
                with self.subTest(origin=origin, known=offered == protocol):
                    self.assertEqual(example("ws_origin_check.py", offered, origin, address)[:2],
                                     (exit_status, answer + "\n"))

    def test_native_host_driver_completes_the_exchange(self):
        status, out, err = example("native_host_driver.py", PROGRAM)
        self.assertEqual(status, 0, err)
        self.assertIn("the network offers 10.77.0.2", out)
        self.assertTrue(out.endswith("host exit status 0\n"), out[-300:])


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    PROGRAM, SOURCE = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    del sys.argv[1:]
    unittest.main(verbosity=2)
