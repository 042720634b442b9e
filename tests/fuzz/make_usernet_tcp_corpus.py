#!/usr/bin/env python3
"""Writes the seed corpus of usernet_tcp_fuzz: scripts that walk the gateway's TCP through its
main paths (handshake, data both ways and FIN; reset; refused connect; DNS over TCP; out-of-order
data with a slow host socket; zero window; loss recovery with SACK; a full guest queue; the
connection table's bound; the guest going away). The record layout is the one
usernet_tcp_fuzz.cpp reads."""
import os
import struct
import sys

POLL, DRAIN = 0x80, 0x40
(SEGMENT, DNS, CONNECTED, CONNECT_FAILED, HOST_DATA, HOST_ENDED, HOST_FAILED, WRITABLE, POLL_OP,
 TIME, RESOLVED, QUEUE, DISCONNECT, ANNOUNCE, FLOOD) = range(15)
FIN, SYN, RST, PSH, ACK = 0x01, 0x02, 0x04, 0x08, 0x10
# Sequence modes: the network's last ACK + delta, the guest's next + delta, the network's last
# ACK, a given number. Acknowledgment modes: all the network sent, that + delta, the guest's
# last ACK again, a given number.
AT_PEER_ACK, AT_NEXT, PEER_ACK, SEQ_GIVEN = range(4)
ALL_SENT, ALL_SENT_DELTA, SAME_ACK, ACK_GIVEN = range(4)
NO_OPTIONS, SYN_OPTIONS, TIMESTAMPS, SACK, TIMESTAMPS_SACK = range(5)
WEB, DNS_PORT = 0, 4  # destinations of the target's table


def record(op, data=b""):
    return bytes([op]) + struct.pack(">H", len(data)) + data


def segment(flags, seq_mode=AT_NEXT, ack_mode=ALL_SENT, port=0, dest=WEB, seq_delta=0,
            ack_delta=0, window=1024, shape=TIMESTAMPS, damage=0, seq=None, ack=None,
            payload=0, option_bytes=b"", op=POLL):
    modes = seq_mode | ack_mode << 2 | (1 << 4 if payload else 0)
    data = bytes([dest << 2 | port, flags, modes]) + struct.pack(
        ">hhHBB", seq_delta, ack_delta, window, shape, damage)
    if seq_mode == SEQ_GIVEN:
        data += struct.pack(">I", seq)
    if ack_mode == ACK_GIVEN:
        data += struct.pack(">I", ack)
    data += option_bytes
    if payload:
        data += struct.pack(">H", payload)
    return record(op, data)


def syn(port=0, dest=WEB, seq=1000):
    # MSS 1460, window scale 7 (shape 1 also offers SACK and timestamps)
    return segment(SYN, SEQ_GIVEN, ACK_GIVEN, port, dest, seq=seq, ack=0, window=65535,
                   shape=SYN_OPTIONS, option_bytes=struct.pack(">HB", 1460, 7))


def connected(index=0, room=1 << 20):
    return record(CONNECTED | POLL, bytes([index]) + struct.pack(">I", room))


def host_data(length, index=0, mode=0):
    return record(HOST_DATA | POLL, bytes([index, mode]) + struct.pack(">H", length))


def time(ms):
    return record(TIME, struct.pack(">H", ms // 8))


def handshake(port=0):
    return syn(port) + connected() + segment(ACK)


def dns_query(name, qtype_index=0, ident=0x1234):
    data = bytes([0, 0]) + struct.pack(">H", ident)
    labels = name.split(".")
    data += bytes([len(labels) - 1])
    for label in labels:
        data += bytes([len(label) - 1]) + bytes(ord(c) - ord("a") for c in label)
    return record(DNS | POLL, data + bytes([qtype_index, 0]))


seeds = {
    "relay_and_close": handshake() + segment(ACK | PSH, payload=1000) + host_data(3000) +
                       segment(ACK) + record(HOST_ENDED | POLL, b"\0") + segment(FIN | ACK) +
                       time(800) + segment(ACK) + time(5000),
    "guest_closes_first": handshake() + segment(FIN | ACK) + host_data(500) + segment(ACK) +
                          record(HOST_ENDED | POLL, b"\0") + segment(ACK) + time(5000),
    "reset": handshake() + segment(ACK | PSH, payload=100) + segment(RST),
    "host_failed": handshake() + host_data(2000) + record(HOST_FAILED | POLL, b"\0"),
    "refused": syn() + record(CONNECT_FAILED | POLL, b"\0\1") + syn(1) +
               record(CONNECT_FAILED | POLL, b"\0\0") + time(1000),
    "dns_over_tcp": syn(dest=DNS_PORT) + record(POLL_OP) + segment(ACK, dest=DNS_PORT) +
                    dns_query("example.test") + record(RESOLVED | POLL, b"\0\1\0\1\0" +
                                                        bytes([192, 0, 2, 5])) +
                    segment(ACK, dest=DNS_PORT) + segment(FIN | ACK, dest=DNS_PORT) +
                    time(100) + segment(ACK, dest=DNS_PORT) + time(9000),
    "out_of_order": syn() + connected(room=700) + segment(ACK) +
                    segment(ACK | PSH, seq_delta=1000, payload=500) +
                    segment(ACK | PSH, PEER_ACK, payload=1000) +
                    record(WRITABLE | POLL, b"\0" + struct.pack(">I", 1 << 20)) + segment(ACK),
    "zero_window": handshake() + segment(ACK, window=0) + host_data(2000) + time(16000) +
                   segment(ACK, window=512) + time(1000) + segment(ACK),
    "sack_recovery": handshake() + host_data(20000) + segment(ACK, ack_mode=SAME_ACK) +
                     b"".join(segment(ACK, ack_mode=SAME_ACK, shape=TIMESTAMPS_SACK,
                                      option_bytes=bytes([0]) + struct.pack(">HH", 1448 * k, 1447))
                              for k in (1, 2, 3)) + segment(ACK) + time(3000) + segment(ACK),
    "guest_queue_full": handshake() + record(QUEUE, bytes([1, 2])) + host_data(30000) +
                        record(POLL_OP | DRAIN) + record(POLL_OP | DRAIN) + segment(ACK),
    "table_bound": record(FLOOD | POLL, struct.pack(">HBB", 0xF100, 31, 0)) * 9,
    "guest_gone": handshake() + syn(1) + host_data(1000) + record(DISCONNECT),
}

out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "corpus",
                                                          "usernet_tcp")
os.makedirs(out, exist_ok=True)
for name, data in seeds.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(b"\0" + data)  # first byte 0: the guest announces itself with ARP first
