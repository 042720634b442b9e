"""Test topology in network namespaces, made and removed by the tests themselves.

    guest  the test guest: a real Linux TCP/IP stack behind a TAP device that tap_bridge
           (running in gw) moves in; no other link.
    gw     where the gateway (or the bridge with its userspace network) runs: loopback and
           a veth to srv, nothing else; no default route, so no packet can leave the machine.
    srv    the test host 198.18.0.2: UDP echo, HTTP, iperf3 as a test needs them.

Names for the gateway's resolver come from /etc/netns/gw/hosts; /etc/netns/gw/resolv.conf
points at a port where nothing answers, so the host's own resolver is never asked.

TAMRINET_NETNS_PREFIX (default empty) goes before every namespace name and every link name made
in the root namespace, so runs with different prefixes can share a machine.
"""

import contextlib
import hashlib
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from . import gateway_server, peer
from . import support
from . import tcp_payload

PREFIX = os.environ.get("TAMRINET_NETNS_PREFIX", "")
GUEST, GW, SRV = PREFIX + "guest", PREFIX + "gw", PREFIX + "srv"
# The veth pair is made in the root namespace, where link names are shared by everyone.
GW_LINK, SRV_LINK = PREFIX + "tg-gw", PREFIX + "tg-srv"
SRV_IP = "198.18.0.2"
GW_SIDE_IP = "198.18.0.1"
MANY_COUNT = 40  # addresses of many.test: more A records than fit in 512 bytes

_ETC = "/etc/netns"


def run(cmd, check=True, timeout=60, **kw):
    return subprocess.run(cmd, check=check, timeout=timeout, capture_output=True, text=True, **kw)


def in_ns(ns, *cmd):
    return ["ip", "netns", "exec", ns, *cmd]


def guest(*cmd, check=False, timeout=60):
    """A command run in the guest namespace, to its end: the CompletedProcess, text output."""
    return run(in_ns(GUEST, *cmd), check=check, timeout=timeout)


def download(ns, address, size, max_time=240, limit_rate=None):
    """GET /bytes/size from the test host's HTTP server at address with curl in ns, digested as it
    arrives: (curl status, byte count, SHA-256 hex, curl's standard error)."""
    cmd = ["curl", "-sS", "--connect-timeout", "5", "--max-time", str(max_time), "-o", "-"]
    if limit_rate:
        cmd += ["--limit-rate", limit_rate]
    cmd.append(f"http://{address}/bytes/{size}")
    digest, count = hashlib.sha256(), 0
    with subprocess.Popen(in_ns(ns, *cmd), stdout=subprocess.PIPE, stderr=subprocess.PIPE) as proc:
        while block := proc.stdout.read(tcp_payload.CHUNK):
            digest.update(block)
            count += len(block)
        err = proc.stderr.read().decode()
    return proc.returncode, count, digest.hexdigest(), err


def _delete_namespaces():
    for ns in (GUEST, GW, SRV):
        run(["ip", "netns", "delete", ns], check=False)
    for ns in (GW,):
        shutil.rmtree(os.path.join(_ETC, ns), ignore_errors=True)


def pin_congestion_control(ns):
    """A namespace inherits the machine's congestion control. With BBR, a guest connection whose
    bandwidth estimate collapsed while the machine was overloaded paces itself at a few kbit/s
    for minutes afterwards: a time limit then sees a stall that is not ours. Loss-based control
    instead: cubic, the kernel's default, where the machine allows it in a namespace, else reno,
    which it always allows."""
    for name in ("cubic", "reno"):
        if run(in_ns(ns, "sysctl", "-qw", f"net.ipv4.tcp_congestion_control={name}"),
               check=False).returncode == 0:
            return
    raise RuntimeError(f"cannot set the congestion control of namespace {ns}")


