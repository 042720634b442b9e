#!/usr/bin/env python3
"""Writes the seed corpus of guest_policy_fuzz: a policy header (flags, guest network, prefix
length) and a frame: ARP, IPv4 to public, private and guest destinations, IPv6, short frames."""
import os
import struct
import sys


def policy(allow_private=False, network=(10, 77, 0, 0), length=24, has_network=True):
    return bytes([int(allow_private) | (2 if has_network else 0)]) + bytes(network) + bytes([length])


def frame(ethertype, dst=(8, 8, 8, 8), size=34):
    f = bytearray(b"\xee" * size)
    if size >= 14:
        f[12:14] = struct.pack(">H", ethertype)
    if size >= 34:
        f[30:34] = bytes(dst)
    return bytes(f)


def main(folder):
    os.makedirs(folder, exist_ok=True)
    seeds = {
        "arp": policy() + frame(0x0806, size=42),
        "arp_14": policy() + frame(0x0806, size=14),
        "public": policy() + frame(0x0800),
        "private": policy() + frame(0x0800, (192, 168, 1, 1)),
        "gateway": policy() + frame(0x0800, (10, 77, 0, 1)),
        "outside_guest": policy() + frame(0x0800, (10, 77, 1, 1)),
        "allow_private": policy(allow_private=True) + frame(0x0800, (127, 0, 0, 1)),
        "no_network": policy(has_network=False) + frame(0x0800, (10, 77, 0, 1)),
        "everything": policy(network=(0, 0, 0, 0), length=0) + frame(0x0800, (169, 254, 1, 1)),
        "host_bits": policy(network=(172, 16, 5, 9), length=20) + frame(0x0800, (172, 16, 3, 1)),
        "ipv6": policy() + frame(0x86DD, size=60),
        "short_ipv4": policy() + frame(0x0800, size=33),
        "broadcast": policy() + frame(0x0800, (255, 255, 255, 255)),
    }
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main(sys.argv[1])
