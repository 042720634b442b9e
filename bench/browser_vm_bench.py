"""Downloads of a real browser VM through the gateway: the guest's rate, the gateway's CPU per MB
and who uses the CPU, so that we know whether the gateway or the emulator limits a real user.

Usage (root, after scripts/build.sh and scripts/install-deps.sh test):
    bench/browser_vm_bench.py [BUILD_DIR]

The page of examples/vm boots the guest in headless Chromium in the namespace gw
(tests/e2e/harness/browser_vm.py) and reaches the gateway over two paths:
    websocket  the server's /v1/ethernet, with a session from the page's helper
    native     the page as an extension's page, through the program that Chromium starts as its
               native messaging host
For each path and card the guest fetches SIZE_MB from the test host 198.18.0.2 with busybox
wget into /dev/null, RUNS times after one warm-up fetch. Each fetch is timed on the host's clock
from the command being typed to its end marker on the serial console (one console poll, 0.2 s,
is inside that), and the CPU time of the gateway process (server or host), of the browser's
processes (by kind: the page's renderer, where the emulator runs, and Chromium's gpu, network
and main processes) and of the whole machine is sampled around it (/proc). The driver (node with
Playwright) is counted apart; Playwright has Chromium report every WebSocket message to it, a
cost that the websocket path has in this benchmark and not in a user's browser.

Environment: SIZE_MB (20), RUNS (3), NICS ("virtio ne2k"), PATHS ("websocket native"),
TAMRINET_NETNS_PREFIX (vmb-: goes before every namespace and root-namespace link made here).
Removes what it made and stops what it started on exit, even after a failure.
"""
import os
import shutil
import statistics
import sys
import tempfile
import time

os.environ.setdefault("TAMRINET_NETNS_PREFIX", "vmb-")
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import harness  # noqa: E402
from harness import browser_vm as vmh  # noqa: E402
from harness import support  # noqa: E402
from harness import topology as topo  # noqa: E402

BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
GATEWAY = os.path.join(BUILD, "tamrinet-gateway")
SIZE = int(os.environ.get("SIZE_MB", "20")) * 1024 * 1024
RUNS = int(os.environ.get("RUNS", "3"))
NICS = os.environ.get("NICS", "virtio ne2k").split()
PATHS = os.environ.get("PATHS", "websocket native").split()
GATEWAY_PORT, PAGE_PORT = 8096, 8097
HOST_NAME = "com.tamrinet.vmbench"
BOOT_TIMEOUT_MS = 400_000
FETCH_TIMEOUT_MS = 600_000
HZ = os.sysconf("SC_CLK_TCK")
CORES = os.cpu_count()


def log(*args):
    print(*args, file=sys.stderr, flush=True)


def ticks(pid, threads=False):
    """CPU ticks (user + system) of a process, or of each of its threads by id."""
    def read(path):
        with open(path) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])
    if not threads:
        return read(f"/proc/{pid}/stat")
    out = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            out[tid] = read(f"/proc/{pid}/task/{tid}/stat")
        except OSError:
            pass
    return out


def machine_ticks():
    """(busy, all) CPU ticks of the whole machine."""
    with open("/proc/stat") as f:
        fields = [int(x) for x in f.readline().split()[1:]]
    idle = fields[3] + fields[4]
    return sum(fields[:8]) - idle, sum(fields[:8])


def descendants(root):
    """Process ids below root (root included)."""
    children = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except OSError:
            continue
        children.setdefault(ppid, []).append(int(name))
    out, todo = [], [root]
    while todo:
        pid = todo.pop()
        out.append(pid)
        todo.extend(children.get(pid, []))
    return out


def native_host_pid(browser_root):
    for pid in descendants(browser_root):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                first = f.read().split(b"\0", 1)[0]
        except OSError:
            continue
        if os.path.basename(first).lower().startswith(b"tamrinet-native-host"):
            return pid
    return None


def process_kind(pid):
    """What a process below the driver is: the page's renderer (the emulator and our client),
    Chromium's gpu, network or main process, or the test driver (node)."""
    with open(f"/proc/{pid}/cmdline", "rb") as f:
        # Chromium's children rewrite their command line into one blank-separated string.
        args = f.read().decode(errors="replace").replace("\0", " ").split()
    for arg in args:
        if arg.startswith("--utility-sub-type="):
            return "network" if "network" in arg.lower() else "utility"
    for arg in args:
        if arg.startswith("--type="):
            return {"gpu-process": "gpu"}.get(arg[7:], arg[7:])
    return "driver" if os.path.basename(args[0]) == "node" else "main"


