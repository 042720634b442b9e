"""A real Linux guest on the gateway's native backend: /v1/ethernet carried into a TUN device.

Usage: native_backend_test.py BUILD_DIR   (root; makes and removes its own namespaces)

The gateway runs in gw with -backend native -tap tn0: for each VM connection it makes the layer-3
device tn0 in gw, answers the guest's ARP and DHCP itself, and moves every other IPv4 packet the
guest frame policy lets through between the WebSocket and the device. The test plays the host
side, as an administrator would: it gives tn0 its address once the device appears, lets gw
forward, and routes the guest network from the test host back through gw. tap_bridge, in gw too,
carries the guest namespace's TAP over the tunnel.

Checked here: -prepare-adapter and its failures (nothing left behind either way); the 503 when
the device cannot be made; the lease, ping, a 100 MB download and a 20 MB upload checked by
SHA-256 and the byte counters; the policy in front of the device (refused frames counted and
absent on tn0, while an allowed frame sent after them is there) and the device's own refusal of
frames typed IPv4 that carry something else; a message over the read limit ending its own
WebSocket only; tn0 living exactly as long as its connection; a persistent TUN device made and
configured beforehand, used by every connection and left as it was.
"""
import contextlib
import hashlib
import json
import os
import re
import socket
import struct
import subprocess
import sys
import threading
import time
import unittest

import frames
import gateway_server
import netns
import raw_websocket
import tcp_payload
import topology as topo

BUILD = os.path.abspath(sys.argv.pop(1) if len(sys.argv) > 1 else "build")
BRIDGE = os.path.join(BUILD, "tools", "tap_bridge")
GATEWAY = os.path.join(BUILD, "tamrinet-gateway")
HERE = os.path.dirname(os.path.abspath(__file__))

TUN = "tn0"  # made inside gw, so a short fixed name cannot meet another run's
TAP = "tamri-guest0"
MAC = "52:54:00:aa:00:01"
GUEST_IP, GATEWAY_IP, GUEST_DNS = "10.77.0.15", "10.77.0.1", "1.1.1.1"
GUEST_NETWORK = "10.77.0.0/24"
PORT = 8087  # on gw's own loopback
ADMIN_TOKEN = "native-backend-test-admin-token-0123456789"
DOWNLOAD = 100 * 1024 * 1024
UPLOAD = 20 * 1024 * 1024
READ_LIMIT = 1 << 20  # the relay's WebSocket message limit
WAIT = 15  # bound of every poll, seconds
SLOT_WAIT = 20  # the orderly close may take up to 10 s when a side does not answer
START_TIMEOUT = 15
READY = re.compile("^" + gateway_server.LOG_PREFIX + r"adapter (\S+) is ready$")
CREATE_FAILED = re.compile("^" + gateway_server.LOG_PREFIX + r"Error creating interface: (.+)$")

work = None
upload_path = upload_sha = download_sha = None


def setUpModule():
    global work, upload_path, upload_sha, download_sha
    for name in ("TAMRINET_TOKEN", "TAMRINET_ADMIN_TOKEN"):
        os.environ.pop(name, None)
    work = topo.module_workspace("native_backend_")
    with open(os.path.join(work, "admin-token"), "w") as f:
        f.write(ADMIN_TOKEN + "\n")
    upload_path = os.path.join(work, "upload")
    upload_sha = tcp_payload.write_file(upload_path, UPLOAD, 2)
    download_sha = tcp_payload.sha256(DOWNLOAD, 1)
    # The host side of the guest network: gw routes between tn0 and the test host, which sends
    # its answers to the guest back through gw.
    topo.run(topo.in_ns(topo.GW, "sysctl", "-qw", "net.ipv4.ip_forward=1"))
    topo.run(["ip", "-n", topo.SRV, "route", "add", GUEST_NETWORK, "via", topo.GW_SIDE_IP])


# --- helpers ---------------------------------------------------------------------------------

def tail(text, lines=8):
    return "\n".join(text.strip().splitlines()[-lines:])


def wait_until(predicate, timeout=WAIT):
    deadline = time.monotonic() + timeout
    while True:
        if predicate():
            return True
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)


