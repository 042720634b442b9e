"""A long transfer from a real Linux guest through the WebSocket tunnel over a lossy link.

Usage: soak_transfer_test.py BUILD_DIR   (root; makes and removes its own namespaces)

The guest (a TAP in `guest`, topology.py) is carried by tap_bridge, which runs in a namespace
of its own, `wire`, and reaches the gateway in `gw` only over faulty_wire.py's link: 5% of the
packets dropped, 1% duplicated and 1% reordered, each way. That is where a browser's lossy Wi-Fi
or mobile link sits, so the faults hit the tunnel's own TCP connection: the gateway's WebSocket
sees stalls, retransmission bursts and frames split anywhere. (Frames lost between the guest and
the network, which the guest's own TCP repairs, are usernet_tcp_test.py's lossy bridge.)

The guest echoes a stream through the test host for 45 s, or 10 minutes with TAMRINET_SOAK=1
(soak.py), over a tunnel without a byte quota. What comes back must be what went, by SHA-256,
at a rate above a floor; the gateway's counters must have carried at least that much each way;
the link must really have dropped, duplicated and reordered packets both ways; once the bridge
stops the VM slot is free and the gateway holds the descriptors it held before. Progress as it
goes, throughput, RSS and descriptors are printed as figure lines.
"""
import json
import os
import re
import subprocess
import sys
import time
import unittest

from harness import bridge as bridge_program
from harness import peer
from harness import gateway_server
from harness import soak
from harness import support
from harness import topology as topo

BUILD = os.path.abspath(sys.argv.pop(1) if len(sys.argv) > 1 else "build")
GATEWAY = os.path.join(BUILD, "tamrinet-gateway")
CLIENT = peer("tcp_client.py")
WIRE = topo.PREFIX + "wire"
WIRE_IP, GATEWAY_SIDE_IP = "198.19.0.1", "198.19.0.2"
PORT = 8086
TAP = bridge_program.TAP
MAC = "52:54:00:aa:00:02"
ECHO_PORT = 7
ADMIN_TOKEN = "soak-transfer-admin-token-0123456789abcdef"
FAULTS = ("--drop", "0.05", "--duplicate", "0.01", "--reorder", "0.01", "--seed", "11")
TRANSFER_SECONDS = soak.pick(45, 600)
PROGRESS_EVERY = soak.pick(10, 30)
# Far below what the link carries (a few MB/s here): a floor that only a tunnel that stalls for
# long stretches falls under.
MIN_RATE = 200 * 1024
SUMMARY = re.compile(r"^websocket link: (\d+) messages sent \((\d+) batches\) with (\d+) frames, "
                     r"(\d+) frames skipped, (\d+) messages received$", re.M)

work = None


def setUpModule():
    global work
    soak.check_configured()
    work = topo.module_workspace("soak_transfer_", ADMIN_TOKEN)
    unittest.addModuleCleanup(lambda: topo.run(["ip", "netns", "delete", WIRE], check=False))
    topo.run(["ip", "netns", "delete", WIRE], check=False)
    topo.run(["ip", "netns", "add", WIRE])
    topo.run(["ip", "-n", WIRE, "link", "set", "lo", "up"])


def wire_counts(text):
    """What faulty_wire.py did each way, from its last line."""
    lines = [line for line in text.splitlines() if line.startswith("wire: ")]
    if not lines:
        raise AssertionError("faulty_wire.py wrote no counts:\n" + support.tail(text))
    return json.loads(lines[-1][len("wire: "):])


