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
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from harness import frames  # noqa: E402
from harness import gateway_server  # noqa: E402
from harness.gateway_server import Gateway, listening_line, log_lines  # noqa: E402

RUN_TIMEOUT = 60
# wine starts programs more slowly than Linux does.
gateway_server.START_TIMEOUT = RUN_TIMEOUT
ADMIN = "admin-token-for-windows-tests"
RUNNER = PREFIX = EXE = None  # scripts/windows/wine.sh, the wine prefix, the .exe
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


def version_resource(exe):
    """(file version numbers, product version numbers, {string name: value}) of the program's
    VS_VERSIONINFO resource, read as Windows reads it: a tree of blocks, each a length, a value
    length, a type, a UTF-16 key and its value, children following at 4-byte boundaries."""
    with open(exe, "rb") as f:
        data = f.read()
    start = data.index("VS_VERSION_INFO\0".encode("utf-16-le")) - 6
    align = lambda at: start + (at - start + 3) // 4 * 4

    def block(at):
        length, value_length, kind = struct.unpack_from("<HHH", data, at)
        key_end = at + 6
        while data[key_end:key_end + 2] != b"\0\0":
            key_end += 2
        key = data[at + 6:key_end].decode("utf-16-le")
        value_at = align(key_end + 2)
        value_size = value_length * (2 if kind == 1 else 1)
        value = data[value_at:value_at + value_size]
        children, child = [], align(value_at + value_size)
        while child < at + length:
            children.append(block(child))
            child = align(child + struct.unpack_from("<H", data, child)[0])
        return key, kind, value, children

    key, _, fixed, children = block(start)
    signature, _, file_ms, file_ls, product_ms, product_ls = struct.unpack_from("<6I", fixed)
    assert (key, signature) == ("VS_VERSION_INFO", 0xFEEF04BD), (key, hex(signature))
    numbers = lambda ms, ls: (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)
    strings = {}
    for name, _, _, tables in children:
        if name == "StringFileInfo":
            for _, _, _, entries in tables:
                for entry, _, value, _ in entries:
                    strings[entry] = value.decode("utf-16-le").rstrip("\0")
    return numbers(file_ms, file_ls), numbers(product_ms, product_ls), strings


class VersionResourceTest(unittest.TestCase):
    def test_the_exe_says_its_version_to_windows(self):
        with open(os.path.join(os.path.dirname(EXE), "generated", "version.txt")) as f:
            version = f.read().strip()
        file_numbers, product_numbers, strings = version_resource(EXE)
        major, minor, patch = (int(n) for n in re.match(r"(\d+)\.(\d+)\.(\d+)", version).groups())
        past = re.search(r"\+(\d+)\.g", version)
        self.assertEqual(file_numbers, (major, minor, patch, int(past.group(1)) if past else 0))
        self.assertEqual(product_numbers, file_numbers)
        self.assertEqual(strings["FileVersion"], version)
        self.assertEqual(strings["ProductVersion"], version)
        self.assertEqual(strings["OriginalFilename"], "tamrinet-gateway.exe")
        self.assertTrue(strings["FileDescription"].startswith("tamrinet gateway"), strings)
        self.assertTrue(strings["LegalCopyright"].startswith("Copyright "), strings)


