"""The native messaging host, driven through its standard input and output.

Usage: native_messaging_test.py PROGRAM
"""
import base64
import json
import os
import select
import struct
import subprocess
import sys
import tempfile
import time
import unittest

from harness import frames
from harness import support

PROGRAM = sys.argv.pop(1) if len(sys.argv) > 1 else "build/tamrinet-gateway"
MAC = bytes.fromhex("525400aa0001")


def message(body):
    if not isinstance(body, (bytes, bytearray)):
        body = json.dumps(body, separators=(",", ":")).encode()
    return struct.pack("<I", len(body)) + body


def frame_request(frame):
    return message({"type": "frame", "data": base64.b64encode(frame).decode()})


class host:
    """The program in native messaging mode with pipes on both ends."""

    def __init__(self, *args):
        self.stderr = tempfile.TemporaryFile()
        self.proc = subprocess.Popen([PROGRAM, "-native-messaging", *args], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=self.stderr)
        self.pending = b""

    def send(self, data):
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def _read(self, n, timeout):
        deadline = time.monotonic() + timeout
        while len(self.pending) < n:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.proc.stdout], [], [], left)[0]:
                return None
            chunk = os.read(self.proc.stdout.fileno(), 65536)
            if not chunk:
                return None
            self.pending += chunk
        out, self.pending = self.pending[:n], self.pending[n:]
        return out

    def raw_answer(self, timeout=5):
        """The next response body as bytes, or None when none comes in time."""
        head = self._read(4, timeout)
        if head is None:
            return None
        return self._read(struct.unpack("<I", head)[0], timeout)

    def answer(self, timeout=5):
        body = self.raw_answer(timeout)
        return None if body is None else json.loads(body)

    def answers_until_quiet(self, quiet=1.0):
        got = []
        while True:
            a = self.answer(timeout=quiet)
            if a is None:
                return got
            got.append(a)

    def finish(self, timeout=10):
        self.proc.stdin.close()
        code = self.proc.wait(timeout=timeout)
        self.stderr.seek(0)
        return code, self.stderr.read().decode(errors="replace")

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()
        if not self.proc.stdin.closed:
            self.proc.stdin.close()
        self.stderr.seek(0)
        log = self.stderr.read().decode(errors="replace")
        self.stderr.close()
        support.check_no_sanitizer_report(log, "the native messaging host")