def gw_links():
    """The names of gw's links."""
    out = topo.run(["ip", "-n", topo.GW, "-j", "link", "show"]).stdout
    return {link["ifname"] for link in json.loads(out)}


def guest(*cmd, timeout=60):
    return topo.run(topo.in_ns(topo.GUEST, *cmd), check=False, timeout=timeout)


def configure_tun():
    """What the host's administrator does once the gateway has made the device."""
    topo.run(["ip", "-n", topo.GW, "addr", "add", GATEWAY_IP + "/24", "dev", TUN])
    topo.run(["ip", "-n", topo.GW, "link", "set", TUN, "up"])


def download(address, size):
    """(curl status, byte count, SHA-256 hex, stderr) of GET /bytes/size from the guest."""
    cmd = topo.in_ns(topo.GUEST, "curl", "-sS", "--connect-timeout", "5", "--max-time", "120",
                     "-o", "-", f"http://{address}/bytes/{size}")
    digest, count = hashlib.sha256(), 0
    with subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE) as proc:
        while block := proc.stdout.read(tcp_payload.CHUNK):
            digest.update(block)
            count += len(block)
        err = proc.stderr.read().decode()
    return proc.returncode, count, digest.hexdigest(), err


def prepare_adapter(name, *wrapper):
    """-prepare-adapter in gw, run through wrapper (a command that runs the rest): (exit status,
    lines of standard error)."""
    out = topo.run(topo.in_ns(topo.GW, *wrapper, GATEWAY, "-prepare-adapter", "-backend", "native",
                              "-tap", name), check=False, env=gateway_server.clean_env())
    return out.returncode, out.stderr.splitlines()


@contextlib.contextmanager
def link_in_gw(name, kind):
    """A link of another kind holding the name the gateway wants."""
    if kind == "tap":
        topo.run(["ip", "-n", topo.GW, "tuntap", "add", "mode", "tap", "name", name])
    else:
        extra = ["peer", "name", name + "p"] if kind == "veth" else []
        topo.run(["ip", "-n", topo.GW, "link", "add", name, "type", kind, *extra])
    try:
        yield
    finally:
        topo.run(["ip", "-n", topo.GW, "link", "del", name], check=False)


class gatewayInGw:
    """tamrinet-gateway in gw on 127.0.0.1:PORT with the native backend on the device `tun`. Its
    sockets toward the test are made inside gw."""

    def __init__(self, tun=TUN, port=PORT):
        self.port = port
        self.log_path = os.path.join(work, f"gateway-{port}.log")
        self.process = topo.start_gateway(
            GATEWAY, port, "-admin-token-file", os.path.join(work, "admin-token"),
            "-backend", "native", "-tap", tun, stderr_path=self.log_path, timeout=START_TIMEOUT)

    def log(self):
        return self.process.stderr_text()

    def stop(self):
        self.process.stop()

    def request(self, method, path, body=b"", headers=None):
        with netns.entered(topo.GW):
            sock = socket.create_connection(("127.0.0.1", self.port), timeout=WAIT)
        with sock:
            sock.sendall(gateway_server.request_bytes(method, path, body, headers))
            return gateway_server.read_response(sock, method)

    def metrics(self):
        status, _, body = self.request("GET", "/metrics")
        assert status == 200, status
        return {name: int(value) for name, value in
                (line.split() for line in body.decode().splitlines() if line)}

    def active(self):
        return self.metrics()["tamrinet_active"] == 1

    def wait_slot_free(self):
        return wait_until(lambda: not self.active(), SLOT_WAIT)

    def tunnel_request(self):
        """A new connection (made in gw) that has asked to open the tunnel with a fresh session:
        (connection, response)."""
        status, _, raw = self.request("POST", "/v1/sessions", b'{"origin": ""}',
                                      {"Authorization": "Bearer " + ADMIN_TOKEN})
        assert status == 201, raw
        with netns.entered(topo.GW):
            conn = raw_websocket.Connection(self.port)
        response, _ = conn.upgrade(protocols=[json.loads(raw)["protocol"]])
        return conn, response


