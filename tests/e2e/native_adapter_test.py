"""The native backend's device on its own: making it, refusing it, and a persistent one.

Usage: native_adapter_test.py BUILD_DIR   (root; makes and removes its own namespaces)

The set-up is native_topology.py's. Checked here: -prepare-adapter and its failures (nothing left
behind either way); the 503 when the device cannot be made, and tunnels once it can; a
persistent TUN device made and configured beforehand, used by every connection and left as it
was.
"""
import contextlib
import json
import os
import sys
import unittest

from harness import native_topology as nt
from harness import topology as topo

BUILD = os.path.abspath(sys.argv.pop(1) if len(sys.argv) > 1 else "build")


def setUpModule():
    nt.set_up_module(BUILD, "native_adapter_")


class adapterPreparationTest(unittest.TestCase):
    def test_the_adapter_is_made_and_released(self):
        links = nt.gw_links()
        status, lines = nt.prepare_adapter(nt.TUN)
        self.assertEqual(status, 0, lines)
        self.assertTrue(lines, "nothing logged")
        m = nt.READY.match(lines[-1])
        self.assertIsNotNone(m, lines)
        self.assertEqual(m.group(1), nt.TUN)
        self.assertEqual(nt.gw_links(), links, "the device outlived the preparation")

    def test_failures_exit_1_with_the_reason_and_leave_nothing_behind(self):
        taken = "the name is taken by another interface"
        cases = [
            # (case, name, link holding the name or None, wrapper, piece of the reason)
            ("a name of 16 bytes", "tn0-sixteen-byte", None, (), "longer than 15 bytes"),
            ("a name of 40 bytes", "tn" * 20, None, (), "longer than 15 bytes"),
            # Names the kernel would fill in itself.
            ("an empty name", "", None, (), "is empty or holds a % template"),
            ("a name template", "tn%d", None, (), "is empty or holds a % template"),
            ("the name of a bridge", nt.TUN, "bridge", (), taken),
            ("the name of a veth link", nt.TUN, "veth", (), taken),
            ("the name of a persistent TAP device", nt.TUN, "tap", (), taken),
            ("without CAP_NET_ADMIN", nt.TUN, None, nt.NO_NET_ADMIN, "operation not permitted"),
        ]
        for case, name, holder, wrapper, reason in cases:
            with self.subTest(case), contextlib.ExitStack() as stack:
                if holder:
                    stack.enter_context(nt.link_in_gw(name, holder))
                links = nt.gw_links()
                status, lines = nt.prepare_adapter(name, *wrapper)
                self.assertEqual(status, 1, lines)
                self.assertTrue(lines, "nothing logged")
                m = nt.CREATE_FAILED.match(lines[-1])
                self.assertIsNotNone(m, lines)
                self.assertIn(reason, m.group(1))
                self.assertFalse(any(nt.READY.match(line) for line in lines), lines)
                # Neither a device under a shortened name nor the loss of the link holding it.
                self.assertEqual(nt.gw_links(), links)


class deviceRefusedTest(unittest.TestCase):
    """The device's name is taken: the upgrade gets 503 with the reason, the VM slot stays free,
    and once the name is free again the same gateway opens tunnels."""

    def test_503_while_the_name_is_taken(self):
        name, port = "tn1", nt.PORT + 1
        gateway = nt.gatewayInGw(name, port)
        self.addCleanup(gateway.stop)
        with nt.link_in_gw(name, "bridge"):
            conn, response = gateway.tunnel_request()
            conn.close()
            self.assertEqual(response.status, 503, response.status_line)
            self.assertEqual(response.body, b'open packet device: Error creating interface: cannot create '
                                            b'TUN device "tn1": the name is taken by another interface\n')
            self.assertFalse(gateway.active())
            self.assertIn(name, nt.gw_links())
        conn, response = gateway.tunnel_request()
        with conn:
            self.assertEqual(response.status, 101, (response.status_line, response.body))
            nt.wait_for_device(True, name, why=" for the tunnel")
            conn.send_close(1000)
            conn.closes_until_end(skip_others=True)
        gateway.wait_slot_free()
        nt.wait_for_device(False, name, why=" after its tunnel")


class persistentDeviceTest(unittest.TestCase):
    """A persistent TUN device made and configured once beforehand (ip tuntap add), as the README
    suggests: the gateway attaches to it instead of making one, every connection works with no
    step after it, and the device keeps its settings when a connection ends."""

    NAME = "tn2"

    def setUp(self):
        self.assertNotIn(nt.TUN, nt.gw_links())

    @contextlib.contextmanager
    def persistent_device(self, owner):
        topo.run(["ip", "-n", topo.GW, "tuntap", "add", "mode", "tun", "name", self.NAME,
                  "user", str(owner)])
        try:
            topo.run(["ip", "-n", topo.GW, "addr", "add", nt.GATEWAY_IP + "/24", "dev", self.NAME])
            topo.run(["ip", "-n", topo.GW, "link", "set", self.NAME, "up"])
            yield
        finally:
            topo.run(["ip", "-n", topo.GW, "link", "del", self.NAME], check=False)

    def assertConfigured(self):
        out = topo.run(["ip", "-n", topo.GW, "-j", "addr", "show", "dev", self.NAME]).stdout
        addresses = [a["local"] for link in json.loads(out) for a in link.get("addr_info", [])
                     if a["family"] == "inet"]
        self.assertEqual(addresses, [nt.GATEWAY_IP], out)

    def test_preparation_without_cap_net_admin_needs_the_device_owner(self):
        for owner, status, last in [
                (0, 0, nt.READY),
                (65534, 1, nt.CREATE_FAILED)]:
            with self.subTest(owner=owner), self.persistent_device(owner):
                got, lines = nt.prepare_adapter(self.NAME, *nt.NO_NET_ADMIN)
                self.assertEqual(got, status, lines)
                self.assertRegex(lines[-1] if lines else "", last)
                if status:
                    self.assertIn("operation not permitted", lines[-1])
                self.assertConfigured()

    def test_every_connection_uses_the_configured_device(self):
        gateway = nt.gatewayInGw(self.NAME, nt.PORT + 2)
        self.addCleanup(gateway.stop)
        with self.persistent_device(0):
            for round in (1, 2):
                with self.subTest(connection=round):
                    bridge = nt.start_bridge(gateway)
                    try:
                        lease = nt.lease()
                        self.assertEqual(lease["ip"], nt.GUEST_IP, lease)
                        nt.assert_pings(self, topo.SRV_IP, log=gateway.log)
                    finally:
                        self.assertEqual(bridge.stop(), 0)
                    gateway.wait_slot_free("the VM slot to be free after the bridge stopped")
                    self.assertIn(self.NAME, nt.gw_links())
                    self.assertConfigured()


if __name__ == "__main__":
    unittest.main(verbosity=2)
