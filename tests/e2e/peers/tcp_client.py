"""TCP clients that usernet_tcp_test.py runs inside a namespace: in the guest, through the
userspace network, or in gw, where the same checks go over the kernel's own path to the test host.
Each prints what it saw as JSON objects, one a line; a failure is a finding, not a crash.

  connect HOST PORT TIMEOUT             how one connect ends and how long it took
  upload-then-eof HOST PORT SIZE SEED   sends a stream, shuts down its sending side, reads the answer
  host-half-close HOST PORT TOKEN SIZE  reads to the host's EOF, then sends SIZE bytes more
  reset HOST PORT SIZE                  asks for SIZE bytes and a reset, reads until the end
  echo-many HOST PORT COUNT SIZE SECS   COUNT connections each echo SIZE bytes, all at once
  hold HOST PORT COUNT                  opens COUNT connections; on a line from stdin, checks them
  pending HOST PORT                     connects that wait; stdin commands "add N" and "status"
  dns-many SERVER NAME COUNT            COUNT queries on one DNS-over-TCP connection
  dns-idle SERVER SECS                  a DNS-over-TCP connection that sends nothing
  echo-for HOST PORT SECS SEED          one connection sends its stream for SECS seconds while
                                        reading the echo, then ends and checks what came back
"""
import errno
import hashlib
import json
import os
import resource
import select
import selectors
import socket
import struct
import sys
import threading
import time

# Run as a program: the harness package is found beside this folder.
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from harness import tcp_payload  # noqa: E402

CONNECT_TIMEOUT = 10
IO_TIMEOUT = 30
OPEN_FILES = 16384
HOLD_OPEN_TIME = 120  # seconds hold may take to open its connections


def emit(**fields):
    print(json.dumps(fields), flush=True)


def ending_of(e):
    """A word for how a socket call ended."""
    if isinstance(e, TimeoutError):
        return "timeout"
    if isinstance(e, ConnectionRefusedError):
        return "refused"
    if isinstance(e, ConnectionResetError):
        return "reset"
    return f"{type(e).__name__}: {e}"


def dial(host, port, timeout=CONNECT_TIMEOUT):
    sock = socket.create_connection((host, int(port)), timeout=timeout)
    sock.settimeout(IO_TIMEOUT)
    return sock


def read_to_eof(sock):
    data = b""
    while more := sock.recv(65536):
        data += more
    return data


def raise_open_files():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, OPEN_FILES), max(hard, OPEN_FILES)))


def connect(host, port, timeout):
    start = time.monotonic()
    try:
        dial(host, port, float(timeout)).close()
        result = "connected"
    except OSError as e:
        result = ending_of(e)
    emit(result=result, seconds=round(time.monotonic() - start, 3))


def upload_then_eof(host, port, size, seed):
    with dial(host, port) as sock:
        for block in tcp_payload.chunks(int(size), int(seed)):
            sock.sendall(block)
        sock.shutdown(socket.SHUT_WR)
        emit(answer=read_to_eof(sock).decode().strip())


def host_half_close(host, port, token, size):
    with dial(host, port) as sock:
        sock.sendall(f"HELLO {token}\n".encode())
        before_eof = read_to_eof(sock)
        # The host has ended its side; ours must still carry data.
        for block in tcp_payload.chunks(int(size), 3):
            sock.sendall(block)
        sock.shutdown(socket.SHUT_WR)
    with dial(host, port) as sock:
        sock.sendall(f"REPORT {token}\n".encode())
        report = read_to_eof(sock)
    emit(before_eof=before_eof.decode(), report=report.decode().strip())


def reset(host, port, size):
    received, ending = 0, "timeout"
    with dial(host, port) as sock:
        sock.sendall(f"{size}\n".encode())
        try:
            while data := sock.recv(65536):
                received += len(data)
            ending = "eof"
        except OSError as e:
            ending = ending_of(e)
    emit(received=received, ending=ending)


class echoConnection:
    """One connection of echo-many: sends its stream and hashes what comes back."""

    def __init__(self, sock, size, seed):
        self.sock, self.size = sock, size
        self.source = tcp_payload.chunks(size, seed)
        self.pending = b""
        self.sending = True
        self.sent, self.got = hashlib.sha256(), hashlib.sha256()
        self.received = 0

    def on_writable(self):
        if not self.pending:
            self.pending = next(self.source, b"")
            self.sent.update(self.pending)
            if not self.pending:
                self.sending = False
                return
        n = self.sock.send(self.pending)
        self.pending = self.pending[n:]

    def on_readable(self):
        """False once the connection has nothing more to do (complete, or ended early)."""
        data = self.sock.recv(65536)
        self.got.update(data)
        self.received += len(data)
        return bool(data) and self.received < self.size

    def matches(self):
        return self.received == self.size and self.sent.digest() == self.got.digest()


def echo_many(host, port, count, size, seconds):
    raise_open_files()
    start = time.monotonic()
    connections, failures = [], []
    for i in range(int(count)):
        try:
            sock = dial(host, port)
        except OSError as e:
            failures.append(f"connection {i}: {ending_of(e)}")
            break
        sock.setblocking(False)
        connections.append(echoConnection(sock, int(size), 100 + i))
    selector = selectors.DefaultSelector()
    for c in connections:
        selector.register(c.sock, selectors.EVENT_READ | selectors.EVENT_WRITE, c)
    deadline = start + float(seconds)
    open_count = len(connections)
    while open_count and time.monotonic() < deadline:
        for key, events in selector.select(timeout=1):
            c = key.data
            try:
                if events & selectors.EVENT_WRITE:
                    c.on_writable()
                    if not c.sending:
                        selector.modify(c.sock, selectors.EVENT_READ, c)
                if events & selectors.EVENT_READ and not c.on_readable():
                    selector.unregister(c.sock)
                    open_count -= 1
            except (BlockingIOError, InterruptedError):
                pass
            except OSError as e:
                failures.append(f"transfer: {ending_of(e)}")
                selector.unregister(c.sock)
                open_count -= 1
    matching = sum(c.matches() for c in connections)
    for c in connections:
        c.sock.close()
    emit(connected=len(connections), matching=matching, unfinished=open_count,
         failures=failures[:5], seconds=round(time.monotonic() - start, 1))


