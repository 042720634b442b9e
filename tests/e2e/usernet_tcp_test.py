"""TCP through the userspace network, seen by a real Linux guest.

Usage: usernet_tcp_test.py BUILD_DIR   (root; makes and removes its own namespaces)

The test host (tcp_servers.py in srv) serves HTTP, echo, half-close, answer-on-EOF, reset and hold
ports; SYNs to its port 81 are dropped by a firewall rule, and nothing listens on its port 9.
hostPathTest runs the shared checks from gw over the kernel's own path, which proves the test
host and the clients; the other classes run them from the guest, each over a network of its own:
a plain bridge, a bridge that drops, duplicates and reorders frames, and the program running as a
native messaging host. Large files live in a temporary folder, removed at the end.
"""
import json
import os
import resource
import subprocess
import sys
import threading
import time
import unittest

from harness import bridge as bridge_program
from harness import peer
from harness import support
from harness import tcp_payload
from peers import tcp_servers as ports
from harness import topology as topo

BUILD = sys.argv.pop(1) if len(sys.argv) > 1 else "build"
GATEWAY = os.path.join(BUILD, "tamrinet-gateway")
CLIENT = peer("tcp_client.py")
TAP = bridge_program.TAP
MAC = "52:54:00:aa:00:01"
SRV = topo.SRV_IP
GATEWAY_IP = "10.77.0.1"
DROPPED_PORT = 81  # SYNs dropped by the test host's firewall: a host connect there waits
REFUSED_PORT = 9  # nothing listens
BIG = 100 * 1024 * 1024
MIB = 1024 * 1024
OPEN_FILES = 16384  # the bridge's host sockets for thousands of guest connections
ATTEMPT_LIMIT = 10  # host connection attempts that may wait at once
DNS_QUERY_LIMIT = 128  # queries one DNS-over-TCP connection serves

work = None  # temporary folder with the upload file
upload_sha = None
download_sha = None


def client(ns, *args, timeout=120):
    """Runs a tcp_client.py command in ns; returns its last JSON line."""
    out = topo.run(topo.in_ns(ns, sys.executable, CLIENT, *map(str, args)), check=False,
                   timeout=timeout)
    lines = out.stdout.strip().splitlines()
    if not lines:
        raise AssertionError(f"tcp_client {args[0]} printed nothing: {out.stderr}")
    return json.loads(lines[-1])


def upload(ns, path, max_time=240):
    """PUTs the file to /sink with curl in ns; returns (curl status, the server's answer)."""
    out = topo.run(topo.in_ns(ns, "curl", "-sS", "--connect-timeout", "5", "--max-time",
                              str(max_time), "-T", path, f"http://{SRV}/sink"),
                   check=False, timeout=max_time + 10)
    return out.returncode, out.stdout.strip() + out.stderr.strip()


def curl_connect(ns, host, port):
    """curl's exit status and elapsed seconds for a request to host:port."""
    out = topo.run(topo.in_ns(ns, "curl", "-sS", "--connect-timeout", "10", "-o", "/dev/null",
                              "-w", "%{time_total}", f"http://{host}:{port}/"),
                   check=False, timeout=30)
    return out.returncode, float(out.stdout or "nan")


def setUpModule():
    global work, upload_sha, download_sha
    # Children inherit the limit: the bridge needs a host socket per guest connection.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, OPEN_FILES), max(hard, OPEN_FILES)))
    work = topo.module_workspace("usernet_tcp_")
    upload_sha = tcp_payload.write_file(os.path.join(work, "upload"), BIG, 2)
    download_sha = tcp_payload.sha256(BIG, 1)
    topo.drop_syns(topo.SRV, SRV, DROPPED_PORT)


