"""Load on the gateway's HTTP server: thousands of client connections held open while /health
keeps answering, against the real program on a loopback port.

Usage: soak_load_test.py PATH_TO_tamrinet-gateway

The gateway sets no count of connections of its own: each costs one descriptor (at start it
raises its soft RLIMIT_NOFILE to the hard one) and lives until the header deadline (5 s from the
connection's start, however slowly the header trickles in) or, once a request has been answered,
until the keep-alive idle time-out (70 s). The cases go to those limits:

- header deadline: 5,000 connections that send nothing and 200 slow-header clients that send one
  header byte every half second; all are taken, /health answers meanwhile as fast as before
  (HEALTH_SLOWDOWN), and at the deadline the gateway ends every one, the slow ones included;
- keep-alive: 5,000 connections idle after one request each, beside 200 slow-header clients
  dialled again as the deadline ends them, held for 8 s (TAMRINET_SOAK=1: until the idle
  time-out ends them, which is checked to happen at 70 s); /health answers meanwhile;
- descriptor cap: a gateway whose RLIMIT_NOFILE is lowered under the load; it holds no more
  descriptors than the limit, keeps running, and /health, queued behind the connections it
  cannot take yet, answers once the deadline frees descriptors.

Each load case runs three times on one gateway. The descriptors must come back exactly to their
count before the load; RSS does not come back (the allocator keeps the freed heap for the next
burst), so the last run must not leave more than RSS_MARGIN_KIB above the first: a
per-connection leak adds its size 5,000 times a run.
RSS, descriptors and /health latency before, during and after go out as figure lines.
"""
import resource
import selectors
import socket
import statistics
import sys
import threading
import time
import unittest

from harness import soak
from harness import support
from harness.gateway_server import Gateway, read_response, request_bytes

BINARY = None
ADMIN = "admin-token-for-load-tests-0123456789"
IDLE_CLIENTS = 5000
SLOW_CLIENTS = 200
HEADER_DEADLINE = 5.0  # http_server.hpp, readHeaderTimeout
IDLE_TIMEOUT = 70.0  # http_server.hpp, idleTimeout
KEEPALIVE_HOLD = soak.pick(8.0, IDLE_TIMEOUT + 5)
SLOW_BYTE_INTERVAL = 0.5
SLOW_REQUEST = request_bytes("GET", "/health")
# Connections end within this of their deadline; none ends more than EARLY_SLACK before it.
LATE_SLACK, EARLY_SLACK = 3.0, 0.5
# /health "as fast as before": a median within this many times the median before the load, or
# within HEALTH_FLOOR_MS where the one before is too small to measure against on a shared machine.
HEALTH_SLOWDOWN = 10
HEALTH_FLOOR_MS = 5.0
HEALTH_SAMPLES = 40
HEALTH_TIMEOUT = 5.0  # one /health that takes longer fails the case
# Each case runs RUNS times on one gateway, and the last run may leave RSS at most this above the
# first. The first run grows one I/O thread's malloc arena by some 45 MiB, the second grows the
# other's by up to 20 MiB, and from then on RSS wanders by up to 14 MiB a run while the heap in
# use stays near 1.4 MiB (malloc_stats after eight runs; malloc_trim gives most of it back). A
# leak of 4 KiB a connection adds this much over the later runs' 10,000 connections.
RUNS = 3
RSS_MARGIN_KIB = 40 * 1024
CAP_DESCRIPTORS = 512
# More clients than the cap lets in, but fewer than two rounds of them, so that the /health
# request queued behind them is let in once the header deadline has ended the first round. The
# gateway holds a dozen descriptors of its own (its two I/O contexts' reactors, the listener,
# the standard streams): a round is about 500.
CAP_CLIENTS = 900
OPEN_FILES = IDLE_CLIENTS + SLOW_CLIENTS + 1024


def setUpModule():
    soak.check_configured()
    # Raised before the gateway starts: it inherits the hard limit and raises its soft one to it.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, OPEN_FILES), max(hard, OPEN_FILES)))


