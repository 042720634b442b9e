"""The native backend in the namespace topology, shared by its end-to-end tests.

The gateway runs in gw with -backend native -tap tn0: for each VM connection it makes the layer-3
device tn0 in gw, answers the guest's ARP and DHCP itself, and moves every other IPv4 packet the
guest frame policy lets through between the WebSocket and the device. The tests play the host
side, as an administrator would: they give tn0 its address once the device appears, let gw
forward, and route the guest network from the test host back through gw. tap_bridge, in gw too,
carries the guest namespace's TAP over the tunnel.
"""
import contextlib
import json
import os
import re
import socket

from . import bridge, gateway_server, peer
from . import netns
from . import raw_websocket
from . import support
from . import topology as topo

TUN = "tn0"  # made inside gw, so a short fixed name cannot meet another run's
TAP = bridge.TAP
MAC = "52:54:00:aa:00:01"
GUEST_IP, GATEWAY_IP, GUEST_DNS = "10.77.0.15", "10.77.0.1", "1.1.1.1"
GUEST_NETWORK = "10.77.0.0/24"
PORT = 8087  # on gw's own loopback
ADMIN_TOKEN = "native-backend-test-admin-token-0123456789"
WAIT = support.WAIT  # bound of every poll, seconds
SLOT_WAIT = 20  # the orderly close may take up to 10 s when a side does not answer
START_TIMEOUT = 15
READY = re.compile("^" + gateway_server.LOG_PREFIX + r"adapter (\S+) is ready$")
CREATE_FAILED = re.compile("^" + gateway_server.LOG_PREFIX + r"Error creating interface: (.+)$")
NO_NET_ADMIN = ("setpriv", "--bounding-set=-net_admin", "--inh-caps=-net_admin")

# Set by set_up_module.
GATEWAY = BUILD = work = None


def set_up_module(build, prefix):
    """For a test module's setUpModule: the programs of build, the workspace with the admin token
    file (topology.module_workspace), and the host side's routing. Gives the folder."""
    global GATEWAY, BUILD, work
    GATEWAY = os.path.join(build, "tamrinet-gateway")
    BUILD = build
    work = topo.module_workspace(prefix, ADMIN_TOKEN)
    # gw routes between tn0 and the test host, which sends its answers to the guest back
    # through gw.
    topo.run(topo.in_ns(topo.GW, "sysctl", "-qw", "net.ipv4.ip_forward=1"))
    topo.run(["ip", "-n", topo.SRV, "route", "add", GUEST_NETWORK, "via", topo.GW_SIDE_IP])
    return work


def gw_links():
    """The names of gw's links."""
    out = topo.run(["ip", "-n", topo.GW, "-j", "link", "show"]).stdout
    return {link["ifname"] for link in json.loads(out)}


def configure_tun():
    """What the host's administrator does once the gateway has made the device."""
    topo.run(["ip", "-n", topo.GW, "addr", "add", GATEWAY_IP + "/24", "dev", TUN])
    topo.run(["ip", "-n", topo.GW, "link", "set", TUN, "up"])


def lease():
    return topo.lease(TAP, MAC, peer("udhcpc_script.sh"))


def assert_pings(test, address, count=3, log=lambda: ""):
    out = topo.guest("ping", "-n", "-c", str(count), "-i", "0.2", "-W", "2", address)
    test.assertEqual(out.returncode, 0, out.stdout + out.stderr + support.tail(log()))
    test.assertIn(f"{count} packets transmitted, {count} received", out.stdout)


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

    def health(self):
        status, _, body = self.request("GET", "/health")
        assert status == 200, status
        return json.loads(body)

    def active(self):
        return self.metrics()["tamrinet_active"] == 1

    def wait_slot_free(self, what="the VM slot to be free"):
        gateway_server.wait_slot_free(self.health, SLOT_WAIT, what, self.log)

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
    """tap_bridge in gw over the gateway's tunnel, once ready; raises with its last words and the
    gateway's when it ended first."""
    args = bridge.websocket(f"ws://127.0.0.1:{gateway.port}/v1/ethernet",
                            os.path.join(work, "admin-token"), *extra)
    return bridge.start(BUILD, *args, log_path=os.path.join(work, "bridge.log"),
                        detail=lambda: "gateway:\n" + support.tail(gateway.log()))


def wait_for_device(present, name=TUN, timeout=WAIT, why="", log=lambda: ""):
    """Waits until the device `name` is in gw (present) or gone from it."""
    support.wait_until(lambda: (name in gw_links()) == present,
                       f"{name} to {'appear in' if present else 'leave'} gw{why}", timeout,
                       lambda: support.tail(log()))
