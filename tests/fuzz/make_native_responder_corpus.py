#!/usr/bin/env python3
"""Seeds for native_responder_fuzz: an ARP request for the gateway and DHCP DISCOVER and REQUEST
frames (20- and 24-byte IPv4 headers), so that the fuzzer starts from frames that get answers."""

import os
import sys


def dhcp(options, ihl=5):
    ip = bytes([0x40 | ihl, 0, 0, 0, 0, 0, 0x40, 0, 64, 17, 0, 0]) + bytes(4) + b"\xff" * 4
    ip += bytes(ihl * 4 - 20)
    bootp = bytes([1, 1, 6, 0]) + b"\xde\xad\xbe\xef" + bytes(20) + bytes([2, 0, 0, 0, 0, 1]) + bytes(10)
    bootp += bytes(236 - len(bootp))
    return (b"\xff" * 6 + bytes([2, 0, 0, 0, 0, 1]) + b"\x08\x00" + ip + b"\x00\x44\x00\x43\x00\x00\x00\x00"
            + bootp + b"\x63\x82\x53\x63" + options)


def main(folder):
    arp = (b"\xff" * 6 + bytes([2, 0, 0, 0, 0, 1]) + b"\x08\x06\x00\x01\x08\x00\x06\x04\x00\x01"
           + bytes([2, 0, 0, 0, 0, 1]) + bytes([10, 77, 0, 15]) + bytes(6) + bytes([10, 77, 0, 1]))
    seeds = {"arp": arp, "discover": dhcp(b"\x35\x01\x01\xff"),
             "request": dhcp(b"\x35\x01\x03\x32\x04\x0a\x4d\x00\x0f\xff"),
             "discover_ihl6": dhcp(b"\x35\x01\x01\xff", ihl=6)}
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main(sys.argv[1])
