#!/usr/bin/env python3
"""Writes the seed corpus of tunnel_message_fuzz: single frames and batches, whole and cut at
the places where the decoder's verdict changes."""
import os
import struct
import sys

MAGIC = b"TN2\0"


def frame(n, seed=1):
    return bytes((seed + i) & 0xFF for i in range(n))


def batch(frames, count=None):
    out = MAGIC + struct.pack(">H", len(frames) if count is None else count)
    for f in frames:
        out += struct.pack(">H", len(f)) + f
    return out


def main(folder):
    os.makedirs(folder, exist_ok=True)
    two = batch([frame(14), frame(60, 7)])
    seeds = {
        "single_14": frame(14),
        "single_13": frame(13),
        "magic_only": MAGIC,
        "empty_batch": batch([]),
        "empty_batch_trailing": batch([]) + b"\0",
        "two": two,
        "two_trailing": two + b"\x01",
        "two_cut": two[:-1],
        "count_too_big": batch([frame(14)], count=2),
        "count_too_big_plus_one": batch([frame(14)], count=2) + b"\0",
        "entry_13": batch([frame(13)]),
        "entry_max": batch([frame(65535, 3)]),
    }
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main(sys.argv[1])
