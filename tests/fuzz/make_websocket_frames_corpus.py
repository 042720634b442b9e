#!/usr/bin/env python3
"""Writes the seed corpus of websocket_frames_fuzz: a read limit, a chunk size and a seed for the
piece sizes, then client streams that walk the main paths (whole and fragmented messages, control
frames between fragments, the read limit, closes with and without status, violations)."""
import os
import struct
import sys

MASK = bytes([0x37, 0xFA, 0x21, 0x3D])


def frame(opcode, payload, fin=True, masked=True, rsv=0):
    head = bytes([(0x80 if fin else 0) | rsv << 4 | opcode])
    bit = 0x80 if masked else 0
    n = len(payload)
    if n < 126:
        head += bytes([bit | n])
    elif n < 65536:
        head += bytes([bit | 126]) + struct.pack(">H", n)
    else:
        head += bytes([bit | 127]) + struct.pack(">Q", n)
    if not masked:
        return head + payload
    return head + MASK + bytes(b ^ MASK[i % 4] for i, b in enumerate(payload))


def seed(limit, chunk, pieces, *frames):
    return struct.pack(">HBI", limit, chunk, pieces) + b"".join(frames)


def close(status, reason=b""):
    return struct.pack(">H", status) + reason


seeds = {
    "messages": seed(4096, 3, 12345, frame(2, b"hello"), frame(1, "h\u00e9llo".encode()),
                     frame(2, b"x" * 300), frame(8, close(1000, b"bye"))),
    "fragments": seed(4096, 0, 777, frame(1, b"ab\xc3", fin=False), frame(9, b"ping"),
                      frame(0, b"\xa9cd", fin=False), frame(10, b"pong"), frame(0, b"ef"),
                      frame(8, b"")),
    "limit": seed(100, 1, 99, frame(2, b"a" * 100), frame(2, b"b" * 101), frame(9, b"p"),
                  frame(8, close(1009))),
    "violations": seed(1000, 2, 5, frame(2, b"plain", masked=False), frame(8, close(1000))),
    "bad_close": seed(1000, 2, 5, frame(8, close(1005))),
    "bad_text": seed(1000, 2, 5, frame(1, b"ok", fin=False), frame(0, b"\xed\xa0\x80")),
}

out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "corpus",
                                                          "websocket_frames")
os.makedirs(out, exist_ok=True)
for name, data in seeds.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)
