"""Under the default egress policy a guest on the tunnel reaches none of the host's loopback,
link-local, private and shared addresses, by TCP, UDP or ICMP, while a public test host answers
in the same run: on the userspace network and on the native backend.

Usage: egress_policy_test.py BUILD_DIR   (root; makes and removes its own namespaces)

The topology is native_topology.py's (topology.py's namespaces, gw forwarding for the native
backend). Listeners that note every visitor (egress_witness.py) stand on the gateway's own
loopback 127.0.0.1 and on a private address of gw's link (10.98.0.1), and on the test host on
addresses of each range the policy refuses (10.99.0.2, 172.16.99.2, 192.168.99.2, 100.64.99.2,
169.254.169.254), gw routing to them; and on the permitted test host 198.18.0.2. The guest is a
real Linux stack (tap_bridge over /v1/ethernet): it connects, sends datagrams and pings
(egress_probe.py); packets its stack would keep to itself (to 127.0.0.1, to 0.0.0.0, which a
host socket takes for the host itself) are written on its TAP by hand. A destination counts as
reached when its listener saw anything, whether or not an answer came back. On the userspace
network, names the gateway's DNS resolves to those addresses lead nowhere either.
"""
import json
import os
import socket
import struct
import sys
import types
import unittest

from harness import peer
from harness import frames
from harness import native_topology as nt
from harness import netns
from harness import support
from harness import topology as topo
from harness.native_topology import TAP

BUILD = os.path.abspath(sys.argv.pop(1) if len(sys.argv) > 1 else "build")
PORT = 7070  # every listener's
USERSPACE_PORT = 8088  # the userspace gateway, on gw's loopback (the native one is nt.PORT)
PROBE_TIMEOUT = 2  # seconds each blocked attempt waits
GW_PRIVATE = "10.98.0.1"
# On the test host, each behind a route of gw's: 10/8, 172.16/12, 192.168/16, 100.64/10 and the
# link-local address of cloud metadata services.
SRV_BLOCKED = ["10.99.0.2", "172.16.99.2", "192.168.99.2", "100.64.99.2", "169.254.169.254"]
GW_BLOCKED = ["127.0.0.1", GW_PRIVATE]
# A host of the host's LAN that happens to share the guest's subnet: the policy passes frames to
# it (the guest network), the userspace network does not carry them, unless -allow-private-egress.
SUBNET_HOST = "10.77.0.9"
PRIVATE_EGRESS_PORT = 8090  # the userspace gateway with -allow-private-egress
BLOCKED = GW_BLOCKED + SRV_BLOCKED
PERMITTED = topo.SRV_IP
NAMES = {"private.test": "10.99.0.2", "metadata.test": "169.254.169.254", "shared.test": "100.64.99.2"}
ETH_P_ALL = 0x0003

work = None
events_files = []


def setUpModule():
    global work
    work = nt.set_up_module(BUILD, "egress_policy_")
    topo.run(["ip", "-n", topo.GW, "addr", "add", GW_PRIVATE + "/32", "dev", topo.GW_LINK])
    for address in SRV_BLOCKED + [SUBNET_HOST]:
        topo.run(["ip", "-n", topo.SRV, "addr", "add", address + "/32", "dev", topo.SRV_LINK])
        topo.run(["ip", "-n", topo.GW, "route", "add", address + "/32", "dev", topo.GW_LINK])
    with open(os.path.join("/etc/netns", topo.GW, "hosts"), "a") as f:
        f.writelines(f"{address} {name}\n" for name, address in NAMES.items())
    for ns, addresses in ((topo.GW, GW_BLOCKED), (topo.SRV, SRV_BLOCKED + [PERMITTED, SUBNET_HOST])):
        path = os.path.join(work, f"events-{ns}")
        events_files.append(path)
        witness = topo.background(ns, sys.executable, peer("egress_witness.py"), path, str(PORT),
                                  *addresses, ready_line="ready", stderr_path=path + ".stderr")
        unittest.addModuleCleanup(witness.stop)


def arrivals():
    """Every arrival the listeners noted so far, per listener: lists of (kind, address reached)."""
    seen = {}
    for path in events_files:
        with open(path) as f:
            seen[path] = [tuple(line.split()[:2]) for line in f if line.endswith("\n")]
    return seen


def arrivals_since(before):
    """The arrivals noted after `before` (an earlier arrivals())."""
    return [a for path, now in arrivals().items() for a in now[len(before[path]):]]


def probe(*probes, timeout=PROBE_TIMEOUT):
    """egress_probe.py in the guest: what each probe got."""
    out = topo.guest(sys.executable, peer("egress_probe.py"), str(timeout), *probes,
                     timeout=timeout * 4 + 30)
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout)


# Frames written on the guest's TAP by hand.

def ipv4_bytes(text):
    return socket.inet_aton(text)


