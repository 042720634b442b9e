#!/usr/bin/env python3
"""Writes an uncompressed initramfs (cpio "newc") from a folder, byte for byte the same for the same
folder: entries in name order, owner root, times and inode numbers fixed.

Usage: make_cpio.py FOLDER OUTPUT
"""
import os
import stat
import sys

MTIME = 0  # fixed, so that two builds give the same bytes


def header(ino, mode, size, nlink, name):
    fields = [ino, mode, 0, 0, nlink, MTIME, size, 0, 0, 0, 0, len(name) + 1, 0]
    return b"070701" + b"".join(b"%08X" % f for f in fields)


def pad(out):
    out.write(b"\0" * (-out.tell() % 4))


def entry(out, ino, mode, nlink, name, data):
    out.write(header(ino, mode, len(data), nlink, name) + name.encode() + b"\0")
    pad(out)
    out.write(data)
    pad(out)


def main():
    if len(sys.argv) == 2 and sys.argv[1] in ("-h", "--help"):
        print(__doc__.strip())
        return 0
    if len(sys.argv) != 3:
        sys.exit(__doc__.strip())
    root, target = sys.argv[1], sys.argv[2]
    names = []
    for folder, dirs, files in os.walk(root):
        dirs.sort()
        for name in dirs + sorted(files):
            names.append(os.path.relpath(os.path.join(folder, name), root))
    with open(target, "wb") as out:
        for ino, name in enumerate(sorted(names), start=1):
            path = os.path.join(root, name)
            info = os.lstat(path)
            if stat.S_ISLNK(info.st_mode):
                entry(out, ino, stat.S_IFLNK | 0o777, 1, name, os.readlink(path).encode())
            elif stat.S_ISDIR(info.st_mode):
                entry(out, ino, stat.S_IFDIR | 0o755, 2, name, b"")
            else:
                mode = 0o755 if info.st_mode & 0o111 else 0o644
                with open(path, "rb") as f:
                    entry(out, ino, stat.S_IFREG | mode, 1, name, f.read())
        entry(out, 0, 0, 1, "TRAILER!!!", b"")


if __name__ == "__main__":
    main()
