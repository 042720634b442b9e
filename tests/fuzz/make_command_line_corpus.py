#!/usr/bin/env python3
"""Writes the seed corpus of command_line_fuzz: argument lists (NUL between arguments) as the
command-line tests have them, runs, help and refusals, with numbers and durations in every form."""
import os
import sys

LISTS = [
    [], ["-listen", ":9000"], ["--listen=:9000"], ["-listen="], ["-allow-origin", "a=b,c"],
    ["-listen", "-tap"], ["-token", "x", "-token", "y"], ["-session-ttl", "90s"],
    ["-session-ttl=1h30m"], ["-session-ttl=-5m"], ["-max-session-ttl=0"],
    ["-session-ttl=1.5h2m3.25s500ms7us8ns"], ["-session-ttl=-2562047h47m16.854775808s"],
    ["-session-ttl=9223372036854775807ns"], ["-max-session-ttl=.5\xc2\xb5s"],
    ["-max-session-bytes", "0"], ["-max-session-bytes=0x10"], ["-max-session-bytes=010"],
    ["-max-session-bytes=18446744073709551615"], ["-max-session-bytes=0b_1_0"],
    ["-max-session-bytes=1_000_000"], ["-max-session-bytes=0o17"], ["-native-messaging"],
    ["--prepare-adapter=T"], ["-allow-query-token=1"], ["-allow-private-egress=True"],
    ["-native-messaging", "-native-messaging=0", "-native-messaging=TRUE"],
    ["-prepare-adapter", "false", "-tap", "x"], ["-x"], ["--x=1"], ["-Listen=a"],
    ["-tap", "t", "-bogus", "-h"], ["--help"], ["-h=1"], ["---x"], ["---"], ["-=x"], ["--=x"],
    ["-listen"], ["-tap", "t", "--session-ttl"], ["-session-ttl", "5"], ["-session-ttl=1d"],
    ["-session-ttl=9223372036854775808ns"], ["-max-session-bytes=-1"],
    ["-max-session-bytes", "18446744073709551616"], ["-max-session-bytes=99999999999999999999x"],
    ["-max-session-bytes=0x__1"], ["-native-messaging=yes"], ["-tap", "t", "--", "-x"],
    ["-tap", "t", "-", "-x"], ["-tap", "t", "positional", "-x"],
    ["-backend=native", "-guest-network=10.0.0.0/8", "-tls-cert", "c", "-tls-key", "k",
     "-admin-token-file=f", "-token-file=g"],
]


def main(folder):
    os.makedirs(folder, exist_ok=True)
    for i, arguments in enumerate(LISTS):
        with open(os.path.join(folder, "seed_%02d" % i), "wb") as f:
            f.write(b"\0".join(a.encode("latin-1") for a in arguments))


if __name__ == "__main__":
    main(sys.argv[1])