def setup():
    """Creates the three namespaces afresh (removing leftovers of an earlier failed run)."""
    if os.geteuid() != 0:
        raise RuntimeError("the end-to-end tests need root (network namespaces)")
    if len(SRV_LINK) > 15:
        raise RuntimeError(f"TAMRINET_NETNS_PREFIX {PREFIX!r} makes link names too long")
    _delete_namespaces()
    for ns in (GUEST, GW, SRV):
        run(["ip", "netns", "add", ns])
        run(["ip", "-n", ns, "link", "set", "lo", "up"])
        pin_congestion_control(ns)
    run(["ip", "link", "add", GW_LINK, "type", "veth", "peer", "name", SRV_LINK])
    run(["ip", "link", "set", GW_LINK, "netns", GW])
    run(["ip", "link", "set", SRV_LINK, "netns", SRV])
    run(["ip", "-n", GW, "addr", "add", GW_SIDE_IP + "/24", "dev", GW_LINK])
    run(["ip", "-n", SRV, "addr", "add", SRV_IP + "/24", "dev", SRV_LINK])
    run(["ip", "-n", GW, "link", "set", GW_LINK, "up"])
    run(["ip", "-n", SRV, "link", "set", SRV_LINK, "up"])
    os.makedirs(os.path.join(_ETC, GW), exist_ok=True)
    hosts = ["127.0.0.1 localhost", f"{SRV_IP} echo.test srv.test"]
    hosts += [f"198.18.1.{i} many.test" for i in range(1, MANY_COUNT + 1)]
    with open(os.path.join(_ETC, GW, "hosts"), "w") as f:
        f.write("\n".join(hosts) + "\n")
    with open(os.path.join(_ETC, GW, "resolv.conf"), "w") as f:
        f.write("nameserver 127.0.0.1\noptions timeout:1 attempts:1\n")


def teardown():
    _delete_namespaces()


def drop_syns(ns, address, port):
    """Drops TCP SYNs to address:port in ns, so a connect there waits for the OS to give up.

    The table lives in the namespace and goes with it."""
    rules = (f"table ip tamrinet_test {{\n"
             f"  chain input {{\n"
             f"    type filter hook input priority 0;\n"
             f"    ip daddr {address} tcp dport {port} tcp flags & (syn | ack) == syn drop\n"
             f"  }}\n"
             f"}}\n")
    run(in_ns(ns, "nft", "-f", "-"), input=rules)


def lease(tap, mac, script):
    """Gives the guest's TAP the hardware address mac and leases an address by DHCP; returns
    what the server sent, as udhcpc's event script reports it."""
    run(in_ns(GUEST, "ip", "link", "set", tap, "down"))
    run(in_ns(GUEST, "ip", "link", "set", tap, "address", mac))
    run(in_ns(GUEST, "ip", "link", "set", tap, "up"))
    out = run(in_ns(GUEST, "busybox", "udhcpc", "-i", tap, "-f", "-q", "-n", "-t", "5", "-T", "2",
                    "-O", "mtu", "-s", script)).stdout
    m = re.search(r"^lease (.*)$", out, re.M)
    if not m:
        raise AssertionError("no lease:\n" + out)
    return dict(kv.split("=", 1) for kv in m.group(1).split())


def _next_line(stream, timeout):
    """The stream's next line ("" at its end), or None when none comes within timeout seconds. The
    reading thread left behind then ends with the stream."""
    got = []
    reader = threading.Thread(target=lambda: got.append(stream.readline()), daemon=True)
    reader.start()
    reader.join(max(timeout, 0))
    return got[0] if got else None


