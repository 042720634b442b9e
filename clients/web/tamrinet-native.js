// The extension side of the tamrinet native messaging host: carries a browser VM's Ethernet
// frames through chrome.runtime.connectNative instead of a WebSocket. Same options, status and
// counters as TamrinetClient where they apply, so a page can take either. A plain ES module.
//
// The browser starts the host program for the port; the client asks it to "open" the network
// (answer "ready"), sends each frame as {"type":"frame","data":base64}, encoded at once so the
// caller may reuse its buffer, and hands each "frame" answer to onFrame. The host answers a
// frame only when it fails ("error": "invalid Ethernet frame", "network is not open", ...), and
// ends on a message it cannot read. When the port ends (the host exited or could not start) the
// client starts a new one after a back-off (1 s doubling to 30 s, back to 1 s once a port has
// stood for stableMs).
import { TunnelClientBase } from "./tamrinet-client.js";

const minFrame = 14;
const maxFrame = 65535;

const chunk = 0x8000; // arguments per String.fromCharCode call

export function frameToBase64(frame) {
  if (frame.toBase64) return frame.toBase64();
  let text = "";
  for (let i = 0; i < frame.length; i += chunk) {
    text += String.fromCharCode.apply(null, frame.subarray(i, i + chunk));
  }
  return btoa(text);
}

export function frameFromBase64(data) {
  if (Uint8Array.fromBase64) return Uint8Array.fromBase64(data);
  const text = atob(data);
  const frame = new Uint8Array(text.length);
  for (let i = 0; i < text.length; i++) frame[i] = text.charCodeAt(i);
  return frame;
}

export class TamrinetNativeClient extends TunnelClientBase {
  // options:
  //   host         the native messaging host's name (its manifest's "name")
  //   onFrame(u8)  each frame for the VM
  //   onState(s)   each change of state (see status())
  //   initialDelayMs, maxDelayMs, stableMs: as for TamrinetClient
  //   connectNative, lastError, now, setTimeout, clearTimeout: replacements for tests
  constructor(options) {
    super(options, { hostErrors: 0 });
    const o = this.options;
    this.io.connectNative = o.connectNative ?? ((name) => chrome.runtime.connectNative(name));
    this.io.lastError = o.lastError ?? (() => globalThis.chrome?.runtime?.lastError?.message);
    this.port = null;
  }

  closeTransport() {
    if (this.port) {
      const port = this.port;
      this.port = null;
      port.postMessage({ type: "close" });
      port.disconnect();
    }
  }

  send(frame) {
    const f = frame instanceof Uint8Array ? frame : new Uint8Array(frame);
    if (this.state !== "open" || f.length < minFrame || f.length > maxFrame) {
      this.counters.framesDropped++;
      return false;
    }
    this.port.postMessage({ type: "frame", data: frameToBase64(f) });
    this.counters.framesSent++;
    this.counters.bytesSent += f.length;
    return true;
  }

  // Internals.

  connect() {
    this.retryTimer = null;
    this.setState("connecting");
    let port;
    try {
      port = this.io.connectNative(this.options.host);
    } catch (e) {
      // A bad host name or no permission: trying again cannot help.
      this.lastError = String(e.message ?? e);
      this.stopped = true;
      this.setState("closed");
      return;
    }
    this.port = port;
    let openedAt = null;
    port.onMessage.addListener((message) => {
      if (this.port !== port) return;
      switch (message?.type) {
        case "ready":
          if (openedAt !== null) return;
          openedAt = this.io.now();
          this.counters.connections++;
          this.lastError = null;
          this.setState("open");
          return;
        case "frame": {
          const frame = frameFromBase64(message.data ?? "");
          this.counters.framesReceived++;
          this.counters.bytesReceived += frame.length;
          this.options.onFrame?.(frame);
          return;
        }
        case "error":
          this.counters.hostErrors++;
          this.lastError = String(message.error ?? "");
          // The network could not be opened: a new host process may fare better.
          if (openedAt === null) this.ended(port, openedAt, this.lastError);
          return;
        default:
          return; // "closed" and anything newer
      }
    });
    port.onDisconnect.addListener(() => {
      if (this.port !== port) return;
      this.ended(port, openedAt, this.io.lastError() ?? "the host ended");
    });
    port.postMessage({ type: "open" });
  }

  ended(port, openedAt, reason) {
    this.port = null;
    port.disconnect();
    this.lastClose = { code: null, reason, sessionExpired: false };
    this.retryAfter(openedAt);
  }
}
