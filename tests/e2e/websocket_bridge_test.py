"""A real Linux guest on the gateway's /v1/ethernet, through tap_bridge in WebSocket mode.

Usage: websocket_bridge_test.py BUILD_DIR   (root; makes and removes its own namespaces)

The gateway runs in gw (userspace backend, its host sockets reach the test host in srv); the
bridge, also in gw, asks the administration API for a session, opens the tunnel with its raw
WebSocket client (the default) or Boost.Beast's (--ws-client beast) and carries the frames of the
guest's TAP. Over plain HTTP and over TLS (a self-signed certificate made for the run), with one
frame per message and with batches of up to 32, Beast's client in all four and the raw one plain
with single frames and over TLS with batches: the guest leases an address, resolves a name through
the gateway, downloads 100 MB and uploads 20 MB, both checked by SHA-256; the gateway's counters
grow by what crossed; once the bridge stops, the VM slot is free again. A stop signal in the middle
of a download at full speed ends either client's bridge at once, not at its closing time limit.
"""
import os
import re
import signal
import subprocess
import sys
import unittest

from harness import bridge as bridge_program
from harness import peer
from harness import certificates, gateway_server
from harness import support
from harness import tcp_payload
from harness import topology as topo

BUILD = os.path.abspath(sys.argv.pop(1) if len(sys.argv) > 1 else "build")
GATEWAY = os.path.join(BUILD, "tamrinet-gateway")
TAP = bridge_program.TAP
MAC = "52:54:00:aa:00:01"
GATEWAY_IP = "10.77.0.1"
PLAIN_PORT, TLS_PORT = 8086, 8443  # on gw's own loopback
DOWNLOAD = 100 * 1024 * 1024
UPLOAD = 20 * 1024 * 1024
ADMIN_TOKEN = "bridge-test-admin-token-0123456789abcdef"
START_TIMEOUT = 15
# The bridge gives the gateway's reply to its close 10 s; a bridge still running after half of
# that waited it out instead of reading the reply.
STOP_BOUND = 5
SUMMARY = re.compile(r"^websocket link: (\d+) messages sent \((\d+) batches\) with (\d+) frames, "
                     r"(\d+) frames skipped, (\d+) messages received$", re.M)

work = None
upload_path = upload_sha = download_sha = None


def setUpModule():
    global work, upload_path, upload_sha, download_sha
    work = topo.module_workspace("websocket_bridge_", ADMIN_TOKEN)
    with open(os.path.join(work, "wrong-token"), "w") as f:
        f.write("not-the-admin-token\n")
    certificates.self_signed_certificate(work)
    upload_path = os.path.join(work, "upload")
    upload_sha = tcp_payload.write_file(upload_path, UPLOAD, 2)
    download_sha = tcp_payload.sha256(DOWNLOAD, 1)


class runningGateway:
    """The gateway in gw on 127.0.0.1:port, plain or TLS."""

    def __init__(self, port, tls):
        self.port, self.tls = port, tls
        args = ["-admin-token-file", os.path.join(work, "admin-token")]
        if tls:
            args += ["-tls-cert", os.path.join(work, "cert.pem"), "-tls-key", os.path.join(work, "key.pem")]
        self.log_path = os.path.join(BUILD, f"websocket_bridge_gateway_{port}.log")
        self.process = topo.start_gateway(GATEWAY, port, *args, stderr_path=self.log_path,
                                          timeout=START_TIMEOUT)

    def url(self, scheme, path):
        return f"{scheme}{'s' if self.tls else ''}://127.0.0.1:{self.port}{path}"

    def health(self):
        return topo.gateway_health(self.port, self.tls)

    def wait_slot_free(self, what):
        gateway_server.wait_slot_free(self.health, what=what, log=self.process.stderr_text)

    def stop(self):
        self.process.stop()


def start_bridge(gateway, *extra, token_file="admin-token"):
    """The bridge in WebSocket mode; (process, None) once ready, or (None, its stderr) when it
    ended first."""
    args = bridge_program.websocket(gateway.url("ws", "/v1/ethernet"), os.path.join(work, token_file), *extra)
    try:
        return bridge_program.start(BUILD, *args, log_path=os.path.join(work, "bridge.log")), None
    except bridge_program.bridgeDidNotStart as e:
        return None, e.log


