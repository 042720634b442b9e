#!/usr/bin/env python3
"""Process tests of the Windows program under wine: the command line, the HTTP server on
loopback with its admin API, the console interrupt, adapter preparation without Wintun, and the
native messaging host's standard input and output.

Usage: windows_process_test.py WINE_RUNNER WINE_PREFIX PATH_TO_tamrinet-gateway.exe [LINUX_PROGRAM]

WINE_RUNNER is scripts/windows/wine.sh. LINUX_PROGRAM (or $TAMRINET_LINUX_PROGRAM), when given,
is the Linux build whose usage text the Windows one must match. Every run is bounded in time;
the only network use is a server on a loopback port.
"""

import base64
import json
import os
import re
import select
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import frames  # noqa: E402
import gateway_server  # noqa: E402
from gateway_server import Gateway, listening_line, log_lines  # noqa: E402

RUN_TIMEOUT = 60
# wine starts programs more slowly than Linux does.
gateway_server.START_TIMEOUT = RUN_TIMEOUT
ADMIN = "admin-token-for-windows-tests"
LAUNCHER = None  # a script that runs the .exe under wine in the test prefix, with its arguments
LINUX_PROGRAM = None
LOG_PREFIX = r"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} "


def run(args, program=None):
    env = {k: v for k, v in os.environ.items() if k not in ("TAMRINET_TOKEN", "TAMRINET_ADMIN_TOKEN")}
    done = subprocess.run([program or LAUNCHER, *args], stdin=subprocess.DEVNULL, capture_output=True,
                          env=env, timeout=RUN_TIMEOUT)
    return done.returncode, done.stdout, done.stderr


def without_program_name(usage):
    """The usage text after its first line, which names the program as it was started."""
    first, _, rest = usage.partition(b"\n")
    assert first.startswith(b"Usage of ") and first.endswith(b":"), first
    return rest


class CommandLineTest(unittest.TestCase):
    def test_help_is_the_linux_usage_byte_for_byte(self):
        status, out, err = run(["-h"])
        self.assertEqual((status, out), (0, b""), err[-500:])
        self.assertNotIn(b"\r", err)
        self.assertIn(b"  -max-session-ttl duration\n    \tmaximum secure-session lifetime (default 1h0m0s)\n",
                      err)
        if not LINUX_PROGRAM:
            self.skipTest("no Linux build given to compare the usage text with")
        status, _, linux = run(["-h"], program=LINUX_PROGRAM)
        self.assertEqual(status, 0)
        self.assertEqual(without_program_name(err), without_program_name(linux))

    def test_unknown_option_exits_2(self):
        status, _, err = run(["-bogus"])
        self.assertEqual(status, 2)
        self.assertTrue(err.startswith(b"flag provided but not defined: -bogus\nUsage of "), err[:200])

    def test_adapter_preparation_without_wintun_dll(self):
        status, _, err = run(["-prepare-adapter", "-backend", "native"])
        self.assertEqual(status, 1, err)
        self.assertRegex(err.decode("utf-8", "replace"),
                         "^" + LOG_PREFIX + re.escape("Error creating interface: Error loading wintun DLL: ")
                         + r".+\n$")


