"""Port forwards with a real Linux guest on the gateway's /v1/ethernet, through tap_bridge.

Usage: port_forward_test.py BUILD_DIR   (root; makes and removes its own namespaces)

The gateway runs in gw (userspace backend) with the admin API on gw's loopback; the bridge, also
in gw, opens a tunnel with a session and carries the frames of the guest's TAP. The guest serves
with busybox: httpd on port 80 (a page and a 100 MB file), nc on 2222 echoing what it reads (an
interactive session's traffic) and on 9000 answering the SHA-256 of what it read (uploads), and a
UDP echo on 7. Clients in gw reach them through forwards listening on gw's loopback; the guest
reaches test servers on gw's loopback through a toHost forward, and nothing else there.
forwardsTest runs over a clean link, lossyForwardTest moves 100 MB each way through forwards
while the bridge drops 2 % of the frames and reorders 1 % of them.
"""
import hashlib
import http.client
import json
import os
import socket
import subprocess
import sys
import threading
import time
import unittest

from harness import bridge as bridge_program
from harness import netns
from harness import peer as peer_path
from harness import support
from harness import tcp_payload
from harness import topology as topo

BUILD = os.path.abspath(sys.argv.pop(1) if len(sys.argv) > 1 else "build")
GATEWAY = os.path.join(BUILD, "tamrinet-gateway")
TAP = bridge_program.TAP
MAC = "52:54:00:aa:00:01"
GUEST_IP = "10.77.0.2"
GATEWAY_IP = "10.77.0.1"
ADMIN_TOKEN = "forward-test-admin-token-0123456789abcdef"
API_PORT = 8086  # the gateway's, on gw's loopback
HTTP_PORT, ECHO_PORT, SINK_PORT, UDP_ECHO_PORT, QUIET_PORT = 80, 2222, 9000, 7, 9
HOST_SERVICE_PORT, OTHER_HOST_PORT = 3000, 3001  # test servers on gw's loopback
PAGE = b"<h1>served by the guest</h1>\n"
BIG = 100 * 1024 * 1024
REFUSAL_BOUND = 1.0  # seconds: what "at once" means for a refusal

work = None
big_sha = upload_sha = None


def admin(method, path, body=None):
    """A request to the admin API in gw: (status, the answer's JSON or text)."""
    conn = http.client.HTTPConnection("127.0.0.1", API_PORT, timeout=10)
    with netns.entered(topo.GW):
        conn.connect()
    try:
        raw = json.dumps(body).encode() if body is not None else None
        conn.request(method, path, raw, {"Authorization": "Bearer " + ADMIN_TOKEN})
        response = conn.getresponse()
        data = response.read()
        if response.getheader("Content-Type") == "application/json":
            return response.status, json.loads(data)
        return response.status, data.decode()
    finally:
        conn.close()


def make_forward(test, body):
    status, forward = admin("POST", "/v1/forwards", body)
    test.assertEqual(status, 201, forward)
    test.addCleanup(admin, "DELETE", "/v1/forwards/" + forward["id"])
    if "listen" in forward:
        forward["port"] = int(forward["listen"].rsplit(":", 1)[1])
    return forward


def connect(port, timeout=10):
    """A TCP connection from gw to its loopback's port."""
    with netns.entered(topo.GW):
        return socket.create_connection(("127.0.0.1", port), timeout=timeout)


def udp_socket():
    with netns.entered(topo.GW):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(5)
    return s


