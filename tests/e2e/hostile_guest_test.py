"""A guest that tries to make the gateway hold the host's memory or descriptors, with frames
built by hand on the tunnel (/v1/ethernet, raw WebSocket client), against the real program in
the namespace gw of topology.py:

- 8,192 TCP connections to the test host's send port (32 KiB on each), acknowledging nothing
  while offering an 8 MiB window: the gateway's RSS stays within its TCP buffer budget plus a
  margin, and comes back once the tunnel ends, on a second tunnel too (the C library's
  allocator serves a size it once freed from its heap, and keeps it there when freed again);
- 8,192 DNS-over-TCP connections to 10.77.0.1:53, each with out-of-order segments spread over
  its window (no host socket at all): the same bounds;
- a gateway with 1,024 descriptors, the guest opening more connections than that: the gateway
  keeps descriptors for itself, and /health and the admin API answer at once all along.

Usage: hostile_guest_test.py BUILD_DIR   (root; makes and removes its own namespaces)
"""
import collections
import json
import os
import resource
import socket
import struct
import sys
import threading
import time
import unittest

from harness import frames
from harness import netns
from harness import raw_websocket
from harness import soak
from harness import support
from harness import topology as topo
from harness.tunnel_gateway import ADMIN, TunnelGateway
from peers import tcp_servers

BUILD = os.path.abspath(sys.argv.pop(1) if len(sys.argv) > 1 else "build")
GATEWAY = os.path.join(BUILD, "tamrinet-gateway")

# The gateway's bounds (usernet/stack/network_limits.hpp).
BUFFER_BUDGET_KIB = 32 * 1024
MAX_CONNECTIONS = 8192
DESCRIPTOR_RESERVE = 512
# What a network holds beside its buffers: connection state and host sockets, a few KiB each.
STATE_MARGIN_KIB = MAX_CONNECTIONS * 4
# RSS a tunnel may leave behind once it ended (allocator pages still in use, pools).
AFTER_MARGIN_KIB = 16 * 1024
OPEN_FILES = 20000  # the gateway needs more than MAX_CONNECTIONS
LOW_LIMIT = 1024
LOW_LIMIT_CONNECTIONS = 1100
OPEN_TIME = 90  # seconds the guest may take to open its connections
HEALTH_TIMEOUT = 2.0  # one /health, or session request, that takes longer fails

GUEST_MAC = bytes.fromhex("020000aabb07")
GUEST_IP = bytes([10, 77, 0, 2])
GATEWAY_IP = bytes([10, 77, 0, 1])
SRV_IP = socket.inet_aton(topo.SRV_IP)
SYN, RST, PSH, ACK = 0x02, 0x04, 0x08, 0x10
GUEST_ISS = 1000
WINDOW_SHIFT = 7  # with a window field of 65535: 8 MiB


def tcp_segment(dst, sport, dport, seq, ack, flags, options=b"", payload=b""):
    offset = (20 + len(options)) // 4
    head = struct.pack("!HHIIBBHHH", sport, dport, seq, ack, offset << 4, flags, 65535, 0, 0) + options
    pseudo = GUEST_IP + dst + struct.pack("!BBH", 0, 6, len(head) + len(payload))
    head = head[:16] + struct.pack("!H", frames.checksum(pseudo + head + payload)) + head[18:]
    return frames.ethernet(frames.GATEWAY_MAC, GUEST_MAC, 0x0800,
                           frames.ipv4(GUEST_IP, dst, 6, head + payload))


def syn(dst, sport, dport):
    options = struct.pack("!BBH", 2, 4, 1460) + struct.pack("!BBBB", 1, 3, 3, WINDOW_SHIFT)
    return tcp_segment(dst, sport, dport, GUEST_ISS, 0, SYN, options)


def batch_message(batch):
    out = [b"TN2\0", struct.pack("!H", len(batch))]
    for f in batch:
        out += [struct.pack("!H", len(f)), f]
    return b"".join(out)


