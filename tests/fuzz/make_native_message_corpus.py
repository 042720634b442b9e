#!/usr/bin/env python3
"""Writes the seed corpus of native_message_fuzz: streams of length-prefixed JSON requests as the
browser sends them, with base64 frames, and streams cut or refused at each step of the framing."""
import base64
import os
import struct
import sys

FRAME = base64.b64encode(bytes(range(60))).decode()
BODIES = [
    b'{"type":"open"}', ('{"type":"frame","data":"%s"}' % FRAME).encode(),
    b'{"TYPE":"open"}', b'{"Type":"close","DATA":"x"}', b'{"type":"open","TYPE":"close"}',
    b'{"type":"open","type":null}', b"{}", b"null", b' {"type":"open"} ',
    b'{"type":"open","other":[1,{"x":null}],"n":1e5}', b'{"type":"open"} {}',
    b'{"type":"open"', b"[]", b'"open"', b'{"type":5}', b'{"data":true,"type":"frame"}',
    b'{"type":5,"type":"open"}', b'{"type":"frame","data":"Zm9v\\r\\nYmFy\\n"}',
    b'{"type":"frame","data":"Zh=="}', b'{"type":"frame","data":"Zm8"}',
    b'{"type":"frame","data":"Z===","x":"\xff\xfe"}', b'{"t\xc5\xbfpe":"frame"}',
    b'{"type":"a\\u003cb\\ud800"}',
]


def message(body):
    return struct.pack("<I", len(body)) + body


def main(folder):
    os.makedirs(folder, exist_ok=True)
    seeds = {"body_%02d" % i: message(b) for i, b in enumerate(BODIES)}
    stream = message(BODIES[0]) + message(BODIES[1]) + message(b'{"type":"close"}')
    seeds.update({
        "stream": stream,
        "stream_cut_body": stream[:-3],
        "stream_cut_prefix": stream + b"\x05\x00",
        "length_zero": message(BODIES[0]) + b"\0\0\0\0",
        "length_too_big": struct.pack("<I", 1048577) + b"{}",
        "length_largest": struct.pack("<I", 0xFFFFFFFF),
        "across_buffer": message(('{"type":"frame","data":"%s"}' %
                                  base64.b64encode(bytes(5000)).decode()).encode()),
        "bare_base64": b"Zm9vYmFy",
    })
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main(sys.argv[1])
