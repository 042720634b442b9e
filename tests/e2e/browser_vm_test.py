"""A real browser VM on the gateway: an x86 machine in a page, its network card on /v1/ethernet.

Usage: browser_vm_test.py BUILD_DIR   (root; makes and removes its own namespaces)

The gateway (userspace backend) runs in gw, where its host sockets reach the test host in srv;
beside it on gw's loopback run the page server with its session helper (scripts/vm/page_server.py)
and headless Chromium, driven by tests/e2e/browser/browser_vm.mjs. The page (examples/vm) boots
the guest of scripts/vm/build-guest.sh in the v86 emulator and joins its network card to the
gateway through clients/web/tamrinet-client.js, with a session the helper got from the
administration API; every page is cross-origin isolated, for the finer clock the guest's time
follows. With the ne2k and with the virtio card, over the guest's serial console:
the guest leases its address through the tunnel, resolves echo.test through the gateway's DNS,
downloads 10 MB and uploads 4 MB (busybox wget), both checked by SHA-256 on the other end, and
the page's and the gateway's counters grow by what crossed. After the download the page is
photographed (into BUILD_DIR, and into docs/demo-vm.png with TAMRINET_DEMO_SCREENSHOT=1).
With the virtio card the gateway is then restarted: the client reconnects by itself with a
fresh session and the guest downloads again. A helper that hands out 30 s sessions shows the
expiry: the gateway drops the tunnel, the page says so and the client goes on with a fresh
session. The same page runs as an extension's page and carries the frames through the gateway
program started by Chromium as its native messaging host. And the emulator's own relay
(net_device.relay_url) reaches a gateway that takes the legacy token in the URL: one frame per
message, no subprotocol; after a restart of that gateway it connects again by itself. Last, the
page runs from downloads alone: the repository's files a release carries and the VM download of
scripts/vm/package-vm.sh unpacked beside them, the page server started there without --guest.

Skipped when Chromium, node, playwright-core, the v86 package or the guest image cannot be had.
"""
import hashlib
import os
import re
import shutil
import sys
import time
import unittest
import subprocess
import urllib.parse
import zipfile

from harness import support
from harness import tcp_payload
from harness import topology as topo
from harness import browser_vm as vmh

BUILD = os.path.abspath(sys.argv.pop(1) if len(sys.argv) > 1 else "build")
GATEWAY = os.path.join(BUILD, "tamrinet-gateway")
HERE = os.path.dirname(os.path.abspath(__file__))
GATEWAY_PORT, PAGE_PORT, SHORT_PAGE_PORT, RELAY_PORT, RELEASE_PAGE_PORT = 8086, 8087, 8088, 8089, 8090
# The repository's files a release carries beside the program (the Windows zip, the Debian package).
RELEASE_FILES = ("clients/web/tamrinet-client.js", "clients/web/tamrinet-native.js",
                 "examples/vm/index.html", "examples/vm/vm.js", "scripts/vm/page_server.py")
PAGE_ORIGIN = f"http://127.0.0.1:{PAGE_PORT}"
SHORT_ORIGIN = f"http://127.0.0.1:{SHORT_PAGE_PORT}"  # its helper hands out short sessions
SHORT_TTL = 30
HOST_NAME = "com.tamrinet.vmtest"
ADMIN_TOKEN = "browser-vm-test-admin-token-0123456789abcdef"
LEGACY_TOKEN = "browser-vm-test-legacy-token-0123456789abcdef"
DOWNLOAD = 10 * 1024 * 1024
AFTER_RECONNECT = 1024 * 1024
UPLOAD_LINE = b"tamrinet browser vm upload\n"  # busybox wget posts a file up to its first NUL
UPLOAD = 4 * 1024 * 1024
# Generous bounds: the emulator shares two loaded cores with everything else.
BOOT_TIMEOUT_MS = 400_000
COMMAND_TIMEOUT_MS = vmh.COMMAND_TIMEOUT_MS
TRANSFER_TIMEOUT_MS = 400_000  # the guest's `timeout 120` ends a stuck wget first (its clock
# runs behind the wall clock when the emulator is starved)
RECONNECT_TIMEOUT = 120
SLOT_TIMEOUT = 30

