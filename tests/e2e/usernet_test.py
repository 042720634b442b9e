"""The userspace network seen by a real Linux guest: DHCP, ARP, ICMP, DNS and UDP.

Usage: usernet_test.py BUILD_DIR [native]   (root; makes and removes its own namespaces)

With "native", the bridge reaches the network through the gateway program running as a native
messaging host instead of a device in its own process.
"""
import os
import re
import sys
import unittest

from harness import bridge as bridge_program
from harness import peer
from harness import topology as topo
from harness.support import tail as support_tail

BUILD = sys.argv.pop(1) if len(sys.argv) > 1 else "build"
NATIVE = len(sys.argv) > 1 and sys.argv[1] == "native"
if NATIVE:
    sys.argv.pop(1)
TAP = bridge_program.TAP
FIRST_MAC = "52:54:00:aa:00:01"
SECOND_MAC = "52:54:00:aa:00:02"

bridge = None
echo = None


def start_bridge(*extra):
    if NATIVE:
        extra = ("--native-host", os.path.join(BUILD, "tamrinet-gateway"), *extra)
    return bridge_program.start(BUILD, *extra, log_path=os.path.join(BUILD, "usernet_bridge.log"))


def lease(mac):
    return topo.lease(TAP, mac, peer("udhcpc_script.sh"))


def dig(*args):
    return topo.guest("dig", "@10.77.0.1", "+tries=1", "+time=3", *args).stdout


def setUpModule():
    global bridge, echo
    topo.setup()
    echo = topo.background(topo.SRV, sys.executable, peer("udp_echo.py"), "7",
                           ready_line="ready")
    bridge = start_bridge()


def tearDownModule():
    for p in (bridge, echo):
        if p:
            p.stop()
    topo.teardown()