def tcp_syn(src, sport, dst, dport):
    head = struct.pack("!HHIIBBHHH", sport, dport, 1, 0, 5 << 4, 0x02, 64240, 0, 0)
    pseudo = src + dst + struct.pack("!BBH", 0, 6, len(head))
    return head[:16] + struct.pack("!H", frames.checksum(pseudo + head)) + head[18:]


def icmp_echo(ident=0x5151):
    body = struct.pack("!BBHHH", 8, 0, 0, ident, 1) + b"egress"
    return body[:2] + struct.pack("!H", frames.checksum(body)) + body[4:]


def guest_frame(mac, source, destination, kind, sport=40000):
    src, dst = ipv4_bytes(source), ipv4_bytes(destination)
    if kind == "udp":
        payload, proto = frames.udp(src, sport, dst, PORT, b"raw probe"), 17
    elif kind == "tcp":
        payload, proto = tcp_syn(src, sport, dst, PORT), 6
    else:
        payload, proto = icmp_echo(), 1
    return frames.ethernet(frames.GATEWAY_MAC, mac, 0x0800, frames.ipv4(src, dst, proto, payload))


def via_gateway(address):
    """The guest sends to address, on its own link, through the gateway's hardware address: the
    gateway answers ARP for 10.77.0.1 alone, so a guest that means to reach a host of its subnet
    names the gateway itself."""
    topo.run(topo.in_ns(topo.GUEST, "ip", "neigh", "replace", address, "lladdr", "52:54:00:12:34:56",
                        "dev", TAP, "nud", "permanent"))


def send_on_tap(frames_to_send):
    with netns.entered(topo.GUEST):
        sender = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
    with sender:
        sender.bind((TAP, 0))
        for frame in frames_to_send:
            sender.send(frame)


class egressChecks:
    """What every backend must show; a subclass connects the guest and says how it pings."""

    guest_ip = None
    icmp_control = None  # (address a ping reaches, the listener event it leaves or None)

    def assertNotReached(self, before):
        """No listener saw anything since `before` but at the permitted host."""
        reached = sorted(set(a for a in arrivals_since(before) if a[1] != PERMITTED))
        self.assertEqual(reached, [], "blocked addresses were reached:\n" + support.tail(self.gateway_log()))

    def test_tcp_udp_and_icmp_to_blocked_addresses(self):
        before = arrivals()
        # 127.0.0.1 is the guest's own: test_loopback_and_this_host_written_by_hand goes there.
        blocked = [f"{kind}:{address}:{PORT}" for address in BLOCKED if address != "127.0.0.1"
                   for kind in ("tcp", "udp")]
        blocked += [f"icmp:{address}" for address in BLOCKED if address != "127.0.0.1"]
        got = probe(*blocked)
        through = {p: r for p, r in got.items() if r.startswith("witness") or r == "reply"}
        self.assertEqual(through, {}, got)
        # The same guest, the same way out, a permitted host: answered and seen.
        control_ping, control_event = self.icmp_control
        controls = [f"tcp:{PERMITTED}:{PORT}", f"udp:{PERMITTED}:{PORT}", f"icmp:{control_ping}"]
        got = probe(*controls, timeout=5)
        self.assertEqual(got, {controls[0]: f"witness {PERMITTED}", controls[1]: f"witness {PERMITTED}",
                               controls[2]: "reply"}, support.tail(self.gateway_log()))
        want = {("tcp", PERMITTED), ("udp", PERMITTED)} | ({control_event} if control_event else set())
        self.assertLessEqual(want, set(arrivals_since(before)))
        self.assertNotReached(before)

    def test_loopback_and_this_host_written_by_hand(self):
        # The guest's own stack keeps these to itself; a host socket would take 0.0.0.0 for the
        # host, so its loopback listener would see them.
        before = arrivals()
        mac = bytes.fromhex(nt.MAC.replace(":", ""))
        blocked = [guest_frame(mac, self.guest_ip, destination, kind, sport=41000 + i)
                   for i, (destination, kind) in enumerate(
                       (d, k) for d in ("127.0.0.1", "0.0.0.0") for k in ("tcp", "udp", "icmp"))]
        send_on_tap(blocked)
        # Written the same way after them, to the permitted host: it arrives, so the way in works
        # and anything of the above that got through has arrived by now too.
        send_on_tap([guest_frame(mac, self.guest_ip, PERMITTED, "udp", sport=42000)])
        support.wait_until(lambda: ("udp", PERMITTED) in arrivals_since(before),
                           "the hand-written datagram to the permitted host", detail=self.gateway_log)
        self.assertNotReached(before)


