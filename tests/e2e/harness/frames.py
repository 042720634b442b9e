"""Small builders and readers of Ethernet frames for process tests."""
import struct

BROADCAST = b"\xff" * 6
GATEWAY_MAC = bytes.fromhex("525400123456")


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack(f"!{len(data) // 2}H", data))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return (~s) & 0xFFFF


def ipv4(src, dst, proto, payload, ident=1):
    header = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(payload), ident, 0, 64, proto, 0,
                         bytes(src), bytes(dst))
    header = header[:10] + struct.pack("!H", checksum(header)) + header[12:]
    return header + payload


def udp(src, sport, dst, dport, payload):
    length = 8 + len(payload)
    pseudo = bytes(src) + bytes(dst) + struct.pack("!BBH", 0, 17, length)
    head = struct.pack("!HHHH", sport, dport, length, 0)
    c = checksum(pseudo + head + payload) or 0xFFFF
    return struct.pack("!HHHH", sport, dport, length, c) + payload


def tcp(src, sport, dst, dport, seq, flags, ack=0, window=65535):
    """A TCP segment without options or payload (flags: 0x02 SYN, 0x10 ACK, 0x04 RST)."""
    head = struct.pack("!HHIIBBHHH", sport, dport, seq, ack, 5 << 4, flags, window, 0, 0)
    pseudo = bytes(src) + bytes(dst) + struct.pack("!BBH", 0, 6, len(head))
    return head[:16] + struct.pack("!H", checksum(pseudo + head)) + head[18:]


def icmp_echo(ident, seq, payload=b""):
    head = struct.pack("!BBHHH", 8, 0, 0, ident, seq)
    return head[:2] + struct.pack("!H", checksum(head + payload)) + head[4:] + payload


def arp_request(mac, sender_ip, target_ip):
    payload = struct.pack("!HHBBH6s4s6s4s", 1, 0x0800, 6, 4, 1, mac, bytes(sender_ip), b"\0" * 6,
                          bytes(target_ip))
    return ethernet(BROADCAST, mac, 0x0806, payload)


def ethernet(dst, src, ethertype, payload):
    return dst + src + struct.pack("!H", ethertype) + payload


def dhcp_discover(mac, xid=0x1234):
    bootp = struct.pack("!BBBBIHH4s4s4s4s16s64s128s", 1, 1, 6, 0, xid, 0, 0x8000, b"\0" * 4,
                        b"\0" * 4, b"\0" * 4, b"\0" * 4, mac + b"\0" * 10, b"\0" * 64, b"\0" * 128)
    options = b"\x63\x82\x53\x63" + b"\x35\x01\x01" + b"\xff"
    packet = ipv4([0, 0, 0, 0], [255] * 4, 17, udp([0, 0, 0, 0], 68, [255] * 4, 67, bootp + options))
    return ethernet(BROADCAST, mac, 0x0800, packet)


def parse_dhcp_reply(frame):
    """(message type, yiaddr as text) of a DHCP answer frame, or None."""
    if len(frame) < 14 + 20 + 8 + 240 or frame[12:14] != b"\x08\x00" or frame[23] != 17:
        return None
    ihl = (frame[14] & 0x0F) * 4
    udp_start = 14 + ihl
    sport, dport = struct.unpack("!HH", frame[udp_start:udp_start + 4])
    if sport != 67:
        return None
    bootp = frame[udp_start + 8:]
    yiaddr = ".".join(str(b) for b in bootp[16:20])
    options = bootp[240:]
    i = 0
    while i < len(options) and options[i] != 255:
        if options[i] == 0:
            i += 1
            continue
        code, length = options[i], options[i + 1]
        if code == 53:
            return options[i + 2], yiaddr
        i += 2 + length
    return None


def parse_dhcp(frame):
    """The fields of a DHCP message in an IPv4/UDP frame, or None: a dict with op, xid, flags,
    yiaddr (text), chaddr (6 bytes), the UDP ports, whether the IPv4 header checksum holds, and
    options by code (bytes)."""
    if len(frame) < 14 + 20 or frame[12:14] != b"\x08\x00" or frame[23] != 17:
        return None
    ihl = (frame[14] & 0x0F) * 4
    udp_start = 14 + ihl
    bootp = frame[udp_start + 8:]
    if len(bootp) < 240 or bootp[236:240] != b"\x63\x82\x53\x63":
        return None
    sport, dport = struct.unpack("!HH", frame[udp_start:udp_start + 4])
    options, i = {}, 240
    while i < len(bootp) and bootp[i] != 255:
        if bootp[i] == 0:
            i += 1
            continue
        code, length = bootp[i], bootp[i + 1]
        options[code] = bootp[i + 2:i + 2 + length]
        i += 2 + length
    return {"op": bootp[0], "xid": struct.unpack("!I", bootp[4:8])[0],
            "flags": struct.unpack("!H", bootp[10:12])[0],
            "yiaddr": ".".join(str(b) for b in bootp[16:20]), "chaddr": bootp[28:34],
            "sport": sport, "dport": dport, "ipChecksumOk": checksum(frame[14:14 + ihl]) == 0,
            "options": options}