work = None
guest_dir = None


def setUpModule():
    global work, guest_dir
    missing, guest_dir = vmh.requirements()
    if missing:
        raise unittest.SkipTest(missing)
    work = topo.module_workspace("browser_vm_")
    with open(token_file(), "w") as f:
        f.write(ADMIN_TOKEN + "\n")


def token_file():
    return os.path.join(work, "admin-token")


def upload_sha(size):
    whole, rest = divmod(size, len(UPLOAD_LINE))
    return hashlib.sha256(UPLOAD_LINE * whole + UPLOAD_LINE[:rest]).hexdigest()


def start_gateway(log_name):
    return vmh.runningGateway(GATEWAY, GATEWAY_PORT, token_file(), os.path.join(BUILD, log_name))


def start_page_server(port, ttl):
    return vmh.start_page_server(port, GATEWAY_PORT, token_file(), guest_dir, ttl,
                                 os.path.join(work, f"page_server_{port}.log"))


def reconnected(status, after):
    """The client's status when it is open again and `after` holds of it, else None."""
    return status if status["state"] == "open" and after(status) else None


def open_vm(name, url, extension=()):
    log = os.path.join(work, "driver_" + re.sub(r"\W+", "_", name) + ".log")
    return vmh.browserVm(name, url, log, extension)


