"""A real Linux guest on the gateway's native backend: /v1/ethernet carried into a TUN device.

Usage: native_backend_test.py BUILD_DIR   (root; makes and removes its own namespaces)

The set-up is native_topology.py's: the gateway in gw makes tn0 for each VM connection, the test
configures it as the host's administrator would, and tap_bridge carries the guest's TAP over the
tunnel. Checked here: the lease, ping, a 100 MB download and a 20 MB upload checked by SHA-256
and the byte counters; the policy in front of the device (refused frames counted and absent on
tn0, while an allowed frame sent after them is there) and the device's own refusal of frames
typed IPv4 that carry something else; a message over the read limit ending its own WebSocket
only; preparing the adapter of a live tunnel; tn0 living exactly as long as its connection. The
device's own life (preparation, refusal, a persistent device) is native_adapter_test.py's.
"""
import contextlib
import os
import socket
import struct
import sys
import threading
import time
import unittest

from harness import frames
from harness import native_topology as nt
from harness import netns
from harness import support
from harness import tcp_payload
from harness import topology as topo
from harness.native_topology import GUEST_DNS, GUEST_IP, GATEWAY_IP, TAP, TUN, WAIT

BUILD = os.path.abspath(sys.argv.pop(1) if len(sys.argv) > 1 else "build")
DOWNLOAD = 100 * 1024 * 1024
UPLOAD = 20 * 1024 * 1024
READ_LIMIT = 1 << 20  # the relay's WebSocket message limit

upload_path = upload_sha = download_sha = None


def setUpModule():
    global upload_path, upload_sha, download_sha
    work = nt.set_up_module(BUILD, "native_backend_")
    upload_path = os.path.join(work, "upload")
    upload_sha = tcp_payload.write_file(upload_path, UPLOAD, 2)
    download_sha = tcp_payload.sha256(DOWNLOAD, 1)