class rawGuest:
    """A guest of hand-built frames on one open tunnel. A reader thread takes every frame the
    gateway sends: SYN-ACKs are queued for the opener, data is counted and never acknowledged."""

    def __init__(self, conn):
        self.conn = conn
        self.synacks = collections.deque()  # (guest port, the gateway's initial sequence)
        self.data_bytes = 0
        self.resets = 0
        self.stop = threading.Event()
        self.failure = None
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()
        self.send([frames.arp_request(GUEST_MAC, GUEST_IP, GATEWAY_IP)])

    def send(self, batch):
        for start in range(0, len(batch), 256):
            self.conn.send_binary(batch_message(batch[start:start + 256]))

    def _read(self):
        buffer, at = bytearray(self.conn.buffer), 0
        self.conn.sock.settimeout(0.5)
        try:
            while not self.stop.is_set():
                while True:  # every whole frame in the buffer (the server never masks)
                    if len(buffer) - at < 2:
                        break
                    n, head = buffer[at + 1] & 0x7F, 2
                    if n == 126:
                        if len(buffer) - at < 4:
                            break
                        n, head = struct.unpack_from("!H", buffer, at + 2)[0], 4
                    elif n == 127:
                        raise AssertionError("a frame longer than 65535 bytes")
                    if len(buffer) - at < head + n:
                        break
                    if buffer[at] & 0x0F == raw_websocket.BINARY:
                        self._frame(bytes(buffer[at + head:at + head + n]))
                    at += head + n
                del buffer[:at]
                at = 0
                try:
                    more = self.conn.sock.recv(1 << 20)
                except socket.timeout:
                    continue
                if not more:
                    return
                buffer += more
        except OSError as e:
            if not self.stop.is_set():
                self.failure = e
        except AssertionError as e:
            self.failure = e

    def _frame(self, frame):
        if frame[12:14] != b"\x08\x00" or frame[23] != 6:
            return
        tcp = 14 + (frame[14] & 0x0F) * 4
        _, dport, seq, _, offset, flags = struct.unpack_from("!HHIIBB", frame, tcp)
        payload = len(frame) - tcp - (offset >> 4) * 4
        if flags & RST:
            self.resets += 1
        elif flags & SYN and flags & ACK:
            self.synacks.append((dport, seq))
        self.data_bytes += payload

    def open(self, dst, dport, count, pending_most, answer=lambda port, seq: [], first_port=20000):
        """Opens up to `count` connections, at most `pending_most` of them waiting for their
        SYN-ACK at once (a SYN without an answer goes again after a second); each SYN-ACK is
        answered by an ACK, then the frames answer(port, gateway's next sequence) gives. Stops
        when all are open, when none opened for 3 s, or after OPEN_TIME. Gives how many
        opened."""
        pending, opened, next_port = {}, 0, first_port
        deadline, last_progress = time.monotonic() + OPEN_TIME, time.monotonic()
        while opened < count and time.monotonic() < deadline:
            if self.failure:
                raise AssertionError(f"the tunnel failed: {self.failure}")
            batch, now = [], time.monotonic()
            while self.synacks:
                port, seq = self.synacks.popleft()
                if pending.pop(port, None) is None:
                    continue
                opened += 1
                last_progress = now
                batch.append(tcp_segment(dst, port, dport, GUEST_ISS + 1, seq + 1, ACK))
                batch += answer(port, seq + 1)
            for port, sent in list(pending.items()):
                if now - sent > 1.0:
                    batch.append(syn(dst, port, dport))
                    pending[port] = now
            while len(pending) < pending_most and next_port < first_port + count:
                batch.append(syn(dst, next_port, dport))
                pending[next_port] = now
                next_port += 1
            if now - last_progress > 3.0:
                break
            if batch:
                self.send(batch)
            else:
                time.sleep(0.001)
        return opened

    def close(self):
        self.stop.set()
        self.thread.join(5)


def peak_rss(pid, seconds):
    """The largest RSS of pid (KiB) sampled over `seconds`."""
    peak, end = 0, time.monotonic() + seconds
    while time.monotonic() < end:
        peak = max(peak, support.resident_kib(pid))
        time.sleep(0.1)
    return peak


def setUpModule():
    topo.module_workspace("hostile_guest_")
    # Inherited by the gateway, which raises its soft limit to this hard one.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, OPEN_FILES), max(hard, OPEN_FILES)))