class sharedChecks:
    """Checks that hold over any working path to the test host from the namespace NS of the
    class that takes them in; its measured_pid() names the process that carries the connections
    (its memory is read), or None."""

    def test_download_and_upload_100_mb(self):
        status, count, sha, err = topo.download(self.NS, SRV, BIG)
        self.assertEqual(status, 0, err)
        self.assertEqual((count, sha), (BIG, download_sha))
        status, answer = upload(self.NS, os.path.join(work, "upload"))
        self.assertEqual(status, 0, answer)
        self.assertEqual(answer, upload_sha)

    def test_half_close_from_each_side(self):
        # The client ends its sending side first; the server answers after that EOF.
        got = client(self.NS, "upload-then-eof", SRV, ports.ANSWER_ON_EOF_PORT, MIB, 4)
        self.assertEqual(got, {"answer": f"{MIB} {tcp_payload.sha256(MIB, 4)}"})
        # The server ends its sending side first; the client reads EOF and still sends.
        token = f"{self.NS}-{time.monotonic_ns()}"
        got = client(self.NS, "host-half-close", SRV, ports.HALF_CLOSE_PORT, token, MIB)
        self.assertEqual(got, {"before_eof": f"HELLO {token}\n",
                               "report": f"{MIB} {tcp_payload.sha256(MIB, 3)}"})

    def test_host_reset_ends_only_its_connection(self):
        size = 16 * MIB
        result = {}

        def parallel():
            result["download"] = topo.download(self.NS, SRV, size, max_time=60, limit_rate="4M")

        other = threading.Thread(target=parallel)
        other.start()
        time.sleep(0.5)
        got = client(self.NS, "reset", SRV, ports.RESET_PORT, 2 * MIB)
        overlapped = other.is_alive()
        other.join(timeout=90)
        self.assertFalse(other.is_alive(), "the parallel download did not end")
        self.assertEqual(got.get("ending"), "reset", got)
        self.assertTrue(overlapped, "the parallel download ended before the reset")
        status, count, sha, err = result["download"]
        self.assertEqual(status, 0, err)
        self.assertEqual((count, sha), (size, tcp_payload.sha256(size, 1)))

    def test_200_simultaneous_connections_carry_1_mb_each(self):
        # A sanitized build runs about three times slower, and a busy machine slower still: a
        # connection that met loss at its end then waits out a backed-off retransmission.
        seconds = 360 if support.SANITIZER else 150
        got = client(self.NS, "echo-many", SRV, ports.ECHO_PORT, 200, MIB, seconds,
                     timeout=seconds + 50)
        self.assertEqual((got.get("connected"), got.get("matching")), (200, 200), got)

    def test_2000_idle_connections_stay_open(self):
        count = 2000
        pid = self.measured_pid()
        if pid:
            with open(f"/proc/{pid}/comm") as f:
                self.assertEqual(f.read().strip(), "tap_bridge")
        before = support.resident_kib(pid) if pid else None
        with subprocess.Popen(topo.in_ns(self.NS, sys.executable, CLIENT, "hold", SRV,
                                         str(ports.HOLD_PORT), str(count)),
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True) as proc:
            opened = json.loads(support.read_line(proc.stdout, "the count of opened connections", 120) or "{}")
            self.assertEqual(opened.get("opened"), count, opened)
            time.sleep(2)
            after = support.resident_kib(pid) if pid else None
            proc.stdin.write("check\n")
            proc.stdin.flush()
            checked = json.loads(support.read_line(proc.stdout, "the check of the open connections", 60) or "{}")
            self.assertEqual(checked, {"alive": count, "ended": 0})
        if pid:
            per_connection = (after - before) * 1024 / count
            print(f"\n  bridge VmRSS {before} KiB before, {after} KiB with {count} idle "
                  f"connections: {per_connection:.0f} bytes per connection", file=sys.stderr)
            self.assertLess(after - before, count * 64, "more than 64 KiB per idle connection")


class hostPathTest(sharedChecks, unittest.TestCase):
    """The shared checks from gw, over the kernel's path: the test host works."""

    NS = topo.GW

    def measured_pid(self):
        return None

    def test_ports_without_a_server_and_behind_the_firewall(self):
        status, _ = curl_connect(self.NS, SRV, REFUSED_PORT)
        self.assertEqual(status, 7)
        self.assertEqual(client(self.NS, "connect", SRV, DROPPED_PORT, 2).get("result"), "timeout")


def start_bridge(log_name, *extra):
    return bridge_program.start(BUILD, *extra, log_path=os.path.join(BUILD, log_name))


class bridgedTest(unittest.TestCase):
    """A fresh userspace network per class: the bridge started with BRIDGE_ARGS, the guest leased
    by DHCP, and TCP from the guest shown to work before any test of the class runs."""

    NS = topo.GUEST
    BRIDGE_ARGS = ()

    @classmethod
    def setUpClass(cls):
        cls.bridge = start_bridge(f"usernet_tcp_{cls.__name__}.log", *cls.BRIDGE_ARGS)
        cls.addClassCleanup(cls.bridge.stop)
        topo.lease(TAP, MAC, peer("udhcpc_script.sh"))
        probe = client(topo.GUEST, "connect", SRV, ports.HTTP_PORT, 5)
        if probe["result"] != "connected":
            log = "\n".join(cls.bridge.stderr_text().strip().splitlines()[-5:])
            raise AssertionError(
                f"TCP from the guest does not work: a connect to {SRV}:{ports.HTTP_PORT} ended "
                f"with {probe['result']} after {probe['seconds']} s"
                + (f"; the bridge's last lines:\n{log}" if log else ""))

    def measured_pid(self):
        return self.bridge.proc.pid


