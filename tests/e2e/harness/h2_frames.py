"""Hand-built HTTP/2 frames (RFC 9113) over TLS with ALPN "h2", for tests that must send what no
well-behaved client sends. Request headers are HPACK literals without indexing (RFC 7541 section
6.2.2), so no compression state is needed to send; of the answers only the frame layout is read,
plus the :status of the first response of a connection (before any dynamic table entry exists).
"""

import socket
import ssl
import struct
import time

from .gateway_server import ConnectionEnded, bufferedConnection

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"

DATA, HEADERS, PRIORITY, RST_STREAM, SETTINGS, PUSH_PROMISE, PING, GOAWAY, WINDOW_UPDATE, CONTINUATION = range(10)
END_STREAM, ACK, END_HEADERS = 0x1, 0x1, 0x4

NO_ERROR, PROTOCOL_ERROR, INTERNAL_ERROR, FLOW_CONTROL_ERROR, FRAME_SIZE_ERROR = 0x0, 0x1, 0x2, 0x3, 0x6
REFUSED_STREAM, CANCEL, COMPRESSION_ERROR, ENHANCE_YOUR_CALM = 0x7, 0x8, 0x9, 0xb

SETTINGS_ENABLE_PUSH, SETTINGS_INITIAL_WINDOW_SIZE, SETTINGS_ENABLE_CONNECT_PROTOCOL = 0x2, 0x4, 0x8


def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def settings(*pairs):
    return frame(SETTINGS, 0, 0, b"".join(struct.pack(">HI", k, v) for k, v in pairs))


def rst_stream(stream, code):
    return frame(RST_STREAM, 0, stream, struct.pack(">I", code))


def window_update(stream, increment):
    return frame(WINDOW_UPDATE, 0, stream, struct.pack(">I", increment))


def hpack_int(value, prefix_bits, first=0):
    limit = (1 << prefix_bits) - 1
    if value < limit:
        return bytes([first | value])
    out = [first | limit]
    value -= limit
    while value >= 128:
        out.append(value % 128 + 128)
        value //= 128
    out.append(value)
    return bytes(out)


def literal(name, value):
    """A field as a literal without indexing, with a new name and no Huffman coding."""
    name, value = name.encode("latin-1"), value.encode("latin-1")
    return b"\x00" + hpack_int(len(name), 7) + name + hpack_int(len(value), 7) + value


def header_block(method, path, extra=(), authority="127.0.0.1"):
    fields = [(":method", method), (":scheme", "https"), (":authority", authority)]
    if path is not None:
        fields.append((":path", path))
    return b"".join(literal(n, v) for n, v in fields + list(extra))


def request(stream, method, path, extra=(), end_stream=True):
    flags = END_HEADERS | (END_STREAM if end_stream else 0)
    return frame(HEADERS, flags, stream, header_block(method, path, extra))


# Huffman codes of the digits (RFC 7541 appendix B), enough to read a :status.
DIGIT_CODES = {"00000": "0", "00001": "1", "00010": "2", "011001": "3", "011010": "4", "011011": "5",
               "011100": "6", "011101": "7", "011110": "8", "011111": "9"}
STATIC_STATUS = {8: 200, 9: 204, 10: 206, 11: 304, 12: 400, 13: 404, 14: 500}


def first_status(block):
    """The :status of a response header block that starts with it, with no dynamic table in use."""
    b = block[0]
    if b & 0x80:
        return STATIC_STATUS[b & 0x7f]
    index = b & (0x3f if b & 0x40 else 0x0f)
    assert index == 8, "not a :status literal: %r" % block[:8]
    huffman, length = block[1] & 0x80, block[1] & 0x7f
    raw = block[2:2 + length]
    if not huffman:
        return int(raw)
    bits = "".join("{:08b}".format(c) for c in raw)
    digits, code = "", ""
    for bit in bits:
        code += bit
        if code in DIGIT_CODES:
            digits += DIGIT_CODES[code]
            code = ""
            if len(digits) == 3:
                break
    return int(digits)


Closed = ConnectionEnded


class Client(bufferedConnection):
    """One TLS connection speaking HTTP/2 by hand. Frames read are (type, flags, stream, payload)."""

    def __init__(self, port, timeout=20, connect=True):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        context.set_alpn_protocols(["h2"])
        raw = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        super().__init__(context.wrap_socket(raw, server_hostname="127.0.0.1"))
        assert self.sock.selected_alpn_protocol() == "h2", self.sock.selected_alpn_protocol()
        if connect:
            self.send(PREFACE + settings())

    def send(self, data):
        self.sock.sendall(data)

    def read_frame(self):
        while len(self.buffer) < 9:
            self._fill()
        length = int.from_bytes(self.buffer[:3], "big")
        while len(self.buffer) < 9 + length:
            self._fill()
        kind, flags = self.buffer[3], self.buffer[4]
        stream = int.from_bytes(self.buffer[5:9], "big") & 0x7fffffff
        payload = self.buffer[9:9 + length]
        self.buffer = self.buffer[9 + length:]
        if kind == SETTINGS and not flags & ACK:
            self.send(frame(SETTINGS, ACK, 0))
        return kind, flags, stream, payload

    def frames_until_closed(self, limit=None):
        """Every frame until the server closes the connection (or `limit` seconds pass)."""
        out = []
        deadline = None if limit is None else time.monotonic() + limit
        try:
            while deadline is None or time.monotonic() < deadline:
                out.append(self.read_frame())
        except (Closed, socket.timeout, TimeoutError):
            pass
        return out

    def read_until(self, predicate):
        """Frames up to and including the first one the predicate accepts."""
        seen = []
        while True:
            f = self.read_frame()
            seen.append(f)
            if predicate(f):
                return seen

    def response(self, stream):
        """(status of a first response or None, body) of one stream, read to its END_STREAM."""
        status, body, block = None, b"", None
        while True:
            kind, flags, s, payload = self.read_frame()
            if s != stream:
                continue
            if kind == RST_STREAM:
                raise AssertionError("stream %d reset with %d" % (stream, error_code(payload)))
            if kind == HEADERS and block is None:
                block = payload
            if kind == DATA:
                body += payload
            if kind in (HEADERS, DATA) and flags & END_STREAM:
                return block, body


def error_code(payload):
    """The error code of a RST_STREAM payload."""
    return struct.unpack(">I", payload[:4])[0]


def goaway(payload):
    """(last stream id, error code) of a GOAWAY payload."""
    last, code = struct.unpack(">II", payload[:8])
    return last & 0x7fffffff, code