def hold(host, port, count):
    raise_open_files()
    socks = []
    deadline = time.monotonic() + HOLD_OPEN_TIME
    try:
        while len(socks) < int(count) and time.monotonic() < deadline:
            socks.append(dial(host, port))
        emit(opened=len(socks))
    except OSError as e:
        emit(opened=len(socks), error=ending_of(e))
        return
    sys.stdin.readline()
    for sock in socks:
        sock.sendall(b"x")
    selector = selectors.DefaultSelector()
    for sock in socks:
        sock.setblocking(False)
        selector.register(sock, selectors.EVENT_READ)
    alive, ended = 0, 0
    deadline = time.monotonic() + IO_TIMEOUT
    while alive + ended < len(socks) and time.monotonic() < deadline:
        for key, _ in selector.select(timeout=1):
            try:
                data = key.fileobj.recv(16)
            except OSError:
                data = b""
            alive += data == b"x"
            ended += data != b"x"
            selector.unregister(key.fileobj)
    emit(alive=alive, ended=ended)


def pending(host, port):
    """Connects that stay in progress while the destination does not answer."""
    socks = []
    for line in sys.stdin:
        words = line.split()
        if words[0] == "add":
            for _ in range(int(words[1])):
                sock = socket.socket()
                sock.setblocking(False)
                sock.connect_ex((host, int(port)))
                socks.append(sock)
            emit(started=len(socks))
        elif words[0] == "status":
            waiting, ended = 0, []
            for sock in socks:
                _, writable, _ = select.select([], [sock], [], 0)
                if writable:
                    code = sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
                    ended.append(errno.errorcode.get(code, "connected") if code else "connected")
                else:
                    waiting += 1
            emit(waiting=waiting, ended=ended)


def dns_query(ident, name):
    question = b"".join(bytes([len(label)]) + label.encode() for label in name.split("."))
    message = struct.pack("!HHHHHH", ident, 0x0100, 1, 0, 0, 0) + question + b"\0" + \
        struct.pack("!HH", 1, 1)
    return struct.pack("!H", len(message)) + message


def read_exactly(sock, n):
    data = b""
    while len(data) < n:
        more = sock.recv(n - len(data))
        if not more:
            raise EOFError
        data += more
    return data


def dns_many(server, name, count):
    idents, good = set(), 0
    with dial(server, 53) as sock:
        sock.sendall(b"".join(dns_query(i, name) for i in range(int(count))))
        try:
            while True:
                (length,) = struct.unpack("!H", read_exactly(sock, 2))
                ident, flags, _, answers = struct.unpack("!HHHH", read_exactly(sock, length)[:8])
                idents.add(ident)
                good += bool(flags & 0x8000) and (flags & 0xF) == 0 and answers > 0
        except EOFError:
            ending = "eof"
        except OSError as e:
            ending = ending_of(e)
    emit(answers=len(idents), good=good, ending=ending)


def dns_idle(server, seconds):
    with dial(server, 53) as sock:
        sock.settimeout(float(seconds))
        start = time.monotonic()
        try:
            ending = "eof" if sock.recv(1) == b"" else "data"
        except OSError as e:
            ending = ending_of(e)
    emit(ending=ending, seconds=round(time.monotonic() - start, 2))


def echo_for(host, port, seconds, seed):
    """Sends the stream of seed for `seconds` while another thread reads the echo, then shuts
    down the sending side and reads to the echo's end: the bytes each way, whether what came
    back is what went (SHA-256), the time taken."""
    sent, got = hashlib.sha256(), hashlib.sha256()
    counts = {"sent": 0, "received": 0}
    failures = []
    with dial(host, port) as sock:
        def receive():
            try:
                while data := sock.recv(65536):
                    got.update(data)
                    counts["received"] += len(data)
            except OSError as e:
                failures.append("receive: " + ending_of(e))

        reader = threading.Thread(target=receive)
        reader.start()
        start = time.monotonic()
        deadline = start + float(seconds)
        try:
            for block in tcp_payload.chunks(1 << 60, int(seed)):  # cut by the deadline
                if time.monotonic() >= deadline:
                    break
                sock.sendall(block)
                sent.update(block)
                counts["sent"] += len(block)
            sock.shutdown(socket.SHUT_WR)
        except OSError as e:
            failures.append("send: " + ending_of(e))
        reader.join(IO_TIMEOUT * 2)
        if reader.is_alive():
            failures.append("the echo did not end")
        elapsed = time.monotonic() - start
    emit(sent=counts["sent"], received=counts["received"], seconds=round(elapsed, 2),
         intact=counts["sent"] == counts["received"] and sent.digest() == got.digest(),
         sent_sha256=sent.hexdigest(), received_sha256=got.hexdigest(), failures=failures)


COMMANDS = {"connect": connect, "upload-then-eof": upload_then_eof,
            "host-half-close": host_half_close, "reset": reset, "echo-many": echo_many,
            "hold": hold, "pending": pending, "dns-many": dns_many, "dns-idle": dns_idle,
            "echo-for": echo_for}

if __name__ == "__main__":
    try:
        COMMANDS[sys.argv[1]](*sys.argv[2:])
    except (OSError, EOFError) as e:
        emit(error=ending_of(e) if isinstance(e, OSError) else "unexpected end of stream")
