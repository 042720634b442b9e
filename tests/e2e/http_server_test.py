#!/usr/bin/env python3
"""Process tests of the gateway's HTTP server: routes, health and metrics bytes, malformed and
oversized requests, request framing and Host, the header time-out, TLS, bind failures and the
graceful shutdown.

Usage: http_server_test.py PATH_TO_tamrinet-gateway
"""

import os
import re
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import unittest

from harness.certificates import other_key, self_signed_certificate
from harness.gateway_server import (Gateway, free_loopback_port, listening_line, log_lines, read_response,
                                    read_until_closed, request_bytes)

BINARY = None
ADMIN = "admin-token-for-http-tests"

HEALTH_AT_START = (b'{"active":false,"backend":"userspace","bytesFromGuest":0,"bytesToGuest":0,'
                   b'"framesDropped":0,"ok":true,"sessions":0,"tap":"tamritap0"}\n')
METRICS_AT_START = (b"tamrinet_active 0\n"
                    b"tamrinet_sessions 0\n"
                    b"tamrinet_bytes_from_guest_total 0\n"
                    b"tamrinet_bytes_to_guest_total 0\n"
                    b"tamrinet_frames_dropped_total 0\n")


def start(*args, **kwargs):
    return Gateway(BINARY, "-admin-token", ADMIN, *args, **kwargs).wait_ready()


class RoutesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.gw = start()

    @classmethod
    def tearDownClass(cls):
        cls.gw.close()

    def test_health_and_metrics_answer_any_method_with_exact_bytes(self):
        for method in ("GET", "POST", "PUT", "DELETE", "PATCH", "BREW"):
            with self.subTest(method=method):
                status, headers, body = self.gw.request(method, "/health")
                self.assertEqual((status, headers["content-type"], body), (200, "application/json", HEALTH_AT_START))
                status, headers, body = self.gw.request(method, "/metrics")
                self.assertEqual((status, headers["content-type"], body),
                                 (200, "text/plain; version=0.0.4", METRICS_AT_START))
        status, headers, body = self.gw.request("HEAD", "/health")
        self.assertEqual((status, body, headers["content-length"]), (200, b"", str(len(HEALTH_AT_START))))

    def test_unknown_paths_are_404_error_responses(self):
        for path in ("/health/", "/metrics/", "/", "/v1", "/v1/sessionsx", "/HEALTH", "/health%2F"):
            with self.subTest(path=path):
                status, headers, body = self.gw.request("GET", path)
                self.assertEqual(status, 404)
                self.assertEqual(body, b"404 page not found\n")
                self.assertEqual(headers["content-type"], "text/plain; charset=utf-8")
                self.assertEqual(headers["x-content-type-options"], "nosniff")

    def test_unclean_paths_redirect_permanently(self):
        cases = [("/x/../health", "/health"), ("//health", "/health"), ("/./metrics?a=1&b=%20", "/metrics?a=1&b=%20"),
                 ("/v1/sessions/x/..", "/v1/sessions"), ("/v1//sessions/", "/v1/sessions/"),
                 ("/%2e%2e/health", "/health")]
        for target, location in cases:
            for method in ("GET", "POST"):
                with self.subTest(target=target, method=method):
                    status, headers, _ = self.gw.request(method, target)
                    self.assertEqual((status, headers.get("location")), (301, location))

    def test_query_and_absolute_form_take_no_part_in_matching(self):
        self.assertEqual(self.gw.request("GET", "/health?verbose=1")[2], HEALTH_AT_START)
        self.assertEqual(self.gw.request("GET", "http://gateway.test/health")[2], HEALTH_AT_START)

    def test_ethernet_route_is_registered(self):
        # Served for every method; without a credential admission refuses it.
        for method in ("GET", "POST"):
            status, headers, body = self.gw.request(method, "/v1/ethernet")
            self.assertEqual((status, body), (401, b"unauthorized\n"))

    def test_keep_alive_and_pipelining(self):
        with self.gw.connect() as s:
            for path in ("/health", "/metrics", "/nope", "/health"):
                status, _, _ = self.gw.request("GET", path, sock=s)
                self.assertIn(status, (200, 404))
            s.sendall(request_bytes("GET", "/metrics") + request_bytes("GET", "/health", headers={"Connection": "close"}))
            data = read_until_closed(s)
        self.assertEqual(data.count(b"HTTP/1.1 200 OK\r\n"), 2, data)
        self.assertTrue(data.endswith(HEALTH_AT_START), data)
        self.assertIn(b"\r\nConnection: close\r\n", data)

    def test_http10_closes_unless_asked_to_keep_alive(self):
        with self.gw.connect() as s:
            s.sendall(b"GET /health HTTP/1.0\r\n\r\n")
            data = read_until_closed(s)
        self.assertTrue(data.startswith(b"HTTP/1.1 200 OK\r\n") and data.endswith(HEALTH_AT_START), data)
        with self.gw.connect() as s:
            s.sendall(b"GET /health HTTP/1.0\r\nConnection: keep-alive\r\n\r\n")
            status, headers, body = read_response(s)
            self.assertEqual((status, headers.get("connection"), body), (200, "keep-alive", HEALTH_AT_START))
            s.sendall(b"GET /metrics HTTP/1.0\r\n\r\n")
            self.assertTrue(read_until_closed(s).endswith(METRICS_AT_START))

    def test_malformed_requests_get_400_and_leave_other_connections_alone(self):
        bystander = self.gw.connect()
        self.addCleanup(bystander.close)
        self.assertEqual(self.gw.request("GET", "/health", sock=bystander)[0], 200)
        bad_requests = [
            b"GARBAGE\r\n\r\n",
            b"GET /health HTTP/1.1\r\nHost 127.0.0.1\r\n\r\n",
            b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nBad Name: x\r\n\r\n",
            b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: x\r\n\r\n",
            b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
            b"GET /he%zzlth HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
            b"GET health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
            b"GET /health HTTP/7.0\r\nHost: 127.0.0.1\r\n\r\n",
            b"\x00\x01\x02\x03\r\n\r\n",
        ]
        for raw in bad_requests:
            with self.subTest(raw=raw):
                with self.gw.connect() as s:
                    s.sendall(raw)
                    data = read_until_closed(s)  # the server closes the connection after answering
                self.assertTrue(data.startswith(b"HTTP/1.1 400 Bad Request\r\n"), data)
                self.assertIn(b"\r\nConnection: close\r\n", data)
        self.assertEqual(self.gw.request("GET", "/health", sock=bystander)[2], HEALTH_AT_START)
        self.assertEqual(self.gw.request("GET", "/metrics")[2], METRICS_AT_START)

    def test_header_size_limit(self):
        with self.gw.connect() as s:
            status, _, body = self.gw.request("GET", "/health", headers={"X-Filler": "a" * 60000}, sock=s)
            self.assertEqual((status, body), (200, HEALTH_AT_START))
        with self.gw.connect() as s:
            s.sendall(request_bytes("GET", "/health", headers={"X-Filler": "a" * 70000}))
            data = read_until_closed(s)
        self.assertTrue(data.startswith(b"HTTP/1.1 431 Request Header Fields Too Large\r\n"), data[:200])
        self.assertIn(b"\r\nConnection: close\r\n", data)
        with self.gw.connect() as s:  # many small fields count together
            s.sendall(b"GET /health HTTP/1.1\r\n" + b"X-A: 0123456789012345678901234567890123456789\r\n" * 2000 + b"\r\n")
            self.assertTrue(read_until_closed(s).startswith(b"HTTP/1.1 431 "))
        self.assertEqual(self.gw.request("GET", "/health")[2], HEALTH_AT_START)

    def test_trickled_header_is_cut_off_without_answer(self):
        # One header byte every 0.2 s would take 24 s; the server ends the connection long before.
        header = request_bytes("GET", "/health", headers={"X-Slow": "s" * 100})
        with self.gw.connect() as s:
            s.settimeout(0.2)
            answer = None
            for i in range(len(header)):
                try:
                    s.sendall(header[i:i + 1])
                    answer = s.recv(4096)
                except socket.timeout:
                    continue
                except (BrokenPipeError, ConnectionResetError):
                    answer = b""
                break  # the server answered or closed
        self.assertEqual(answer, b"", "the trickling connection was not closed before the header completed")
        self.assertLess(i, len(header) - 1)
        self.assertEqual(self.gw.request("GET", "/health")[2], HEALTH_AT_START)

    def test_many_idle_connections_do_not_stop_others(self):
        idle = []
        try:
            for _ in range(1000):
                idle.append(self.gw.connect())
            for s in idle[::100]:  # some idle ones are still served
                self.assertEqual(self.gw.request("GET", "/metrics", sock=s)[2], METRICS_AT_START)
            self.assertEqual(self.gw.request("GET", "/health")[2], HEALTH_AT_START)
        finally:
            for s in idle:
                s.close()