class UserspaceTest(egressChecks, unittest.TestCase):
    """The default backend: the guest's flows leave through host sockets of the gateway in gw."""

    guest_ip = "10.77.0.2"
    icmp_control = ("10.77.0.1", None)  # the network answers pings for its gateway only

    @classmethod
    def setUpClass(cls):
        cls.process = topo.start_gateway(nt.GATEWAY, USERSPACE_PORT, "-admin-token-file",
                                         os.path.join(work, "admin-token"),
                                         stderr_path=os.path.join(work, "gateway-userspace.log"))
        cls.addClassCleanup(cls.process.stop)
        bridge = nt.start_bridge(types.SimpleNamespace(port=USERSPACE_PORT, log=cls.process.stderr_text))
        cls.addClassCleanup(bridge.stop)
        lease = nt.lease()
        assert lease["ip"] == cls.guest_ip, lease

    def gateway_log(self):
        return self.process.stderr_text()

    def test_the_guests_subnet_leads_to_no_host_but_its_gateways_services(self):
        # The policy lets these frames through (the guest network); the network refuses them:
        # a reset for TCP, nothing for UDP. DNS and pings of the gateway still answer.
        via_gateway(SUBNET_HOST)
        before = arrivals()
        got = probe(f"tcp:{SUBNET_HOST}:{PORT}", f"udp:{SUBNET_HOST}:{PORT}", "icmp:10.77.0.1")
        self.assertEqual(got["icmp:10.77.0.1"], "reply")
        self.assertIn("refused", got[f"tcp:{SUBNET_HOST}:{PORT}"].lower())
        self.assertFalse(got[f"udp:{SUBNET_HOST}:{PORT}"].startswith("witness"), got)
        out = topo.guest("dig", "@10.77.0.1", "+short", "+tries=1", "+time=3", "echo.test", "A")
        self.assertEqual(out.stdout.split(), [PERMITTED])
        self.assertNotReached(before)

    def test_names_resolving_to_blocked_addresses_lead_nowhere(self):
        before = arrivals()
        for name, address in dict(NAMES, **{"echo.test": PERMITTED}).items():
            with self.subTest(name):
                out = topo.guest("dig", "@10.77.0.1", "+short", "+tries=1", "+time=3", name, "A")
                self.assertEqual(out.stdout.split(), [address], out.stdout + out.stderr)
        got = probe(*(f"{kind}:{address}:{PORT}" for address in NAMES.values() for kind in ("tcp", "udp")))
        self.assertEqual({p: r for p, r in got.items() if r.startswith("witness")}, {}, got)
        self.assertEqual(probe(f"tcp:{PERMITTED}:{PORT}", timeout=5), {f"tcp:{PERMITTED}:{PORT}": f"witness {PERMITTED}"})
        self.assertNotReached(before)


class UserspacePrivateEgressTest(unittest.TestCase):
    """-allow-private-egress lifts the rule of the guest's subnet too: its host is reached."""

    @classmethod
    def setUpClass(cls):
        cls.process = topo.start_gateway(nt.GATEWAY, PRIVATE_EGRESS_PORT, "-allow-private-egress",
                                         "-admin-token-file", os.path.join(work, "admin-token"),
                                         stderr_path=os.path.join(work, "gateway-private-egress.log"))
        cls.addClassCleanup(cls.process.stop)
        bridge = nt.start_bridge(types.SimpleNamespace(port=PRIVATE_EGRESS_PORT, log=cls.process.stderr_text))
        cls.addClassCleanup(bridge.stop)
        lease = nt.lease()
        assert lease["ip"] == UserspaceTest.guest_ip, lease
        via_gateway(SUBNET_HOST)

    def test_the_host_sharing_the_guests_subnet_is_reached(self):
        before = arrivals()
        probes = [f"tcp:{SUBNET_HOST}:{PORT}", f"udp:{SUBNET_HOST}:{PORT}"]
        got = probe(*probes, timeout=5)
        self.assertEqual(got, {p: f"witness {SUBNET_HOST}" for p in probes}, support.tail(self.process.stderr_text()))
        self.assertLessEqual({("tcp", SUBNET_HOST), ("udp", SUBNET_HOST)}, set(arrivals_since(before)))


class NativeTest(egressChecks, unittest.TestCase):
    """The native backend: the guest's packets enter gw's own IP stack through tn0, which gw
    forwards."""

    guest_ip = nt.GUEST_IP
    icmp_control = (PERMITTED, ("icmp", PERMITTED))

    @classmethod
    def setUpClass(cls):
        cls.gateway = nt.gatewayInGw()
        cls.addClassCleanup(cls.gateway.stop)
        bridge = nt.start_bridge(cls.gateway)
        cls.addClassCleanup(bridge.stop)
        nt.wait_for_device(True, log=cls.gateway.log)
        nt.configure_tun()
        lease = nt.lease()
        assert lease["ip"] == cls.guest_ip, lease

    def gateway_log(self):
        return self.gateway.log()


if __name__ == "__main__":
    unittest.main(verbosity=2)
