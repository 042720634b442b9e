#!/usr/bin/env python3
"""Process tests of the port forward routes of the running gateway, on loopback only: the method
and token checks, the bodies refused and why, the forwards made, listed and deleted, the limits
(a listen address taken, a toHost port taken, 64 forwards), the native backend's refusal, and a
forward that resets its connections at once while no VM is connected.

Usage: forward_api_test.py PATH_TO_tamrinet-gateway
"""

import json
import socket
import sys
import time
import unittest

from harness.gateway_server import Gateway

BINARY = None
ADMIN = "admin-token-for-forward-tests-0123456789"
BEARER = {"Authorization": "Bearer " + ADMIN}
MAX_FORWARDS = 64


def start(*args):
    return Gateway(BINARY, "-admin-token", ADMIN, *args).wait_ready()


def free_port(kind=socket.SOCK_STREAM):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class forwardApiTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.gw = start()
        cls.addClassCleanup(cls.gw.close)

    def tearDown(self):
        for forward in self.forwards():
            self.delete(forward["id"])
        # The log holds the start-up line only: forwards write nothing, the token never.
        self.assertNotIn(ADMIN, self.gw.log())

    def post(self, body, headers=BEARER):
        raw = body if isinstance(body, bytes) else json.dumps(body).encode()
        status, response_headers, answer = self.gw.request("POST", "/v1/forwards", raw, headers)
        return status, response_headers, answer

    def make(self, body):
        status, headers, answer = self.post(body)
        self.assertEqual(status, 201, answer)
        self.assertEqual(headers.get("content-type"), "application/json")
        return json.loads(answer)

    def delete(self, forward_id, headers=BEARER):
        status, _, answer = self.gw.request("DELETE", "/v1/forwards/" + forward_id, b"", headers)
        return status, answer

    def forwards(self):
        status, headers, answer = self.gw.request("GET", "/v1/forwards", b"", BEARER)
        self.assertEqual(status, 200, answer)
        self.assertEqual(headers.get("content-type"), "application/json")
        self.assertTrue(answer.endswith(b"}\n"), answer)
        return json.loads(answer)["forwards"]

    def status_forwards(self):
        status, _, answer = self.gw.request("GET", "/v1/status", b"", BEARER)
        self.assertEqual(status, 200, answer)
        return json.loads(answer)["forwards"]

    def test_methods_and_the_token_are_checked_first(self):
        cases = [  # (method, path, headers, status, Allow)
            ("PUT", "/v1/forwards", {}, 405, "GET, POST"),
            ("DELETE", "/v1/forwards", BEARER, 405, "GET, POST"),
            ("OPTIONS", "/v1/forwards", {}, 405, "GET, POST"),
            ("GET", "/v1/forwards/1", BEARER, 405, "DELETE"),
            ("post", "/v1/forwards", BEARER, 405, "GET, POST"),
            ("GET", "/v1/forwards", {}, 401, None),
            ("POST", "/v1/forwards", {"Authorization": "bearer " + ADMIN}, 401, None),
            ("GET", "/v1/forwards", {"Authorization": "Bearer " + ADMIN[:-1]}, 401, None),
            ("DELETE", "/v1/forwards/1", {"Authorization": "Bearer wrong"}, 401, None),
        ]
        for method, path, headers, status, allow in cases:
            with self.subTest(method=method, path=path, headers=headers):
                got, response_headers, body = self.gw.request(method, path, b"", headers)
                self.assertEqual(got, status, body)
                self.assertEqual(response_headers.get("allow"), allow)
                if status == 401:
                    self.assertEqual(body, b"unauthorized\n")

    def test_bodies_that_are_no_forward_are_refused_with_the_reason(self):
        cases = [  # (body, a part of the answer)
            (b"", "invalid JSON"),
            (b"{", "invalid JSON"),
            (b'{"protocol":"tcp","listen":"0","guestPort":22} x', "invalid JSON"),
            (b"[]", "a forward is a JSON object"),
            ({"listen": "0", "guestPort": 22}, 'protocol must be "tcp" or "udp"'),
            ({"protocol": "TCP", "listen": "0", "guestPort": 22}, 'protocol must be "tcp" or "udp"'),
            ({"protocol": "tcp", "listen": "0"}, "guestPort must be an integer from 1 to 65535"),
            ({"protocol": "tcp", "listen": "0", "guestPort": 0}, "guestPort must be"),
            ({"protocol": "tcp", "listen": "0", "guestPort": 65536}, "guestPort must be"),
            ({"protocol": "tcp", "listen": "0", "guestPort": 22.5}, "guestPort must be"),
            ({"protocol": "tcp", "listen": "0", "guestPort": "22"}, "guestPort must be"),
            ({"protocol": "tcp", "guestPort": 22}, "listen is required"),
            ({"protocol": "tcp", "listen": "localhost:22", "guestPort": 22}, "listen must be"),
            ({"protocol": "tcp", "listen": "127.0.0.1:70000", "guestPort": 22}, "listen must be"),
            ({"protocol": "tcp", "listen": "[::1]:2222", "guestPort": 22}, "listen must be"),
            ({"protocol": "tcp", "listen": "0", "guestPort": 22, "guestAddress": "10.77.0.1"},
             "guestAddress must be an address of the guest network"),
            ({"protocol": "tcp", "listen": "0", "guestPort": 22, "guestAddress": "192.168.1.2"},
             "guestAddress must be"),
            ({"protocol": "tcp", "listen": "0", "guestPort": 22, "gueestPort": 1},
             'unknown member "gueestPort"'),
            ({"protocol": "tcp", "listen": "0", "guestPort": 22, "target": "127.0.0.1:1"},
             "target is for toHost forwards"),
            ({"protocol": "tcp", "direction": "in", "listen": "0", "guestPort": 22},
             'direction must be "toGuest" or "toHost"'),
            ({"protocol": "udp", "direction": "toHost", "guestPort": 53, "target": "127.0.0.1:53"},
             "toHost forwards carry tcp only"),
            ({"protocol": "tcp", "direction": "toHost", "guestPort": 3000},
             "target is required"),
            ({"protocol": "tcp", "direction": "toHost", "guestPort": 3000, "target": "3000"},
             "target must be"),
            ({"protocol": "tcp", "direction": "toHost", "guestPort": 3000, "target": "0.0.0.0:3000"},
             "target must be"),
            ({"protocol": "tcp", "direction": "toHost", "guestPort": 3000, "target": "127.0.0.1:0"},
             "target must be"),
            ({"protocol": "tcp", "direction": "toHost", "guestPort": 3000,
              "target": "127.0.0.1:3000", "listen": "1"}, "listen and guestAddress are for toGuest"),
            (b" " * 5000, "at most 4096 bytes"),
        ]
        for body, reason in cases:
            with self.subTest(body=str(body)[:80]):
                status, headers, answer = self.post(body)
                self.assertEqual(status, 400, answer)
                self.assertEqual(headers.get("content-type"), "text/plain; charset=utf-8")
                self.assertIn(reason, answer.decode())
        self.assertEqual(self.forwards(), [])

    def test_forwards_are_made_listed_and_deleted(self):
        tcp_port, udp_port = free_port(), free_port(socket.SOCK_DGRAM)
        tcp = self.make({"protocol": "tcp", "listen": f"127.0.0.1:{tcp_port}", "guestPort": 22})
        self.assertEqual(tcp, {"id": tcp["id"], "protocol": "tcp", "direction": "toGuest",
                               "listen": f"127.0.0.1:{tcp_port}", "guestPort": 22})
        udp = self.make({"protocol": "udp", "listen": udp_port, "guestPort": 53,
                         "guestAddress": "10.77.0.9", "direction": None})
        self.assertEqual(udp["listen"], f"127.0.0.1:{udp_port}", "a bare port means 127.0.0.1")
        self.assertEqual(udp["guestAddress"], "10.77.0.9")
        any_port = self.make({"protocol": "tcp", "listen": "0", "guestPort": 80})
        self.assertNotEqual(any_port["listen"], "127.0.0.1:0", "the port bound is shown")
        to_host = self.make({"protocol": "tcp", "direction": "toHost", "guestPort": 3000,
                             "target": "127.0.0.1:3000"})
        self.assertEqual(to_host, {"id": to_host["id"], "protocol": "tcp", "direction": "toHost",
                                   "guestPort": 3000, "target": "127.0.0.1:3000"})
        self.assertEqual(len({tcp["id"], udp["id"], any_port["id"], to_host["id"]}), 4)
        self.assertEqual(self.forwards(), [tcp, udp, any_port, to_host])
        self.assertEqual(self.status_forwards(), [tcp, udp, any_port, to_host],
                         "the status route lists the forwards as /v1/forwards does")

        self.assertEqual(self.delete(udp["id"]), (204, b""))
        self.assertEqual(self.delete(udp["id"]), (404, b"404 page not found\n"))
        self.assertEqual(self.delete(""), (404, b"404 page not found\n"))
        self.assertEqual(self.forwards(), [tcp, any_port, to_host])
        self.assertEqual(self.status_forwards(), [tcp, any_port, to_host])
        # Its address is free again.
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.bind(("127.0.0.1", udp_port))

    def test_taken_addresses_and_the_limit_are_conflicts(self):
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            port = taken.getsockname()[1]
            status, _, answer = self.post({"protocol": "tcp", "listen": f"127.0.0.1:{port}",
                                           "guestPort": 22})
            self.assertEqual(status, 409)
            self.assertEqual(answer.decode(),
                             f"listen tcp 127.0.0.1:{port}: bind: address already in use\n")
        udp = self.make({"protocol": "udp", "listen": "0", "guestPort": 53})
        status, _, answer = self.post({"protocol": "udp", "listen": udp["listen"], "guestPort": 54})
        self.assertEqual(status, 409)
        self.assertIn("bind: address already in use", answer.decode())
        self.make({"protocol": "tcp", "direction": "toHost", "guestPort": 3000,
                   "target": "127.0.0.1:3000"})
        status, _, answer = self.post({"protocol": "tcp", "direction": "toHost", "guestPort": 3000,
                                       "target": "127.0.0.1:4000"})
        self.assertEqual((status, answer), (409, b"port 3000 of 10.77.0.1 is forwarded to the host already\n"))

        for port in range(MAX_FORWARDS - 2):
            self.make({"protocol": "tcp", "direction": "toHost", "guestPort": 10000 + port,
                       "target": "127.0.0.1:3000"})
        self.assertEqual(len(self.forwards()), MAX_FORWARDS)
        status, _, answer = self.post({"protocol": "tcp", "listen": "0", "guestPort": 22})
        self.assertEqual((status, answer), (409, b"at most 64 forwards\n"))

    def test_without_a_vm_a_connection_is_reset_at_once(self):
        forward = self.make({"protocol": "tcp", "listen": "0", "guestPort": 22})
        port = int(forward["listen"].rsplit(":", 1)[1])
        began = time.monotonic()
        # The reset may come before the connect has returned, or at the first read.
        with self.assertRaises((ConnectionResetError, BrokenPipeError)):
            with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
                s.sendall(b"hello")
                s.recv(16)
        self.assertLess(time.monotonic() - began, 1.0)
        self.assertEqual(self.delete(forward["id"]), (204, b""))
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", port), timeout=5).close()


class nativeBackendTest(unittest.TestCase):
    def test_every_forward_route_answers_409(self):
        with start("-backend", "native") as gw:
            for method, path, body in (("GET", "/v1/forwards", b""),
                                       ("POST", "/v1/forwards", b'{"protocol":"tcp"}'),
                                       ("DELETE", "/v1/forwards/1", b"")):
                with self.subTest(method=method):
                    status, _, answer = gw.request(method, path, body, BEARER)
                    self.assertEqual((status, answer), (409, b"forwarding needs the userspace backend\n"))
            # The token is checked first all the same.
            status, _, _ = gw.request("GET", "/v1/forwards", b"", {})
            self.assertEqual(status, 401)


if __name__ == "__main__":
    BINARY = sys.argv.pop(1)
    unittest.main(verbosity=2)
