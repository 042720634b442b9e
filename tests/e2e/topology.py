"""Test topology in network namespaces, made and removed by the tests themselves.

    guest  the test guest: a real Linux TCP/IP stack behind a TAP device that tap_bridge
           (running in gw) moves in; no other link.
    gw     where the gateway (or the bridge with its userspace network) runs: loopback and
           a veth to srv, nothing else; no default route, so no packet can leave the machine.
    srv    the test host 198.18.0.2: UDP echo, HTTP, iperf3 as a test needs them.

Names for the gateway's resolver come from /etc/netns/gw/hosts; /etc/netns/gw/resolv.conf
points at a port where nothing answers, so the host's own resolver is never asked.
"""

import contextlib
import os
import shutil
import signal
import subprocess
import time

GUEST, GW, SRV = "guest", "gw", "srv"
SRV_IP = "198.18.0.2"
GW_SIDE_IP = "198.18.0.1"
MANY_COUNT = 40  # addresses of many.test: more A records than fit in 512 bytes

_ETC = "/etc/netns"


def run(cmd, check=True, timeout=60, **kw):
    return subprocess.run(cmd, check=check, timeout=timeout, capture_output=True, text=True, **kw)


def in_ns(ns, *cmd):
    return ["ip", "netns", "exec", ns, *cmd]


def _delete_namespaces():
    for ns in (GUEST, GW, SRV):
        run(["ip", "netns", "delete", ns], check=False)
    for ns in (GW,):
        shutil.rmtree(os.path.join(_ETC, ns), ignore_errors=True)


def setup():
    """Creates the three namespaces afresh (removing leftovers of an earlier failed run)."""
    if os.geteuid() != 0:
        raise RuntimeError("the end-to-end tests need root (network namespaces)")
    _delete_namespaces()
    for ns in (GUEST, GW, SRV):
        run(["ip", "netns", "add", ns])
        run(["ip", "-n", ns, "link", "set", "lo", "up"])
    run(["ip", "link", "add", "tg-gw", "type", "veth", "peer", "name", "tg-srv"])
    run(["ip", "link", "set", "tg-gw", "netns", GW])
    run(["ip", "link", "set", "tg-srv", "netns", SRV])
    run(["ip", "-n", GW, "addr", "add", GW_SIDE_IP + "/24", "dev", "tg-gw"])
    run(["ip", "-n", SRV, "addr", "add", SRV_IP + "/24", "dev", "tg-srv"])
    run(["ip", "-n", GW, "link", "set", "tg-gw", "up"])
    run(["ip", "-n", SRV, "link", "set", "tg-srv", "up"])
    os.makedirs(os.path.join(_ETC, GW), exist_ok=True)
    hosts = ["127.0.0.1 localhost", f"{SRV_IP} echo.test srv.test"]
    hosts += [f"198.18.1.{i} many.test" for i in range(1, MANY_COUNT + 1)]
    with open(os.path.join(_ETC, GW, "hosts"), "w") as f:
        f.write("\n".join(hosts) + "\n")
    with open(os.path.join(_ETC, GW, "resolv.conf"), "w") as f:
        f.write("nameserver 127.0.0.1\noptions timeout:1 attempts:1\n")


def teardown():
    _delete_namespaces()


class background:
    """A process started in a namespace, stopped (by its own id) when the test is done."""

    def __init__(self, ns, *cmd, ready_line=None, timeout=20, stderr_path=None):
        self.stderr_file = open(stderr_path, "w+") if stderr_path else subprocess.DEVNULL
        self.proc = subprocess.Popen(in_ns(ns, *cmd), stdout=subprocess.PIPE,
                                     stderr=self.stderr_file, text=True)
        if ready_line is not None:
            deadline = time.monotonic() + timeout
            while time.monotonic() < deadline:
                line = self.proc.stdout.readline()
                if not line:
                    raise RuntimeError(f"{cmd[0]} ended before it was ready")
                if line.strip() == ready_line:
                    return
            raise RuntimeError(f"{cmd[0]} was not ready in {timeout} s")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.proc.stdout:
            self.proc.stdout.close()
        if self.stderr_file is not subprocess.DEVNULL and not self.stderr_file.closed:
            self.stderr_file.seek(0)
            self._stderr = self.stderr_file.read()
            self.stderr_file.close()
        return self.proc.returncode

    def stderr_text(self):
        """What the process wrote to standard error (complete once it is stopped)."""
        if self.stderr_file is subprocess.DEVNULL:
            return ""
        if self.stderr_file.closed:
            return self._stderr
        self.stderr_file.flush()
        self.stderr_file.seek(0)
        return self.stderr_file.read()


@contextlib.contextmanager
def started(ns, *cmd, **kw):
    p = background(ns, *cmd, **kw)
    try:
        yield p
    finally:
        p.stop()