class nativeMessagingTest(unittest.TestCase):
    def setUp(self):
        self.h = host()

    def tearDown(self):
        self.h.close()

    def offers(self, answers):
        return [frames.parse_dhcp_reply(base64.b64decode(a["data"]))
                for a in answers if a.get("type") == "frame"]

    def test_answers_without_a_network_are_exact(self):
        self.h.send(message({"type": "frame", "data": base64.b64encode(b"x" * 60).decode()}))
        self.assertEqual(self.h.raw_answer(), b'{"type":"error","error":"network is not open"}')
        self.h.send(message({"type": "close"}))
        self.assertEqual(self.h.raw_answer(), b'{"type":"closed"}')
        self.h.send(message({"type": "OPEN"}))
        self.assertEqual(self.h.raw_answer(), b'{"type":"error","error":"unsupported message type"}')
        self.h.send(message(b"null"))
        self.assertEqual(self.h.raw_answer(), b'{"type":"error","error":"unsupported message type"}')
        self.assertEqual(self.h.finish()[0], 0)

    def test_open_twice_gives_two_ready_and_one_stream_of_frames(self):
        self.h.send(message({"type": "open"}) + message({"TYPE": "open"}))
        self.assertEqual(self.h.raw_answer(), b'{"type":"ready"}')
        self.assertEqual(self.h.raw_answer(), b'{"type":"ready"}')
        self.h.send(frame_request(frames.dhcp_discover(MAC)))
        self.assertEqual(self.offers(self.h.answers_until_quiet()), [(2, "10.77.0.2")])

    def test_open_close_open_has_a_single_relay_and_a_fresh_network(self):
        other = bytes.fromhex("525400aa0002")
        self.h.send(message({"type": "open"}))
        self.assertEqual(self.h.answer(), {"type": "ready"})
        self.h.send(frame_request(frames.dhcp_discover(other)))
        self.assertEqual(self.offers(self.h.answers_until_quiet()), [(2, "10.77.0.2")])
        self.h.send(message({"type": "close"}) + message({"type": "open"}))
        got = self.h.answers_until_quiet()
        # A frame the old relay had already read may come before "closed"; nothing else may.
        types = [a["type"] for a in got if a["type"] != "frame"]
        self.assertEqual(types, ["closed", "ready"])
        self.h.send(frame_request(frames.dhcp_discover(MAC)))
        self.assertEqual(self.offers(self.h.answers_until_quiet()), [(2, "10.77.0.2")])

    def test_frame_sizes_and_base64_forms(self):
        self.h.send(message({"type": "open"}))
        self.assertEqual(self.h.answer(), {"type": "ready"})
        bad = b'{"type":"error","error":"invalid Ethernet frame"}'
        for data in [base64.b64encode(b"\0" * 13).decode(), base64.b64encode(b"\0" * 65536).decode(),
                     "", None, "not base64!", "AAAA=", "AA==AA=="]:
            req = {"type": "frame"} if data is None else {"type": "frame", "data": data}
            self.h.send(message(req))
            self.assertEqual(self.h.raw_answer(), bad, data and data[:20])
        # Accepted frames get no answer: the next answer is the one for the next request.
        # Type 0x9999 frames go nowhere in the network, so nothing comes back for them.
        unknown = bytes.fromhex("ffffffffffff525400aa0001") + b"\x99\x99"
        text = base64.b64encode(unknown + b"\0" * (65535 - len(unknown))).decode()
        wrapped = "\r\n".join(text[i:i + 76] for i in range(0, len(text), 76))
        self.h.send(frame_request(unknown) + message({"type": "frame", "data": wrapped}) +
                    message({"type": "nothing"}))
        self.assertEqual(self.h.raw_answer(),
                         b'{"type":"error","error":"unsupported message type"}')
        # A DISCOVER in base64 with line breaks is decoded as without them.
        text = base64.b64encode(frames.dhcp_discover(MAC)).decode()
        self.h.send(message({"type": "frame", "data": text[:10] + "\n" + text[10:] + "\r\n"}))
        self.assertEqual(self.offers(self.h.answers_until_quiet()), [(2, "10.77.0.2")])

    def test_endings(self):
        cases = [
            ("zero length", struct.pack("<I", 0), 1, "invalid native message length 0"),
            ("too long", struct.pack("<I", 1048577), 1, "invalid native message length 1048577"),
            ("not JSON", message(b"{nope"), 1, "decode native message: "),
            ("wrong type", message(b'{"type":5}'), 1, "decode native message: "),
            ("two values", message(b'{"type":"open"} {}'), 1, "decode native message: "),
            ("half a prefix", b"\x05\x00", 0, None),
            ("half a body", struct.pack("<I", 10) + b'{"ty', 0, None),
            ("nothing", b"", 0, None),
        ]
        for name, data, status, text in cases:
            with self.subTest(name):
                h = host()
                try:
                    h.send(data)
                    code, log = h.finish()
                    self.assertEqual(code, status, log)
                    self.assertIsNone(h.raw_answer(timeout=0.2))
                    if text:
                        self.assertRegex(log, r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d " + text)
                finally:
                    h.close()

    def test_a_message_of_the_largest_length_is_read(self):
        body = b'{"type":"x","pad":"' + b"a" * (1048576 - 21) + b'"}'
        self.assertEqual(len(body), 1048576)
        self.h.send(message(body))
        self.assertEqual(self.h.answer(), {"type": "error", "error": "unsupported message type"})

    def test_a_stalled_reader_costs_bounded_memory(self):
        # Many DISCOVERs while nobody reads standard output. The guest's input is never held
        # back by frames waiting for it (in a TCP flow its ACKs are what frees them): the host
        # keeps reading, frames beyond its queue toward the guest are dropped, its memory stays
        # bounded, and once read, answers continue.
        self.h.send(message({"type": "open"}))
        self.assertEqual(self.h.answer(), {"type": "ready"})
        discover = frame_request(frames.dhcp_discover(MAC))
        sent = 0
        while sent < 5000:
            r, w, _ = select.select([], [self.h.proc.stdin], [], 5)
            if not w:
                break
            self.h.send(discover)
            sent += 1
        self.assertEqual(sent, 5000, "the host stopped reading the guest's frames")
        with open(f"/proc/{self.h.proc.pid}/statm") as f:
            rss = int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
        self.assertLess(rss, 200 << 20)
        self.assertIsNotNone(self.h.answer())

if __name__ == "__main__":
    unittest.main(verbosity=2)