class nativePathTest(unittest.TestCase):
    """One gateway for the class; each test connects the guest afresh."""

    @classmethod
    def setUpClass(cls):
        cls.gateway = nt.gatewayInGw()
        cls.addClassCleanup(cls.gateway.stop)

    def setUp(self):
        self.gateway.wait_slot_free("the VM slot to be free before the test")
        nt.wait_for_device(False, why=" before the test")

    @contextlib.contextmanager
    def connected_guest(self, *bridge_args):
        """The guest over the tunnel, tn0 configured, the lease taken: (bridge, lease)."""
        bridge = nt.start_bridge(self.gateway, *bridge_args)
        try:
            nt.wait_for_device(True, log=self.gateway.log)
            nt.configure_tun()
            yield bridge, nt.lease()
        finally:
            bridge.stop()

    def assertPings(self, address, count=3):
        nt.assert_pings(self, address, count, self.gateway.log)

    def test_lease_ping_download_upload_and_counters(self):
        before = self.gateway.metrics()
        with self.connected_guest("--batch", "32") as (bridge, lease):
            self.assertEqual((lease["ip"], lease["router"], lease["dns"]),
                             (GUEST_IP, GATEWAY_IP, GUEST_DNS), lease)
            self.assertPings(topo.SRV_IP)

            status, count, sha, err = topo.download(topo.GUEST, topo.SRV_IP, DOWNLOAD, max_time=120)
            self.assertEqual(status, 0, err + support.tail(bridge.stderr_text()) + support.tail(self.gateway.log()))
            self.assertEqual((count, sha), (DOWNLOAD, download_sha))

            out = topo.guest("curl", "-sS", "--connect-timeout", "5", "--max-time", "120", "-T",
                             upload_path, f"http://{topo.SRV_IP}/sink", timeout=130)
            self.assertEqual(out.returncode, 0, out.stderr + support.tail(self.gateway.log()))
            self.assertEqual(out.stdout.strip(), upload_sha)
            after = self.gateway.metrics()
        self.assertGreaterEqual(after["tamrinet_bytes_to_guest_total"]
                                - before["tamrinet_bytes_to_guest_total"], DOWNLOAD)
        self.assertGreaterEqual(after["tamrinet_bytes_from_guest_total"]
                                - before["tamrinet_bytes_from_guest_total"], UPLOAD)

    def send_and_watch(self, to_send, then=lambda: None):
        """Writes frames on the guest's TAP, runs `then`, and sends an allowed frame and a ping
        after them on the same way in: what reached tn0 until those two were there."""
        with netns.entered(topo.GW):
            capture = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
        with netns.entered(topo.GUEST):
            sender = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
        with capture, sender:
            capture.bind((TUN, 0))
            sender.bind((TAP, 0))
            for frame in to_send:
                sender.send(frame)
            then()
            # Once these are on tn0, anything sent before them that got through is there too.
            sender.send(allowed_frame(GUEST_MAC))
            self.assertPings(topo.SRV_IP, count=1)
            seen = read_device(capture)
        self.assertIn(ALLOWED_MARK, seen["marks"], seen)
        self.assertIn(topo.SRV_IP, seen["icmp_to"], seen)
        return seen

    def test_refused_frames_are_counted_and_never_reach_the_device(self):
        with self.connected_guest():
            refused = refused_frames(GUEST_MAC)
            before = self.gateway.metrics()["tamrinet_frames_dropped_total"]

            def ping_a_private_address():
                # The kernel's own packets, routed by default through 10.77.0.1.
                out = topo.guest("ping", "-n", "-c", "3", "-i", "0.2", "-W", "1", "192.168.1.1")
                self.assertIn("3 packets transmitted, 0 received", out.stdout, out.stdout + out.stderr)
            seen = self.send_and_watch([frame for _, frame in refused], ping_a_private_address)
            want = len(refused) + 3
            counted = lambda: self.gateway.metrics()["tamrinet_frames_dropped_total"] - before
            support.wait_until(lambda: counted() >= want, f"{want} refused frames to be counted",
                               detail=lambda: f"counted: {counted()}")
        leaked = [case for case, _ in refused if case in seen["marks"]]
        self.assertEqual(leaked, [], seen)
        self.assertNotIn("192.168.1.1", seen["destinations"], seen)
        self.assertNotIn("224.0.0.251", seen["destinations"], seen)

    def test_frames_typed_ipv4_without_an_ipv4_packet_stop_at_the_device(self):
        # The policy reads such a frame as IPv4 to a public address and lets it through; a TUN
        # device takes the IP version from the packet itself, so the device must stop it.
        cases = disguised_frames(GUEST_MAC)
        with self.connected_guest() as (bridge, _):
            logged = len(self.gateway.log())
            seen = self.send_and_watch([frame for _, frame in cases])
            self.assertIsNone(bridge.proc.poll(), "the tunnel ended")
            self.assertNotIn("VM disconnected", self.gateway.log()[logged:])
        self.assertEqual([case for case, _ in cases if case in seen["marks"]], [], seen)

    def test_a_message_over_the_read_limit_ends_its_websocket_only(self):
        conn, response = self.gateway.tunnel_request()
        with conn:
            self.assertEqual(response.status, 101, (response.status_line, response.body))
            nt.wait_for_device(True, why=" for the tunnel")
            message = oversized_frame(READ_LIMIT + 1)
            # From a thread: the gateway answers before it has read the whole message.
            sender = threading.Thread(target=send_quietly, args=(conn, message))
            sender.start()
            try:
                closes = conn.closes_until_end(skip_others=True)
            finally:
                sender.join(timeout=WAIT)
        self.assertTrue(closes, "no close frame")
        self.assertEqual(struct.unpack("!H", closes[0][:2])[0], 1009, closes)
        self.gateway.wait_slot_free("the VM slot to be free after the close")
        nt.wait_for_device(False, why=" after its tunnel")
        self.assertIsNone(self.gateway.process.proc.poll(), "the gateway ended")
        # The next VM gets a device that carries its traffic.
        with self.connected_guest() as (_, lease):
            self.assertEqual(lease["ip"], GUEST_IP, lease)
            self.assertPings(topo.SRV_IP)

    def test_preparing_the_adapter_of_a_live_tunnel_fails_and_leaves_the_tunnel_alone(self):
        with self.connected_guest() as (_, lease):
            status, lines = nt.prepare_adapter(TUN)
            self.assertEqual(status, 1, lines)
            m = nt.CREATE_FAILED.match(lines[-1] if lines else "")
            self.assertIsNotNone(m, lines)
            self.assertIn("the device is in use", m.group(1))
            self.assertIn(TUN, nt.gw_links())
            self.assertPings(topo.SRV_IP)

    def test_the_device_lives_as_long_as_its_connection(self):
        for round in (1, 2):
            with self.subTest(connection=round):
                with self.connected_guest() as (bridge, lease):
                    self.assertEqual(lease["ip"], GUEST_IP, lease)
                    self.assertPings(topo.SRV_IP)
                    self.assertEqual(bridge.stop(), 0, support.tail(bridge.stderr_text()))
                nt.wait_for_device(False, timeout=nt.SLOT_WAIT, why=" after the bridge stopped",
                                   log=self.gateway.log)
                self.gateway.wait_slot_free("the VM slot to be free after the bridge stopped")


# --- frames the policy refuses, and one it lets through ----------------------------------------

ETH_P_ALL = 0x0003
ALLOWED_MARK = "allowed"
DISCARD_PORT = 9


