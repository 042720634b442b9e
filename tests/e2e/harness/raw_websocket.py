"""A WebSocket client written by hand over a socket (RFC 6455), so that the gateway's framing is
checked against framing that shares nothing with it: the opening handshake is written and read
as bytes, every client frame is built and masked here, and every server frame is parsed here and
must be unmasked, unfragmented where the server promises it, and without reserved bits.

Every read has a time limit; nothing here retries.
"""

import base64
import contextlib
import hashlib
import os
import select
import socket
import ssl
import struct
import threading
import time

from .gateway_server import ConnectionEnded, bufferedConnection, read_until_closed

GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
IO_TIMEOUT = 20
END_TIMEOUT = 60  # for the server to end a connection, frames still arriving or not

CONTINUATION, TEXT, BINARY, CLOSE, PING, PONG = 0x0, 0x1, 0x2, 0x8, 0x9, 0xA


Closed = ConnectionEnded


def accept_for(key):
    return base64.b64encode(hashlib.sha1(key.encode("ascii") + GUID).digest()).decode("ascii")


def new_key():
    return base64.b64encode(os.urandom(16)).decode("ascii")


def mask(payload, key):
    """XOR with the 4-byte key, done on big integers so that a 1 MiB message is quick."""
    n = len(payload)
    if n == 0:
        return b""
    stream = (key * (n // 4 + 1))[:n]
    return (int.from_bytes(payload, "big") ^ int.from_bytes(stream, "big")).to_bytes(n, "big")


def frame_bytes(opcode, payload=b"", fin=True, masked=True, rsv=0):
    first = (0x80 if fin else 0) | (rsv << 4) | opcode
    n = len(payload)
    if n < 126:
        head = struct.pack("!BB", first, (0x80 if masked else 0) | n)
    elif n < 65536:
        head = struct.pack("!BBH", first, (0x80 if masked else 0) | 126, n)
    else:
        head = struct.pack("!BBQ", first, (0x80 if masked else 0) | 127, n)
    if not masked:
        return head + payload
    key = os.urandom(4)
    return head + key + mask(payload, key)


def close_payload(code=None, reason=b""):
    return b"" if code is None else struct.pack("!H", code) + reason


class Response:
    """An HTTP response head read by hand, and its body when it has a Content-Length."""

    def __init__(self, status_line, fields, body):
        self.status_line = status_line
        self.status = int(status_line.split(" ")[1])
        self.fields = fields  # [(name as sent, value)] in order
        self.body = body

    def all(self, name):
        return [v for n, v in self.fields if n.lower() == name.lower()]

    def get(self, name):
        values = self.all(name)
        return values[0] if values else None


class Connection(bufferedConnection):
    """One TCP (optionally TLS) connection: the handshake first, then WebSocket frames."""

    def __init__(self, port, tls_context=None):
        sock = socket.create_connection(("127.0.0.1", port), timeout=IO_TIMEOUT)
        super().__init__(tls_context.wrap_socket(sock, server_hostname="127.0.0.1") if tls_context else sock)
        self.close_sent = False
        # A reader thread may answer a close frame while another thread sends.
        self._send_lock = threading.Lock()
        self.ending = None  # how the server ended the connection, once closes_until_end saw it

    # Bytes.

    def _take(self, n):
        while len(self.buffer) < n:
            self._fill()
        out, self.buffer = self.buffer[:n], self.buffer[n:]
        return out

    def data_waiting(self):
        """Bytes from the server are here or on their way in, without waiting for them."""
        if self.buffer or (isinstance(self.sock, ssl.SSLSocket) and self.sock.pending()):
            return True
        return bool(select.select([self.sock], [], [], 0)[0])

    def send_raw(self, data):
        with self._send_lock:
            self.sock.sendall(data)

    def read_until_closed(self):
        """Every byte still to come until the server ends the connection."""
        out, self.buffer = self.buffer, b""
        return out + read_until_closed(self.sock)

    # The opening handshake.

    def request(self, path, headers, method="GET", protocol="HTTP/1.1"):
        """Sends a request head ([(name, value)], duplicates allowed) and reads the answer's head,
        plus the body when it has a Content-Length. After a 101 the rest of the buffer is frames."""
        lines = ["%s %s %s" % (method, path, protocol), "Host: 127.0.0.1"]
        lines += ["%s: %s" % (n, v) for n, v in headers]
        self.send_raw(("\r\n".join(lines) + "\r\n\r\n").encode("latin-1"))
        return self.response()

    def response(self):
        """Reads the answer's head, plus the body when it has a Content-Length (a request sent
        by hand with send_raw, say). After a 101 the rest of the buffer is frames."""
        while b"\r\n\r\n" not in self.buffer:
            self._fill()
        head, self.buffer = self.buffer.split(b"\r\n\r\n", 1)
        status_line, *field_lines = head.decode("latin-1").split("\r\n")
        fields = []
        for line in field_lines:
            name, _, value = line.partition(":")
            fields.append((name, value.strip(" \t")))
        response = Response(status_line, fields, b"")
        if response.status != 101 and response.get("Content-Length") is not None:
            response.body = self._take(int(response.get("Content-Length")))
        return response

    def upgrade(self, path="/v1/ethernet", protocols=(), origin=None, extra=(), key=None):
        """The handshake of a browser. Gives (response, key)."""
        key = key or new_key()
        headers = [("Connection", "Upgrade"), ("Upgrade", "websocket"), ("Sec-WebSocket-Version", "13"),
                   ("Sec-WebSocket-Key", key)]
        if protocols:
            headers.append(("Sec-WebSocket-Protocol", ", ".join(protocols)))
        if origin is not None:
            headers.append(("Origin", origin))
        headers += list(extra)
        return self.request(path, headers), key

    # Frames.

    def send_frame(self, opcode, payload=b"", fin=True, rsv=0):
        if opcode == CLOSE:
            self.close_sent = True
        self.send_raw(frame_bytes(opcode, payload, fin=fin, rsv=rsv))

    def send_binary(self, payload):
        self.send_frame(BINARY, payload)

    def send_text(self, text):
        self.send_frame(TEXT, text.encode("utf-8"))

    def send_close(self, code=None, reason=b""):
        self.send_frame(CLOSE, close_payload(code, reason))

    def recv_frame(self):
        """(fin, opcode, payload) of the next server frame; server frames are never masked and
        carry no reserved bits (no extension is ever agreed)."""
        b0, b1 = self._take(2)
        if b1 & 0x80:
            raise AssertionError("server frame is masked")
        if b0 & 0x70:
            raise AssertionError("server frame has reserved bits 0x%02x" % b0)
        n = b1 & 0x7F
        if n == 126:
            n = struct.unpack("!H", self._take(2))[0]
        elif n == 127:
            n = struct.unpack("!Q", self._take(8))[0]
        return bool(b0 & 0x80), b0 & 0x0F, self._take(n)

    def recv_data_frame(self):
        """The next binary or text frame, which the server always sends whole; a close frame
        raises CloseReceived. Pongs are not expected unless asked for."""
        fin, opcode, payload = self.recv_frame()
        if opcode == CLOSE:
            raise CloseReceived(payload)
        if not fin or opcode not in (BINARY, TEXT):
            raise AssertionError("unexpected frame: fin=%s opcode=%d" % (fin, opcode))
        return opcode, payload

    def closes_until_end(self, skip_others=False, timeout=END_TIMEOUT):
        """Reads until the server ends the TCP connection, answering a close frame at once as a
        browser does; gives the payloads of the close frames received, and keeps in `ending` how
        the connection ended ("end of stream", or the reset's text). Any other frame fails,
        unless skip_others passes over frames that were on their way (to a guest, say)."""
        closes = []
        deadline = time.monotonic() + timeout
        try:
            while time.monotonic() < deadline:
                fin, opcode, payload = self.recv_frame()
                if opcode != CLOSE and skip_others:
                    continue
                assert fin and opcode == CLOSE, (fin, opcode, payload[:20])
                closes.append(payload)
                if not self.close_sent:
                    with contextlib.suppress(OSError):
                        self.send_close(*((struct.unpack("!H", payload[:2])[0], payload[2:]) if payload else ()))
        except Closed as e:
            self.ending = str(e)
            return closes
        raise AssertionError("the server did not end the connection within %g s; closes seen: %r"
                             % (timeout, closes))

    def set_timeout(self, seconds):
        self.sock.settimeout(seconds)


class CloseReceived(Exception):
    def __init__(self, payload):
        super().__init__(payload)
        self.payload = payload
        self.code = struct.unpack("!H", payload[:2])[0] if len(payload) >= 2 else None
        self.reason = payload[2:]