class NativeMessagingTest(unittest.TestCase):
    """Standard input and output carry bytes unchanged (binary mode): a length prefix holding a
    line feed and a Ctrl+Z, and a body with a CR LF inside, arrive whole; the userspace network
    answers a DHCP discover sent through them."""

    def setUp(self):
        self.proc = subprocess.Popen([LAUNCHER, "-native-messaging"], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.addCleanup(self.stop)
        self.pending = b""

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=RUN_TIMEOUT)
        self.proc.stdin.close()
        self.proc.stdout.close()

    def send(self, body):
        self.proc.stdin.write(struct.pack("<I", len(body)) + body)
        self.proc.stdin.flush()

    def read(self, n):
        deadline = time.monotonic() + RUN_TIMEOUT
        while len(self.pending) < n:
            left = deadline - time.monotonic()
            self.assertGreater(left, 0, "no answer in time")
            if select.select([self.proc.stdout], [], [], left)[0]:
                chunk = os.read(self.proc.stdout.fileno(), 65536)
                self.assertTrue(chunk, "standard output ended")
                self.pending += chunk
        out, self.pending = self.pending[:n], self.pending[n:]
        return out

    def answer(self):
        return self.read(struct.unpack("<I", self.read(4))[0])

    def test_bytes_pass_unchanged_both_ways(self):
        # 0x1A0A bytes: the prefix is 0a 1a 00 00.
        head = b'{"type":"bogus",\r\n"data":"'
        body = head + b"x" * (0x1A0A - len(head) - 2) + b'"}'
        self.send(body)
        self.assertEqual(self.answer(), b'{"type":"error","error":"unsupported message type"}')
        self.send(b'{"type":"open"}')
        self.assertEqual(self.answer(), b'{"type":"ready"}')
        discover = frames.dhcp_discover(bytes.fromhex("525400aa0001"))
        self.send(json.dumps({"type": "frame", "data": base64.b64encode(discover).decode()}).encode())
        offer = json.loads(self.answer())
        self.assertEqual(offer["type"], "frame")
        self.assertEqual(frames.parse_dhcp_reply(base64.b64decode(offer["data"])), (2, "10.77.0.2"))
        self.proc.stdin.close()
        self.assertEqual(self.proc.wait(timeout=RUN_TIMEOUT), 0)


class ServerTest(unittest.TestCase):
    def start(self):
        gw = Gateway(LAUNCHER, "-admin-token", ADMIN)
        self.addCleanup(gw.close)
        return gw.wait_ready()

    def test_health_metrics_and_a_session_then_ctrl_c(self):
        gw = self.start()
        status, headers, body = gw.request("GET", "/health")
        self.assertEqual((status, headers["content-type"]), (200, "application/json"))
        self.assertEqual(json.loads(body)["ok"], True)
        status, _, body = gw.request("GET", "/metrics")
        self.assertEqual(status, 200)
        self.assertIn(b"tamrinet_sessions 0\n", body)

        admin = {"Authorization": "Bearer " + ADMIN}
        status, _, body = gw.request("POST", "/v1/sessions", b'{"origin": "http://localhost:3000"}', admin)
        self.assertEqual(status, 201, body)
        session = json.loads(body)
        self.assertEqual(session["origin"], "http://localhost:3000")
        self.assertEqual(session["protocol"], "tamrinet." + session["token"])
        self.assertIn(b"tamrinet_sessions 1\n", gw.request("GET", "/metrics")[2])
        self.assertEqual(gw.request("POST", "/v1/sessions", b"{}", {"Authorization": "Bearer wrong"})[0], 401)
        status, _, _ = gw.request("DELETE", "/v1/sessions/" + session["id"], b"", admin)
        self.assertEqual(status, 204)
        self.assertIn(b"tamrinet_sessions 0\n", gw.request("GET", "/metrics")[2])
        self.assertEqual(gw.request("DELETE", "/v1/sessions/" + session["id"], b"", admin)[0], 404)

        # wine turns SIGINT into the console's Ctrl+C event.
        gw.proc.send_signal(signal.SIGINT)
        self.assertEqual(gw.wait(timeout=RUN_TIMEOUT), 0, gw.log())
        self.assertEqual(log_lines(gw.log()), [listening_line(gw.listen)])


if __name__ == "__main__":
    if len(sys.argv) < 4:
        sys.exit("usage: windows_process_test.py WINE_RUNNER WINE_PREFIX PROGRAM.exe [LINUX_PROGRAM]")
    runner, prefix, exe = sys.argv[1:4]
    LINUX_PROGRAM = (sys.argv[4] if len(sys.argv) > 4 else "") or os.environ.get("TAMRINET_LINUX_PROGRAM", "")
    if LINUX_PROGRAM and not os.access(LINUX_PROGRAM, os.X_OK):
        LINUX_PROGRAM = ""
    del sys.argv[1:]
    with tempfile.TemporaryDirectory() as d:
        LAUNCHER = os.path.join(d, "tamrinet-gateway")
        with open(LAUNCHER, "w") as f:
            # exec all the way down, so that the process the test starts is wine's process itself
            f.write('#!/bin/sh\nexec "%s" "%s" "%s" "$@"\n' % (runner, prefix, exe))
        os.chmod(LAUNCHER, stat.S_IRWXU)
        unittest.main(verbosity=2)
