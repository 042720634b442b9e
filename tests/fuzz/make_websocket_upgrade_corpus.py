#!/usr/bin/env python3
"""Writes the seed corpus of websocket_upgrade_fuzz: request heads as the target reads them
(method, protocol and offer selectors, then header records), valid and broken one check at a
time."""
import os
import sys

NAMES = ["Connection", "connection", "Upgrade", "UPGRADE", "Sec-WebSocket-Version",
         "Sec-WebSocket-Key", "sec-websocket-key", "Sec-WebSocket-Protocol",
         "sec-websocket-protocol", "Origin", "Host", "X-Other"]
KEY = b"dGhlIHNhbXBsZSBub25jZQ=="


def header(name, value):
    return bytes([NAMES.index(name), len(value)]) + value


def request(method=0, protocol=0, offer=1, headers=None):
    if headers is None:
        headers = [("Connection", b"Upgrade"), ("Upgrade", b"websocket"),
                   ("Sec-WebSocket-Version", b"13"), ("Sec-WebSocket-Key", KEY),
                   ("Sec-WebSocket-Protocol", b"chat, TAMRINET.abc")]
    return bytes([method, protocol, offer]) + b"".join(header(n, v) for n, v in headers)


def main(folder):
    os.makedirs(folder, exist_ok=True)
    seeds = {
        "valid": request(),
        "http10": request(protocol=1),
        "post": request(method=1),
        "no_offer": request(offer=0),
        "version_8": request(headers=[("Connection", b"keep-alive, upgrade"),
                                      ("Upgrade", b"WebSocket"),
                                      ("Sec-WebSocket-Version", b"8")]),
        "two_keys": request(headers=[("Connection", b"Upgrade"), ("Upgrade", b"websocket"),
                                     ("Sec-WebSocket-Version", b"13"),
                                     ("Sec-WebSocket-Key", KEY), ("sec-websocket-key", KEY)]),
        "bad_key": request(headers=[("Connection", b"Upgrade"), ("Upgrade", b"websocket"),
                                    ("Sec-WebSocket-Version", b"13"),
                                    ("Sec-WebSocket-Key", b" AAAA\t")]),
    }
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main(sys.argv[1])
