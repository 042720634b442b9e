#!/usr/bin/env python3
"""Writes the seed corpus of session_request_fuzz: a piece-size byte, then a session-creation
body, accepted and refused, as the admin API's tests have them."""
import os
import sys

BODIES = [
    b"", b" \t\r\n ", b"null", b" null ", b"{}",
    b'{"origin":"https://app.test","ttlSeconds":600}', b'{"ttlSeconds":-5}', b'{"ttlSeconds":-0}',
    b'{"ttlSeconds":9223372036854775807}', b'{"ttlSeconds":-9223372036854775808}',
    b'{"TTLSECONDS":60,"ORIGIN":"o"}', b'{"ttl\\u017feconds":7}', b'{"ttl\xc5\xbfeconds":8}',
    b'{"ttl_seconds":7,"originx":"o","extra":{"a":[1,2,{"b":null}]}}',
    b'{"ttlSeconds":5,"TTLSeconds":6}', b'{"origin":"a","origin":"b"}',
    b'{"origin":null,"ttlSeconds":null}', b'{"ttlSeconds":9} trailing garbage {',
    b'{"origin":"a\\u003cb\\"c\\\\"}', b'{"origin":"x\xffy\xc3"}', b"{", b'{"origin":"a"',
    b"{'origin':'a'}", b"[]", b'"text"', b"5", b"12", b"true", b"nul", b"\xef\xbb\xbf{}",
    b"/* comment */ {}", b'{"ttlSeconds":1.5}', b'{"ttlSeconds":1e3}', b'{"ttlSeconds":"60"}',
    b'{"ttlSeconds":[60]}', b'{"ttlSeconds":9223372036854775808}',
    b'{"ttlSeconds":"60","ttlSeconds":60}', b'{"origin":5}', b'{"origin":["a"]}',
    b'{"origin":"\\ud800"}', b'{"x":' + b"[" * 200 + b"]" * 200 + b',"ttlSeconds":3}',
]


def main(folder):
    os.makedirs(folder, exist_ok=True)
    for i, body in enumerate(BODIES):
        # Whole, and one byte at a time.
        for piece in (15, 0):
            with open(os.path.join(folder, "seed_%02d_%d" % (i, piece)), "wb") as f:
                f.write(bytes([piece]) + body)


if __name__ == "__main__":
    main(sys.argv[1])