class userspaceNetworkTest(unittest.TestCase):
    def test_1_dhcp_gives_the_first_address_with_the_gateway_settings(self):
        got = lease(FIRST_MAC)
        self.assertEqual(got["ip"], "10.77.0.2")
        self.assertEqual(got["subnet"], "255.255.255.0")
        self.assertEqual(got["router"], "10.77.0.1")
        self.assertEqual(got["dns"], "10.77.0.1")
        self.assertEqual(got["serverid"], "10.77.0.1")
        self.assertEqual(got["mtu"], "1500")
        self.assertEqual(got["lease"], "3600")

    def test_2_echo_is_answered_for_the_gateway_only(self):
        self.assertEqual(topo.guest("ping", "-c", "2", "-W", "2", "10.77.0.1").returncode, 0)
        self.assertNotEqual(topo.guest("ping", "-c", "2", "-W", "1", topo.SRV_IP).returncode, 0)

    def test_3_dns(self):
        out = dig("echo.test", "A")
        self.assertIn("status: NOERROR", out)
        self.assertRegex(out, r"echo\.test\.\s+0\s+IN\s+A\s+198\.18\.0\.2")
        self.assertNotIn(" aa", re.search(r"flags:([^;]*);", out).group(1))

        out = dig("echo.test", "AAAA")
        self.assertIn("status: NOERROR", out)
        self.assertIn("ANSWER: 0", out)

        out = dig("no-such-name.test", "A")
        self.assertIn("status: NXDOMAIN", out)

        # More A records than 512 bytes hold: cut, with TC set.
        out = dig("many.test", "A", "+noedns", "+ignore")
        flags = re.search(r"flags:([^;]*);", out).group(1).split()
        self.assertIn("tc", flags)
        size = int(re.search(r"MSG SIZE\s+rcvd: (\d+)", out).group(1))
        self.assertLessEqual(size, 512)
        answers = int(re.search(r"ANSWER: (\d+)", out).group(1))
        self.assertLess(answers, topo.MANY_COUNT)
        self.assertGreater(answers, 0)

        # An EDNS0 size above 512 becomes the limit: cut there, with TC set. (All 40 records
        # take 1027 bytes, 667 compressed.)
        out = dig("many.test", "A", "+bufsize=600", "+ignore")
        flags = re.search(r"flags:([^;]*);", out).group(1).split()
        self.assertIn("tc", flags)
        size = int(re.search(r"MSG SIZE\s+rcvd: (\d+)", out).group(1))
        self.assertGreater(size, 512)
        self.assertLessEqual(size, 600)

        # An EDNS0 size large enough takes all of them, untruncated.
        out = dig("many.test", "A", "+bufsize=4096", "+ignore")
        flags = re.search(r"flags:([^;]*);", out).group(1).split()
        self.assertNotIn("tc", flags)
        self.assertIn(f"ANSWER: {topo.MANY_COUNT}", out)

    def test_4_udp_datagrams_cross_intact_in_both_directions(self):
        script = (
            "import socket,sys,os\n"
            "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM);s.settimeout(5)\n"
            "for n in map(int,sys.argv[1:]):\n"
            "  data=os.urandom(n)\n"
            "  for attempt in range(3):\n"
            "    s.sendto(data,('198.18.0.2',7))\n"
            "    try:\n"
            "      back,_=s.recvfrom(65535)\n"
            "    except socket.timeout:\n"
            "      continue\n"
            "    break\n"
            "  else:\n"
            "    print('lost',n);sys.exit(1)\n"
            "  if back!=data: print('corrupt',n);sys.exit(1)\n"
            "print('ok')\n")
        sizes = ["1", "1472", "1473", "8000", "60000", "65507"]
        out = topo.guest(sys.executable, "-c", script, *sizes)
        self.assertEqual(out.stdout.strip(), "ok", out.stdout + out.stderr)

    def test_4_unroutable_datagrams_are_reported_once_a_minute(self):
        # gw has no route to TEST-NET-3: every flow's host socket fails, one flow per datagram.
        proxy_line = "Can't proxy a datagram to udp: "
        before = bridge.stderr_text().count(proxy_line)
        script = (
            "import socket,sys\n"
            "for i in range(2000):\n"
            "  with socket.socket(socket.AF_INET,socket.SOCK_DGRAM) as s: s.sendto(b'x',('203.0.113.9',9))\n"
            # Slow builds take seconds to meet 2000 failing sockets: ask again, bounded.
            "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM);s.settimeout(10)\n"
            "for attempt in range(4):\n"
            "  s.sendto(b'after',('198.18.0.2',7))\n"
            "  try: print(s.recvfrom(100)[0].decode()); break\n"
            "  except socket.timeout: pass\n")
        out = topo.guest(sys.executable, "-c", script)
        # The echo came back after all of them, so every failure has been met by now.
        self.assertEqual(out.stdout.strip(), "after", out.stdout + out.stderr)
        after = bridge.stderr_text().count(proxy_line)
        self.assertGreaterEqual(after, 1, "no datagram met a failing host socket")
        self.assertLessEqual(after - before, 1, support_tail(bridge.stderr_text()))

    def test_5_a_second_hardware_address_gets_the_next_address(self):
        self.assertEqual(lease(SECOND_MAC)["ip"], "10.77.0.3")
        self.assertEqual(lease(FIRST_MAC)["ip"], "10.77.0.2")

    def test_6_a_reopened_network_starts_fresh(self):
        global bridge
        self.assertEqual(bridge.stop(), 0)
        log = bridge.stderr_text()
        self.assertIn('level=error msg="cannot receive packets from pipe, disconnecting: '
                      'cannot read size from socket: EOF"', log)
        bridge = start_bridge()
        # Bindings start empty: the address that had .3 now gets .2.
        self.assertEqual(lease(SECOND_MAC)["ip"], "10.77.0.2")
        # And after another close and reopen, the first address gets .2 again.
        self.assertEqual(bridge.stop(), 0)
        bridge = start_bridge()
        self.assertEqual(lease(FIRST_MAC)["ip"], "10.77.0.2")


if __name__ == "__main__":
    unittest.main(verbosity=2)
