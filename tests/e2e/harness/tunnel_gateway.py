"""A gateway on a loopback port with the admin API on, and what the process tests of the Ethernet
tunnel (/v1/ethernet) ask of it: sessions, tunnels opened by hand (raw_websocket.py), the
counters of /health, the disconnect lines; and the frames and batches they send through it."""

import json
import re
import struct

from . import support
from .frames import GATEWAY_MAC, dhcp_discover, parse_dhcp_reply
from .gateway_server import LOG_PREFIX, Gateway
from .raw_websocket import BINARY, PING, PONG, Connection, accept_for, frame_bytes

ADMIN = "admin-token-for-tunnel-tests-0123456789"
TAP = "tamritap0"
DISCONNECTED = "VM disconnected from %s: " % TAP
READ_LIMIT = 1048576
OVERSIZE_PIECE = 64 * 1024  # how much of an oversize message goes out between looks for the answer
WAIT = support.WAIT  # bound of every poll

GUEST_MAC = bytes.fromhex("020000aabb01")
# Unicast, neither the gateway nor a learned address: the virtual switch drops such a frame
# without an answer, while the policy (which looks only at EtherType and IPv4 destination) lets
# it through. That makes frames that are counted and answered by nothing.
NOBODY_MAC = bytes.fromhex("0200000000ee")
DISCOVER = dhcp_discover(GUEST_MAC)


def send_over_read_limit(conn):
    """Sends one message past the gateway's read limit and gives the first frame it answers with
    (fin, opcode, payload). The gateway answers 1009 once it has read the header, before the rest
    of the message: the message goes out in pieces and the answer is read as soon as something
    has come, between two pieces. All from this thread: an SSL socket that two threads use at
    once loses what it reads."""
    message = frame_bytes(BINARY, ipv4_frame(READ_LIMIT + 1))
    answer = None
    for start in range(0, len(message), OVERSIZE_PIECE):
        try:
            conn.send_raw(message[start:start + OVERSIZE_PIECE])
        except OSError:
            break  # the gateway stopped reading: its answer is already on its way
        if answer is None and conn.data_waiting():
            answer = conn.recv_frame()
    return answer if answer is not None else conn.recv_frame()


def ipv4_frame(length, destination=(8, 8, 8, 8), dst_mac=NOBODY_MAC):
    """An IPv4 frame of exactly `length` bytes (at least 34) to `destination`."""
    header = struct.pack("!BBHHHBBH4s4s", 0x45, 0, min(length - 14, 65535), 1, 0, 64, 253, 0,
                         bytes([10, 77, 0, 2]), bytes(destination))
    return dst_mac + GUEST_MAC + b"\x08\x00" + header + b"\0" * (length - 34)


def batch(frames, count=None):
    out = b"TN2\0" + struct.pack("!H", len(frames) if count is None else count)
    for f in frames:
        out += struct.pack("!H", len(f)) + f
    return out


class TunnelGateway:
    """A running gateway with the admin API on, and the requests the tests make of it."""

    def __init__(self, program, *args, port=None):
        self.gw = Gateway(program, "-admin-token", ADMIN, *args, port=port).wait_ready()
        self.port = self.gw.port

    def close(self):
        self.gw.close()

    def health(self):
        return self.gw.health()

    def session(self, origin="", ttl=None):
        body = {"origin": origin}
        if ttl is not None:
            body["ttlSeconds"] = ttl
        status, _, raw = self.gw.request("POST", "/v1/sessions", json.dumps(body).encode(),
                                         {"Authorization": "Bearer " + ADMIN})
        assert status == 201, raw
        return json.loads(raw)

    def disconnect_lines(self):
        """The gateway's own disconnect lines, without their date and time. The virtual network
        writes lines of its own format beside them, which are not looked at here."""
        own = re.compile("^" + LOG_PREFIX + "(" + re.escape(DISCONNECTED) + ".*)$")
        return [m.group(1) for m in map(own.match, self.gw.log().splitlines()) if m]

    def wait_slot_free(self):
        self.gw.wait_slot_free(WAIT)

    def tunnel(self, protocol, tls_context=None, **upgrade):
        """An open tunnel offering `protocol`; the caller closes it."""
        conn = Connection(self.port, tls_context)
        response, key = conn.upgrade(protocols=[protocol], **upgrade)
        assert response.status == 101, (response.status_line, response.body)
        assert response.get("Sec-WebSocket-Accept") == accept_for(key)
        return conn


def sync(conn, payload=b"sync"):
    """A ping answered proves the server has finished with every message sent before it."""
    conn.send_frame(PING, payload)
    fin, opcode, got = conn.recv_frame()
    assert (fin, opcode, got) == (True, PONG, payload), (fin, opcode, got)


def dhcp_offer(conn):
    """The next binary message, which must be one whole DHCP OFFER frame from the gateway."""
    opcode, frame = conn.recv_data_frame()
    assert opcode == BINARY
    assert frame[6:12] == GATEWAY_MAC, frame[:14].hex()
    reply = parse_dhcp_reply(frame)
    assert reply == (2, "10.77.0.2"), reply
    return frame


def counters(health):
    return {k: health[k] for k in ("bytesFromGuest", "bytesToGuest", "framesDropped")}


def delta(before, after):
    return {k: after[k] - before[k] for k in before}


def settled_delta(g, before, want):
    """The counters' change since `before`, once it equals `want` or the wait is over. The relay
    adds a frame sent to the browser to bytesToGuest only after the send has finished, so the
    browser may hold the frame a moment before the counter shows it."""
    last = {}

    def reached():
        last.update(delta(before, counters(g.health())))
        return last == want
    try:
        support.wait_until(reached, "the counters to reach %s" % want, interval=0.02)
    except AssertionError:
        pass
    return last