class background:
    """A process started in a namespace, stopped (by its own id) when the test is done."""

    def __init__(self, ns, *cmd, ready_line=None, timeout=20, stderr_path=None, env=None):
        # Kept even when nobody asked for it: it is where a sanitizer's report goes.
        self.stderr_file = open(stderr_path, "w+") if stderr_path else tempfile.TemporaryFile("w+")
        self.name = os.path.basename(cmd[0])
        self.proc = subprocess.Popen(in_ns(ns, *cmd), stdout=subprocess.PIPE,
                                     stderr=self.stderr_file, text=True, env=env)
        if ready_line is not None:
            deadline = time.monotonic() + timeout
            while (line := _next_line(self.proc.stdout, deadline - time.monotonic())) is not None:
                if not line:
                    self.stop()
                    raise RuntimeError(f"{cmd[0]} ended before it was ready")
                if line.strip() == ready_line:
                    return
            self.stop()
            raise RuntimeError(f"{cmd[0]} was not ready in {timeout} s")

    def stop(self):
        died = self.proc.poll()
        if died is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.proc.stdout:
            self.proc.stdout.close()
        if not self.stderr_file.closed:
            self.stderr_file.seek(0)
            self._stderr = self.stderr_file.read()
            self.stderr_file.close()
            if died:
                # It ended by itself, failing: what it said is the first thing to read.
                print("%s ended with %s before the test stopped it:\n%s"
                      % (self.name, died, support.tail(self._stderr, 30)), file=sys.stderr)
            support.check_no_sanitizer_report(self._stderr, self.name)
        return self.proc.returncode

    def stderr_text(self):
        """What the process wrote to standard error (complete once it is stopped)."""
        if self.stderr_file.closed:
            return self._stderr
        return gateway_server.written_text(self.stderr_file, self.proc.poll() is None)


def module_workspace(prefix, admin_token=None):
    """For a test module's setUpModule: a fresh folder, the namespaces, and the test host's
    servers (tcp_servers.py) serving in srv, their standard error in servers.log of the folder;
    with admin_token, the file admin-token of the folder holds it. A module cleanup stops the
    servers (showing what they wrote to standard error), removes the namespaces and the folder,
    even when the set-up fails half-way. Gives the folder."""
    made = {}

    def remove():
        try:
            servers = made.get("servers")
            if servers:
                servers.stop()
                if servers.stderr_text():
                    print("test host's standard error:\n" + servers.stderr_text(), file=sys.stderr)
        finally:
            teardown()
            if made.get("work"):
                shutil.rmtree(made["work"], ignore_errors=True)

    unittest.addModuleCleanup(remove)
    made["work"] = tempfile.mkdtemp(prefix=prefix)
    setup()
    made["servers"] = background(SRV, sys.executable, peer("tcp_servers.py"), SRV_IP,
                                 ready_line="ready",
                                 stderr_path=os.path.join(made["work"], "servers.log"))
    if admin_token is not None:
        with open(os.path.join(made["work"], "admin-token"), "w") as f:
            f.write(admin_token + "\n")
    return made["work"]


def start_gateway(program, port, *args, stderr_path, timeout=15, host="127.0.0.1"):
    """tamrinet-gateway serving in gw on host:port (gateway_health asks 127.0.0.1, so a host
    other than that should be 0.0.0.0), with no token from this process's environment: a
    background process, returned once it says it listens. Fails with its last lines when it ends
    first or takes longer than timeout."""
    process = background(GW, program, "-listen", f"{host}:{port}", *args,
                         stderr_path=stderr_path, env=gateway_server.clean_env())
    deadline = time.monotonic() + timeout
    while "listening on" not in process.stderr_text():
        if process.proc.poll() is not None or time.monotonic() > deadline:
            process.stop()
            raise AssertionError("the gateway did not start: " + support.tail(process.stderr_text()))
        time.sleep(0.05)
    return process


def gateway_health(port, tls=False):
    """The /health answer of a gateway in gw on 127.0.0.1:port."""
    url = f"http{'s' if tls else ''}://127.0.0.1:{port}/health"
    out = run(in_ns(GW, "curl", "-sS", "-k", "--max-time", "5", url), check=False)
    if out.returncode != 0:
        raise AssertionError(f"/health: curl {out.returncode}: {out.stderr}")
    return json.loads(out.stdout)


@contextlib.contextmanager
def started(ns, *cmd, **kw):
    p = background(ns, *cmd, **kw)
    try:
        yield p
    finally:
        p.stop()
