"""Live capture (GET /v1/capture) and the status route (GET /v1/status) with a real Linux guest.

Usage: capture_test.py BUILD_DIR   (root; makes and removes its own namespaces)

The gateway runs in gw; tap_bridge, also in gw, carries a guest TAP's frames over /v1/ethernet
(topology.py). Two readers capture while a guest leases an address, resolves a name, pings a
private address the egress policy refuses and downloads 20 MB; the guest then reconnects through
a second tunnel: curl writing the capture to a file, and curl piped into tshark, which prints the
frames as they come. Both are ended with DELETE /v1/capture/{id} once the guest is quiet. tshark
reads the file, and its frames and bytes each way match the relay's counters: the second tunnel's
own figures from the status route (its frames told apart by time) and the gateway's totals from
/health; the refused frames carry their comment; the statistics blocks at the end say what each
reader got. The status route shows the open tunnel and its session and never a token. A reader
that never reads does not stop a 100 MB download nor grow the gateway's memory beyond a bound.
Over plain HTTP/1.1 and over TLS with HTTP/2.
"""
import calendar
import json
import os
import re
import struct
import subprocess
import sys
import threading
import time
import unittest

from harness import bridge as bridge_program
from harness import certificates
from harness import gateway_server
from harness import peer
from harness import support
from harness import tcp_payload
from harness import topology as topo

BUILD = os.path.abspath(sys.argv.pop(1) if len(sys.argv) > 1 else "build")
GATEWAY = os.path.join(BUILD, "tamrinet-gateway")
TAP = bridge_program.TAP
MAC = "52:54:00:aa:00:01"
GATEWAY_IP = "10.77.0.1"
REFUSED_IP = "192.168.1.1"  # private: the egress policy refuses frames to it
PAGE_ORIGIN = "http://vm.test"
ADMIN_TOKEN = "capture-test-admin-token-0123456789abcdef"
DOWNLOAD = 20 * 1024 * 1024
BIG_DOWNLOAD = 100 * 1024 * 1024
# The gateway's memory may grow this much while a reader that never reads is attached: its ring
# (4 MiB) fills, HTTP/2 holds a little more; a capture that buffered for its reader would grow
# by the whole download.
STALLED_READER_GROWTH_KIB = 16 * 1024
FIELDS = ["frame.time_epoch", "frame.len", "frame.packet_flags_direction", "frame.comment",
          "ip.dst", "_ws.col.Protocol"]
INBOUND, OUTBOUND = 1, 2  # epb_flags: from the guest, to the guest
REFUSED = "refused by the egress policy"

work = None


def setUpModule():
    global work
    work = topo.module_workspace("capture_", ADMIN_TOKEN)
    certificates.self_signed_certificate(work)
    # The token goes to curl in a header file, not on its command line.
    with open(os.path.join(work, "admin-header"), "w") as f:
        f.write("Authorization: Bearer %s\n" % ADMIN_TOKEN)


def pcapng_blocks(data):
    """(type, body) of every block; body is what lies between the two total lengths."""
    at, out = 0, []
    while at + 12 <= len(data):
        kind, total = struct.unpack_from("<II", data, at)
        assert total >= 12 and total % 4 == 0 and at + total <= len(data), (at, total, len(data))
        assert struct.unpack_from("<I", data, at + total - 4)[0] == total
        out.append((kind, data[at + 8:at + total - 4]))
        at += total
    assert at == len(data), "bytes after the last block"
    return out


def statistics_of(path):
    """The counts of the capture file's one statistics block: (seen, lost, delivered)."""
    with open(path, "rb") as f:
        blocks = pcapng_blocks(f.read())
    stats = [body for kind, body in blocks if kind == 5]
    assert len(stats) == 1, "%d statistics blocks" % len(stats)
    body, at, options = stats[0], 12, {}
    while at + 4 <= len(body):
        code, length = struct.unpack_from("<HH", body, at)
        if code == 0:
            break
        options[code] = body[at + 4:at + 4 + length]
        at += 4 + (length + 3) // 4 * 4
    count = lambda code: struct.unpack("<Q", options[code])[0]
    return count(4), count(7), count(8)