def start_bridge(gateway, *extra):
    """tap_bridge in gw over the gateway's tunnel, once ready; raises with its last words when
    it ended first."""
    cmd = [BRIDGE, "--tap", TAP, "--netns", topo.GUEST, "--websocket",
           f"ws://127.0.0.1:{gateway.port}/v1/ethernet", "--admin-token-file",
           os.path.join(work, "admin-token"), *extra]
    log = os.path.join(work, "bridge.log")
    try:
        return topo.background(topo.GW, *cmd, ready_line="ready", stderr_path=log)
    except RuntimeError:
        with open(log) as f:
            raise AssertionError(f"the bridge did not open the tunnel:\n{tail(f.read())}\n"
                                 f"gateway:\n{tail(gateway.log())}")


# --- adapter preparation -----------------------------------------------------------------------

class adapterPreparationTest(unittest.TestCase):
    def test_the_adapter_is_made_and_released(self):
        links = gw_links()
        status, lines = prepare_adapter(TUN)
        self.assertEqual(status, 0, lines)
        self.assertTrue(lines, "nothing logged")
        m = READY.match(lines[-1])
        self.assertIsNotNone(m, lines)
        self.assertEqual(m.group(1), TUN)
        self.assertEqual(gw_links(), links, "the device outlived the preparation")

    def test_failures_exit_1_with_the_reason_and_leave_nothing_behind(self):
        no_net_admin = ("setpriv", "--bounding-set=-net_admin", "--inh-caps=-net_admin")
        taken = "the name is taken by another interface"
        cases = [
            # (case, name, link holding the name or None, wrapper, piece of the reason)
            ("a name of 16 bytes", "tn0-sixteen-byte", None, (), "longer than 15 bytes"),
            ("a name of 40 bytes", "tn" * 20, None, (), "longer than 15 bytes"),
            # Names the kernel would fill in itself.
            ("an empty name", "", None, (), "is empty or holds a % template"),
            ("a name template", "tn%d", None, (), "is empty or holds a % template"),
            ("the name of a bridge", TUN, "bridge", (), taken),
            ("the name of a veth link", TUN, "veth", (), taken),
            ("the name of a persistent TAP device", TUN, "tap", (), taken),
            ("without CAP_NET_ADMIN", TUN, None, no_net_admin, "operation not permitted"),
        ]
        for case, name, holder, wrapper, reason in cases:
            with self.subTest(case), contextlib.ExitStack() as stack:
                if holder:
                    stack.enter_context(link_in_gw(name, holder))
                links = gw_links()
                status, lines = prepare_adapter(name, *wrapper)
                self.assertEqual(status, 1, lines)
                self.assertTrue(lines, "nothing logged")
                m = CREATE_FAILED.match(lines[-1])
                self.assertIsNotNone(m, lines)
                self.assertIn(reason, m.group(1))
                self.assertFalse(any(READY.match(line) for line in lines), lines)
                # Neither a device under a shortened name nor the loss of the link holding it.
                self.assertEqual(gw_links(), links)


class deviceRefusedTest(unittest.TestCase):
    """The device's name is taken: the upgrade gets 503 with the reason, the VM slot stays free,
    and once the name is free again the same gateway opens tunnels."""

    def test_503_while_the_name_is_taken(self):
        name, port = "tn1", PORT + 1
        gateway = gatewayInGw(name, port)
        self.addCleanup(gateway.stop)
        with link_in_gw(name, "bridge"):
            conn, response = gateway.tunnel_request()
            conn.close()
            self.assertEqual(response.status, 503, response.status_line)
            self.assertEqual(response.body, b'open packet device: Error creating interface: cannot create '
                                            b'TUN device "tn1": the name is taken by another interface\n')
            self.assertFalse(gateway.active())
            self.assertIn(name, gw_links())
        conn, response = gateway.tunnel_request()
        with conn:
            self.assertEqual(response.status, 101, (response.status_line, response.body))
            self.assertTrue(wait_until(lambda: name in gw_links()), "no device for the tunnel")
            conn.send_close(1000)
            raw_websocket_end(conn)
        self.assertTrue(gateway.wait_slot_free())
        self.assertTrue(wait_until(lambda: name not in gw_links()), "the device outlived its tunnel")