class hostileGuestTest(unittest.TestCase):
    def setUp(self):
        with netns.entered(topo.GW):
            self.gw = TunnelGateway(GATEWAY)
        self.addCleanup(self.gw.close)
        self.pid = self.gw.gw.proc.pid

    def tunnel(self):
        with netns.entered(topo.GW):
            conn = self.gw.tunnel(self.gw.session()["protocol"])
        guest = rawGuest(conn)
        self.addCleanup(conn.close)
        self.addCleanup(guest.close)
        return conn, guest

    def health_time(self):
        """Seconds one /health takes, from a fresh connection in gw."""
        started = time.monotonic()
        with netns.entered(topo.GW):
            sock = socket.create_connection(("127.0.0.1", self.gw.port), timeout=HEALTH_TIMEOUT)
        with sock:
            status, _, body = self.gw.gw.request("GET", "/health", sock=sock)
        self.assertEqual(status, 200, body)
        return time.monotonic() - started

    def check_memory(self, case, attack):
        """Two tunnels one after the other, each with attack(guest) (which gives how many
        connections it opened): the bounds of RSS while its connections stand and once the
        tunnel has ended."""
        before = soak.quiet_figures(self.pid)["rss_kib"]
        for run in (1, 2):
            conn, guest = self.tunnel()
            opened = attack(guest)
            self.assertEqual(opened, MAX_CONNECTIONS)
            during = peak_rss(self.pid, 5)
            conn.send_close(1000)
            guest.close()
            with netns.entered(topo.GW):
                self.gw.wait_slot_free()
            after = [0]

            def back():
                after[0] = support.resident_kib(self.pid)
                return after[0] <= before + AFTER_MARGIN_KIB
            try:
                support.wait_until(back, "the gateway's RSS to come back", timeout=20, interval=0.25)
            except AssertionError:
                pass
            soak.figure(f"{case}_{run}", connections=opened, rss_kib_before=before, rss_kib_peak=during,
                        rss_kib_after=after[0], bytes_to_guest=guest.data_bytes)
            support.check_memory_growth(self, during - before, BUFFER_BUDGET_KIB + STATE_MARGIN_KIB,
                                        f"run {run}: RSS growth with {opened} connections")
            support.check_memory_growth(self, after[0] - before, AFTER_MARGIN_KIB,
                                        f"run {run}: RSS growth once the tunnel ended")

    def test_unacknowledged_downloads_stay_within_the_budget(self):
        def downloads(guest):
            opened = guest.open(SRV_IP, tcp_servers.SEND_PORT, MAX_CONNECTIONS, pending_most=10)
            support.wait_until(lambda: guest.data_bytes > 0, "data from the test host")
            return opened
        self.check_memory("hostile_unacknowledged", downloads)

    def test_out_of_order_bytes_to_the_gateways_dns_stay_within_the_budget(self):
        def scattered(port, gateway_next):
            # A hole at the start, then a kilobyte every 8 KiB over the first 64 KiB.
            return [tcp_segment(GATEWAY_IP, port, 53, GUEST_ISS + 1 + 4096 + k * 8192, gateway_next,
                                ACK, payload=bytes([k]) * 1024) for k in range(8)]
        self.check_memory("hostile_out_of_order",
                          lambda guest: guest.open(GATEWAY_IP, 53, MAX_CONNECTIONS, pending_most=256,
                                                   answer=scattered))

    def test_a_descriptor_limit_leaves_the_gateway_its_own(self):
        resource.prlimit(self.pid, resource.RLIMIT_NOFILE, (LOW_LIMIT, LOW_LIMIT))
        _, guest = self.tunnel()  # the network takes the limit as it starts
        slowest = [0.0]
        done = threading.Event()

        def watch():
            while not done.wait(0.2):
                slowest[0] = max(slowest[0], self.health_time())
        watcher = threading.Thread(target=watch, daemon=True)
        watcher.start()
        try:
            opened = guest.open(SRV_IP, tcp_servers.HOLD_PORT, LOW_LIMIT_CONNECTIONS, pending_most=10)
            descriptors = support.open_descriptors(self.pid)
            with netns.entered(topo.GW):
                started = time.monotonic()
                session = self.gw.session()
                session_time = time.monotonic() - started
        finally:
            done.set()
            watcher.join(HEALTH_TIMEOUT * 2)
        slowest[0] = max(slowest[0], self.health_time())
        soak.figure("hostile_descriptor_limit", limit=LOW_LIMIT, asked=LOW_LIMIT_CONNECTIONS, opened=opened,
                    descriptors=descriptors, slowest_health_s=round(slowest[0], 3),
                    session_s=round(session_time, 3))
        self.assertIn("token", session)
        self.assertLessEqual(opened, LOW_LIMIT - DESCRIPTOR_RESERVE)
        self.assertGreater(opened, 0)
        self.assertLess(descriptors, LOW_LIMIT - DESCRIPTOR_RESERVE // 2)
        self.assertLess(slowest[0], HEALTH_TIMEOUT)
        self.assertLess(session_time, HEALTH_TIMEOUT)


if __name__ == "__main__":
    unittest.main(verbosity=2)
