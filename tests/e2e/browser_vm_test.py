"""A real browser VM on the gateway: an x86 machine in a page, its network card on /v1/ethernet.

Usage: browser_vm_test.py BUILD_DIR   (root; makes and removes its own namespaces)

The gateway (userspace backend) runs in gw, where its host sockets reach the test host in srv;
beside it on gw's loopback run the page server with its session helper (scripts/vm/page_server.py)
and headless Chromium, driven by tests/e2e/browser/browser_vm.mjs. The page (examples/vm) boots
the guest of scripts/vm/build-guest.sh in the v86 emulator and joins its network card to the
gateway through clients/web/tamrinet-client.js, with a session the helper got from the
administration API. With the ne2k and with the virtio card, over the guest's serial console:
the guest leases its address through the tunnel, resolves echo.test through the gateway's DNS,
downloads 10 MB and uploads 4 MB (512 KiB with ne2k; busybox wget), both checked by SHA-256 on the other end, and
the page's and the gateway's counters grow by what crossed. After the download the page is
photographed (into BUILD_DIR, and into docs/demo-vm.png with TAMRINET_DEMO_SCREENSHOT=1).
With the virtio card the gateway is then restarted: the client reconnects by itself with a
fresh session and the guest downloads again.

Skipped when Chromium, node, playwright-core, the v86 package or the guest image cannot be had.
"""
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import tcp_payload
import topology as topo

BUILD = os.path.abspath(sys.argv.pop(1) if len(sys.argv) > 1 else "build")
GATEWAY = os.path.join(BUILD, "tamrinet-gateway")
HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.abspath(os.path.join(HERE, "..", ".."))
BROWSER_DIR = os.path.join(HERE, "browser")
DRIVER = os.path.join(BROWSER_DIR, "browser_vm.mjs")
PAGE_SERVER = os.path.join(REPO, "scripts", "vm", "page_server.py")
BUILD_GUEST = os.path.join(REPO, "scripts", "vm", "build-guest.sh")
V86_DIR = os.path.join(REPO, "examples", "vm", "node_modules", "v86", "build")
CHROMIUM = "/usr/bin/chromium"
NODE = shutil.which("node")
GATEWAY_PORT, PAGE_PORT = 8086, 8087  # on gw's own loopback
PAGE_ORIGIN = f"http://127.0.0.1:{PAGE_PORT}"
ADMIN_TOKEN = "browser-vm-test-admin-token-0123456789abcdef"
GATEWAY_IP = "10.77.0.1"
DOWNLOAD = 10 * 1024 * 1024
AFTER_RECONNECT = 1024 * 1024
UPLOAD_LINE = b"tamrinet browser vm upload\n"  # busybox wget posts a file up to its first NUL
# The emulated ne2k card's transmit path hangs the guest now and then on long uploads under load
# (its driver's watchdog fires and the card never recovers), so it carries a smaller upload.
UPLOAD = {"ne2k": 512 * 1024, "virtio": 4 * 1024 * 1024}
# Generous bounds: the emulator shares two loaded cores with everything else.
GUEST_BUILD_TIMEOUT = 900
BOOT_TIMEOUT_MS = 400_000
COMMAND_TIMEOUT_MS = 60_000
TRANSFER_TIMEOUT_MS = 400_000  # the guest's `timeout 120` ends a stuck wget first (its clock
# runs behind the wall clock when the emulator is starved)
RECONNECT_TIMEOUT = 120
START_TIMEOUT = 15
SLOT_TIMEOUT = 30
DRIVER_TIMEOUT = 120  # for an answer that has no bound of its own (status, screenshot)

work = None
servers = None
guest_dir = None
missing = None


def requirements():
    """Why the test cannot run here, or None; builds the guest image when it is missing."""
    global guest_dir
    if not os.access(CHROMIUM, os.X_OK) or not NODE:
        return "chromium or node is missing (scripts/install-deps.sh test)"
    if not os.path.isdir(os.path.join(BROWSER_DIR, "node_modules", "playwright-core")):
        return "playwright-core is missing (scripts/install-deps.sh test)"
    if not os.path.isfile(os.path.join(V86_DIR, "libv86.js")):
        return "the v86 package is missing (scripts/install-deps.sh test)"
    try:
        out = subprocess.run(["bash", BUILD_GUEST], capture_output=True, text=True,
                             timeout=GUEST_BUILD_TIMEOUT)
    except subprocess.TimeoutExpired:
        return "the guest image could not be built in time (scripts/vm/build-guest.sh)"
    if out.returncode != 0:
        return "the guest image cannot be had: " + out.stderr.strip()[-300:]
    guest_dir = out.stdout.strip().splitlines()[-1]
    return None