def frames_of(lines):
    """tshark's field lines as records."""
    out = []
    for line in lines:
        values = line.rstrip("\n").split("\t")
        if len(values) < len(FIELDS):
            continue
        out.append({"time": float(values[0]), "len": int(values[1]),
                    "direction": int(values[2], 16) & 3, "comment": values[3],
                    "dst": values[4], "protocol": values[5]})
    return out


def tally(frames):
    """What the relay counts, from captured frames."""
    inbound = [f for f in frames if f["direction"] == INBOUND and not f["comment"]]
    outbound = [f for f in frames if f["direction"] == OUTBOUND]
    return {"framesFromGuest": len(inbound), "bytesFromGuest": sum(f["len"] for f in inbound),
            "framesToGuest": len(outbound), "bytesToGuest": sum(f["len"] for f in outbound),
            "framesDropped": sum(1 for f in frames if f["comment"] == REFUSED)}


def epoch_of(instant):
    """An RFC 3339 instant of the status route ("2027-01-04T01:01:42.618233106Z") in seconds."""
    m = re.match(r"(\d+)-(\d+)-(\d+)T(\d+):(\d+):(\d+)(?:\.(\d+))?Z$", instant)
    return calendar.timegm(tuple(map(int, m.groups()[:6]))) + float("0." + (m.group(7) or "0"))


class capturingGateway:
    """A gateway in gw, and what a test asks of it over HTTP/1.1 or, with tls, HTTP/2."""

    def __init__(self, port, tls):
        self.port, self.tls = port, tls
        args = ["-admin-token-file", os.path.join(work, "admin-token")]
        if tls:
            args += ["-tls-cert", os.path.join(work, "cert.pem"), "-tls-key", os.path.join(work, "key.pem")]
        self.process = topo.start_gateway(GATEWAY, port, *args,
                                          stderr_path=os.path.join(work, "gateway-%d.log" % port))

    def url(self, path, scheme="http"):
        return "%s%s://127.0.0.1:%d%s" % (scheme, "s" if self.tls else "", self.port, path)

    def curl_args(self):
        version = ["--http2", "-k"] if self.tls else ["--http1.1"]
        return ["curl", "-sS", *version, "-H", "@" + os.path.join(work, "admin-header")]

    def request(self, method, path, body=None):
        """(HTTP version, status, body text) of one admin request."""
        cmd = self.curl_args() + ["--max-time", "10", "-X", method, "-w", "\n%{http_version} %{http_code}"]
        if body is not None:
            cmd += ["-d", body]
        out = topo.run(topo.in_ns(topo.GW, *cmd, self.url(path)), check=False)
        assert out.returncode == 0, out.stderr
        text, _, last = out.stdout.rpartition("\n")
        version, status = last.split()
        return version, int(status), text

    def status(self):
        version, status, text = self.request("GET", "/v1/status")
        assert status == 200, text
        return json.loads(text), text

    def health(self):
        return topo.gateway_health(self.port, self.tls)

    def stop(self):
        self.process.stop()