def raw_websocket_end(conn):
    """Reads until the server ends the connection, answering its close frame; the close payloads."""
    closes = []
    try:
        while True:
            fin, opcode, payload = conn.recv_frame()
            if opcode != raw_websocket.CLOSE:
                continue  # frames for the guest that were on their way
            closes.append(payload)
            if not conn.close_sent:
                with contextlib.suppress(OSError):
                    conn.send_close(*((struct.unpack("!H", payload[:2])[0], payload[2:]) if payload else ()))
    except raw_websocket.Closed:
        return closes


# --- a guest on the device --------------------------------------------------------------------

class nativePathTest(unittest.TestCase):
    """One gateway for the class; each test connects the guest afresh."""

    @classmethod
    def setUpClass(cls):
        cls.gateway = gatewayInGw()
        cls.addClassCleanup(cls.gateway.stop)

    def setUp(self):
        self.assertTrue(self.gateway.wait_slot_free(), "the VM slot is taken")
        self.assertTrue(wait_until(lambda: TUN not in gw_links()), "tn0 is left from before")

    @contextlib.contextmanager
    def connected_guest(self, *bridge_args):
        """The guest over the tunnel, tn0 configured, the lease taken: (bridge, lease)."""
        bridge = start_bridge(self.gateway, *bridge_args)
        try:
            self.assertTrue(wait_until(lambda: TUN in gw_links()),
                            f"{TUN} did not appear in gw:\n{tail(self.gateway.log())}")
            configure_tun()
            lease = topo.lease(TAP, MAC, os.path.join(HERE, "udhcpc_script.sh"))
            yield bridge, lease
        finally:
            bridge.stop()

    def assertPings(self, address, count=3):
        out = guest("ping", "-n", "-c", str(count), "-i", "0.2", "-W", "2", address)
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr + tail(self.gateway.log()))
        self.assertIn(f"{count} packets transmitted, {count} received", out.stdout)

    def test_lease_ping_download_upload_and_counters(self):
        before = self.gateway.metrics()
        with self.connected_guest("--batch", "32") as (bridge, lease):
            self.assertEqual((lease["ip"], lease["router"], lease["dns"]),
                             (GUEST_IP, GATEWAY_IP, GUEST_DNS), lease)
            self.assertPings(topo.SRV_IP)

            status, count, sha, err = download(topo.SRV_IP, DOWNLOAD)
            self.assertEqual(status, 0, err + tail(bridge.stderr_text()) + tail(self.gateway.log()))
            self.assertEqual((count, sha), (DOWNLOAD, download_sha))

            out = guest("curl", "-sS", "--connect-timeout", "5", "--max-time", "120", "-T",
                        upload_path, f"http://{topo.SRV_IP}/sink", timeout=130)
            self.assertEqual(out.returncode, 0, out.stderr + tail(self.gateway.log()))
            self.assertEqual(out.stdout.strip(), upload_sha)
            after = self.gateway.metrics()
        self.assertGreaterEqual(after["tamrinet_bytes_to_guest_total"]
                                - before["tamrinet_bytes_to_guest_total"], DOWNLOAD)
        self.assertGreaterEqual(after["tamrinet_bytes_from_guest_total"]
                                - before["tamrinet_bytes_from_guest_total"], UPLOAD)

    def send_and_watch(self, to_send, then=lambda: None):
        """Writes frames on the guest's TAP, runs `then`, and sends an allowed frame and a ping
        after them on the same way in: what reached tn0 until those two were there."""
        with netns.entered(topo.GW):
            capture = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
        with netns.entered(topo.GUEST):
            sender = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
        with capture, sender:
            capture.bind((TUN, 0))
            sender.bind((TAP, 0))
            for frame in to_send:
                sender.send(frame)
            then()
            # Once these are on tn0, anything sent before them that got through is there too.
            sender.send(allowed_frame(GUEST_MAC))
            self.assertPings(topo.SRV_IP, count=1)
            seen = read_device(capture)
        self.assertIn(ALLOWED_MARK, seen["marks"], seen)
        self.assertIn(topo.SRV_IP, seen["icmp_to"], seen)
        return seen

    def test_refused_frames_are_counted_and_never_reach_the_device(self):
        with self.connected_guest():
            refused = refused_frames(GUEST_MAC)
            before = self.gateway.metrics()["tamrinet_frames_dropped_total"]

            def ping_a_private_address():
                # The kernel's own packets, routed by default through 10.77.0.1.
                out = guest("ping", "-n", "-c", "3", "-i", "0.2", "-W", "1", "192.168.1.1")
                self.assertIn("3 packets transmitted, 0 received", out.stdout, out.stdout + out.stderr)
            seen = self.send_and_watch([frame for _, frame in refused], ping_a_private_address)
            want = len(refused) + 3
            counted = lambda: self.gateway.metrics()["tamrinet_frames_dropped_total"] - before
            wait_until(lambda: counted() >= want)
            self.assertGreaterEqual(counted(), want)
        leaked = [case for case, _ in refused if case in seen["marks"]]
        self.assertEqual(leaked, [], seen)
        self.assertNotIn("192.168.1.1", seen["destinations"], seen)
        self.assertNotIn("224.0.0.251", seen["destinations"], seen)

    def test_frames_typed_ipv4_without_an_ipv4_packet_stop_at_the_device(self):
        # The policy reads such a frame as IPv4 to a public address and lets it through; a TUN
        # device takes the IP version from the packet itself, so the device must stop it.
        cases = disguised_frames(GUEST_MAC)
        with self.connected_guest() as (bridge, _):
            logged = len(self.gateway.log())
            seen = self.send_and_watch([frame for _, frame in cases])
            self.assertIsNone(bridge.proc.poll(), "the tunnel ended")
            self.assertNotIn("VM disconnected", self.gateway.log()[logged:])
        self.assertEqual([case for case, _ in cases if case in seen["marks"]], [], seen)

    def test_a_message_over_the_read_limit_ends_its_websocket_only(self):
        conn, response = self.gateway.tunnel_request()
        with conn:
            self.assertEqual(response.status, 101, (response.status_line, response.body))
            self.assertTrue(wait_until(lambda: TUN in gw_links()), "no device for the tunnel")
            message = oversized_frame(READ_LIMIT + 1)
            # From a thread: the gateway answers before it has read the whole message.
            sender = threading.Thread(target=send_quietly, args=(conn, message))
            sender.start()
            try:
                closes = raw_websocket_end(conn)
            finally:
                sender.join(timeout=WAIT)
        self.assertTrue(closes, "no close frame")
        self.assertEqual(struct.unpack("!H", closes[0][:2])[0], 1009, closes)
        self.assertTrue(self.gateway.wait_slot_free(), "the VM slot is still taken")
        self.assertTrue(wait_until(lambda: TUN not in gw_links()), "the device outlived its tunnel")
        self.assertIsNone(self.gateway.process.proc.poll(), "the gateway ended")
        # The next VM gets a device that carries its traffic.
        with self.connected_guest() as (_, lease):
            self.assertEqual(lease["ip"], GUEST_IP, lease)
            self.assertPings(topo.SRV_IP)

    def test_preparing_the_adapter_of_a_live_tunnel_fails_and_leaves_the_tunnel_alone(self):
        with self.connected_guest() as (_, lease):
            status, lines = prepare_adapter(TUN)
            self.assertEqual(status, 1, lines)
            m = CREATE_FAILED.match(lines[-1] if lines else "")
            self.assertIsNotNone(m, lines)
            self.assertIn("the device is in use", m.group(1))
            self.assertIn(TUN, gw_links())
            self.assertPings(topo.SRV_IP)

    def test_the_device_lives_as_long_as_its_connection(self):
        for round in (1, 2):
            with self.subTest(connection=round):
                with self.connected_guest() as (bridge, lease):
                    self.assertEqual(lease["ip"], GUEST_IP, lease)
                    self.assertPings(topo.SRV_IP)
                    self.assertEqual(bridge.stop(), 0, tail(bridge.stderr_text()))
                self.assertTrue(wait_until(lambda: TUN not in gw_links(), SLOT_WAIT),
                                f"{TUN} is still in gw after the bridge stopped:\n{tail(self.gateway.log())}")
                self.assertTrue(self.gateway.wait_slot_free(), "the VM slot is still taken")


