#!/usr/bin/env python3
"""Drives the gateway's native messaging host as a browser does for its extension, and prints
every message both ways: a "frame" before "open" (answered with an "error"), "open" ("ready"),
a DHCP DISCOVER from a made-up network card and the network's DHCP OFFER, then "close"
("closed"). Closing the host's standard input ends it, as the browser does when the port closes.

Usage: native_host_driver.py PATH_TO_tamrinet-gateway [more arguments for it]
  (-native-messaging is added; a program named tamrinet-native-host* needs none)
Exit status 0 when every answer was the one expected and the host ended with 0, else 1.

Every message, both ways, is a 4-byte length in the machine's byte order (little-endian on
x86-64, which is what the host reads) followed by that many bytes of UTF-8 JSON.
"""
import base64
import json
import queue
import struct
import subprocess
import sys
import threading

CARD = bytes.fromhex("525400aa0001")


def send(host, message):
    body = json.dumps(message).encode()
    host.stdin.write(struct.pack("<I", len(body)) + body)
    host.stdin.flush()
    print("->", body.decode()[:100])


def read_messages(stream, into):
    while len(prefix := stream.read(4)) == 4:
        into.put(json.loads(stream.read(struct.unpack("<I", prefix)[0])))
    into.put(None)  # the host ended


def dhcp_discover():
    def checksum(data):
        s = sum(struct.unpack(f"!{len(data) // 2}H", data))
        while s >> 16:
            s = (s & 0xFFFF) + (s >> 16)
        return ~s & 0xFFFF
    bootp = struct.pack("!BBBBIHH16x16s64x128x", 1, 1, 6, 0, 0x1234, 0, 0x8000, CARD)
    bootp += bytes.fromhex("63825363" "350101" "ff")  # magic cookie, DHCP DISCOVER, end
    udp = struct.pack("!HHHH", 68, 67, 8 + len(bootp), 0) + bootp  # checksum 0: none
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 1, 0, 64, 17, 0, bytes(4), b"\xff" * 4)
    ip = ip[:10] + struct.pack("!H", checksum(ip)) + ip[12:]
    return b"\xff" * 6 + CARD + b"\x08\x00" + ip + udp


def dhcp_offer(frame):
    """The address a DHCP OFFER to CARD holds, or None for any other frame."""
    bootp = frame[14 + 20 + 8:]
    if frame[12:14] != b"\x08\x00" or frame[23] != 17 or len(bootp) < 240 or bootp[28:34] != CARD:
        return None
    options = bootp[240:]
    while len(options) >= 3 and options[0] != 255:  # code, length, value; 255 ends them
        if options[:3] == b"\x35\x01\x02":  # DHCP message type: OFFER
            return ".".join(map(str, bootp[16:20]))
        options = options[1:] if options[0] == 0 else options[2 + options[1]:]
    return None


def expect(what, got, wanted):
    if got != wanted:
        sys.exit(f"{what}: wanted {wanted}, got {got}")


def main():
    if len(sys.argv) == 2 and sys.argv[1] in ("-h", "--help"):
        print(__doc__.strip())
        return
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    host = subprocess.Popen([sys.argv[1], "-native-messaging", *sys.argv[2:]],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    answers = queue.Queue()
    threading.Thread(target=read_messages, args=(host.stdout, answers), daemon=True).start()

    def answer():
        message = answers.get(timeout=10)
        if message is None:
            sys.exit(f"the host ended with status {host.wait()}")
        print("<-", json.dumps(message)[:100])
        return message

    send(host, {"type": "frame", "data": base64.b64encode(dhcp_discover()).decode()})
    expect("the answer to a frame before open", answer(), {"type": "error", "error": "network is not open"})
    send(host, {"type": "open"})
    expect("the answer to open", answer(), {"type": "ready"})
    send(host, {"type": "frame", "data": base64.b64encode(dhcp_discover()).decode()})
    while (offered := dhcp_offer(base64.b64decode(answer()["data"]))) is None:
        pass
    print("   the network offers", offered)
    send(host, {"type": "close"})
    while answer()["type"] != "closed":
        pass  # a frame read before the close may still come
    host.stdin.close()
    status = host.wait(timeout=10)
    print("host exit status", status)
    sys.exit(0 if status == 0 else 1)


if __name__ == "__main__":
    main()