class captureReader:
    """curl reading /v1/capture in gw: into a file, or piped through tee into tshark, whose
    field lines are collected as they come."""

    def __init__(self, gateway, path, live=False, query="", limit_rate=None):
        self.path, self.lines = path, []
        cmd = gateway.curl_args() + ["-N", "-o", "-" if live else path]
        if limit_rate:
            cmd += ["--limit-rate", limit_rate]
        cmd.append(gateway.url("/v1/capture" + query))
        if live:
            fields = " ".join("-e " + f for f in FIELDS)
            pipeline = "%s | tee %s | tshark -l -r - -T fields %s" % (
                " ".join("'%s'" % a for a in cmd), path, fields)
            cmd = ["sh", "-c", pipeline]
        self.proc = subprocess.Popen(topo.in_ns(topo.GW, *cmd), stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
        self.reader = threading.Thread(target=self._collect, daemon=True)
        self.reader.start()

    def _collect(self):
        for line in self.proc.stdout:
            self.lines.append(line)

    def wait(self, timeout=30):
        try:
            self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise AssertionError("the capture reader did not end")
        self.reader.join(timeout=10)
        err = self.proc.stderr.read()
        self.close_pipes()
        return self.proc.returncode, err

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.reader.join(timeout=10)
        self.close_pipes()

    def close_pipes(self):
        for pipe in (self.proc.stdout, self.proc.stderr):
            if not pipe.closed:
                pipe.close()


def read_file_with_tshark(path):
    out = topo.run(["tshark", "-r", path, "-T", "fields", *sum((["-e", f] for f in FIELDS), [])],
                   check=False)
    assert out.returncode == 0, out.stderr
    return out.stdout.splitlines()


class captureChecks:
    """Run by a class that sets TLS and PORT: one gateway for the class."""

    @classmethod
    def setUpClass(cls):
        cls.gateway = capturingGateway(cls.PORT, cls.TLS)
        cls.addClassCleanup(cls.gateway.stop)

    def start_bridge(self):
        args = bridge_program.websocket(self.gateway.url("/v1/ethernet", "ws"), os.path.join(work, "admin-token"),
                                        "--ws-client", "raw", "--origin", PAGE_ORIGIN)
        if self.TLS:
            args.append("--insecure")
        bridge = bridge_program.start(BUILD, *args, log_path=os.path.join(work, "bridge.log"))
        self.addCleanup(bridge.stop)
        return bridge

    def wait_captures(self, count):
        support.wait_until(lambda: len(self.gateway.status()[0]["captures"]) == count,
                           "%d captures in the status" % count)

    def quiet_figures(self):
        """The open tunnel's figures once they stay the same for a second."""
        last = None
        for _ in range(40):
            figures = self.gateway.status()[0]["tunnel"]
            if last is not None and figures == last:
                return figures
            last = figures
            time.sleep(0.5)
        raise AssertionError("the tunnel never went quiet: %s" % last)

    def test_capture_follows_the_vm_slot_and_matches_the_relays_counters(self):
        gateway_server.wait_slot_free(self.gateway.health, log=self.gateway.process.stderr_text)
        status, _ = self.gateway.status()
        self.assertIsNone(status["tunnel"])
        before = self.gateway.health()
        to_file = captureReader(self.gateway, os.path.join(work, "file.pcapng"))
        live = captureReader(self.gateway, os.path.join(work, "live.pcapng"), live=True)
        self.addCleanup(to_file.stop)
        self.addCleanup(live.stop)
        self.wait_captures(2)
        # A session of the test's own: its token must not show either.
        version, code, created = self.gateway.request("POST", "/v1/sessions", "{}")
        self.assertEqual(code, 201, created)
        own_token = json.loads(created)["token"]

        bridge = self.start_bridge()
        lease = topo.lease(TAP, MAC, peer("udhcpc_script.sh"))
        self.assertEqual(lease["ip"], "10.77.0.2", lease)
        answer = topo.guest("dig", "@" + GATEWAY_IP, "+short", "+tries=1", "+time=3", "srv.test", "A")
        self.assertEqual(answer.stdout.split(), [topo.SRV_IP], answer.stdout + answer.stderr)
        topo.guest("ping", "-c", "1", "-W", "1", REFUSED_IP)
        code, count, sha, err = topo.download(topo.GUEST, topo.SRV_IP, DOWNLOAD, limit_rate="40M")
        self.assertEqual((code, count, sha), (0, DOWNLOAD, tcp_payload.sha256(DOWNLOAD, 1)), err)

        # tshark has shown the lease and the name lookup while the capture still runs.
        support.wait_until(lambda: {"DHCP", "DNS"} <= {f["protocol"] for f in frames_of(live.lines)},
                           "tshark to show DHCP and DNS live", detail=lambda: "".join(live.lines[:20]))

        status, text = self.gateway.status()
        self.assertEqual(version, "2" if self.TLS else "1.1")
        tunnel = status["tunnel"]
        self.assertIn(tunnel["session"], [s["id"] for s in status["sessions"]])
        self.assertEqual(tunnel["origin"], PAGE_ORIGIN)
        self.assertTrue(tunnel["peer"].startswith("127.0.0.1:"), tunnel)
        self.assertGreaterEqual(tunnel["bytesToGuest"], DOWNLOAD)
        self.assertEqual(len(status["captures"]), 2)
        for secret in (ADMIN_TOKEN, own_token):
            self.assertNotIn(secret, text)
        self.assertNotIn('"token"', text)
        # No session token at all: 32 random bytes are 43 characters of URL-safe base64.
        self.assertIsNone(re.search(r"[A-Za-z0-9_-]{43}", text), text)

        self.assertEqual(bridge.stop(), 0)
        gateway_server.wait_slot_free(self.gateway.health, log=self.gateway.process.stderr_text)
        self.assertIsNone(self.gateway.status()[0]["tunnel"])

        # The next tunnel's frames come into the same captures.
        self.start_bridge()
        topo.lease(TAP, MAC, peer("udhcpc_script.sh"))
        topo.run(topo.in_ns(topo.GUEST, "ip", "link", "set", TAP, "down"))
        second = self.quiet_figures()
        totals = self.gateway.health()
        for reader in self.gateway.status()[0]["captures"]:
            self.assertEqual(self.gateway.request("DELETE", "/v1/capture/" + reader["id"])[1], 204)
        for reader in (to_file, live):
            code, err = reader.wait()
            self.assertEqual(code, 0, err)
        self.assertEqual(self.gateway.status()[0]["tunnel"], second, "frames moved during the cut")
        self.assertEqual(self.gateway.status()[0]["captures"], [])

        frames = frames_of(read_file_with_tshark(to_file.path))
        started = epoch_of(second["startedAt"])
        first_part = [f for f in frames if f["time"] < started]
        second_part = [f for f in frames if f["time"] >= started]
        self.assertIn("DNS", {f["protocol"] for f in first_part})
        self.assertIn("DHCP", {f["protocol"] for f in second_part})
        self.assertEqual(tally(second_part), {k: second[k] for k in tally([])})
        whole, counted = tally(frames), ("bytesFromGuest", "bytesToGuest", "framesDropped")
        self.assertEqual({k: whole[k] for k in counted}, {k: totals[k] - before[k] for k in counted})
        refused = [f for f in frames if f["comment"]]
        self.assertTrue(all(f["comment"] == REFUSED for f in refused), refused)
        self.assertIn(REFUSED_IP, {f["dst"] for f in refused})

        print("captured %d frames (%d of the second tunnel), %d refused; tshark live: %d, %d lost"
              % (len(frames), len(second_part), len(refused), len(frames_of(live.lines)),
                 statistics_of(live.path)[1]))
        # The file's reader kept up; the live one says what it got and what it lost.
        self.assertEqual(statistics_of(to_file.path), (len(frames), 0, len(frames)))
        seen, lost, delivered = statistics_of(live.path)
        self.assertEqual(seen, len(frames))
        self.assertEqual(delivered, len(frames_of(live.lines)))
        self.assertEqual(delivered + lost, seen)

    def test_a_reader_that_never_reads_holds_back_neither_the_tunnel_nor_memory(self):
        self.start_bridge()
        topo.lease(TAP, MAC, peer("udhcpc_script.sh"))
        # A first download brings the gateway's buffers to their working size.
        code, count, sha, err = topo.download(topo.GUEST, topo.SRV_IP, DOWNLOAD)
        self.assertEqual((code, count), (0, DOWNLOAD), err)
        pid = self.gateway.process.proc.pid
        resident = support.resident_kib(pid)

        stalled = captureReader(self.gateway, os.path.join(work, "stalled.pcapng"), limit_rate="1")
        self.addCleanup(stalled.stop)
        self.wait_captures(1)
        code, count, sha, err = topo.download(topo.GUEST, topo.SRV_IP, BIG_DOWNLOAD)
        self.assertEqual((code, count, sha), (0, BIG_DOWNLOAD, tcp_payload.sha256(BIG_DOWNLOAD, 1)), err)
        grown = support.resident_kib(pid) - resident
        print("RSS growth with a reader that never reads: %d KiB" % grown)
        support.check_memory_growth(self, grown, STALLED_READER_GROWTH_KIB,
                                    "RSS growth with a reader that never reads")
        readers = self.gateway.status()[0]["captures"]
        self.assertEqual(len(readers), 1)
        self.assertGreater(readers[0]["framesDropped"], 0, readers)

        # The capture ends when its reader goes.
        stalled.stop()
        self.wait_captures(0)


class plainCaptureTest(captureChecks, unittest.TestCase):
    TLS, PORT = False, 8086


class tlsHttp2CaptureTest(captureChecks, unittest.TestCase):
    TLS, PORT = True, 8443


if __name__ == "__main__":
    unittest.main(verbosity=2)
