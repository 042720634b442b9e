"""The deterministic byte streams that the TCP test servers send and the clients check.

A stream is the output of a seeded Mersenne Twister taken 64 KiB at a time and cut at its size,
so both ends make the same bytes on the fly without storing them, and a shorter stream of a seed
is a prefix of a longer one.
"""
import hashlib
import random

CHUNK = 65536


def chunks(size, seed=1):
    """The stream of seed, size bytes long, in pieces of at most CHUNK bytes."""
    generator = random.Random(seed)
    left = size
    while left > 0:
        block = generator.randbytes(CHUNK)
        yield block if left >= CHUNK else block[:left]
        left -= CHUNK


def sha256(size, seed=1):
    digest = hashlib.sha256()
    for block in chunks(size, seed):
        digest.update(block)
    return digest.hexdigest()


def write_file(path, size, seed):
    """Writes the stream of seed to path; returns its SHA-256 hex."""
    digest = hashlib.sha256()
    with open(path, "wb") as f:
        for block in chunks(size, seed):
            digest.update(block)
            f.write(block)
    return digest.hexdigest()
