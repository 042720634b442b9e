#!/usr/bin/env python3
"""Writes the seed corpus of forward_request_fuzz: bodies of POST /v1/forwards, accepted and
refused, as the process tests of the forward routes have them."""
import os
import sys

BODIES = [
    b'{"protocol":"tcp","listen":"127.0.0.1:2222","guestPort":22}',
    b'{"protocol":"tcp","listen":"2222","guestPort":22,"guestAddress":"10.77.0.5"}',
    b'{"protocol":"udp","listen":5353,"guestPort":53,"direction":"toGuest"}',
    b'{"protocol":"tcp","listen":"0.0.0.0:0","guestPort":65535}',
    b'{"protocol":"tcp","direction":"toHost","guestPort":3000,"target":"127.0.0.1:3000"}',
    b'{"protocol":"tcp","direction":"toHost","guestPort":3000,"target":"192.0.2.1:1","x":1}',
    b'{"protocol":"udp","direction":"toHost","guestPort":53,"target":"127.0.0.1:53"}',
    b'{"protocol":"tcp","direction":"toHost","guestPort":3000,"target":"0.0.0.0:3000"}',
    b'{"protocol":"tcp","listen":"0","guestPort":0}', b'{"protocol":"tcp","listen":"0","guestPort":1.5}',
    b'{"protocol":"tcp","listen":"0","guestPort":-1}', b'{"protocol":"tcp","listen":"0","guestPort":1e2}',
    b'{"protocol":"tcp","listen":"0","guestPort":18446744073709551615}',
    b'{"protocol":"tcp","listen":"[::1]:22","guestPort":22}', b'{"protocol":"tcp","listen":":22","guestPort":22}',
    b'{"protocol":"tcp","listen":"1.2.3.4:","guestPort":22}', b'{"protocol":"tcp","listen":"01.2.3.4:5","guestPort":22}',
    b'{"protocol":"tcp","listen":"224.0.0.1:5","guestPort":22}',
    b'{"protocol":"tcp","listen":"0","guestPort":22,"guestAddress":"10.77.0.255"}',
    b'{"protocol":"tcp","listen":"0","guestPort":22,"guestAddress":null,"direction":null}',
    b'{"protocol":"tcp","listen":"0","guestPort":22,"protocol":"udp"}',
    b'{"PROTOCOL":"tcp","listen":"0","guestPort":22}', b'{"protocol":"tcp"}',
    b'{"protocol":"tcp","listen":"0","guestPort":22} ', b'{"protocol":"tcp","listen":"0","guestPort":22}]',
    b"", b"{", b"[]", b"null", b'"tcp"', b'{"protocol":"t\\u0063p","listen":"0","guestPort":22}',
    b'{"protocol":"tcp","listen":"\xff","guestPort":22}', b"[" * 100 + b"]" * 100,
]


def main(folder):
    os.makedirs(folder, exist_ok=True)
    for i, body in enumerate(BODIES):
        with open(os.path.join(folder, "seed_%02d" % i), "wb") as f:
            f.write(body)


if __name__ == "__main__":
    main(sys.argv[1])