class FramingTest(unittest.TestCase):
    """Requests whose end is in doubt (transfer codings, RFC 9112 section 6) or whose Host is
    missing or doubled (section 3.2), each followed on its keep-alive connection by a second
    request hidden after its header. A refused one gets one answer and the connection closes, so
    the hidden request is never served; over plain HTTP and over TLS alike."""

    # Asks to close, so that a server that wrongly serves it ends the connection too.
    HIDDEN = b"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"
    HOST = b"Host: 127.0.0.1\r\n"
    CASES = [
        # (name, request before the hidden one, statuses answered on the connection)
        ("gzip", b"POST /health HTTP/1.1\r\n" + HOST + b"Transfer-Encoding: gzip\r\n\r\n", [400]),
        ("xchunked", b"POST /health HTTP/1.1\r\n" + HOST + b"Transfer-Encoding: xchunked\r\n\r\n", [400]),
        ("identity", b"POST /health HTTP/1.1\r\n" + HOST + b"Transfer-Encoding: identity\r\n\r\n", [400]),
        ("chunked, identity",
         b"POST /health HTTP/1.1\r\n" + HOST + b"Transfer-Encoding: chunked, identity\r\n\r\n", [400]),
        ("chunked, then gzip in a second field",
         b"POST /health HTTP/1.1\r\n" + HOST + b"Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n"
         b"0\r\n\r\n", [400]),
        ("gzip with Content-Length",
         b"POST /health HTTP/1.1\r\n" + HOST + b"Transfer-Encoding: gzip\r\nContent-Length: 2\r\n\r\n{}", [400]),
        ("chunked with Content-Length",
         b"POST /health HTTP/1.1\r\n" + HOST + b"Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n"
         b"0\r\n\r\n", [400]),
        ("chunked on HTTP/1.0",
         b"POST /health HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", [400]),
        ("chunked on HTTP/1.0 with Content-Length",
         b"POST /health HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n"
         b"Content-Length: 5\r\n\r\n0\r\n\r\n", [400]),
        ("gzip, chunked: framed but not decodable",
         b"POST /health HTTP/1.1\r\n" + HOST + b"Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", [501]),
        ("no Host", b"GET /health HTTP/1.1\r\n\r\n", [400]),
        ("two Hosts", b"GET /health HTTP/1.1\r\n" + HOST + HOST + b"\r\n", [400]),
        ("Host with user information", b"GET /health HTTP/1.1\r\nHost: user@127.0.0.1\r\n\r\n", [400]),
        # What stays served, the hidden request included.
        ("chunked", b"POST /health HTTP/1.1\r\n" + HOST + b"Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         [200, 200]),
        ("HTTP/1.0 without Host", b"GET /health HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", [200, 200]),
    ]

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        cert, key = self_signed_certificate(cls.dir.name)
        cls.tls = ssl.create_default_context(cafile=cert)  # no ALPN offered: HTTP/1.1
        cls.gateways = {"plain": start(), "tls": start("-tls-cert", cert, "-tls-key", key)}

    @classmethod
    def tearDownClass(cls):
        for gw in cls.gateways.values():
            gw.close()
        cls.dir.cleanup()

    def test_refused_requests_are_answered_once_and_close_the_connection(self):
        for transport, gw in self.gateways.items():
            for name, request, statuses in self.CASES:
                with self.subTest(transport=transport, case=name):
                    s = gw.connect()
                    if transport == "tls":
                        s = self.tls.wrap_socket(s, server_hostname="127.0.0.1")
                    with s:
                        s.sendall(request + self.HIDDEN)
                        data = read_until_closed(s)
                    answered = [int(code) for code in re.findall(rb"(?m)^HTTP/1\.1 (\d{3}) ", data)]
                    self.assertEqual(answered, statuses, data)
                    if statuses[0] >= 400:
                        reason = {400: b"Bad Request", 501: b"Not Implemented"}[statuses[0]]
                        self.assertIn(b"\r\nConnection: close\r\n", data)
                        self.assertTrue(data.endswith(b"\r\n\r\n%d %s" % (statuses[0], reason)), data)
        self.assertEqual(self.gateways["plain"].request("GET", "/health")[2], HEALTH_AT_START)


class ExpectContinueTest(unittest.TestCase):
    def test_continue_is_sent_when_the_body_is_wanted(self):
        gw = start()
        self.addCleanup(gw.close)
        body = b'{"ttlSeconds": 60}'
        with gw.connect() as s:
            s.sendall(request_bytes("POST", "/v1/sessions", headers={
                "Authorization": "Bearer " + ADMIN, "Expect": "100-continue", "Content-Length": str(len(body))}))
            self.assertEqual(s.recv(64), b"HTTP/1.1 100 Continue\r\n\r\n")
            s.sendall(body)
            status, _, created = read_response(s, "POST")
            self.assertEqual(status, 201, created)
        # Refused before the body is wanted: no 100, and the connection closes since the body never came.
        with gw.connect() as s:
            s.sendall(request_bytes("POST", "/v1/sessions", headers={
                "Authorization": "Bearer wrong", "Expect": "100-continue", "Content-Length": str(len(body))}))
            data = read_until_closed(s)
        self.assertTrue(data.startswith(b"HTTP/1.1 401 Unauthorized\r\n"), data)
        self.assertIn(b"\r\nConnection: close\r\n", data)


class ShutdownTest(unittest.TestCase):
    def test_sigterm_lets_a_request_in_progress_finish(self):
        with start() as gw:
            idle = gw.connect()
            self.addCleanup(idle.close)
            self.assertEqual(gw.request("GET", "/health", sock=idle)[0], 200)
            body = b'{"origin": "https://app.test", "ttlSeconds": 60}'
            slow = gw.connect()
            self.addCleanup(slow.close)
            slow.sendall(request_bytes("POST", "/v1/sessions", headers={
                "Authorization": "Bearer " + ADMIN, "Content-Length": str(len(body))}) + body[:10])
            time.sleep(0.3)  # let the server start reading the body
            gw.terminate()
            # The idle keep-alive connection is closed at once, and new connections are refused.
            self.assertEqual(read_until_closed(idle), b"")
            refused = False
            for _ in range(100):
                try:
                    socket.create_connection(("127.0.0.1", gw.port), timeout=1).close()
                except ConnectionRefusedError:
                    refused = True
                    break
                time.sleep(0.02)
            self.assertTrue(refused, "the listener stayed open after the signal")
            for i in range(10, len(body), 5):
                slow.sendall(body[i:i + 5])
                time.sleep(0.05)
            status, headers, created = read_response(slow, "POST")
            self.assertEqual(status, 201, created)
            self.assertEqual(headers.get("connection"), "close")
            self.assertIn(b'"origin":"https://app.test"', created)
            self.assertEqual(gw.wait(), 0)
            self.assertEqual(log_lines(gw.log()), [listening_line(gw.listen)])

    def test_a_request_that_never_finishes_does_not_hold_the_exit(self):
        with start() as gw:
            stuck = gw.connect()
            self.addCleanup(stuck.close)
            stuck.sendall(request_bytes("POST", "/v1/sessions", headers={
                "Authorization": "Bearer " + ADMIN, "Content-Length": "100"}) + b"{")
            time.sleep(0.3)
            gw.terminate()
            time.sleep(0.5)
            gw.terminate()  # a second signal is ignored, not fatal
            self.assertEqual(gw.wait(), 0)
            self.assertEqual(log_lines(gw.log()), [listening_line(gw.listen)])

    def test_sigint_stops_the_server(self):
        with start() as gw:
            gw.proc.send_signal(2)
            self.assertEqual(gw.wait(), 0)


class ListenTest(unittest.TestCase):
    def test_busy_port_is_fatal_after_the_listening_line(self):
        with socket.socket() as holder:
            holder.bind(("127.0.0.1", 0))
            holder.listen()
            port = holder.getsockname()[1]
            with Gateway(BINARY, "-admin-token", ADMIN, port=port) as gw:
                self.assertEqual(gw.wait(), 1)
                self.assertEqual(log_lines(gw.log()), [
                    listening_line(gw.listen), "listen tcp 127.0.0.1:%d: bind: address already in use" % port])

    def test_empty_host_listens_on_all_interfaces(self):
        port = free_loopback_port()
        with Gateway(BINARY, "-admin-token", ADMIN, port=port, listen=":%d" % port).wait_ready() as gw:
            self.assertEqual(gw.request("GET", "/health")[2], HEALTH_AT_START)
            self.assertEqual(log_lines(gw.log()), [listening_line(":%d" % port)])

    def test_bad_listen_addresses(self):
        cases = [("127.0.0.1", "listen tcp: address 127.0.0.1: missing port in address"),
                 ("127.0.0.1:99999", "listen tcp: address 99999: invalid port")]
        for listen, message in cases:
            with self.subTest(listen=listen):
                with Gateway(BINARY, "-admin-token", ADMIN, listen=listen) as gw:
                    self.assertEqual(gw.wait(), 1)
                    self.assertEqual(log_lines(gw.log()), [listening_line(listen), message])


class TlsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        cls.cert, cls.key = self_signed_certificate(cls.dir.name)
        cls.other_key = other_key(cls.dir.name)

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    def test_curl_reads_health_over_tls(self):
        with start("-tls-cert", self.cert, "-tls-key", self.key) as gw:
            # HTTP/1.1 asked for: curl would choose HTTP/2 (http2_server_test.py) by ALPN.
            done = subprocess.run(["curl", "-sS", "--noproxy", "*", "--max-time", "20", "--cacert", self.cert,
                                   "--http1.1", "-D", "-", "https://127.0.0.1:%d/health" % gw.port],
                                  capture_output=True, timeout=30)
            self.assertEqual(done.returncode, 0, done.stderr)
            head, _, body = done.stdout.partition(b"\r\n\r\n")
            self.assertTrue(head.startswith(b"HTTP/1.1 200 OK"), head)
            self.assertEqual(body, HEALTH_AT_START)
            # Plain HTTP to the TLS port gets no HTTP answer; the server goes on.
            with gw.connect() as s:
                s.sendall(request_bytes("GET", "/health"))
                self.assertFalse(read_until_closed(s).startswith(b"HTTP/1.1 200"))
            gw.terminate()
            self.assertEqual(gw.wait(), 0)

    def test_tls_option_errors_come_after_the_listening_line(self):
        missing = os.path.join(self.dir.name, "missing.pem")
        cases = [(["-tls-cert", self.cert], "both -tls-cert and -tls-key are required"),
                 (["-tls-key", self.key], "both -tls-cert and -tls-key are required"),
                 (["-tls-cert", missing, "-tls-key", self.key], "open %s: no such file or directory" % missing),
                 (["-tls-cert", self.key, "-tls-key", self.key],
                  "tls: failed to find certificate PEM data in certificate input, but did find a private key; "
                  "PEM inputs may have been switched"),
                 (["-tls-cert", os.devnull, "-tls-key", self.key], "tls: failed to find any PEM data in certificate input"),
                 (["-tls-cert", self.cert, "-tls-key", self.cert],
                  "tls: found a certificate rather than a key in the PEM for the private key"),
                 (["-tls-cert", self.cert, "-tls-key", os.devnull], "tls: failed to find any PEM data in key input"),
                 (["-tls-cert", self.cert, "-tls-key", self.other_key], "tls: private key does not match public key")]
        for args, message in cases:
            with self.subTest(args=args):
                with Gateway(BINARY, "-admin-token", ADMIN, *args) as gw:
                    self.assertEqual(gw.wait(), 1)
                    self.assertEqual(log_lines(gw.log()), [listening_line(gw.listen), message])

    def test_tls_context_openssl_cannot_make_is_a_start_up_error(self):
        # A provider that does not load leaves OpenSSL without ciphers: logged, status 1, no abort.
        conf = os.path.join(self.dir.name, "bad-provider.cnf")
        with open(conf, "w") as f:
            f.write("openssl_conf = init\n[init]\nproviders = providers\n[providers]\n"
                    "missing = missing\n[missing]\nactivate = 1\n")
        with Gateway(BINARY, "-admin-token", ADMIN, "-tls-cert", self.cert, "-tls-key", self.key,
                     env={"OPENSSL_CONF": conf}) as gw:
            self.assertEqual(gw.wait(), 1, gw.log())
            lines = log_lines(gw.log())
            self.assertEqual(lines[0], listening_line(gw.listen))
            self.assertEqual(len(lines), 2, lines)
            self.assertTrue(lines[1].startswith("tls: cannot create TLS context: "), lines)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit("usage: http_server_test.py PATH_TO_PROGRAM")
    BINARY = sys.argv.pop(1)
    unittest.main(verbosity=2)