@unittest.skipIf(os.geteuid() != 0, "needs root (network namespaces)")
class browserVmTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.gateway = start_gateway("browser_vm_gateway.log")
        cls.addClassCleanup(lambda: cls.gateway.stop())
        cls.pages = start_page_server(PAGE_PORT, 600)
        cls.addClassCleanup(cls.pages.stop)
        cls.download_sha = tcp_payload.sha256(DOWNLOAD, 1)

    def start_vm(self, nic, origin=PAGE_ORIGIN, name=None):
        self.gateway.wait_slot_free(SLOT_TIMEOUT, "the VM slot to be free before the boot")
        vm = open_vm(name or nic, f"{origin}/examples/vm/index.html?nic={nic}")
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
        self.fail(f"{what}: {got.get('error')}\nconsole:\n{support.tail(got.get('tail', ''), 25)}\n"
                  f"page: {got.get('console')}\nguest:\n{card}\ngateway:\n{self.gateway.log()}")

    def boot_and_lease(self, vm):
        start = time.monotonic()
        lease = self.check(vm.wait(r"lease ip=(\S+) router=(\S+) dns=(\S+)", BOOT_TIMEOUT_MS),
                           "no DHCP lease in the guest")
        print(f"\n  {vm.name}: lease after {time.monotonic() - start:.0f} s of boot",
              file=sys.stderr, flush=True)
        ip, router, dns = lease["groups"]
        self.assertRegex(ip, r"^10\.77\.0\.\d+$")
        self.assertEqual((router, dns), (vmh.GATEWAY_IP, vmh.GATEWAY_IP))
        self.check(vm.wait(r"# ", COMMAND_TIMEOUT_MS, lease["end"]), "no shell prompt")
        # Else the guest's clock steps by 100 us and busybox nslookup, whose two queries then
        # often share an ID, takes the AAAA answer for the A one (page_server.py's ISOLATION).
        emulator = vm.ask({"op": "emulator"})
        self.assertTrue(emulator.get("isolated"), f"the page is not cross-origin isolated: {emulator}")
        return ip

    def download(self, vm, size, expected_sha):
        start = time.monotonic()
        got = self.check(vm.run(f"rm -f /tmp/down; timeout 120 wget -q -O /tmp/down "
                                f"http://echo.test/bytes/{size} && sha256sum /tmp/down",
                                TRANSFER_TIMEOUT_MS), "download", vm)
        seconds = time.monotonic() - start
        self.assertEqual(got["status"], 0, f"{got['output']}\ngateway:\n{self.gateway.log()}")
        self.assertEqual(got["output"].split()[:1], [expected_sha], got["output"])
        print(f"  {vm.name}: {size} bytes down in {seconds:.1f} s "
              f"({size / seconds / 1e6:.2f} MB/s with the console round trips)",
              file=sys.stderr, flush=True)

    def carry_traffic(self, nic):
        before = self.gateway.health()
        vm = self.start_vm(nic)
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
        size = UPLOAD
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
            shutil.copyfile(path, os.path.join(vmh.REPO, "docs", "demo-vm.png"))

    def test_ne2k(self):
        vm = self.carry_traffic("ne2k")
        vm.close()
        self.gateway.wait_slot_free(SLOT_TIMEOUT, "the VM slot to be free after the page closed")

    def test_virtio_and_a_gateway_restart(self):
        vm = self.carry_traffic("virtio")
        # A new gateway knows none of the old sessions: the client must fetch a fresh one.
        self.gateway.stop()
        type(self).gateway = start_gateway("browser_vm_gateway_restarted.log")
        status = support.wait_until(
            lambda: reconnected(vm.status(), lambda s: s["counters"]["connections"] >= 2),
            "the client to reconnect", RECONNECT_TIMEOUT,
            lambda: f"client: {vm.status()}\ngateway:\n{self.gateway.log()}", interval=0.5)
        self.assertEqual(status["lastClose"]["code"], 1006, status)
        self.assertEqual(status["counters"]["sessionsFetched"], 2, status)
        self.assertTrue(self.gateway.health()["active"])
        self.download(vm, AFTER_RECONNECT, tcp_payload.sha256(AFTER_RECONNECT, 1))

    def test_session_expiry_ends_the_tunnel_and_the_page_shows_it(self):
        pages = start_page_server(SHORT_PAGE_PORT, SHORT_TTL)
        self.addCleanup(pages.stop)
        vm = self.start_vm("virtio", SHORT_ORIGIN, "virtio with short sessions")
        self.boot_and_lease(vm)
        # The gateway drops the tunnel at the expiry, without a close frame; the client takes a
        # fresh session from the helper and the guest carries on.
        status = support.wait_until(
            lambda: reconnected(vm.status(), lambda s: (s["lastClose"] or {}).get("sessionExpired")),
            "a reconnect after an expiry", SHORT_TTL + RECONNECT_TIMEOUT,
            lambda: f"client: {vm.status()}\ngateway:\n{self.gateway.log()}", interval=0.5)
        self.assertEqual(status["lastClose"]["code"], 1006, status)
        self.assertGreaterEqual(status["counters"]["sessionsFetched"], 2, status)
        self.assertGreaterEqual(status["counters"]["connections"], 2, status)
        self.assertRegex(self.gateway.process.stderr_text(),
                         r"VM disconnected from \S+: session expired")
        self.assertEqual(vm.text("#lastClose"), "1006 (session expired)")
        self.download(vm, AFTER_RECONNECT, tcp_payload.sha256(AFTER_RECONNECT, 1))

    def test_native_messaging_host_from_an_extension(self):
        ext, profile, url = vmh.make_extension(work, guest_dir, GATEWAY, HOST_NAME)
        before = self.gateway.health()
        vm = open_vm("virtio through the native host", url, (ext, profile))
        self.addCleanup(vm.close)
        self.boot_and_lease(vm)
        names = self.check(vm.run("nslookup echo.test"), "nslookup")
        self.assertIn(topo.SRV_IP, re.findall(r"Address:\s*(\S+)", names["output"]), names["output"])
        self.download(vm, DOWNLOAD, self.download_sha)
        status = vm.status()
        self.assertEqual(status["state"], "open", status)
        self.assertEqual(status["counters"]["connections"], 1, status)
        self.assertGreaterEqual(status["counters"]["bytesReceived"], DOWNLOAD, status)
        self.assertEqual(vm.text("#sessionUntil"), "(native host)")
        # The frames went through the host the browser started, not through the server.
        after = self.gateway.health()
        self.assertFalse(after["active"])
        self.assertEqual(after["bytesToGuest"], before["bytesToGuest"])

    def test_the_emulators_own_relay_with_the_token_in_the_url(self):
        legacy = os.path.join(work, "legacy-token")
        with open(legacy, "w") as f:
            f.write(LEGACY_TOKEN + "\n")

        def start_relay_gateway(log_name):
            process = topo.start_gateway(GATEWAY, RELAY_PORT, "-token-file", legacy, "-allow-query-token",
                                         "-allow-origin", PAGE_ORIGIN, stderr_path=os.path.join(BUILD, log_name),
                                         timeout=vmh.START_TIMEOUT)
            self.addCleanup(process.stop)
            return process

        relay_gateway = start_relay_gateway("browser_vm_relay_gateway.log")
        relay = f"ws://127.0.0.1:{RELAY_PORT}/v1/ethernet?token={LEGACY_TOKEN}"
        self.gateway.wait_slot_free(SLOT_TIMEOUT, "the VM slot to be free before the boot")
        vm = open_vm("ne2k through the emulator's relay", f"{PAGE_ORIGIN}/examples/vm/index.html?nic=ne2k"
                     f"&relay={urllib.parse.quote(relay, safe='')}")
        self.addCleanup(vm.close)
        self.boot_and_lease(vm)
        self.assertEqual(vm.text("#state"), "the emulator's relay")
        self.download(vm, AFTER_RECONNECT, tcp_payload.sha256(AFTER_RECONNECT, 1))
        health = topo.gateway_health(RELAY_PORT)
        self.assertTrue(health["active"])
        self.assertGreaterEqual(health["bytesToGuest"], AFTER_RECONNECT)
        self.assertFalse(self.gateway.health()["active"], "the frames went to the other gateway")

        # The relay connects again with the same URL once the new gateway serves (at most one
        # attempt in 10 s); the guest's network goes on.
        relay_gateway.stop()
        start_relay_gateway("browser_vm_relay_gateway_restarted.log")
        def relay_connected():
            try:
                return topo.gateway_health(RELAY_PORT)["active"]
            except AssertionError:  # not serving yet
                return False

        support.wait_until(relay_connected, "the relay to connect again", RECONNECT_TIMEOUT, interval=1)
        self.download(vm, AFTER_RECONNECT, tcp_payload.sha256(AFTER_RECONNECT, 1))

    def test_the_page_from_the_downloads_alone(self):
        made = subprocess.run([os.path.join(vmh.REPO, "scripts", "vm", "package-vm.sh"), work],
                              capture_output=True, text=True, timeout=vmh.GUEST_BUILD_TIMEOUT)
        self.assertEqual(made.returncode, 0, made.stderr)
        download = made.stdout.strip().splitlines()[-1]
        release = os.path.join(work, "release")
        for name in RELEASE_FILES:
            os.makedirs(os.path.dirname(os.path.join(release, name)), exist_ok=True)
            shutil.copyfile(os.path.join(vmh.REPO, name), os.path.join(release, name))
        with zipfile.ZipFile(download) as z:
            z.extractall(release)
            self.assertIn("licences/vm/SOURCES.txt", z.namelist())
            sources = z.read("licences/vm/SOURCES.txt").decode()
        for package in ("linux", "busybox", "seabios", "v86"):
            self.assertRegex(sources, r"(source package|npm package) %s \S+" % package)
        origin = f"http://127.0.0.1:{RELEASE_PAGE_PORT}"
        pages = topo.background(
            topo.GW, sys.executable, os.path.join(release, "scripts", "vm", "page_server.py"),
            "--gateway", f"http://127.0.0.1:{GATEWAY_PORT}", "--admin-token-file", token_file(),
            "--listen", f"127.0.0.1:{RELEASE_PAGE_PORT}", ready_line=f"ready {origin}/examples/vm/index.html",
            stderr_path=os.path.join(work, "page_server_release.log"))
        self.addCleanup(pages.stop)
        vm = self.start_vm("ne2k", origin, "ne2k from the downloads")
        self.boot_and_lease(vm)
        self.download(vm, AFTER_RECONNECT, tcp_payload.sha256(AFTER_RECONNECT, 1))


if __name__ == "__main__":
    unittest.main(verbosity=2)
