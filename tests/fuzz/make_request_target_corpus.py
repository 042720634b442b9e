#!/usr/bin/env python3
"""Writes the seed corpus of request_target_fuzz: request targets in origin and absolute form,
paths to clean, escapes good and broken, and queries with form-encoded pairs."""
import os
import sys

SEEDS = [
    b"/health", b"/health/", b"/health?x=1&y", b"/a%2Fb%20c?q=%41", b"/%e2%82%ac",
    b"/a?b?c", b"http://example.test:8086/v1/sessions?x", b"https://example.test",
    b"http://example.test?q", b"", b"health", b"/a%", b"/a%4", b"/a%zz", b"/%g0", b"://x/",
    b"ht tp://x/", b"//health", b"/v1//sessions", b"/./health", b"/x/../health",
    b"/../../", b"/a/b/../c/./d/", b"/...", b"/..a/.b", b"/%2e%2e/%2E/x", b"/a%2f..%2fb",
    b"/x y/%25/%3F", b"/v1/tunnel?token=a%2Bb+c&token=second",
    b"/v1/tunnel?;token=x&token", b"/?a=%&b=%41%42&=c&&d=e+f", b"/a%00b?%00=%00",
    b"*",
]


def main(folder):
    os.makedirs(folder, exist_ok=True)
    for i, data in enumerate(SEEDS):
        with open(os.path.join(folder, "seed_%02d" % i), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main(sys.argv[1])