class persistentDeviceTest(unittest.TestCase):
    """A persistent TUN device made and configured once beforehand (ip tuntap add), as the README
    suggests: the gateway attaches to it instead of making one, every connection works with no
    step after it, and the device keeps its settings when a connection ends."""

    NAME = "tn2"

    def setUp(self):
        self.assertNotIn(TUN, gw_links())

    @contextlib.contextmanager
    def persistent_device(self, owner):
        topo.run(["ip", "-n", topo.GW, "tuntap", "add", "mode", "tun", "name", self.NAME,
                  "user", str(owner)])
        try:
            topo.run(["ip", "-n", topo.GW, "addr", "add", GATEWAY_IP + "/24", "dev", self.NAME])
            topo.run(["ip", "-n", topo.GW, "link", "set", self.NAME, "up"])
            yield
        finally:
            topo.run(["ip", "-n", topo.GW, "link", "del", self.NAME], check=False)

    def assertConfigured(self):
        out = topo.run(["ip", "-n", topo.GW, "-j", "addr", "show", "dev", self.NAME]).stdout
        addresses = [a["local"] for link in json.loads(out) for a in link.get("addr_info", [])
                     if a["family"] == "inet"]
        self.assertEqual(addresses, [GATEWAY_IP], out)

    def test_preparation_without_cap_net_admin_needs_the_device_owner(self):
        no_net_admin = ("setpriv", "--bounding-set=-net_admin", "--inh-caps=-net_admin")
        for owner, status, last in [
                (0, 0, READY),
                (65534, 1, CREATE_FAILED)]:
            with self.subTest(owner=owner), self.persistent_device(owner):
                got, lines = prepare_adapter(self.NAME, *no_net_admin)
                self.assertEqual(got, status, lines)
                self.assertRegex(lines[-1] if lines else "", last)
                if status:
                    self.assertIn("operation not permitted", lines[-1])
                self.assertConfigured()

    def test_every_connection_uses_the_configured_device(self):
        gateway = gatewayInGw(self.NAME, PORT + 2)
        self.addCleanup(gateway.stop)
        with self.persistent_device(0):
            for round in (1, 2):
                with self.subTest(connection=round):
                    bridge = start_bridge(gateway)
                    try:
                        lease = topo.lease(TAP, MAC, os.path.join(HERE, "udhcpc_script.sh"))
                        self.assertEqual(lease["ip"], GUEST_IP, lease)
                        out = guest("ping", "-n", "-c", "3", "-i", "0.2", "-W", "2", topo.SRV_IP)
                        self.assertIn("3 packets transmitted, 3 received", out.stdout,
                                      out.stdout + out.stderr + tail(gateway.log()))
                    finally:
                        self.assertEqual(bridge.stop(), 0)
                    self.assertTrue(gateway.wait_slot_free(), "the VM slot is still taken")
                    self.assertIn(self.NAME, gw_links())
                    self.assertConfigured()