def health_latencies(gw, count, timeout=HEALTH_TIMEOUT):
    """The time of `count` /health requests one after another, in milliseconds."""
    out = []
    for _ in range(count):
        start = time.perf_counter()
        with socket.create_connection(("127.0.0.1", gw.port), timeout=timeout) as sock:
            status, _, body = gw.request("GET", "/health", sock=sock)
        out.append((time.perf_counter() - start) * 1000)
        if status != 200:
            raise AssertionError("/health answered %d %r" % (status, body))
    return out


def latency_figures(samples):
    return {"median_ms": round(statistics.median(samples), 2), "p95_ms": round(soak.percentile(samples, 95), 2),
            "max_ms": round(max(samples), 2)}


def dial(port, count):
    socks = []
    for _ in range(count):
        sock = socket.create_connection(("127.0.0.1", port), timeout=HEALTH_TIMEOUT)
        sock.setblocking(False)
        socks.append(sock)
    return socks


def ended(sock):
    """True once the server has ended the connection (end of stream or reset)."""
    try:
        return sock.recv(4096) == b""
    except BlockingIOError:
        return False
    except OSError:
        return True


class slowClients:
    """Clients that send their request header one byte every SLOW_BYTE_INTERVAL seconds from a
    thread of their own; with redial, a client the server ended is dialled again."""

    def __init__(self, port, count, redial):
        self.port, self.redial = port, redial
        self.socks = dial(port, count)
        self.opened = [time.monotonic()] * count
        self.sent = [0] * count
        self.lifetimes = []  # seconds each ended connection lived
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stop.wait(SLOW_BYTE_INTERVAL):
            for i, sock in enumerate(self.socks):
                if sock is None:
                    continue
                if ended(sock):
                    self.lifetimes.append(time.monotonic() - self.opened[i])
                    sock.close()
                    self.socks[i] = None
                    if self.redial:
                        self.socks[i], self.opened[i], self.sent[i] = dial(self.port, 1)[0], time.monotonic(), 0
                    continue
                if self.sent[i] >= len(SLOW_REQUEST) - 2:
                    continue  # never the blank line that would end the header
                try:
                    sock.send(SLOW_REQUEST[self.sent[i]:self.sent[i] + 1])
                    self.sent[i] += 1
                except OSError:
                    pass  # ended: seen at the next round

    def open_count(self):
        return sum(s is not None for s in self.socks)

    def close(self):
        self.stop.set()
        self.thread.join(SLOW_BYTE_INTERVAL * 4)
        for sock in self.socks:
            if sock is not None:
                sock.close()


def wait_ended(socks, opened, timeout, what):
    """Seconds from `opened` until each connection ended, once all have (bounded by timeout)."""
    selector = selectors.DefaultSelector()
    for sock in socks:
        selector.register(sock, selectors.EVENT_READ)
    lifetimes = []
    deadline = time.monotonic() + timeout
    while len(lifetimes) < len(socks):
        left = deadline - time.monotonic()
        if left <= 0:
            raise AssertionError("%d of %d %s still open after %g s" % (len(socks) - len(lifetimes), len(socks),
                                                                       what, timeout))
        for key, _ in selector.select(timeout=min(left, 1)):
            if ended(key.fileobj):
                lifetimes.append(time.monotonic() - opened)
                selector.unregister(key.fileobj)
    return lifetimes