class LossyTunnelTransferTest(unittest.TestCase):
    def transfer(self, pid):
        """Runs the guest's echo, printing how far it has come every PROGRESS_EVERY seconds:
        (what the client reports, the gateway's largest RSS and descriptor count meanwhile)."""
        client = subprocess.Popen(topo.in_ns(topo.GUEST, sys.executable, CLIENT, "echo-for", topo.SRV_IP,
                                             str(ECHO_PORT), str(TRANSFER_SECONDS), "5"),
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        started, peak = time.monotonic(), soak.process_figures(pid)
        try:
            while True:
                try:
                    out, err = client.communicate(timeout=PROGRESS_EVERY)
                    break
                except subprocess.TimeoutExpired:
                    pass
                if time.monotonic() - started > TRANSFER_SECONDS + 180:
                    raise AssertionError("the guest's echo did not end")
                now, health = soak.process_figures(pid), topo.gateway_health(PORT)
                peak = {k: max(v, now[k]) for k, v in peak.items()}
                soak.figure("lossy_transfer_progress", s=round(time.monotonic() - started),
                            bytes_from_guest=health["bytesFromGuest"], bytes_to_guest=health["bytesToGuest"], **now)
        finally:
            if client.poll() is None:
                client.kill()
                client.communicate()
        lines = out.strip().splitlines()
        self.assertTrue(lines, "the guest's client printed nothing: " + err)
        return json.loads(lines[-1]), peak

    def test_echo_through_lossy_tunnel_stays_intact(self):
        wire = topo.background(topo.GW, sys.executable, peer("faulty_wire.py"), WIRE, WIRE_IP,
                               topo.GW, GATEWAY_SIDE_IP, *FAULTS, ready_line="ready",
                               stderr_path=os.path.join(work, "wire.log"))
        self.addCleanup(wire.stop)
        # No byte quota: the default 1 GiB ends a tunnel this fast within a minute.
        gateway = topo.start_gateway(GATEWAY, PORT, "-admin-token-file", os.path.join(work, "admin-token"),
                                     "-max-session-bytes", "0", stderr_path=os.path.join(work, "gateway.log"),
                                     host="0.0.0.0")
        self.addCleanup(gateway.stop)
        pid = gateway.proc.pid  # ip netns exec becomes the program
        support.wait_until(lambda: topo.gateway_health(PORT), "the gateway's /health")
        before = topo.gateway_health(PORT)
        idle = soak.process_figures(pid)

        bridge = bridge_program.start(
            BUILD, *bridge_program.websocket(f"ws://{GATEWAY_SIDE_IP}:{PORT}/v1/ethernet",
                                             os.path.join(work, "admin-token")),
            ns=WIRE, timeout=60, log_path=os.path.join(work, "bridge.log"))
        bridge_stopped = False
        try:
            lease = topo.lease(TAP, MAC, peer("udhcpc_script.sh"))
            self.assertEqual(lease["ip"], "10.77.0.2", lease)
            echo, during = self.transfer(pid)
            after_transfer = topo.gateway_health(PORT)
            self.assertEqual(bridge.stop(), 0)
            bridge_stopped = True
        finally:
            if not bridge_stopped:
                bridge.stop()
        gateway_server.wait_slot_free(lambda: topo.gateway_health(PORT),
                                      what="the VM slot to be free after the bridge stopped",
                                      log=gateway.stderr_text)
        support.wait_until(lambda: soak.process_figures(pid)["fds"] == idle["fds"],
                           "the gateway's descriptors back at %d" % idle["fds"],
                           detail=lambda: "now %d" % soak.process_figures(pid)["fds"])
        after = soak.process_figures(pid)
        wire.stop()
        counts = wire_counts(wire.stderr_text())

        rate = echo.get("sent", 0) / max(echo.get("seconds", 1), 0.001)
        soak.figure("lossy_transfer", seconds=echo.get("seconds"), bytes_each_way=echo.get("sent"),
                    kib_per_s_each_way=round(rate / 1024), rss_kib_idle=idle["rss_kib"],
                    rss_kib_during=during["rss_kib"], rss_kib_after=after["rss_kib"],
                    fds_idle=idle["fds"], fds_during=during["fds"], fds_after=after["fds"])
        soak.figure("lossy_transfer_wire", **{f"{way}_{k}": v for way, c in counts.items() for k, v in c.items()})
        summary = SUMMARY.search(bridge.stderr_text())
        self.assertIsNotNone(summary, bridge.stderr_text())
        soak.figure("lossy_transfer_bridge", messages_sent=summary.group(1), frames_sent=summary.group(3),
                    messages_received=summary.group(5))

        self.assertEqual(echo.get("failures"), [],
                         f"{echo}\ngateway:\n{support.tail(gateway.stderr_text())}\nbridge:\n"
                         f"{support.tail(bridge.stderr_text())}")
        self.assertTrue(echo["intact"], echo)
        self.assertGreater(rate, MIN_RATE, echo)
        self.assertGreaterEqual(after_transfer["bytesFromGuest"] - before["bytesFromGuest"], echo["sent"])
        self.assertGreaterEqual(after_transfer["bytesToGuest"] - before["bytesToGuest"], echo["received"])
        for way, c in counts.items():
            for fault in ("dropped", "duplicated", "reordered"):
                self.assertGreater(c[fault], 0, (way, c))


if __name__ == "__main__":
    unittest.main(verbosity=2)
