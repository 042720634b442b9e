#!/usr/bin/env python3
"""Writes the seed corpus of http2_request_fuzz: header lists as browsers send them over HTTP/2,
with cookie crumbs, CONNECT, a Host of their own, and lists at and past the size limit."""
import os
import struct
import sys

NAMES = [":method", ":path", ":authority", ":scheme", ":protocol", "cookie", "Cookie", "host",
         "HOST", "expect", "te", "x-other", ":other"]
METHODS = ["GET", "CONNECT", "POST", "HEAD", "OPTIONS"]


def field(name, value):
    if name == ":method" and value in METHODS:
        return bytes([NAMES.index(name), METHODS.index(value)])
    if name in NAMES:
        head = bytes([NAMES.index(name)])
    else:
        # Any selector past the table: its value modulo 16 is the length of the name that follows.
        assert len(name) < 16
        head = bytes([16 + len(name)]) + name.encode()
    return head + bytes([len(value)]) + value.encode()


def block(fields, limit=65535):
    return struct.pack(">H", limit) + b"".join(field(n, v) for n, v in fields)


def size(fields):
    return sum(len(n) + len(v) + 32 for n, v in fields)


def main(folder):
    os.makedirs(folder, exist_ok=True)
    get = [(":method", "GET"), (":scheme", "https"), (":authority", "gw.test:8443"),
           (":path", "/v1/tunnel?token=x"), ("user-agent", "browser"),
           ("cookie", "a=1"), ("cookie", "b=2"), ("cookie", ""), ("accept", "*/*")]
    seeds = {
        "get": block(get),
        "get_with_host": block(get + [("HOST", "other.test")]),
        "connect": block([(":method", "CONNECT"), (":authority", "gw.test:443"),
                          (":protocol", "websocket"), (":path", "/v1/tunnel")]),
        "options_star": block([(":method", "OPTIONS"), (":path", "*"),
                               (":authority", "gw.test")]),
        "post_expect": block([(":method", "POST"), (":path", "/v1/sessions"),
                              ("expect", "100-continue"), ("content-length", "17")]),
        "at_limit": block(get, limit=size(get)),
        "past_limit": block(get, limit=size(get) - 1),
        "no_authority": block([(":method", "GET"), (":path", "/health"), ("cookie", "x")]),
    }
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main(sys.argv[1])