def read_exactly(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise EOFError(f"ended after {len(data)} of {n} bytes")
        data += chunk
    return data


def refusal_seconds(port):
    """How long a connection through the forward on port lasts before the gateway resets it;
    fails when it is taken instead. A reset may come before the connect has returned."""
    began = time.monotonic()
    try:
        s = connect(port, timeout=20)
    except ConnectionResetError:
        return time.monotonic() - began
    with s:
        try:
            s.sendall(b"hello\n")
            got = s.recv(64)
        except (ConnectionResetError, BrokenPipeError):
            return time.monotonic() - began
        raise AssertionError(f"the connection was taken: {got!r}")


def download(port, path, max_time=240):
    """GET path with curl in gw from the forward on port, digested as it arrives: (curl status,
    byte count, SHA-256 hex, curl's standard error)."""
    cmd = topo.in_ns(topo.GW, "curl", "-sS", "--max-time", str(max_time), "-o", "-",
                     f"http://127.0.0.1:{port}{path}")
    digest, count = hashlib.sha256(), 0
    with subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE) as proc:
        while block := proc.stdout.read(tcp_payload.CHUNK):
            digest.update(block)
            count += len(block)
        err = proc.stderr.read().decode()
    return proc.returncode, count, digest.hexdigest(), err


def listening(ns, port, udp=False):
    out = topo.run(topo.in_ns(ns, "ss", "-Hln" + ("u" if udp else "t")), check=False).stdout
    return any(line.split()[3].endswith(f":{port}") for line in out.splitlines() if line.split())


def guest_curl(url):
    """curl in the guest: (exit status, body)."""
    out = topo.guest("curl", "-sS", "--connect-timeout", "5", "--max-time", "10", url, timeout=20)
    return out.returncode, out.stdout


def setUpModule():
    global work, big_sha, upload_sha
    work = topo.module_workspace("port_forward_", ADMIN_TOKEN)
    www = os.path.join(work, "www")
    os.makedirs(www)
    with open(os.path.join(www, "index.html"), "wb") as f:
        f.write(PAGE)
    big_sha = tcp_payload.write_file(os.path.join(www, "big"), BIG, 1)
    upload_sha = tcp_payload.write_file(os.path.join(work, "upload"), BIG, 2)

    def serve(ns, *cmd, port, udp=False):
        process = topo.background(ns, *cmd)
        unittest.addModuleCleanup(process.stop)
        support.wait_until(lambda: listening(ns, port, udp), f"{cmd[0]} {cmd[1]} on port {port}")

    # The guest's services, on all of its addresses.
    serve(topo.GUEST, "busybox", "httpd", "-f", "-p", str(HTTP_PORT), "-h", www, port=HTTP_PORT)
    serve(topo.GUEST, "busybox", "nc", "-ll", "-p", str(ECHO_PORT), "-e", "cat", port=ECHO_PORT)
    serve(topo.GUEST, "busybox", "nc", "-ll", "-p", str(SINK_PORT), "-e", "sha256sum", port=SINK_PORT)
    serve(topo.GUEST, sys.executable, peer_path("udp_echo.py"), str(UDP_ECHO_PORT),
          port=UDP_ECHO_PORT, udp=True)
    # The host's loopback services: one a toHost forward names, one it does not.
    for port in (HOST_SERVICE_PORT, OTHER_HOST_PORT):
        serve(topo.GW, sys.executable, "-m", "http.server", "--bind", "127.0.0.1",
              "--directory", www, str(port), port=port)

    gateway = topo.start_gateway(GATEWAY, API_PORT, "-admin-token-file",
                                 os.path.join(work, "admin-token"),
                                 stderr_path=os.path.join(BUILD, "port_forward_gateway.log"))
    unittest.addModuleCleanup(gateway.stop)


def start_bridge(*faults):
    """The bridge's tunnel to the gateway, and the guest's lease through it."""
    bridge = bridge_program.start(
        BUILD, *bridge_program.websocket(f"ws://127.0.0.1:{API_PORT}/v1/ethernet",
                                         os.path.join(work, "admin-token"), *faults),
        log_path=os.path.join(work, "bridge.log"))
    lease = topo.lease(TAP, MAC, peer_path("udhcpc_script.sh"))
    assert lease["ip"] == GUEST_IP, lease
    return bridge


def wait_slot_free():
    support.wait_until(lambda: not topo.gateway_health(API_PORT)["active"], "the VM slot to be free", 20)


