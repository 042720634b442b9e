#!/usr/bin/env python3
"""Writes the seed corpus of usernet_frames_fuzz: short scripts that walk the main paths (ARP,
ping, fragments, DHCP, DNS with a resolver answer, UDP flows with host data and idle time)."""
import os
import struct
import sys

GUEST = bytes.fromhex("020000aabb01")
GATEWAY = bytes.fromhex("525400123456")
BROADCAST = b"\xff" * 6


def record(op, data):
    return bytes([op]) + struct.pack(">H", len(data)) + data


def frame(dst, ethertype, payload):
    return dst + GUEST + struct.pack(">H", ethertype) + payload


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack(">%dH" % (len(data) // 2), data))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return ~s & 0xFFFF


def arp_request(sender_ip, target_ip):
    return frame(BROADCAST, 0x0806, struct.pack(">HHBBH", 1, 0x0800, 6, 4, 1) + GUEST +
                 bytes(sender_ip) + b"\0" * 6 + bytes(target_ip))


def ip_record(selectors, protocol, payload, flags_offset=0, ident=1):
    # op 2: the harness adds Ethernet and a valid IPv4 header
    return record(2, bytes([selectors, protocol]) + struct.pack(">HH", flags_offset, ident) + payload)


def echo(data):
    msg = struct.pack(">BBHHH", 8, 0, 0, 0x77, 1) + data
    return msg[:2] + struct.pack(">H", checksum(msg)) + msg[4:]


def udp(sport, dport, payload):
    return struct.pack(">HHHH", sport, dport, 8 + len(payload), 0) + payload


def dhcp_discover():
    m = bytes([1, 1, 6, 0]) + struct.pack(">IHH", 0x1234, 0, 0x8000) + b"\0" * 16 + GUEST
    m += b"\0" * (10 + 64 + 128) + struct.pack(">I", 0x63825363) + bytes([53, 1, 1, 255])
    return m


def dns_query(name, qtype):
    q = struct.pack(">HHHHHH", 0xABCD, 0x0100, 1, 0, 0, 0)
    for label in name.split("."):
        q += bytes([len(label)]) + label.encode()
    return q + b"\0" + struct.pack(">HH", qtype, 1)


GW, BC, G, PUB = 0, 1, 2, 6  # address selectors of the harness
seeds = {
    "arp": record(0, arp_request([10, 77, 0, 2], [10, 77, 0, 1])),
    "ping": record(0, arp_request([10, 77, 0, 2], [10, 77, 0, 1])) +
            ip_record(G << 4 | GW, 1, echo(b"abcdefgh" * 4)),
    "fragments": record(0, arp_request([10, 77, 0, 2], [10, 77, 0, 1])) +
                 ip_record(G << 4 | GW, 1, echo(b"x" * 40)[24:], flags_offset=3, ident=9) +
                 ip_record(G << 4 | GW, 1, echo(b"x" * 40)[:24], flags_offset=0x2000, ident=9),
    "dhcp": ip_record(5 << 4 | BC, 17, udp(68, 67, dhcp_discover())),
    "dns": record(0, arp_request([10, 77, 0, 2], [10, 77, 0, 1])) +
           ip_record(G << 4 | GW, 17, udp(5353, 53, dns_query("example.test", 1))) +
           record(6, bytes([0, 1, 0, 2, 0]) + bytes([192, 0, 2, 5]) + bytes([5 << 3 | 1]) + b"cname"),
    "udp_flow": record(0, arp_request([10, 77, 0, 2], [10, 77, 0, 1])) +
                ip_record(G << 4 | PUB, 17, udp(40000, 9999, b"hello")) +
                record(4, b"\0" + b"r" * 3000) + record(3, struct.pack(">H", 23000)) +
                record(5, b"\0"),
    "martian": ip_record(3 << 4 | GW, 1, echo(b"m")) + record(7, b""),
}

out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "corpus",
                                                          "usernet_frames")
os.makedirs(out, exist_ok=True)
for name, data in seeds.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)