def setUpModule():
    global work, servers, missing
    missing = requirements()
    if missing:
        raise unittest.SkipTest(missing)
    unittest.addModuleCleanup(remove_everything)
    work = tempfile.mkdtemp(prefix="browser_vm_")
    with open(os.path.join(work, "admin-token"), "w") as f:
        f.write(ADMIN_TOKEN + "\n")
    topo.setup()
    servers = topo.background(topo.SRV, sys.executable, os.path.join(HERE, "tcp_servers.py"),
                              topo.SRV_IP, ready_line="ready",
                              stderr_path=os.path.join(work, "servers.log"))


def remove_everything():
    if servers:
        servers.stop()
    topo.teardown()
    if work:
        shutil.rmtree(work, ignore_errors=True)


def tail(text, lines=12):
    return "\n".join(text.strip().splitlines()[-lines:])


def upload_sha(size):
    whole, rest = divmod(size, len(UPLOAD_LINE))
    return hashlib.sha256(UPLOAD_LINE * whole + UPLOAD_LINE[:rest]).hexdigest()


class runningGateway:
    """The gateway in gw on 127.0.0.1:GATEWAY_PORT."""

    def __init__(self, log_name):
        self.log_path = os.path.join(BUILD, log_name)
        self.process = topo.background(
            topo.GW, GATEWAY, "-listen", f"127.0.0.1:{GATEWAY_PORT}",
            "-admin-token-file", os.path.join(work, "admin-token"), stderr_path=self.log_path)
        deadline = time.monotonic() + START_TIMEOUT
        while "listening on" not in self.process.stderr_text():
            if self.process.proc.poll() is not None or time.monotonic() > deadline:
                self.process.stop()
                raise AssertionError("the gateway did not start: " + tail(self.process.stderr_text()))
            time.sleep(0.05)

    def health(self):
        out = topo.run(topo.in_ns(topo.GW, "curl", "-sS", "--max-time", "5",
                                  f"http://127.0.0.1:{GATEWAY_PORT}/health"), check=False)
        if out.returncode != 0:
            raise AssertionError(f"/health: curl {out.returncode}: {out.stderr}")
        return json.loads(out.stdout)

    def wait_slot_free(self):
        deadline = time.monotonic() + SLOT_TIMEOUT
        while self.health()["active"]:
            if time.monotonic() > deadline:
                return False
            time.sleep(0.2)
        return True

    def log(self):
        return tail(self.process.stderr_text())

    def stop(self):
        self.process.stop()