KINDS = ("renderer", "gpu", "network", "main", "driver")


def thread_name(pid, tid):
    try:
        with open(f"/proc/{pid}/task/{tid}/comm") as f:
            return f.read().strip()
    except OSError:
        return "?"


class cpuSample:
    """CPU ticks of the gateway, of each browser process and thread, and of the machine."""

    def __init__(self, gateway_pid, browser_root):
        self.at = time.monotonic()
        self.gateway = ticks(gateway_pid)
        self.browser = {}
        for pid in descendants(browser_root):
            if pid == gateway_pid:
                continue
            try:
                self.browser[pid] = (process_kind(pid), ticks(pid, threads=True))
            except OSError:
                pass
        self.machine = machine_ticks()

    def since(self, before):
        """The seconds of CPU used since before: gateway, browser (its processes, the driver
        left out), each kind
        of browser process, the busiest browser thread and its name, the machine's busy and all
        CPU time, and the wall-clock time."""
        kinds = dict.fromkeys(KINDS, 0)
        busiest, busiest_name = 0, "-"
        for pid, (kind, threads) in self.browser.items():
            old = before.browser.get(pid, (kind, {}))[1]
            for tid, t in threads.items():
                used = t - old.get(tid, 0)
                kinds[kind] = kinds.get(kind, 0) + used
                if used > busiest:
                    busiest, busiest_name = used, f"{kind}/{thread_name(pid, tid)}"
        return {"gateway": (self.gateway - before.gateway) / HZ,
                "browser": (sum(kinds.values()) - kinds["driver"]) / HZ,
                "kinds": {k: v / HZ for k, v in kinds.items()},
                "busiest": busiest / HZ, "busiest_name": busiest_name,
                "busy": (self.machine[0] - before.machine[0]) / HZ,
                "all": (self.machine[1] - before.machine[1]) / HZ,
                "wall": self.at - before.at}


def fetch(vm, size):
    got = vm.run(f"timeout 500 wget -q -O /dev/null http://echo.test/bytes/{size}", FETCH_TIMEOUT_MS)
    if not got.get("ok") or got["status"] != 0:
        raise RuntimeError(f"the guest's fetch failed: {got.get('error') or got.get('output')}\n"
                           f"{support.tail(got.get('tail', ''))}")


def measure(path, nic, vm, gateway_pid_of):
    lease = vm.wait(r"lease ip=\S+", BOOT_TIMEOUT_MS)
    if not lease.get("ok"):
        raise RuntimeError(f"no lease: {lease.get('error')}\n{support.tail(lease.get('tail', ''))}")
    if not vm.wait(r"# ", vmh.COMMAND_TIMEOUT_MS, lease["end"]).get("ok"):
        raise RuntimeError("no shell prompt after the lease")
    # Warm-up: ARP, DNS, the first connection, and the emulator's compiling of the guest's hot
    # code, which makes the first big fetch slower than the next ones.
    fetch(vm, SIZE)
    gateway_pid = gateway_pid_of(vm)
    if gateway_pid is None:
        raise RuntimeError("the native messaging host's process was not found below the browser")
    rows = []
    for run in range(RUNS):
        before = cpuSample(gateway_pid, vm.proc.pid)
        fetch(vm, SIZE)
        used = cpuSample(gateway_pid, vm.proc.pid).since(before)
        mb, wall, busy, gw = SIZE / 1e6, used["wall"], used["busy"], used["gateway"]
        row = {"rate": mb / wall, "gw_ms_per_mb": gw * 1000 / mb, "gw_share": gw / busy,
               "browser_share": used["browser"] / busy, "busiest": used["busiest"] / wall,
               "busiest_name": used["busiest_name"], "gw_core": gw / wall,
               "machine": busy / used["all"]}
        for kind, seconds in used["kinds"].items():
            row["kind_" + kind] = seconds / busy
        rows.append(row)
        log(f"  {path} {nic} run {run + 1}: {mb / wall:.2f} MB/s, gateway {gw:.2f} s CPU, "
            f"browser {used['browser']:.2f} s, machine busy {busy:.2f} of {used['all']:.2f} s, "
            f"busiest thread {used['busiest_name']}")
    return rows


def median(rows, key):
    return statistics.median(r[key] for r in rows)