# --- frames the policy refuses, and one it lets through ----------------------------------------

ETH_P_ALL = 0x0003
ALLOWED_MARK = "allowed"
DISCARD_PORT = 9


def ipv4_bytes(text):
    return bytes(int(x) for x in text.split("."))


def udp_frame(mac, destination, mark, dst_mac=frames.GATEWAY_MAC):
    src, dst = ipv4_bytes(GUEST_IP), ipv4_bytes(destination)
    datagram = frames.udp(src, 40000, dst, DISCARD_PORT, mark.encode())
    return frames.ethernet(dst_mac, mac, 0x0800, frames.ipv4(src, dst, 17, datagram))


GUEST_MAC = bytes.fromhex(MAC.replace(":", ""))


def refused_frames(mac):
    """(case, frame): each frame carries its case as the UDP payload, so a capture names it."""
    cases = [(f"to {address}", udp_frame(mac, address, f"to {address}"))
             for address in ("192.168.1.1", "10.1.2.3", "172.16.0.1", "127.0.0.1", "169.254.1.1",
                             "100.64.0.1")]
    # Multicast mDNS, to its group's Ethernet address.
    cases.append(("to 224.0.0.251", udp_frame(mac, "224.0.0.251", "to 224.0.0.251",
                                              dst_mac=bytes.fromhex("01005e0000fb"))))
    # An allowed IPv4 datagram behind an 802.1Q tag: refused for the tag alone.
    inner = udp_frame(mac, topo.SRV_IP, "vlan")
    cases.append(("vlan", inner[:12] + struct.pack("!HH", 0x8100, 5) + inner[12:]))
    ipv6 = struct.pack("!IHBB16s16s", 0x60000000, 8 + 4, 17, 64,
                       bytes.fromhex("fe800000000000005054fffeaa000001"),
                       bytes.fromhex("20010db8000000000000000000000001"))
    cases.append(("ipv6", frames.ethernet(frames.GATEWAY_MAC, mac, 0x86DD,
                                          ipv6 + struct.pack("!HHHH", 40000, DISCARD_PORT, 12, 0) + b"ipv6")))
    return cases


