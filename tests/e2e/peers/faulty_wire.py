"""A lossy IPv4 link between two network namespaces, carried by this process: a TUN device in
each, and every packet read from one written to the other, unless it is dropped, written twice
or held back behind the next packet of its direction. The kernel's own netem would do the same,
where it is built in; this one only needs TUN.

Usage: faulty_wire.py NS_A ADDRESS_A NS_B ADDRESS_B [--drop P] [--duplicate P] [--reorder P]
                      [--seed N]

Run as root from any namespace. The device "fw0" in NS_A gets ADDRESS_A and the one in NS_B gets
ADDRESS_B, each with the other as its point-to-point peer, MTU 1500. Prints "ready" once both are
up; on SIGTERM or SIGINT, writes one line "wire: {json}" to standard error with what it did each
way (packets passed, dropped, duplicated, reordered) and exits 0. The devices go with the process.
"""
import fcntl
import json
import os
import random
import select
import signal
import struct
import subprocess
import sys
import threading
import time

# Run as a program: the harness package is found beside this folder.
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from harness import netns  # noqa: E402

DEVICE = "fw0"
MTU = 1500
TUNSETIFF = 0x400454CA
IFF_TUN, IFF_NO_PI = 0x0001, 0x1000
# A packet held back for reordering goes out behind the next one of its direction, or after this
# long when none comes.
HOLD_LIMIT = 0.005


def open_tun(ns, address, peer):
    """A TUN device made in ns (the calling thread enters it for the ioctl), addressed and up."""
    with netns.entered(ns):
        fd = os.open("/dev/net/tun", os.O_RDWR)
        fcntl.ioctl(fd, TUNSETIFF, struct.pack("16sH", DEVICE.encode(), IFF_TUN | IFF_NO_PI))
    for cmd in (["addr", "add", address, "peer", peer, "dev", DEVICE],
                ["link", "set", DEVICE, "mtu", str(MTU), "up"]):
        subprocess.run(["ip", "-n", ns, *cmd], check=True, capture_output=True, timeout=30)
    return fd


class direction:
    """One way of the link: reads packets from `source`, writes what passes to `sink`."""

    def __init__(self, source, sink, rates, seed):
        self.source, self.sink = source, sink
        self.drop, self.duplicate, self.reorder = rates
        self.random = random.Random(seed)
        self.counts = {"passed": 0, "dropped": 0, "duplicated": 0, "reordered": 0}

    def write(self, packet):
        try:
            os.write(self.sink, packet)
        except OSError:
            pass  # the sink's queue is full: a loss the link did not choose, as on a real wire

    def run(self, stop):
        held, since = None, 0.0
        while not stop.is_set():
            wait = 0.2 if held is None else max(0.0, since + HOLD_LIMIT - time.monotonic())
            ready, _, _ = select.select([self.source], [], [], wait)
            if ready:
                packet = os.read(self.source, 65535)
                draw = self.random.random()
                if draw < self.drop:
                    self.counts["dropped"] += 1
                elif draw < self.drop + self.reorder and held is None:
                    self.counts["reordered"] += 1
                    held, since = packet, time.monotonic()
                    continue
                else:
                    self.pass_packet(packet)
            if held is not None and (ready or time.monotonic() >= since + HOLD_LIMIT):
                self.write(held)
                held = None

    def pass_packet(self, packet):
        self.counts["passed"] += 1
        self.write(packet)
        if self.random.random() < self.duplicate:
            self.counts["duplicated"] += 1
            self.write(packet)


def main():
    args = sys.argv[1:]
    if len(args) < 4:
        sys.exit(__doc__)
    ns_a, address_a, ns_b, address_b = args[:4]
    options = dict(zip(args[4::2], args[5::2]))
    rates = tuple(float(options.get(name, 0)) for name in ("--drop", "--duplicate", "--reorder"))
    seed = int(options.get("--seed", 1))
    tun_a = open_tun(ns_a, address_a, address_b)
    tun_b = open_tun(ns_b, address_b, address_a)
    ways = {"a_to_b": direction(tun_a, tun_b, rates, seed), "b_to_a": direction(tun_b, tun_a, rates, seed + 1)}
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    threads = [threading.Thread(target=way.run, args=(stop,)) for way in ways.values()]
    for t in threads:
        t.start()
    print("ready", flush=True)
    while not stop.is_set():
        stop.wait(0.5)
    for t in threads:
        t.join()
    print("wire: " + json.dumps({name: way.counts for name, way in ways.items()}), file=sys.stderr,
          flush=True)


if __name__ == "__main__":
    main()
