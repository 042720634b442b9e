"""Starting the gateway in server mode on a loopback port and talking raw HTTP/1.1 to it.

Shared by the tests that start a gateway or reach one: its environment and ports,
its /health and VM slot, requests and responses by hand. Every wait is bounded; traffic goes to
127.0.0.1 only (or to a gateway in a test namespace).
"""

import http.client
import json
import os
import re
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import time

from . import support

LOG_PREFIX = r"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} "
IO_TIMEOUT = 20
START_TIMEOUT = 10
EXIT_TIMEOUT = 20
# A tunnel's orderly close may take 10 s when a side does not answer.
SLOT_TIMEOUT = 20


def clean_env(**extra):
    """This process's environment without the tokens the program would take from it, plus extra."""
    env = {k: v for k, v in os.environ.items() if k not in ("TAMRINET_TOKEN", "TAMRINET_ADMIN_TOKEN")}
    env.update(extra)
    return env


def free_loopback_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_slot_free(health, timeout=SLOT_TIMEOUT, what="the VM slot to be free", log=None):
    """Waits until the gateway's VM slot is free, health() giving its /health answer; fails naming
    `what`, with the end of log() when given."""
    support.wait_until(lambda: not health()["active"], what, timeout,
                       detail=None if log is None else lambda: support.tail(log()))


def listening_line(listen):
    return "tamri network gateway listening on %s (userspace, no administrator rights required)" % listen


class Gateway:
    """One running gateway process; its standard error goes to a file read by log()."""

    def __init__(self, binary, *args, port=None, listen=None, env=None):
        self.port = port or free_loopback_port()
        self.listen = listen if listen is not None else "127.0.0.1:%d" % self.port
        self._err = tempfile.TemporaryFile()
        self.proc = subprocess.Popen([binary, "-listen", self.listen, *args], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=self._err, env=clean_env(**(env or {})))

    def wait_ready(self):
        deadline = time.monotonic() + START_TIMEOUT
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise AssertionError("gateway exited with %s: %s" % (self.proc.returncode, self.log()))
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return self
            except OSError:
                time.sleep(0.05)
        raise AssertionError("gateway never accepted a connection")

    def log(self):
        """What the process has written to standard error: its whole lines while it runs."""
        return written_text(self._err, self.proc.poll() is None)

    def health(self):
        status, _, body = self.request("GET", "/health")
        assert status == 200, (status, body)
        return json.loads(body)

    def wait_slot_free(self, timeout=SLOT_TIMEOUT, what="the VM slot to be free"):
        wait_slot_free(self.health, timeout, what, self.log)

    def wait(self, timeout=EXIT_TIMEOUT):
        return self.proc.wait(timeout=timeout)

    def terminate(self):
        self.proc.send_signal(signal.SIGTERM)

    def close(self):
        died = self.proc.poll()
        if died is None:
            self.proc.kill()
            self.proc.wait(timeout=EXIT_TIMEOUT)
        log = self.log()
        if died:
            print("the gateway ended with %s before the test stopped it:\n%s" % (died, support.tail(log, 30)),
                  file=sys.stderr)
        self._err.close()
        support.check_no_sanitizer_report(log, "the gateway")

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # Talking to it.

    def connect(self):
        return socket.create_connection(("127.0.0.1", self.port), timeout=IO_TIMEOUT)

    def request(self, method, path, body=b"", headers=None, sock=None):
        """Sends one request and reads its response: (status, header dict by lower-case name, body)."""
        own = sock is None
        sock = sock or self.connect()
        try:
            sock.sendall(request_bytes(method, path, body, headers))
            return read_response(sock, method)
        finally:
            if own:
                sock.close()


def request_bytes(method, path, body=b"", headers=None):
    lines = ["%s %s HTTP/1.1" % (method, path), "Host: 127.0.0.1"]
    headers = dict(headers or {})
    if body or method in ("POST", "PUT"):
        headers.setdefault("Content-Length", str(len(body)))
    lines += ["%s: %s" % item for item in headers.items()]
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body


def read_response(sock, method="GET"):
    response = http.client.HTTPResponse(sock, method=method)
    response.begin()
    body = response.read()
    headers = {}
    for name, value in response.getheaders():
        headers.setdefault(name.lower(), value)
    # HTTPResponse keeps its own file object on the socket; a later response is read afresh.
    return response.status, headers, body


class ConnectionEnded(Exception):
    """The server ended the TCP connection (cleanly, by a reset, or TLS without close_notify)."""


class bufferedConnection:
    """A connection read through `buffer` by a parser of the test's own (raw WebSocket, HTTP/2
    frames): _fill() adds what arrives, or raises ConnectionEnded once the server has ended it."""

    def __init__(self, sock):
        self.sock = sock
        self.buffer = b""

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def _fill(self):
        try:
            chunk = self.sock.recv(1 << 16)
        except (ConnectionResetError, BrokenPipeError, ssl.SSLError) as e:
            raise ConnectionEnded(str(e))
        if not chunk:
            raise ConnectionEnded("end of stream")
        self.buffer += chunk


def read_until_closed(sock, limit=1 << 20):
    """Everything the server sends until it closes the connection (bounded in size and time)."""
    data = b""
    while len(data) < limit:
        try:
            chunk = sock.recv(65536)
        except (ConnectionResetError, ssl.SSLError):  # a reset, or TLS ended without close_notify
            break
        if not chunk:
            break
        data += chunk
    return data


def read_shared_file(f):
    """Everything in a file that a child process writes to through the same open file. Read
    without moving the shared offset, which would make the child's next write land over what it
    wrote before."""
    fd = f.fileno()
    return os.pread(fd, os.fstat(fd).st_size, 0)


def written_text(f, running):
    """The text a child process has written to f. While it runs, only its whole lines: a line
    that crosses a page of the file shows its first part before the rest is there."""
    data = read_shared_file(f)
    if running:
        data = data[:data.rfind(b"\n") + 1]
    return data.decode("utf-8", "replace")


def log_lines(text):
    """The log's messages without their date-and-time prefix."""
    lines = text.splitlines()
    for line in lines:
        assert re.match("^" + LOG_PREFIX, line), line
    return [re.sub("^" + LOG_PREFIX, "", line) for line in lines]