class LoadTest(unittest.TestCase):
    def setUp(self):
        self.gw = Gateway(BINARY, "-admin-token", ADMIN).wait_ready()
        self.addCleanup(self.gw.close)
        self.pid = self.gw.proc.pid
        self.base_latency = health_latencies(self.gw, HEALTH_SAMPLES)
        self.before = soak.quiet_figures(self.pid)

    def assertHealthAsBefore(self, during):
        base, now = statistics.median(self.base_latency), statistics.median(during)
        self.assertLessEqual(now, max(base * HEALTH_SLOWDOWN, HEALTH_FLOOR_MS),
                             "/health took %.2f ms (median) under load, %.2f ms before" % (now, base))

    def settle(self):
        """The figures once the gateway holds as many descriptors as before the load."""
        support.wait_until(lambda: support.open_descriptors(self.pid) == self.before["fds"],
                           "the gateway's descriptors back at %d" % self.before["fds"],
                           detail=lambda: "now %d" % support.open_descriptors(self.pid))
        return soak.process_figures(self.pid)

    def report(self, case, run, during, after, latency):
        soak.figure("load_%s_%d" % (case, run), rss_kib_before=self.before["rss_kib"],
                    rss_kib_during=during["rss_kib"], rss_kib_after=after["rss_kib"], fds_before=self.before["fds"],
                    fds_during=during["fds"], fds_after=after["fds"],
                    **{"health_before_" + k: v for k, v in latency_figures(self.base_latency).items()},
                    **{"health_during_" + k: v for k, v in latency_figures(latency).items()})

    def check_reuse(self, runs):
        (_, first), (_, last) = runs[0], runs[-1]
        self.assertLessEqual(last["rss_kib"], first["rss_kib"] + RSS_MARGIN_KIB,
                             "RSS after the last run %d KiB, after the first %d KiB" % (last["rss_kib"],
                                                                                       first["rss_kib"]))

    def test_header_deadline_ends_idle_and_slow_clients(self):
        runs = []
        for run in range(1, RUNS + 1):
            opened = time.monotonic()
            idle = dial(self.gw.port, IDLE_CLIENTS)
            slow = slowClients(self.gw.port, SLOW_CLIENTS, redial=False)
            try:
                latency = health_latencies(self.gw, HEALTH_SAMPLES)
                support.wait_until(lambda: support.open_descriptors(self.pid) >=
                                   self.before["fds"] + IDLE_CLIENTS + SLOW_CLIENTS,
                                   "the gateway to take every connection", timeout=HEADER_DEADLINE - 2,
                                   detail=lambda: "it holds %d" % support.open_descriptors(self.pid))
                during = soak.process_figures(self.pid)
                lifetimes = wait_ended(idle, opened, HEADER_DEADLINE + LATE_SLACK + 2, "idle connections")
                support.wait_until(lambda: slow.open_count() == 0, "the slow clients to be ended",
                                   timeout=HEADER_DEADLINE + LATE_SLACK)
            finally:
                slow.close()
                for sock in idle:
                    sock.close()
            after = self.settle()
            self.report("header_deadline", run, during, after, latency)
            soak.figure("load_header_deadline_%d_ends" % run, idle_first_s=round(min(lifetimes), 2),
                        idle_last_s=round(max(lifetimes), 2), slow_first_s=round(min(slow.lifetimes), 2),
                        slow_last_s=round(max(slow.lifetimes), 2))
            self.assertHealthAsBefore(latency)
            # Held as long as the deadline allows, and no longer; the trickle buys nothing.
            for name, times in (("idle", lifetimes), ("slow", slow.lifetimes)):
                self.assertGreater(min(times), HEADER_DEADLINE - EARLY_SLACK, name)
                self.assertLess(max(times), HEADER_DEADLINE + LATE_SLACK, name)
            runs.append((during, after))
        self.check_reuse(runs)

    def test_keepalive_connections_held_while_health_answers(self):
        runs = []
        for run in range(1, RUNS + 1):
            idle = []
            for sock in dial(self.gw.port, IDLE_CLIENTS):
                sock.setblocking(True)
                sock.settimeout(HEALTH_TIMEOUT)
                idle.append(sock)
            asked = time.monotonic()
            for sock in idle:
                sock.sendall(request_bytes("GET", "/health"))
            for sock in idle:
                self.assertEqual(read_response(sock)[0], 200)
                sock.setblocking(False)
            answered = time.monotonic()
            slow = slowClients(self.gw.port, SLOW_CLIENTS, redial=True)
            try:
                latency = health_latencies(self.gw, HEALTH_SAMPLES)
                during = soak.process_figures(self.pid)
                hold_until = answered + min(KEEPALIVE_HOLD, IDLE_TIMEOUT - 5)
                while time.monotonic() < hold_until:
                    latency += health_latencies(self.gw, 1)
                    time.sleep(0.25)
                still = sum(not ended(sock) for sock in idle)
                self.assertEqual(still, IDLE_CLIENTS, "keep-alive connections ended before the idle time-out")
                self.assertEqual(slow.open_count(), SLOW_CLIENTS)
                lifetimes = []
                if KEEPALIVE_HOLD > IDLE_TIMEOUT:
                    # From the first request sent: each connection idles from its own answer on.
                    lifetimes = wait_ended(idle, asked, IDLE_TIMEOUT + LATE_SLACK + 2 - (time.monotonic() - asked),
                                           "keep-alive connections")
            finally:
                slow.close()
                for sock in idle:
                    sock.close()
            after = self.settle()
            self.report("keepalive", run, during, after, latency)
            soak.figure("load_keepalive_%d_held" % run, held_s=round(time.monotonic() - answered, 1),
                        slow_ended_and_redialled=len(slow.lifetimes),
                        idle_timeout_first_s=round(min(lifetimes), 2) if lifetimes else "-",
                        idle_timeout_last_s=round(max(lifetimes), 2) if lifetimes else "-")
            self.assertHealthAsBefore(latency)
            self.assertGreater(len(slow.lifetimes), 0, "the header deadline never ended a slow client")
            if lifetimes:
                self.assertGreater(min(lifetimes), IDLE_TIMEOUT - EARLY_SLACK)
                self.assertLess(max(lifetimes), IDLE_TIMEOUT + (answered - asked) + LATE_SLACK)
            runs.append((during, after))
        self.check_reuse(runs)

    def test_descriptor_cap_holds_and_health_answers_after(self):
        resource.prlimit(self.pid, resource.RLIMIT_NOFILE, (CAP_DESCRIPTORS, CAP_DESCRIPTORS))
        opened = time.monotonic()
        clients = dial(self.gw.port, CAP_CLIENTS)  # the kernel's backlog completes those not taken
        try:
            support.wait_until(lambda: support.open_descriptors(self.pid) >= CAP_DESCRIPTORS - 2,
                               "the gateway to reach its descriptor limit",
                               detail=lambda: "it holds %d" % support.open_descriptors(self.pid))
            at_cap = soak.process_figures(self.pid)
            started = time.monotonic()
            latency = health_latencies(self.gw, 1, timeout=HEADER_DEADLINE + 1 + LATE_SLACK)
            waited = time.monotonic() - started
            self.assertIsNone(self.gw.proc.poll(), "the gateway ended at its descriptor limit")
            self.assertLessEqual(at_cap["fds"], CAP_DESCRIPTORS)
            wait_ended(clients, opened, 2 * HEADER_DEADLINE + LATE_SLACK + 2, "connections beyond the cap")
        finally:
            for sock in clients:
                sock.close()
        after = self.settle()
        soak.figure("load_descriptor_cap", limit=CAP_DESCRIPTORS, clients=CAP_CLIENTS, fds_at_cap=at_cap["fds"],
                    fds_after=after["fds"], rss_kib_at_cap=at_cap["rss_kib"], health_at_cap_s=round(waited, 2))
        # Queued behind connections it could not take: answered once the deadline freed room,
        # plus at most the accept loop's longest back-off (1 s).
        self.assertLess(latency[0] / 1000, HEADER_DEADLINE + 1 + LATE_SLACK)
        self.assertLess(max(health_latencies(self.gw, HEALTH_SAMPLES)), HEALTH_TIMEOUT * 1000)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit("usage: soak_load_test.py PATH_TO_PROGRAM")
    BINARY = sys.argv.pop(1)
    unittest.main(verbosity=2)