def main():
    if os.geteuid() != 0:
        sys.exit("browser_vm_bench.py: must run as root")
    missing, guest_dir = vmh.requirements()
    if missing:
        sys.exit("browser_vm_bench.py: " + missing)
    work = tempfile.mkdtemp(prefix="browser_vm_bench_")
    token = os.path.join(work, "admin-token")
    with open(token, "w") as f:
        f.write(os.urandom(24).hex() + "\n")
    started = []
    results = {}
    try:
        topo.setup()
        started.append(topo.background(topo.SRV, sys.executable,
                                       harness.peer("tcp_servers.py"), topo.SRV_IP,
                                       ready_line="ready"))
        gateway = vmh.runningGateway(GATEWAY, GATEWAY_PORT, token, os.path.join(work, "gateway.log"))
        started.append(gateway)
        started.append(vmh.start_page_server(PAGE_PORT, GATEWAY_PORT, token, guest_dir, 3600,
                                             os.path.join(work, "pages.log")))
        extension = vmh.make_extension(work, guest_dir, GATEWAY, HOST_NAME) if "native" in PATHS else None
        for path in PATHS:
            for nic in NICS:
                log(f"{path} path, {nic} card: booting")
                if path == "native":
                    ext, profile, virtio_url = extension
                    url = virtio_url.replace("nic=virtio", f"nic={nic}")
                    vm = vmh.browserVm(f"{path}-{nic}", url, os.path.join(work, f"{path}-{nic}.log"),
                                       (ext, profile))
                    pid_of = lambda vm: native_host_pid(vm.proc.pid)  # noqa: E731
                else:
                    url = f"http://127.0.0.1:{PAGE_PORT}/examples/vm/index.html?nic={nic}"
                    gateway.wait_slot_free(30)
                    vm = vmh.browserVm(f"{path}-{nic}", url, os.path.join(work, f"{path}-{nic}.log"))
                    pid_of = lambda vm: gateway.pid  # noqa: E731
                try:
                    results[(path, nic)] = measure(path, nic, vm, pid_of)
                except (RuntimeError, AssertionError) as e:
                    log(f"{path} {nic}: FAILED: {e}\ngateway:\n{gateway.log()}")
                finally:
                    vm.close()
    finally:
        for p in reversed(started):
            p.stop()
        topo.teardown()
        shutil.rmtree(work, ignore_errors=True)

    print(f"Browser VM download of {SIZE // (1024 * 1024)} MiB, median of {RUNS} "
          f"({CORES} cores; shares are of the machine's busy CPU time during the fetch)")
    print(f"{'path':10} {'card':7} {'MB/s':>6} {'gw ms/MB':>9} {'gateway':>8} {'browser':>8} "
          f"{'busiest thread':>15} {'machine busy':>13}")
    for (path, nic), rows in results.items():
        print(f"{path:10} {nic:7} {median(rows, 'rate'):6.2f} {median(rows, 'gw_ms_per_mb'):9.1f} "
              f"{median(rows, 'gw_share'):8.1%} {median(rows, 'browser_share'):8.1%} "
              f"{median(rows, 'busiest'):15.0%} {median(rows, 'machine'):13.0%}")
    print()
    print("Where the browser's share goes (of the machine's busy CPU time), and its busiest thread")
    print(f"{'path':10} {'card':7} " + " ".join(f"{k:>8}" for k in KINDS) + "  busiest thread")
    for (path, nic), rows in results.items():
        names = sorted({r["busiest_name"] for r in rows})
        print(f"{path:10} {nic:7} " + " ".join(f"{median(rows, 'kind_' + k):8.1%}" for k in KINDS)
              + "  " + ", ".join(names))
    print()
    for nic in NICS:
        ws, native = results.get(("websocket", nic)), results.get(("native", nic))
        if ws and native:
            print(f"native / websocket, {nic}: rate {median(native, 'rate') / median(ws, 'rate'):.2f}, "
                  f"gateway CPU per MB {median(native, 'gw_ms_per_mb') / median(ws, 'gw_ms_per_mb'):.2f}")
    for (path, nic), rows in results.items():
        busiest, gw = median(rows, "busiest"), median(rows, "gw_share")
        machine, browser = median(rows, "machine"), median(rows, "browser_share")
        if median(rows, "gw_core") > 0.85:
            limit = "the gateway: it uses a whole core"
        elif busiest > 0.85:
            limit = f"the browser: its busiest thread uses {busiest:.0%} of a core"
        elif machine > 0.9:
            limit = (f"the machine's CPU, {machine:.0%} busy, {browser:.0%} of it in the "
                     f"browser's processes")
        else:
            limit = "not CPU time: no thread uses a whole core and the machine has time left"
        print(f"{path} {nic}: the gateway takes {gw:.1%} of the busy CPU; the limit is {limit}")
    return 0 if results else 1


if __name__ == "__main__":
    sys.exit(main())
