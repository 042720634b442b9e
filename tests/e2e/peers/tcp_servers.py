"""The TCP servers of the test host, all in one process; prints "ready" once every port listens.

Usage: tcp_servers.py ADDRESS      (runs until it is killed)

  80    HTTP/1.1. GET /bytes/<n> sends n bytes of the stream of seed 1 (tcp_payload), made while
        sending. PUT or POST /sink reads the whole body and answers its SHA-256 hex.
  7     echo: sends back every byte it reads.
  5001  host half close. "HELLO <token>\\n" is answered with the same line, then the server shuts
        down its sending side and reads on until the client's FIN. "REPORT <token>\\n" answers
        "<count> <sha256>\\n" of what that token's connection sent after its line.
  5002  answer on EOF: reads until the client's FIN, answers "<count> <sha256>\\n" and closes.
  5003  reset: reads "<n>\\n", sends n bytes of the stream of seed 1, then resets the connection
        (SO_LINGER 0 on close).
  5004  hold: keeps any number of connections open and echoes what arrives on them (one thread
        for all, so thousands cost no threads).
"""
import hashlib
import http.server
import os
import re
import resource
import selectors
import signal
import socket
import socketserver
import struct
import sys
import threading
import time

# Run as a program: the harness package is found beside this folder.
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from harness import tcp_payload  # noqa: E402

HTTP_PORT = 80
ECHO_PORT = 7
HALF_CLOSE_PORT = 5001
ANSWER_ON_EOF_PORT = 5002
RESET_PORT = 5003
HOLD_PORT = 5004

OPEN_FILES = 16384  # the hold port's thousands of connections, with room to spare
LINE_LIMIT = 1024
REPORT_WAIT = 10  # seconds a REPORT waits for its connection to end


def read_line(sock):
    """Reads up to the first line break; returns the line without it and what came after."""
    data = b""
    while b"\n" not in data:
        if len(data) > LINE_LIMIT:
            raise ValueError("request line too long")
        more = sock.recv(4096)
        if not more:
            raise EOFError("connection ended before a full line")
        data += more
    line, rest = data.split(b"\n", 1)
    return line, rest


def drain(sock, first=b""):
    """Reads until EOF; returns the count and SHA-256 hex of first and everything read."""
    digest = hashlib.sha256(first)
    count = len(first)
    while data := sock.recv(65536):
        digest.update(data)
        count += len(data)
    return count, digest.hexdigest()


class httpHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        m = re.fullmatch(r"/bytes/(\d+)", self.path)
        if not m:
            self.send_error(404)
            return
        size = int(m.group(1))
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(size))
        self.end_headers()
        for block in tcp_payload.chunks(size):
            self.wfile.write(block)

    def do_PUT(self):
        if self.path != "/sink":
            self.send_error(404)
            return
        length = self.headers.get("Content-Length")
        if length is None:
            self.send_error(411)
            return
        left = int(length)
        digest = hashlib.sha256()
        while left > 0:
            block = self.rfile.read(min(left, tcp_payload.CHUNK))
            if not block:
                return
            digest.update(block)
            left -= len(block)
        body = (digest.hexdigest() + "\n").encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    do_POST = do_PUT

    def log_message(self, format, *args):
        pass


class httpServer(http.server.ThreadingHTTPServer):
    request_queue_size = 1024


class threadingServer(socketserver.ThreadingTCPServer):
    allow_reuse_address = True
    daemon_threads = True
    request_queue_size = 1024


class reportBook:
    """What each half-closed connection received after the server's FIN, by token."""

    def __init__(self):
        self._reports = {}
        self._changed = threading.Condition()

    def put(self, token, report):
        with self._changed:
            self._reports[token] = report
            self._changed.notify_all()

    def wait(self, token, timeout):
        with self._changed:
            self._changed.wait_for(lambda: token in self._reports, timeout)
            return self._reports.get(token)


class echoHandler(socketserver.BaseRequestHandler):
    def handle(self):
        while data := self.request.recv(65536):
            self.request.sendall(data)


class halfCloseHandler(socketserver.BaseRequestHandler):
    def handle(self):
        line, rest = read_line(self.request)
        words = line.split()
        if len(words) != 2:
            return
        command, token = words
        if command == b"HELLO":
            self.request.sendall(line + b"\n")
            self.request.shutdown(socket.SHUT_WR)
            count, digest = drain(self.request, rest)
            self.server.reports.put(token, f"{count} {digest}")
        elif command == b"REPORT":
            report = self.server.reports.wait(token, REPORT_WAIT)
            self.request.sendall((report or "pending").encode() + b"\n")


class answerOnEofHandler(socketserver.BaseRequestHandler):
    def handle(self):
        count, digest = drain(self.request)
        self.request.sendall(f"{count} {digest}\n".encode())


class resetHandler(socketserver.BaseRequestHandler):
    def handle(self):
        line, _ = read_line(self.request)
        for block in tcp_payload.chunks(int(line)):
            self.request.sendall(block)
        # Closing with a zero linger time sends a reset instead of a FIN.
        self.request.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.request.close()


def hold(listener):
    selector = selectors.DefaultSelector()
    listener.setblocking(False)
    selector.register(listener, selectors.EVENT_READ)
    while True:
        for key, _ in selector.select():
            if key.fileobj is listener:
                try:
                    conn, _ = listener.accept()
                except OSError as e:
                    print(f"hold: accept: {e}", file=sys.stderr, flush=True)
                    time.sleep(0.1)
                    continue
                conn.setblocking(False)
                selector.register(conn, selectors.EVENT_READ)
                continue
            conn = key.fileobj
            try:
                data = conn.recv(4096)
                if data:
                    conn.send(data)
                    continue
            except OSError:
                pass
            selector.unregister(conn)
            conn.close()


def main():
    address = sys.argv[1]
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, OPEN_FILES), max(hard, OPEN_FILES)))
    half_close = threadingServer((address, HALF_CLOSE_PORT), halfCloseHandler)
    half_close.reports = reportBook()
    servers = [httpServer((address, HTTP_PORT), httpHandler),
               threadingServer((address, ECHO_PORT), echoHandler),
               half_close,
               threadingServer((address, ANSWER_ON_EOF_PORT), answerOnEofHandler),
               threadingServer((address, RESET_PORT), resetHandler)]
    for server in servers:
        threading.Thread(target=server.serve_forever, daemon=True).start()
    listener = socket.create_server((address, HOLD_PORT), backlog=4096)
    threading.Thread(target=hold, args=(listener,), daemon=True).start()
    print("ready", flush=True)
    while True:
        signal.pause()


if __name__ == "__main__":
    main()