class NativeChannel(unittest.TestCase):
    """A native messaging host started by command() with its standard input and output as the
    browser's channel: length-prefixed messages, every read bounded in time."""

    def command(self):
        return [LAUNCHER, "-native-messaging"]

    def setUp(self):
        self.proc = subprocess.Popen(self.command(), stdin=subprocess.PIPE,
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

    def send_frame(self, frame):
        self.send(json.dumps({"type": "frame", "data": base64.b64encode(frame).decode()}).encode())

    def next_frame(self, accept, what):
        """The first frame to the guest that accept() takes (not None), within RUN_TIMEOUT; frames
        before it (ARP, the gateway's own announcements) are passed over."""
        deadline = time.monotonic() + RUN_TIMEOUT
        while time.monotonic() < deadline:
            message = json.loads(self.answer())
            self.assertEqual(message["type"], "frame", message)
            found = accept(base64.b64decode(message["data"]))
            if found is not None:
                return found
        self.fail("no %s in time" % what)



class NativeMessagingTest(NativeChannel):
    """Standard input and output carry bytes unchanged (binary mode): a length prefix holding a
    line feed and a Ctrl+Z, and a body with a CR LF inside, arrive whole; the userspace network
    answers a DHCP discover sent through them."""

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


class NativeHostByProgramNameTest(NativeChannel):
    """A copy of the exe whose name begins with tamrinet-native-host, in any letter case, is the
    native messaging host when started with no arguments, as a browser starts it."""

    def command(self):
        folder = tempfile.mkdtemp(prefix="w11r-host-")
        self.addCleanup(shutil.rmtree, folder, True)
        copy = os.path.join(folder, "Tamrinet-Native-Host-x64.exe")
        shutil.copyfile(EXE, copy)
        return [RUNNER, PREFIX, copy]

    def test_open_without_arguments_is_ready(self):
        self.send(b'{"type":"open"}')
        self.assertEqual(self.answer(), b'{"type":"ready"}')
        self.proc.stdin.close()
        self.assertEqual(self.proc.wait(timeout=RUN_TIMEOUT), 0)


NAMESPACE = "w11r-ns"
GUEST_MAC = bytes.fromhex("525400aa0002")
GUEST_IP = [10, 77, 0, 2]
GATEWAY_IP = [10, 77, 0, 1]


def dhcp_request(mac, address, server, xid=0x1234):
    bootp = struct.pack("!BBBBIHH4s4s4s4s16s64s128s", 1, 1, 6, 0, xid, 0, 0x8000, b"\0" * 4,
                        b"\0" * 4, b"\0" * 4, b"\0" * 4, mac + b"\0" * 10, b"\0" * 64, b"\0" * 128)
    options = (b"\x63\x82\x53\x63" + b"\x35\x01\x03" + b"\x32\x04" + bytes(address)
               + b"\x36\x04" + bytes(server) + b"\xff")
    packet = frames.ipv4([0] * 4, [255] * 4, 17, frames.udp([0] * 4, 68, [255] * 4, 67, bootp + options))
    return frames.ethernet(frames.BROADCAST, mac, 0x0800, packet)


def dns_query(ident, name, qtype=1):
    question = b"".join(bytes([len(label)]) + label.encode() for label in name.split(".")) + b"\0"
    return struct.pack("!HHHHHH", ident, 0x0100, 1, 0, 0, 0) + question + struct.pack("!HH", qtype, 1)


def skip_name(message, i):
    while message[i]:
        if message[i] & 0xC0 == 0xC0:
            return i + 2
        i += 1 + message[i]
    return i + 1


def dns_answer_addresses(frame, ident):
    """(rcode, [A record addresses as text]) of the DNS answer with this id in a frame from
    10.77.0.1:53, or None for any other frame."""
    if len(frame) < 14 + 20 + 8 + 12 or frame[12:14] != b"\x08\x00" or frame[23] != 17:
        return None
    udp_start = 14 + (frame[14] & 0x0F) * 4
    sport, = struct.unpack("!H", frame[udp_start:udp_start + 2])
    message = frame[udp_start + 8:]
    if sport != 53 or struct.unpack("!H", message[:2])[0] != ident:
        return None
    flags, qdcount, ancount = struct.unpack("!HHH", message[2:8])
    i = 12
    for _ in range(qdcount):
        i = skip_name(message, i) + 4
    addresses = []
    for _ in range(ancount):
        i = skip_name(message, i)
        rtype, _, _, length = struct.unpack("!HHIH", message[i:i + 10])
        if rtype == 1 and length == 4:
            addresses.append(".".join(str(b) for b in message[i + 10:i + 14]))
        i += 10 + length
    return flags & 0x0F, addresses


@unittest.skipUnless(os.geteuid() == 0 and shutil.which("ip"), "needs root and ip for a network namespace")
class NativeDnsInNamespaceTest(NativeChannel):
    """A guest's DNS query for an A record goes to the host's resolver (getaddrinfo under wine)
    and comes back as an answer frame. The host runs in a namespace of its own with only loopback,
    whose hosts file knows echo.test and whose resolver address answers nothing: the name
    resolves without any network and never through this machine's own resolver."""

    @classmethod
    def setUpClass(cls):
        # Wine makes a program's sockets in its wine server: a server started from inside the
        # namespace would put the later tests' listening sockets there. So a server outside comes
        # first (one already running stays; this one ends 30 s after its last program).
        subprocess.run([RUNNER, PREFIX, "--init"], check=True, timeout=RUN_TIMEOUT)
        subprocess.run(["wineserver", "-p30"], env=dict(os.environ, WINEPREFIX=PREFIX),
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       timeout=RUN_TIMEOUT)
        cls.etc = "/etc/netns/" + NAMESPACE
        subprocess.run(["ip", "netns", "del", NAMESPACE], stderr=subprocess.DEVNULL, timeout=RUN_TIMEOUT)
        subprocess.run(["ip", "netns", "add", NAMESPACE], check=True, timeout=RUN_TIMEOUT)
        subprocess.run(["ip", "-n", NAMESPACE, "link", "set", "lo", "up"], check=True, timeout=RUN_TIMEOUT)
        os.makedirs(cls.etc, exist_ok=True)
        with open(os.path.join(cls.etc, "hosts"), "w") as f:
            f.write("127.0.0.1 localhost\n198.18.0.2 echo.test\n")
        with open(os.path.join(cls.etc, "resolv.conf"), "w") as f:
            f.write("nameserver 127.0.0.1\noptions timeout:1 attempts:1\n")

    @classmethod
    def tearDownClass(cls):
        subprocess.run(["ip", "netns", "del", NAMESPACE], timeout=RUN_TIMEOUT)
        shutil.rmtree(cls.etc, ignore_errors=True)

    def command(self):
        return ["ip", "netns", "exec", NAMESPACE, LAUNCHER, "-native-messaging"]

    def lease(self):
        self.send(b'{"type":"open"}')
        self.assertEqual(self.answer(), b'{"type":"ready"}')
        self.send_frame(frames.dhcp_discover(GUEST_MAC))
        self.assertEqual(self.next_frame(frames.parse_dhcp_reply, "DHCP offer"), (2, "10.77.0.2"))
        self.send_frame(dhcp_request(GUEST_MAC, GUEST_IP, GATEWAY_IP))
        self.assertEqual(self.next_frame(frames.parse_dhcp_reply, "DHCP ack"), (5, "10.77.0.2"))

    def guest_answers_arp(self, accept):
        """accept, after answering the gateway's ARP requests for the guest's address as the
        guest's own stack would."""
        def wrapped(frame):
            request = frame[12:14] == b"\x08\x06" and frame[20:22] == b"\x00\x01"
            if request and frame[38:42] == bytes(GUEST_IP):
                reply = struct.pack("!HHBBH6s4s6s4s", 1, 0x0800, 6, 4, 2, GUEST_MAC, bytes(GUEST_IP),
                                    frame[22:28], frame[28:32])
                self.send_frame(frames.ethernet(frame[6:12], GUEST_MAC, 0x0806, reply))
                return None
            return accept(frame)
        return wrapped

    def ask(self, ident, name):
        query = frames.udp(GUEST_IP, 40000 + ident, GATEWAY_IP, 53, dns_query(ident, name))
        self.send_frame(frames.ethernet(frames.GATEWAY_MAC, GUEST_MAC, 0x0800,
                                        frames.ipv4(GUEST_IP, GATEWAY_IP, 17, query, ident=ident)))
        return self.next_frame(self.guest_answers_arp(lambda frame: dns_answer_addresses(frame, ident)),
                               "DNS answer")

    def test_a_record_from_the_hosts_file(self):
        self.lease()
        self.assertEqual(self.ask(0x4101, "echo.test"), (0, ["198.18.0.2"]))
        # A name the hosts file does not know finds no server: no address, never one from outside.
        rcode, addresses = self.ask(0x4102, "missing.test")
        self.assertEqual(addresses, [])
        self.assertNotEqual(rcode, 0)


class TlsServerTest(unittest.TestCase):
    """The server over TLS with a certificate the test makes: HTTPS, HTTP/2 chosen by ALPN, and
    the admin API, each through curl on loopback."""

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="w11r-tls-")
        cls.cert = os.path.join(cls.folder, "cert.pem")
        cls.key = os.path.join(cls.folder, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                        "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1",
                        "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", cls.key, "-out", cls.cert],
                       check=True, capture_output=True, timeout=RUN_TIMEOUT)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder, ignore_errors=True)

    def setUp(self):
        self.gw = Gateway(LAUNCHER, "-admin-token", ADMIN, "-tls-cert", self.cert, "-tls-key", self.key)
        self.addCleanup(self.gw.close)
        self.gw.wait_ready()

    def curl(self, path, *args):
        """(HTTP version, status, body) of one request through curl, which checks the certificate."""
        done = subprocess.run(["curl", "-sS", "--max-time", "30", "--cacert", self.cert, *args,
                               "-w", "\n%{http_version} %{http_code}",
                               "https://127.0.0.1:%d%s" % (self.gw.port, path)],
                              capture_output=True, timeout=RUN_TIMEOUT)
        self.assertEqual(done.returncode, 0, done.stderr.decode(errors="replace") + self.gw.log())
        body, _, last = done.stdout.rpartition(b"\n")
        version, status = last.decode().split()
        return version, int(status), body

    def test_health_over_https_and_http2(self):
        version, status, body = self.curl("/health", "--http1.1")
        self.assertEqual((version, status), ("1.1", 200))
        self.assertEqual(json.loads(body)["ok"], True)
        version, status, body = self.curl("/health", "--http2")
        self.assertEqual((version, status), ("2", 200))
        self.assertEqual(json.loads(body)["ok"], True)

    def test_admin_session_create_and_revoke(self):
        admin = ["-H", "Authorization: Bearer " + ADMIN]
        for http in ("--http1.1", "--http2"):
            with self.subTest(http=http):
                version, status, body = self.curl("/v1/sessions", http, *admin, "-X", "POST",
                                                  "-H", "Content-Type: application/json",
                                                  "--data", '{"origin": "https://localhost:3000"}')
                self.assertEqual(status, 201, body)
                session = json.loads(body)
                self.assertEqual(session["origin"], "https://localhost:3000")
                revoke = ["/v1/sessions/" + session["id"], http, *admin, "-X", "DELETE"]
                self.assertEqual(self.curl(*revoke)[1], 204)
                self.assertEqual(self.curl(*revoke)[1], 404)
        self.assertIn(b"tamrinet_sessions 0\n", self.curl("/metrics")[2])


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
    RUNNER, PREFIX, EXE = runner, prefix, exe = sys.argv[1:4]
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
