"""A real browser VM in the namespace topology, for the end-to-end test and the benchmark.

Headless Chromium runs in gw, driven by tests/e2e/browser/browser_vm.mjs; the page
(examples/vm) boots the guest of scripts/vm/build-guest.sh in the v86 emulator. It reaches the
gateway either over /v1/ethernet with a session from the page server's helper
(scripts/vm/page_server.py), or, as an extension's page, through the gateway program that
Chromium starts as its native messaging host.
"""
import json
import os
import shutil
import subprocess
import sys
import threading

from . import E2E_DIR, REPO_DIR, gateway_server
from . import support
from . import topology as topo

HERE = E2E_DIR
REPO = REPO_DIR
sys.path.insert(0, os.path.join(REPO, "scripts", "vm"))
import make_extension as extension_maker  # noqa: E402
BROWSER_DIR = os.path.join(E2E_DIR, "browser")
DRIVER = os.path.join(BROWSER_DIR, "browser_vm.mjs")
PAGE_SERVER = os.path.join(REPO, "scripts", "vm", "page_server.py")
BUILD_GUEST = os.path.join(REPO, "scripts", "vm", "build-guest.sh")
V86_DIR = extension_maker.V86_DIR
CHROMIUM = "/usr/bin/chromium"
NODE = shutil.which("node")
GATEWAY_IP = "10.77.0.1"
GUEST_BUILD_TIMEOUT = 900
START_TIMEOUT = 15
DRIVER_TIMEOUT = 120  # for an answer that has no bound of its own (status, screenshot)
COMMAND_TIMEOUT_MS = 60_000  # a guest command that moves no bulk


def requirements():
    """(why the VM cannot run here or None, the guest image's folder); builds the guest image
    when it is missing."""
    if not os.access(CHROMIUM, os.X_OK) or not NODE:
        return "chromium or node is missing (scripts/install-deps.sh test)", None
    if not os.path.isdir(os.path.join(BROWSER_DIR, "node_modules", "playwright-core")):
        return "playwright-core is missing (scripts/install-deps.sh test)", None
    if not os.path.isfile(os.path.join(V86_DIR, "libv86.js")):
        return "the v86 package is missing (scripts/install-deps.sh test)", None
    try:
        out = subprocess.run(["bash", BUILD_GUEST], capture_output=True, text=True,
                             timeout=GUEST_BUILD_TIMEOUT)
    except subprocess.TimeoutExpired:
        return "the guest image could not be built in time (scripts/vm/build-guest.sh)", None
    if out.returncode != 0:
        return "the guest image cannot be had: " + out.stderr.strip()[-300:], None
    return None, out.stdout.strip().splitlines()[-1]


class runningGateway:
    """The gateway server in gw on 127.0.0.1:port."""

    def __init__(self, program, port, token_file, log_path):
        self.port = port
        self.process = topo.start_gateway(program, port, "-admin-token-file", token_file,
                                          stderr_path=log_path, timeout=START_TIMEOUT)

    @property
    def pid(self):
        return self.process.proc.pid  # ip netns exec runs the program in its own place

    def health(self):
        return topo.gateway_health(self.port)

    def wait_slot_free(self, timeout, what="the VM slot to be free"):
        gateway_server.wait_slot_free(self.health, timeout, what, self.process.stderr_text)

    def log(self):
        return support.tail(self.process.stderr_text())

    def stop(self):
        self.process.stop()


def start_page_server(port, gateway_port, token_file, guest_dir, ttl, log_path):
    """The page and its session helper in gw on 127.0.0.1:port, handing out ttl-second sessions."""
    origin = f"http://127.0.0.1:{port}"
    return topo.background(
        topo.GW, sys.executable, PAGE_SERVER, "--gateway", f"http://127.0.0.1:{gateway_port}",
        "--admin-token-file", token_file, "--guest", guest_dir,
        "--listen", f"127.0.0.1:{port}", "--ttl", str(ttl),
        ready_line=f"ready {origin}/examples/vm/index.html", stderr_path=log_path)


def make_extension(work, guest_dir, program, host_name):
    """The example page as an unpacked extension in work (scripts/vm/make_extension.py), with a
    profile of its own where program is its native messaging host host_name. Gives the
    extension's folder, the profile and the extension's page URL (virtio card)."""
    profile = os.path.join(work, "profile")
    ext, ext_id = extension_maker.make_extension(work, program, guest_dir, host_name, profile)
    return ext, profile, extension_maker.page_url(ext_id, host_name, "virtio")


class browserVm:
    """Chromium in gw with the VM page open; talks to browser_vm.mjs one JSON line at a time.
    extension: (folder, profile) when the page is an extension's."""

    def __init__(self, name, url, log_path, extension=()):
        self.name = name
        self.stderr = open(log_path, "w+")
        self.proc = subprocess.Popen(topo.in_ns(topo.GW, NODE, DRIVER, url, *extension),
                                     cwd=BROWSER_DIR, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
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

    def text(self, selector):
        got = self.ask({"op": "text", "selector": selector})
        if not got.get("ok"):
            raise AssertionError(f"no text for {selector}: {got}")
        return got["text"]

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