class browserVm:
    """Chromium in gw with the VM page open; talks to browser_vm.mjs one JSON line at a time."""

    def __init__(self, nic):
        self.log_path = os.path.join(work, f"driver_{nic}.log")
        self.stderr = open(self.log_path, "w+")
        url = f"{PAGE_ORIGIN}/examples/vm/index.html?nic={nic}"
        self.proc = subprocess.Popen(topo.in_ns(topo.GW, NODE, DRIVER, url), cwd=BROWSER_DIR,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=self.stderr, text=True)
        loaded = self.answer(DRIVER_TIMEOUT)
        if not loaded.get("ok"):
            self.close()
            raise AssertionError(f"the page did not load: {loaded}")

    def answer(self, timeout):
        """The driver's next line, or a failure when none comes in timeout seconds."""
        got = {}

        def read():
            got["line"] = self.proc.stdout.readline()

        reader = threading.Thread(target=read, daemon=True)
        reader.start()
        reader.join(timeout)
        line = got.get("line")
        if not line:
            return {"ok": False, "error": f"no answer from the driver in {timeout} s"}
        return json.loads(line)

    def ask(self, request, timeout=DRIVER_TIMEOUT):
        self.proc.stdin.write(json.dumps(request) + "\n")
        self.proc.stdin.flush()
        return self.answer(timeout)

    def wait(self, pattern, timeout_ms, start=0):
        return self.ask({"op": "wait", "pattern": pattern, "from": start, "timeoutMs": timeout_ms},
                        timeout_ms / 1000 + DRIVER_TIMEOUT)

    def run(self, command, timeout_ms=COMMAND_TIMEOUT_MS):
        return self.ask({"op": "run", "command": command, "timeoutMs": timeout_ms},
                        timeout_ms / 1000 + DRIVER_TIMEOUT)

    def status(self):
        got = self.ask({"op": "status"})
        if not got.get("ok"):
            raise AssertionError(f"no client status: {got}")
        return got["status"]

    def close(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()  # the driver closes Chromium and ends
                self.proc.wait(timeout=30)
            except (subprocess.TimeoutExpired, BrokenPipeError):
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()
        self.stderr.close()


@unittest.skipIf(os.geteuid() != 0, "needs root (network namespaces)")
class browserVmTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.gateway = runningGateway("browser_vm_gateway.log")
        cls.addClassCleanup(lambda: cls.gateway.stop())
        cls.pages = topo.background(
            topo.GW, sys.executable, PAGE_SERVER, "--gateway", f"http://127.0.0.1:{GATEWAY_PORT}",
            "--admin-token-file", os.path.join(work, "admin-token"), "--guest", guest_dir,
            "--listen", f"127.0.0.1:{PAGE_PORT}",
            ready_line=f"ready {PAGE_ORIGIN}/examples/vm/index.html",
            stderr_path=os.path.join(work, "page_server.log"))
        cls.addClassCleanup(cls.pages.stop)
        cls.download_sha = tcp_payload.sha256(DOWNLOAD, 1)

    def start_vm(self, nic):
        self.assertTrue(self.gateway.wait_slot_free(), "the VM slot is taken before the boot")
        vm = browserVm(nic)
        self.addCleanup(vm.close)
        return vm

    def check(self, got, what, vm=None):
        """Fails with what the guest's console, its network card, the page and the gateway said
        when got is a failure."""
        if got.get("ok"):
            return got
        card = ""
        if vm is not None:
            vm.ask({"op": "type", "text": "\x03"})  # ends the stuck command
            shown = vm.run("cat /proc/net/dev; dmesg | tail -n 5", COMMAND_TIMEOUT_MS)
            card = shown.get("output", shown.get("error", ""))
            card += f"\nclient: {vm.status()}"
            first = vm.ask({"op": "emulator"})
            time.sleep(1)
            card += f"\nemulator: {first}, a second later {vm.ask({'op': 'emulator'})}"
        self.fail(f"{what}: {got.get('error')}\nconsole:\n{tail(got.get('tail', ''), 25)}\n"
                  f"page: {got.get('console')}\nguest:\n{card}\ngateway:\n{self.gateway.log()}")

    def boot_and_lease(self, vm):
        start = time.monotonic()
        lease = self.check(vm.wait(r"lease ip=(\S+) router=(\S+) dns=(\S+)", BOOT_TIMEOUT_MS),
                           "no DHCP lease in the guest")
        print(f"\n  {vm_name(vm)}: lease after {time.monotonic() - start:.0f} s of boot",
              file=sys.stderr, flush=True)
        ip, router, dns = lease["groups"]
        self.assertRegex(ip, r"^10\.77\.0\.\d+$")
        self.assertEqual((router, dns), (GATEWAY_IP, GATEWAY_IP))
        self.check(vm.wait(r"# ", COMMAND_TIMEOUT_MS, lease["end"]), "no shell prompt")
        return ip

    def download(self, vm, size, expected_sha):
        start = time.monotonic()
        got = self.check(vm.run(f"rm -f /tmp/down; timeout 120 wget -q -O /tmp/down "
                                f"http://echo.test/bytes/{size} && sha256sum /tmp/down",
                                TRANSFER_TIMEOUT_MS), "download", vm)
        seconds = time.monotonic() - start
        self.assertEqual(got["status"], 0, f"{got['output']}\ngateway:\n{self.gateway.log()}")
        self.assertEqual(got["output"].split()[:1], [expected_sha], got["output"])
        print(f"  {vm_name(vm)}: {size} bytes down in {seconds:.1f} s "
              f"({size / seconds / 1e6:.2f} MB/s with the console round trips)",
              file=sys.stderr, flush=True)

    def carry_traffic(self, nic):
        before = self.gateway.health()
        vm = self.start_vm(nic)
        vm.nic = nic
        self.boot_and_lease(vm)
        self.assertTrue(self.gateway.health()["active"])

        names = self.check(vm.run("nslookup echo.test"), "nslookup")
        self.assertEqual(names["status"], 0, names["output"])
        self.assertIn(topo.SRV_IP, re.findall(r"Address:\s*(\S+)", names["output"]), names["output"])

        self.download(vm, DOWNLOAD, self.download_sha)
        status = vm.status()
        self.assertEqual(status["state"], "open", status)
        self.assertGreaterEqual(status["counters"]["bytesReceived"], DOWNLOAD, status)
        self.assertGreater(status["counters"]["framesSent"], 0, status)
        self.assertEqual(status["counters"]["sessionsFetched"], 1, status)
        middle = self.gateway.health()
        self.assertGreaterEqual(middle["bytesToGuest"] - before["bytesToGuest"], DOWNLOAD)
        self.screenshot(vm, nic)

        # The upload is text: busybox wget posts a file only up to its first NUL byte.
        size = UPLOAD[nic]
        lines = size // len(UPLOAD_LINE) + 1
        line = UPLOAD_LINE.decode().strip()
        made = self.check(vm.run(f"yes '{line}' | head -n {lines} | head -c {size} > /tmp/up "
                                 f"&& sha256sum /tmp/up"), "making the upload")
        self.assertEqual(made["output"].split()[:1], [upload_sha(size)], made["output"])
        sent = self.check(vm.run("timeout 120 wget -q -O - --post-file /tmp/up http://echo.test/sink",
                                 TRANSFER_TIMEOUT_MS), "upload", vm)
        self.assertEqual(sent["status"], 0, sent["output"])
        self.assertEqual(sent["output"].strip(), upload_sha(size), "the server got other bytes")
        after = self.gateway.health()
        self.assertGreaterEqual(after["bytesFromGuest"] - before["bytesFromGuest"], size)
        status = vm.status()
        self.assertGreaterEqual(status["counters"]["bytesSent"], size, status)
        return vm

    def screenshot(self, vm, nic):
        path = os.path.join(BUILD, f"browser_vm_{nic}.png")
        self.check(vm.ask({"op": "screenshot", "path": path}), "screenshot")
        if os.environ.get("TAMRINET_DEMO_SCREENSHOT") == "1" and nic == "ne2k":
            shutil.copyfile(path, os.path.join(REPO, "docs", "demo-vm.png"))

    def test_ne2k(self):
        vm = self.carry_traffic("ne2k")
        vm.close()
        self.assertTrue(self.gateway.wait_slot_free(), "the VM slot is still taken after the page "
                        "closed:\n" + self.gateway.log())

    def test_virtio_and_a_gateway_restart(self):
        vm = self.carry_traffic("virtio")
        # A new gateway knows none of the old sessions: the client must fetch a fresh one.
        self.gateway.stop()
        type(self).gateway = runningGateway("browser_vm_gateway_restarted.log")
        deadline = time.monotonic() + RECONNECT_TIMEOUT
        status = vm.status()
        while not (status["state"] == "open" and status["counters"]["connections"] >= 2):
            if time.monotonic() > deadline:
                self.fail(f"the client did not reconnect: {status}\ngateway:\n{self.gateway.log()}")
            time.sleep(0.5)
            status = vm.status()
        self.assertEqual(status["lastClose"]["code"], 1006, status)
        self.assertEqual(status["counters"]["sessionsFetched"], 2, status)
        self.assertTrue(self.gateway.health()["active"])
        self.download(vm, AFTER_RECONNECT, tcp_payload.sha256(AFTER_RECONNECT, 1))


def vm_name(vm):
    return getattr(vm, "nic", "vm")


if __name__ == "__main__":
    unittest.main(verbosity=2)