def disguised_frames(mac):
    """(case, frame): typed IPv4, bytes 16-19 of the packet (where the policy reads an IPv4
    destination) the public 8.8.8.8, but no IPv4 packet behind the header."""
    payload = b"ipv6 typed ipv4"
    source = bytes(8) + bytes([8, 8, 8, 8]) + bytes(3) + b"\x01"
    ipv6 = struct.pack("!IHBB16s16s", 0x60000000, 8 + len(payload), 17, 64, source,
                       bytes.fromhex("20010db8000000000000000000000001"))
    ipv6 += struct.pack("!HHHH", 40000, DISCARD_PORT, 8 + len(payload), 0) + payload
    version0 = bytearray(udp_frame(mac, "8.8.8.8", "version 0")[14:])
    version0[0] &= 0x0F
    return [("ipv6 typed ipv4", frames.ethernet(frames.GATEWAY_MAC, mac, 0x0800, ipv6)),
            ("version 0", frames.ethernet(frames.GATEWAY_MAC, mac, 0x0800, bytes(version0)))]


def allowed_frame(mac):
    return udp_frame(mac, topo.SRV_IP, ALLOWED_MARK)


def read_device(capture, timeout=WAIT):
    """What crossed tn0 until the allowed frame was there (or the time was up): the UDP payloads
    of IPv4 and IPv6 packets (marks), the IPv4 destinations, and the destinations of ICMP echo
    requests."""
    seen = {"marks": [], "destinations": set(), "icmp_to": set()}
    capture.settimeout(0.2)
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            packet = capture.recv(65536)
        except socket.timeout:
            if ALLOWED_MARK in seen["marks"] and seen["icmp_to"]:
                break
            continue
        if len(packet) >= 48 and packet[0] >> 4 == 6 and packet[6] == 17:
            seen["marks"].append(packet[48:].decode("latin-1"))
        if len(packet) < 20 or packet[0] >> 4 != 4:
            continue
        header = (packet[0] & 0x0F) * 4
        destination = ".".join(map(str, packet[16:20]))
        seen["destinations"].add(destination)
        if packet[9] == 17:
            seen["marks"].append(packet[header + 8:].decode("latin-1"))
        elif packet[9] == 1 and packet[header] == 8:
            seen["icmp_to"].add(destination)
    return seen


def oversized_frame(length):
    """An IPv4 frame of `length` bytes from the guest to the test host."""
    head = udp_frame(GUEST_MAC, topo.SRV_IP, "")
    return head + b"\0" * (length - len(head))


def send_quietly(conn, message):
    try:
        conn.send_binary(message)
    except OSError:
        pass


if __name__ == "__main__":
    unittest.main(verbosity=2)