class bridgedTest(unittest.TestCase):
    FAULTS = ()

    @classmethod
    def setUpClass(cls):
        cls.bridge = start_bridge(*cls.FAULTS)

        def stop():
            cls.bridge.stop()
            wait_slot_free()
        cls.addClassCleanup(stop)


class forwardsTest(bridgedTest):
    def test_a_page_and_an_interactive_session_through_tcp_forwards(self):
        web = make_forward(self, {"protocol": "tcp", "listen": "127.0.0.1:0", "guestPort": HTTP_PORT})
        out = topo.run(topo.in_ns(topo.GW, "curl", "-sS", "--max-time", "10",
                                  f"http://127.0.0.1:{web['port']}/index.html"), check=False)
        self.assertEqual((out.returncode, out.stdout.encode()), (0, PAGE), out.stderr)

        # A keystroke at a time, each echoed before the next: a terminal's traffic.
        shell = make_forward(self, {"protocol": "tcp", "listen": "0", "guestPort": ECHO_PORT,
                                    "guestAddress": GUEST_IP})
        with connect(shell["port"]) as s:
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            rounds = []
            for i in range(200):
                key = bytes([ord("a") + i % 26])
                began = time.monotonic()
                s.sendall(key)
                self.assertEqual(read_exactly(s, 1), key)
                rounds.append(time.monotonic() - began)
            rounds.sort()
            print(f"\n  keystroke echo through a forward: median {rounds[100] * 1000:.2f} ms, "
                  f"slowest {rounds[-1] * 1000:.2f} ms", file=sys.stderr)
            # Then a screenful at once, both ways at the same time.
            screen = os.urandom(256 * 1024)
            sender = threading.Thread(target=s.sendall, args=(screen,))
            sender.start()
            self.assertEqual(read_exactly(s, len(screen)), screen)
            sender.join()
            # The host's side ends first; the guest's nc ends its side after that.
            s.shutdown(socket.SHUT_WR)
            self.assertEqual(s.recv(16), b"")

    def test_udp_echo_through_a_forward_keeps_each_peer_apart(self):
        forward = make_forward(self, {"protocol": "udp", "listen": "0", "guestPort": UDP_ECHO_PORT})
        peers = [udp_socket() for _ in range(2)]
        try:
            for i in range(20):
                for n, peer in enumerate(peers):
                    payload = f"peer {n} datagram {i} ".encode() * (1 + i * 40)
                    peer.sendto(payload, ("127.0.0.1", forward["port"]))
                    got, source = peer.recvfrom(65535)
                    self.assertEqual((got, source[1]), (payload, forward["port"]))
        finally:
            for peer in peers:
                peer.close()

    def test_a_guest_port_nobody_listens_on_refuses_at_once(self):
        forward = make_forward(self, {"protocol": "tcp", "listen": "0", "guestPort": QUIET_PORT})
        self.assertLess(refusal_seconds(forward["port"]), REFUSAL_BOUND)
        # And a guest address nobody has: no answer to the SYN, given up after 10 s.
        nobody = make_forward(self, {"protocol": "tcp", "listen": "0", "guestPort": HTTP_PORT,
                                     "guestAddress": "10.77.0.99"})
        seconds = refusal_seconds(nobody["port"])
        self.assertTrue(9.5 < seconds < 12, seconds)

    def test_a_deleted_forward_refuses_and_ends_its_connections(self):
        forward = make_forward(self, {"protocol": "tcp", "listen": "0", "guestPort": ECHO_PORT})
        with connect(forward["port"]) as s:
            s.sendall(b"before\n")
            self.assertEqual(read_exactly(s, 7), b"before\n")
            self.assertEqual(admin("DELETE", "/v1/forwards/" + forward["id"]), (204, ""))
            began = time.monotonic()
            with self.assertRaises((ConnectionResetError, EOFError)):
                read_exactly(s, 1)
            self.assertLess(time.monotonic() - began, REFUSAL_BOUND)
        with self.assertRaises(ConnectionRefusedError):
            connect(forward["port"]).close()

    def test_a_taken_listen_address_gets_409(self):
        forward = make_forward(self, {"protocol": "tcp", "listen": "0", "guestPort": HTTP_PORT})
        for taken in (forward["listen"], f"127.0.0.1:{API_PORT}"):
            with self.subTest(listen=taken):
                status, text = admin("POST", "/v1/forwards",
                                     {"protocol": "tcp", "listen": taken, "guestPort": HTTP_PORT})
                self.assertEqual(status, 409)
                self.assertEqual(text, f"listen tcp {taken}: bind: address already in use\n")

    def test_a_to_host_forward_reaches_its_service_and_nothing_else(self):
        self.assertNotEqual(guest_curl(f"http://{GATEWAY_IP}:{HOST_SERVICE_PORT}/index.html")[0], 0,
                            "the host's loopback is out of reach before the forward")
        service = make_forward(self, {"protocol": "tcp", "direction": "toHost",
                                      "guestPort": HOST_SERVICE_PORT,
                                      "target": f"127.0.0.1:{HOST_SERVICE_PORT}"})
        status, body = guest_curl(f"http://{GATEWAY_IP}:{HOST_SERVICE_PORT}/index.html")
        self.assertEqual((status, body.encode()), (0, PAGE))
        # Every other service on the host's loopback stays out of reach, through the gateway's
        # address and by the loopback addresses themselves.
        for url in (f"http://{GATEWAY_IP}:{OTHER_HOST_PORT}/", f"http://{GATEWAY_IP}:{API_PORT}/health",
                    f"http://127.0.0.1:{HOST_SERVICE_PORT}/"):
            with self.subTest(url=url):
                self.assertNotEqual(guest_curl(url)[0], 0)
        self.assertEqual(admin("DELETE", "/v1/forwards/" + service["id"]), (204, ""))
        self.assertNotEqual(guest_curl(f"http://{GATEWAY_IP}:{HOST_SERVICE_PORT}/")[0], 0)

    def test_forwards_outlive_the_tunnel(self):
        forward = make_forward(self, {"protocol": "tcp", "listen": "0", "guestPort": ECHO_PORT})
        self.bridge.stop()
        wait_slot_free()
        try:
            seconds = refusal_seconds(forward["port"])
        finally:
            type(self).bridge = start_bridge(*self.FAULTS)  # for the tests after this one
        self.assertLess(seconds, REFUSAL_BOUND, "no VM connected: refused at once")
        with connect(forward["port"]) as s:
            s.sendall(b"again\n")
            self.assertEqual(read_exactly(s, 6), b"again\n")


class lossyForwardTest(bridgedTest):
    FAULTS = ("--drop", "0.02", "--reorder", "0.01", "--seed", "11")

    def test_100_mb_each_way_through_forwards(self):
        web = make_forward(self, {"protocol": "tcp", "listen": "0", "guestPort": HTTP_PORT})
        began = time.monotonic()
        status, count, sha, err = download(web["port"], "/big")
        print(f"\n  100 MB down through a forward on the lossy link in "
              f"{time.monotonic() - began:.1f} s", file=sys.stderr)
        self.assertEqual(status, 0, err)
        self.assertEqual((count, sha), (BIG, big_sha))

        sink = make_forward(self, {"protocol": "tcp", "listen": "0", "guestPort": SINK_PORT})
        with connect(sink["port"], timeout=240) as s, open(os.path.join(work, "upload"), "rb") as f:
            began = time.monotonic()
            s.sendfile(f)
            s.shutdown(socket.SHUT_WR)
            answer = b""
            while chunk := s.recv(256):
                answer += chunk
        seconds = time.monotonic() - began
        self.assertEqual(answer.split()[:1], [upload_sha.encode()], answer)
        print(f"  100 MB up through a forward on the lossy link in {seconds:.1f} s", file=sys.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
