"""The userspace network's DNS against a real resolver configuration: a DNS server on the test
host (tools/dns_test_server) that answers some names and never answers others, named by gw's
resolv.conf, beside gw's hosts file. A guest that floods the network with questions the server
never answers stops neither a fresh network of the same gateway process (the next tunnel) nor,
once the resolver has given up on them, its own.

Usage: usernet_dns_test.py BUILD_DIR   (root; makes and removes its own namespaces)

The guest reaches the gateway's userspace network through tap_bridge over /v1/ethernet; each
test network is a tunnel of its own, one after the other, in the one gateway process.
"""
import os
import sys
import time
import unittest

from harness import bridge as bridge_program
from harness import peer
from harness import topology as topo

BUILD = os.path.abspath(sys.argv.pop(1) if len(sys.argv) > 1 else "build")
GATEWAY = os.path.join(BUILD, "tamrinet-gateway")
DNS_SERVER = os.path.join(BUILD, "tools", "dns_test_server")
PORT = 8089
TAP = bridge_program.TAP
MAC = "52:54:00:aa:00:31"
ADMIN_TOKEN = "dns-test-admin-token"
ANSWERED = ("answered.test", "198.18.0.77")
# resolv.conf's time-out: 1 s for the first try, 2 s for the second (the resolver doubles it).
RESOLVER_GIVES_UP = 3
FLOOD = 300  # questions the server never answers: more than one network may have pending

work = None
gateway = None
bridge = None
server = None

# The guest's side: questions sent with a socket of its own, answers awaited with a time-out.
GUEST_DNS = r"""
import random, socket, struct, sys, time

def query(name, ident):
    labels = b"".join(bytes([len(p)]) + p.encode() for p in name.split("."))
    return struct.pack("!HHHHHH", ident, 0x0100, 1, 0, 0, 0) + labels + b"\0" + struct.pack("!HH", 1, 1)

mode = sys.argv[1]
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
if mode == "flood":
    for i in range(int(sys.argv[2])):
        s.sendto(query("q%d-%d.blackhole.test" % (i, random.randrange(1 << 30)), i), ("10.77.0.1", 53))
    print("sent")
else:  # ask NAME: the answer's response code and its first address, or "none"
    name, ident = sys.argv[2], random.randrange(1 << 16)
    s.settimeout(1)
    for attempt in range(3):
        s.sendto(query(name, ident), ("10.77.0.1", 53))
        try:
            while True:
                answer = s.recv(512)
                if answer[:2] == struct.pack("!H", ident):
                    break
        except socket.timeout:
            continue
        rcode = answer[3] & 15
        address = ".".join(map(str, answer[-4:])) if struct.unpack("!H", answer[6:8])[0] else "-"
        print("rcode %d %s" % (rcode, address))
        break
    else:
        print("none")
"""


def new_network():
    """A fresh network for the guest: a new tunnel (the bridge started anew), a lease."""
    global bridge
    if bridge:
        bridge.stop()
    bridge = bridge_program.start(
        BUILD, *bridge_program.websocket(f"ws://127.0.0.1:{PORT}/v1/ethernet", os.path.join(work, "admin-token")),
        log_path=os.path.join(work, "bridge.log"))
    lease = topo.lease(TAP, MAC, peer("udhcpc_script.sh"))
    assert lease["ip"] == "10.77.0.2", lease


def guest_dns(*args):
    out = topo.guest(sys.executable, "-c", GUEST_DNS, *args)
    assert out.returncode == 0, out.stderr
    return out.stdout.strip()


def setUpModule():
    global work, gateway, server
    work = topo.module_workspace("usernet_dns_", ADMIN_TOKEN)
    server = topo.background(topo.SRV, DNS_SERVER, topo.SRV_IP, "53", "--answer", "=".join(ANSWERED),
                             "--silent", "blackhole.test", ready_line="ready")
    unittest.addModuleCleanup(server.stop)
    with open(os.path.join("/etc/netns", topo.GW, "resolv.conf"), "w") as f:
        f.write(f"nameserver {topo.SRV_IP}\noptions timeout:1 attempts:2\n")
    gateway = topo.start_gateway(GATEWAY, PORT, "-admin-token-file", os.path.join(work, "admin-token"),
                                 stderr_path=os.path.join(work, "gateway.log"))
    unittest.addModuleCleanup(gateway.stop)
    unittest.addModuleCleanup(lambda: bridge and bridge.stop())
    new_network()


class usernetDnsTest(unittest.TestCase):
    def test_1_names_come_from_the_hosts_file_and_the_server(self):
        cases = [(ANSWERED[0], "rcode 0 " + ANSWERED[1]),  # the DNS server
                 ("echo.test", "rcode 0 " + topo.SRV_IP),  # gw's hosts file
                 ("ECHO.test", "rcode 0 " + topo.SRV_IP),  # names match in any case
                 ("nosuch.test", "rcode 3 -")]             # the server's name error
        for name, want in cases:
            with self.subTest(name):
                self.assertEqual(guest_dns("ask", name), want)
        # A name the server never answers is a name error once the resolver gives up.
        out = topo.guest("dig", "@10.77.0.1", "+tries=1", f"+time={RESOLVER_GIVES_UP + 3}",
                         "never.blackhole.test", "A").stdout
        self.assertIn("status: NXDOMAIN", out)

    def test_2_a_flood_the_resolver_never_answers_leaves_a_fresh_network_its_dns(self):
        self.assertEqual(guest_dns("flood", str(FLOOD)), "sent")
        new_network()  # at once: the flood's lookups are all still waiting for the server
        self.assertEqual(guest_dns("ask", ANSWERED[0]), "rcode 0 " + ANSWERED[1])
        self.assertEqual(guest_dns("ask", "echo.test"), "rcode 0 " + topo.SRV_IP)

    def test_3_the_flooding_network_answers_again_once_the_resolver_gave_up(self):
        self.assertEqual(guest_dns("flood", str(FLOOD)), "sent")
        time.sleep(RESOLVER_GIVES_UP + 1)
        self.assertEqual(guest_dns("ask", ANSWERED[0]), "rcode 0 " + ANSWERED[1])
        self.assertEqual(guest_dns("ask", "echo.test"), "rcode 0 " + topo.SRV_IP)


if __name__ == "__main__":
    unittest.main(verbosity=2)