def ipv4_bytes(text):
    return bytes(int(x) for x in text.split("."))


GUEST_MAC = bytes.fromhex(nt.MAC.replace(":", ""))


def udp_frame(mac, destination, mark, dst_mac=frames.GATEWAY_MAC):
    src, dst = ipv4_bytes(GUEST_IP), ipv4_bytes(destination)
    datagram = frames.udp(src, 40000, dst, DISCARD_PORT, mark.encode())
    return frames.ethernet(dst_mac, mac, 0x0800, frames.ipv4(src, dst, 17, datagram))


def refused_frames(mac):
    """(case, frame): each frame carries its case as the UDP payload, so a capture names it."""
    cases = [(f"to {address}", udp_frame(mac, address, f"to {address}"))
             for address in ("192.168.1.1", "10.1.2.3", "172.16.0.1", "127.0.0.1", "169.254.1.1",
                             "100.64.0.1")]
    # Multicast mDNS, to its group's Ethernet address.
    cases.append(("to 224.0.0.251", udp_frame(mac, "224.0.0.251", "to 224.0.0.251",
                                              dst_mac=bytes.fromhex("01005e0000fb"))))
    # An allowed IPv4 datagram behind an 802.1Q tag: refused for the tag alone.
    inner = udp_frame(mac, topo.SRV_IP, "vlan")
    cases.append(("vlan", inner[:12] + struct.pack("!HH", 0x8100, 5) + inner[12:]))
    ipv6 = struct.pack("!IHBB16s16s", 0x60000000, 8 + 4, 17, 64,
                       bytes.fromhex("fe800000000000005054fffeaa000001"),
                       bytes.fromhex("20010db8000000000000000000000001"))
    cases.append(("ipv6", frames.ethernet(frames.GATEWAY_MAC, mac, 0x86DD,
                                          ipv6 + struct.pack("!HHHH", 40000, DISCARD_PORT, 12, 0) + b"ipv6")))
    return cases


def disguised_frames(mac):
    """(case, frame): typed IPv4, bytes 16-19 of the packet (where the policy reads an IPv4
    destination) the public 8.8.8.8, but no IPv4 packet behind the header."""
    payload = b"ipv6 typed ipv4"
    source = bytes(8) + bytes([8, 8, 8, 8]) + bytes(3) + b"\x01"
    ipv6 = struct.pack("!IHBB16s16s", 0x60000000, 8 + len(payload), 17, 64, source,
                       bytes.fromhex("20010db8000000000000000000000001"))
    ipv6 += struct.pack("!HHHH", 40000, DISCARD_PORT, 8 + len(payload), 0) + payload
    version0 = bytearray(udp_frame(mac, "8.8.8.8", "version 0")[14:])
    version0[0] &= 0x0F
    return [("ipv6 typed ipv4", frames.ethernet(frames.GATEWAY_MAC, mac, 0x0800, ipv6)),
            ("version 0", frames.ethernet(frames.GATEWAY_MAC, mac, 0x0800, bytes(version0)))]


def allowed_frame(mac):
    return udp_frame(mac, topo.SRV_IP, ALLOWED_MARK)


def read_device(capture, timeout=WAIT):
    """What crossed tn0 until the allowed frame was there (or the time was up): the UDP payloads
    of IPv4 and IPv6 packets (marks), the IPv4 destinations, and the destinations of ICMP echo
    requests."""
    seen = {"marks": [], "destinations": set(), "icmp_to": set()}
    capture.settimeout(0.2)
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            packet = capture.recv(65536)
        except socket.timeout:
            if ALLOWED_MARK in seen["marks"] and seen["icmp_to"]:
                break
            continue
        if len(packet) >= 48 and packet[0] >> 4 == 6 and packet[6] == 17:
            seen["marks"].append(packet[48:].decode("latin-1"))
        if len(packet) < 20 or packet[0] >> 4 != 4:
            continue
        header = (packet[0] & 0x0F) * 4
        destination = ".".join(map(str, packet[16:20]))
        seen["destinations"].add(destination)
        if packet[9] == 17:
            seen["marks"].append(packet[header + 8:].decode("latin-1"))
        elif packet[9] == 1 and packet[header] == 8:
            seen["icmp_to"].add(destination)
    return seen


def oversized_frame(length):
    """An IPv4 frame of `length` bytes from the guest to the test host."""
    head = udp_frame(GUEST_MAC, topo.SRV_IP, "")
    return head + b"\0" * (length - len(head))


def send_quietly(conn, message):
    try:
        conn.send_binary(message)
    except OSError:
        pass



if __name__ == "__main__":
    unittest.main(verbosity=2)