class userspaceTcpTest(sharedChecks, bridgedTest):
    def test_refused_destinations(self):
        # (host, port, seconds within which the refusal comes)
        cases = [(SRV, REFUSED_PORT, 5.0),  # after the host's own connect is refused
                 ("169.254.169.254", 80, 1.0)]  # at once, without a host connect
        for host, port, within in cases:
            with self.subTest(host=host, port=port):
                status, seconds = curl_connect(self.NS, host, port)
                self.assertEqual(status, 7, f"after {seconds} s")
                self.assertLess(seconds, within)

    def test_dns_over_tcp(self):
        out = topo.run(topo.in_ns(self.NS, "dig", "+tcp", "+tries=1", "+time=3",
                                  f"@{GATEWAY_IP}", "echo.test"), check=False).stdout
        self.assertIn("status: NOERROR", out)
        self.assertRegex(out, r"echo\.test\.\s+0\s+IN\s+A\s+198\.18\.0\.2")

    def test_dns_over_tcp_serves_a_limited_number_of_queries(self):
        got = client(self.NS, "dns-many", GATEWAY_IP, "echo.test", DNS_QUERY_LIMIT + 1)
        self.assertEqual(got.get("answers"), DNS_QUERY_LIMIT, got)
        self.assertEqual(got["good"], DNS_QUERY_LIMIT, got)
        self.assertIn(got["ending"], ("eof", "reset"), got)

    def test_dns_over_tcp_closes_a_silent_connection(self):
        got = client(self.NS, "dns-idle", GATEWAY_IP, 10)
        self.assertIn(got.get("ending"), ("eof", "reset"), got)
        self.assertTrue(1.5 <= got["seconds"] <= 5, got)


class attemptLimitTest(bridgedTest):
    """Connection attempts waiting for their host connection are limited. The waiting attempts
    end only when the host's connect gives up (minutes), so the class's network goes with it."""

    def test_a_syn_beyond_the_waiting_attempts_is_ignored(self):
        waiting = subprocess.Popen(topo.in_ns(self.NS, sys.executable, CLIENT, "pending", SRV,
                                              str(DROPPED_PORT)),
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

        def command(line):
            waiting.stdin.write(line + "\n")
            waiting.stdin.flush()
            return json.loads(support.read_line(waiting.stdout, "the answer to " + repr(line), 60) or "{}")

        with waiting:
            command(f"add {ATTEMPT_LIMIT - 1}")
            time.sleep(0.5)
            # One place left: a new connection gets through.
            got = client(self.NS, "connect", SRV, ports.HTTP_PORT, 3)
            self.assertEqual(got["result"], "connected",
                             f"with {ATTEMPT_LIMIT - 1} attempts waiting: {got}")
            command("add 1")
            time.sleep(0.5)
            # Every place taken: the SYN gets no answer at all, not even a reset.
            got = client(self.NS, "connect", SRV, ports.HTTP_PORT, 3)
            self.assertEqual(got["result"], "timeout",
                             f"with {ATTEMPT_LIMIT} attempts waiting: {got}")
            self.assertEqual(command("status"), {"waiting": ATTEMPT_LIMIT, "ended": []})


class lossyLinkTest(bridgedTest):
    """Frames lost, duplicated and reordered both ways between the guest and the network."""

    BRIDGE_ARGS = ("--drop", "0.02", "--duplicate", "0.01", "--reorder", "0.01", "--seed", "7")
    test_download_and_upload_100_mb = sharedChecks.test_download_and_upload_100_mb


class nativeHostTest(bridgedTest):
    """The network inside the program running as a native messaging host."""

    BRIDGE_ARGS = ("--native-host", GATEWAY)

    def test_download_100_mb(self):
        status, count, sha, err = topo.download(self.NS, SRV, BIG)
        self.assertEqual(status, 0, err)
        self.assertEqual((count, sha), (BIG, download_sha))


if __name__ == "__main__":
    unittest.main(verbosity=2)
