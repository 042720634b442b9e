"""Frames per second and MB/s through the native messaging host, in both directions.

Usage (root): bench/native_host_bench.py BUILD_DIR [FRAMES]

The program runs as a native messaging host in the namespace gw (tests/e2e/harness/topology.py); this
script plays the extension and its guest (address 10.77.0.2) and talks to UDP servers on the test
host 198.18.0.2. Guest to network: FRAMES datagrams of 1400 bytes to a discard server, counted
there. Network to guest: the blast server sends FRAMES datagrams of 1400 bytes to the guest.
The figures include this script's own base64 and JSON work, so they are a floor for the host.
"""
import base64
import json
import os
import select
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from harness import frames  # noqa: E402
from harness import topology as topo  # noqa: E402

BUILD = sys.argv[1] if len(sys.argv) > 1 else "build"
COUNT = int(sys.argv[2]) if len(sys.argv) > 2 else 50000
DIRECTIONS = os.environ.get("DIRECTIONS", "up down").split()
RATE = int(os.environ.get("RATE", "30000"))  # datagrams a second the test host sends the guest


def cpu_seconds(pid):
    """User and system CPU time the process has used so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
PAYLOAD = 1400
MAC = bytes.fromhex("525400aa0001")
GUEST_IP = [10, 77, 0, 2]
SRV = [198, 18, 0, 2]
HERE = os.path.dirname(os.path.abspath(__file__))


def message(obj):
    body = json.dumps(obj, separators=(",", ":")).encode()
    return struct.pack("<I", len(body)) + body


def frame_message(frame):
    return message({"type": "frame", "data": base64.b64encode(frame).decode()})


def udp_frame(dport, payload, sport=40000):
    return frames.ethernet(frames.GATEWAY_MAC, MAC, 0x0800,
                           frames.ipv4(GUEST_IP, SRV, 17, frames.udp(GUEST_IP, sport, SRV, dport, payload)))


def arp_request_for_gateway():
    body = struct.pack("!HHBBH6s4s6s4s", 1, 0x0800, 6, 4, 1, MAC, bytes(GUEST_IP), b"\0" * 6,
                       bytes([10, 77, 0, 1]))
    return frames.ethernet(frames.BROADCAST, MAC, 0x0806, body)


class hostPipe:
    def __init__(self):
        self.proc = subprocess.Popen(topo.in_ns(topo.GW, os.path.join(BUILD, "tamrinet-gateway"),
                                                "-native-messaging"),
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.buf = b""

    def send(self, data):
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def messages(self, timeout):
        """Yields (type, frame length) of responses until none comes for `timeout` seconds."""
        fd = self.proc.stdout.fileno()
        while True:
            pos = 0
            while len(self.buf) - pos >= 4:
                n = struct.unpack_from("<I", self.buf, pos)[0]
                if len(self.buf) - pos < 4 + n:
                    break
                yield self.buf[pos + 4:pos + 4 + n]
                pos += 4 + n
            self.buf = self.buf[pos:]
            if not select.select([fd], [], [], timeout)[0]:
                return
            chunk = os.read(fd, 1 << 20)
            if not chunk:
                return
            self.buf += chunk


def main():
    topo.setup()
    servers = [topo.background(topo.SRV, sys.executable, os.path.join(HERE, "udp_servers.py"), k, p,
                               ready_line="ready") for k, p in (("discard", "9"), ("blast", "19"))]
    host = hostPipe()
    try:
        host.send(message({"type": "open"}))
        next(host.messages(5))
        host.send(frame_message(arp_request_for_gateway()))
        for _ in host.messages(0.5):
            pass

        if "up" in DIRECTIONS:
            guest_to_network(host)
        if "down" in DIRECTIONS:
            network_to_guest(host)
        if os.environ.get("SHOW_UDP_STATS"):
            print(topo.run(topo.in_ns(topo.GW, "cat", "/proc/net/snmp")).stdout)
    finally:
        host.proc.stdin.close()
        host.proc.wait(timeout=10)
        for s in servers:
            s.stop()
        topo.teardown()


def guest_to_network(host):
    if True:
        request = frame_message(udp_frame(9, b"x" * PAYLOAD))
        batch = request * 100
        cpu = cpu_seconds(host.proc.pid)
        start = time.perf_counter()
        for _ in range(COUNT // 100):
            host.send(batch)
        host.send(frame_message(udp_frame(9, b"report", sport=40001)))
        reply = None
        for body in host.messages(10):
            m = json.loads(body)
            if m.get("type") == "frame":
                reply = base64.b64decode(m["data"])[14 + 20 + 8:]
                break
        up_seconds = time.perf_counter() - start
        cpu = cpu_seconds(host.proc.pid) - cpu
        delivered = int(reply.split()[0]) if reply else 0
        frame_len = len(udp_frame(9, b"x" * PAYLOAD))
        print(f"guest to network: {delivered}/{COUNT} frames of {frame_len} bytes delivered in "
              f"{up_seconds:.2f} s: {delivered / up_seconds:,.0f} frames/s, "
              f"{delivered * frame_len / up_seconds / 1e6:,.1f} MB/s; host CPU "
              f"{cpu / max(delivered, 1) * 1e6:.1f} µs a frame ({delivered / max(cpu, 1e-9):,.0f} frames per CPU second)")


def network_to_guest(host):
    if True:
        frame_len = len(udp_frame(9, b"x" * PAYLOAD))
        cpu = cpu_seconds(host.proc.pid)
        host.send(frame_message(udp_frame(19, f"{COUNT} {PAYLOAD} {RATE}".encode(), sport=40002)))
        got = 0
        start = None
        end = start
        for body in host.messages(2):
            if start is None:
                start = time.perf_counter()
            got += 1
            end = time.perf_counter()
        down_seconds = (end - start) if start and end and end > start else float("nan")
        cpu = cpu_seconds(host.proc.pid) - cpu

        print(f"network to guest: {got}/{COUNT} frames of {frame_len} bytes in {down_seconds:.2f} s: "
              f"{got / down_seconds:,.0f} frames/s, {got * frame_len / down_seconds / 1e6:,.1f} MB/s "
              f"(sent at {RATE:,} a second); host CPU {cpu / max(got, 1) * 1e6:.1f} µs a frame "
              f"({got / max(cpu, 1e-9):,.0f} frames per CPU second)")


if __name__ == "__main__":
    main()
