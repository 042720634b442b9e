// Boots the guest in v86 and joins its network card to the gateway through tamrinet-client.js.
//
// Query parameters (all optional):
//   nic      ne2k (default) or virtio
//   session  the local helper's URL that answers a session (default /session)
//   ws       the gateway's /v1/ethernet URL (default: the helper's "url" field)
//   guest    where bzImage, initrd.cpio, bios.bin and vgabios.bin are (default /guest/)
//   v86      where libv86.js and v86.wasm are (default node_modules/v86/build/ beside this page)
//   acpi     0 turns the emulator's ACPI and IO-APIC off
//   append   more kernel command-line arguments for the guest
//   host     a native messaging host's name: the page, run as an extension's page, carries the
//            frames through that host instead of a WebSocket (session and ws are then unused)
//   relay    a WebSocket URL for the emulator's own relay (net_device.relay_url) instead of the
//            client: ws://127.0.0.1:8086/v1/ethernet?token=<legacy token>, for a gateway started
//            with -token (or -token-file) and -allow-query-token (session, ws and host unused)
//
// window.vm gives scripts (and tests) the emulator, the client, the console text and a way to
// type into the guest.
import { TamrinetClient } from "../../clients/web/tamrinet-client.js";
import { TamrinetNativeClient } from "../../clients/web/tamrinet-native.js";

const params = new URLSearchParams(location.search);
const nic = params.get("nic") === "virtio" ? "virtio" : "ne2k";
const host = params.get("host");
const relay = params.get("relay");
// The cards' PCI interrupts are level-triggered: through the legacy PIC the guest loses some of
// them on busy transmits (the ne2k driver's watchdog fires and the card stops for good), through
// the emulated IO-APIC that ACPI brings it does not.
const acpi = params.get("acpi") !== "0";
const guest = params.get("guest") ?? "/guest/";
const v86Dir = params.get("v86") ?? new URL("node_modules/v86/build/", import.meta.url).href;
const serialLimit = 256 * 1024; // characters kept on screen

const serialView = document.getElementById("serial");
let serialText = "";
let shown = "";
let shownUpTo = 0;
let paintQueued = false;

function paintSerial() {
  paintQueued = false;
  // The shell's terminal queries (cursor position) are no text to show.
  const fresh = serialText.slice(shownUpTo).replace(/\x1b\[[0-9;?]*[A-Za-z]/g, "");
  shown = (shown + fresh).slice(-serialLimit);
  shownUpTo = serialText.length;
  serialView.textContent = shown;
  serialView.scrollTop = serialView.scrollHeight;
}

function loadScript(src) {
  return new Promise((resolve, reject) => {
    const s = document.createElement("script");
    s.src = src;
    s.onload = resolve;
    s.onerror = () => reject(new Error("cannot load " + src));
    document.head.appendChild(s);
  });
}

function showStatus(status) {
  if (!status) return; // the emulator's relay keeps no state or counters to show
  const el = document.getElementById("state");
  el.textContent = status.state + (status.retryInMs ? ` (in ${status.retryInMs / 1000} s)` : "");
  el.className = status.state;
  const c = status.lastClose;
  document.getElementById("lastClose").textContent =
    c ? [c.code, c.reason, c.sessionExpired ? "(session expired)" : ""].filter((x) => x).join(" ") : "-";
  const until = status.sessionExpiresAt ? new Date(status.sessionExpiresAt) : null;
  document.getElementById("sessionUntil").textContent =
    until ? until.toLocaleTimeString("en-GB") : host ? "(native host)" : "-";
  for (const [name, value] of Object.entries(status.counters)) {
    const cell = document.getElementById(name);
    if (cell) cell.textContent = value.toLocaleString("en");
  }
  document.getElementById("note").textContent = status.lastError ?? "";
}

await loadScript(v86Dir + "libv86.js");
document.getElementById("machine").textContent =
  `(${nic} card, ${relay ? "the emulator's relay" : host ? "native messaging host" : "WebSocket"})`;

const toGuest = (frame) => emulator.bus.send("net0-receive", frame); // used once started, below
const client = relay
  ? null
  : host
  ? new TamrinetNativeClient({ host, onState: showStatus, onFrame: toGuest })
  : new TamrinetClient({
    sessionUrl: params.get("session") ?? "/session",
    url: params.get("ws") ?? undefined,
    onState: showStatus,
    onFrame: toGuest,
  });

const emulator = new V86({
  wasm_path: v86Dir + "v86.wasm",
  memory_size: 128 * 1024 * 1024,
  vga_memory_size: 2 * 1024 * 1024,
  bios: { url: guest + "bios.bin" },
  vga_bios: { url: guest + "vgabios.bin" },
  bzimage: { url: guest + "bzImage" },
  initrd: { url: guest + "initrd.cpio" },
  // The emulator's ACPI reports PCI slots as empty now and then, and the kernel's ACPI hotplug
  // driver would then take the network card away: it stays off.
  cmdline: "console=ttyS0 cryptomgr.notests noisapnp pnpbios=off ipv6.disable=1 acpiphp.disable=1 " +
    "quiet " + (params.get("append") ?? ""),
  screen_container: document.getElementById("screen"),
  net_device: relay ? { type: nic, relay_url: relay } : { type: nic },
  acpi,
  disable_keyboard: true,
  disable_mouse: true,
  disable_speaker: true,
  autostart: true,
});

// The emulator's network bus: frames from the guest go to the gateway, frames from the gateway
// to the guest. The frame may be the card's own buffer, reused after the call; the client copies
// what it keeps.
if (client) {
  emulator.bus.register("net0-send", (frame) => client.send(frame));
  client.start();
} else {
  document.getElementById("state").textContent = "the emulator's relay";
}

emulator.add_listener("serial0-output-byte", (byte) => {
  serialText += String.fromCharCode(byte);
  if (!paintQueued) {
    paintQueued = true;
    requestAnimationFrame(paintSerial);
  }
});

const input = document.getElementById("input");
input.addEventListener("keydown", (e) => {
  if (e.key !== "Enter") return;
  emulator.serial0_send(input.value + "\n");
  input.value = "";
});

setInterval(() => showStatus(client?.status()), 500);
showStatus(client?.status());

window.vm = {
  emulator,
  client,
  nic,
  serial: () => serialText,
  type: (text) => emulator.serial0_send(text),
};