class tunnelChecks:
    """Run by a class that sets TLS and PORT; one gateway for the class, one bridge per test."""

    @classmethod
    def setUpClass(cls):
        cls.gateway = runningGateway(cls.PORT, cls.TLS)
        cls.addClassCleanup(cls.gateway.stop)

    def bridge_args(self, *extra):
        return (*extra, "--insecure") if self.TLS else extra

    def carry_traffic(self, *extra):
        before = self.gateway.health()
        self.assertFalse(before["active"], before)
        bridge, failure = start_bridge(self.gateway, *self.bridge_args(*extra))
        self.assertIsNone(failure, f"the bridge did not open the tunnel:\n{failure}\ngateway:\n"
                                   f"{support.tail(self.gateway.process.stderr_text())}")
        stopped = False
        try:
            self.assertTrue(self.gateway.health()["active"])
            lease = topo.lease(TAP, MAC, peer("udhcpc_script.sh"))
            self.assertEqual((lease["ip"], lease["router"], lease["dns"]),
                             ("10.77.0.2", GATEWAY_IP, GATEWAY_IP), lease)

            answer = topo.guest("dig", f"@{GATEWAY_IP}", "+short", "+tries=1", "+time=3", "srv.test", "A")
            self.assertEqual(answer.stdout.split(), [topo.SRV_IP], answer.stdout + answer.stderr)
            address = answer.stdout.strip()

            status, count, sha, err = topo.download(topo.GUEST, address, DOWNLOAD)
            self.assertEqual(status, 0, err + support.tail(bridge.stderr_text()))
            self.assertEqual((count, sha), (DOWNLOAD, download_sha))
            middle = self.gateway.health()
            self.assertGreaterEqual(middle["bytesToGuest"] - before["bytesToGuest"], DOWNLOAD)

            out = topo.guest("curl", "-sS", "--connect-timeout", "5", "--max-time", "240", "-T",
                             upload_path, f"http://{address}/sink", timeout=250)
            self.assertEqual(out.returncode, 0, out.stderr + support.tail(bridge.stderr_text()))
            self.assertEqual(out.stdout.strip(), upload_sha)
            after = self.gateway.health()
            self.assertGreaterEqual(after["bytesFromGuest"] - before["bytesFromGuest"], UPLOAD)

            self.assertEqual(bridge.stop(), 0)
            stopped = True
            self.gateway.wait_slot_free("the VM slot to be free after the bridge stopped")
        finally:
            if not stopped:
                bridge.stop()
        summary = SUMMARY.search(bridge.stderr_text())
        self.assertIsNotNone(summary, bridge.stderr_text())
        sent, batches, frames, skipped, received = map(int, summary.groups())
        return {"sent": sent, "batches": batches, "frames": frames, "skipped": skipped,
                "received": received}

    def check_single_frames(self, *client):
        got = self.carry_traffic(*client)
        self.assertEqual(got["batches"], 0, got)
        self.assertEqual(got["sent"], got["frames"], got)
        # At least a frame per 1460 bytes of the download reached the guest.
        self.assertGreater(got["received"], DOWNLOAD // 1460, got)

    def check_batches_of_32(self, *client):
        got = self.carry_traffic("--batch", "32", *client)
        # The upload's bursts leave the guest faster than one message at a time.
        self.assertGreater(got["batches"], 0, got)
        self.assertGreater(got["frames"], got["sent"], got)
        self.assertGreater(got["received"], DOWNLOAD // 1460, got)

    def test_single_frames(self):
        self.check_single_frames("--ws-client", "beast")

    def test_batches_of_32(self):
        self.check_batches_of_32("--ws-client", "beast")


class plainTunnelTest(tunnelChecks, unittest.TestCase):
    TLS, PORT = False, PLAIN_PORT

    def test_raw_client_single_frames(self):
        self.check_single_frames("--ws-client", "raw")

    def test_a_wrong_admin_token_opens_nothing(self):
        bridge, failure = start_bridge(self.gateway, token_file="wrong-token")
        if bridge:
            bridge.stop()
        self.assertIsNone(bridge, "the bridge opened the tunnel")
        self.assertIn("session request: the gateway answered 401", failure)
        self.assertFalse(self.gateway.health()["active"])

    def test_a_stop_while_frames_arrive_ends_the_bridge_at_once(self):
        # Frames for the guest still arriving when the TAP closes on the stop signal must not end
        # the reading of the tunnel: the gateway's reply to the bridge's close comes after them. A
        # download at full speed keeps frames queued toward the bridge.
        for client in ("raw", "beast"):
            with self.subTest(client=client):
                bridge, failure = start_bridge(self.gateway, "--ws-client", client)
                self.assertIsNone(failure, failure)
                download = None
                try:
                    topo.lease(TAP, MAC, peer("udhcpc_script.sh"))
                    before = self.gateway.health()["bytesToGuest"]
                    download = subprocess.Popen(topo.in_ns(
                        topo.GUEST, "curl", "-s", "-o", "/dev/null", "--max-time", "60",
                        f"http://{topo.SRV_IP}/bytes/{10 * DOWNLOAD}"))
                    support.wait_until(lambda: self.gateway.health()["bytesToGuest"] > before + 1024 * 1024,
                                       "the download to be under way")
                    bridge.proc.send_signal(signal.SIGTERM)
                    try:
                        status = bridge.proc.wait(timeout=STOP_BOUND)
                    except subprocess.TimeoutExpired:
                        status = None
                finally:
                    bridge.stop()
                    if download:
                        download.kill()
                        download.wait()
                self.assertEqual(status, 0, f"the bridge did not end in {STOP_BOUND} s of its stop signal:\n"
                                            f"{support.tail(bridge.stderr_text())}")
                self.gateway.wait_slot_free("the VM slot to be free after the bridge stopped")


class tlsTunnelTest(tunnelChecks, unittest.TestCase):
    TLS, PORT = True, TLS_PORT

    def test_raw_client_batches_of_32(self):
        self.check_batches_of_32("--ws-client", "raw")

    def test_an_unknown_certificate_is_refused_without_insecure(self):
        for client in ("beast", "raw"):
            with self.subTest(client=client):
                bridge, failure = start_bridge(self.gateway, "--ws-client", client)
                if bridge:
                    bridge.stop()
                self.assertIsNone(bridge, "the bridge took a self-signed certificate")
                self.assertIn("certificate verify failed", failure)
                self.assertFalse(self.gateway.health()["active"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
