// The extension side of the tamrinet native messaging host: carries a browser VM's Ethernet
// frames through chrome.runtime.connectNative instead of a WebSocket. Same options, status and
// counters as TamrinetClient where they apply, so a page can take either. A plain ES module.
//
// The browser starts the host program for the port; the client asks it to "open" the network,
// sends each frame as {"type":"frame","data":base64} and hands each "frame" answer to onFrame.
// When the port ends (the host exited or could not start) the client starts a new one after a
// back-off (1 s doubling to 30 s, back to 1 s once a port has stood for stableMs).

const minFrame = 14;
const maxFrame = 65535;

export const defaults = Object.freeze({ initialDelayMs: 1000, maxDelayMs: 30000, stableMs: 10000 });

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

export class TamrinetNativeClient {
  // options:
  //   host         the native messaging host's name (its manifest's "name")
  //   onFrame(u8)  each frame for the VM
  //   onState(s)   each change of state (see status())
  //   initialDelayMs, maxDelayMs, stableMs: see defaults
  //   connectNative, lastError, now, setTimeout, clearTimeout: replacements for tests
  constructor(options) {
    this.options = { ...defaults, ...options };
    const o = this.options;
    this.io = {
      connectNative: o.connectNative ?? ((name) => chrome.runtime.connectNative(name)),
      lastError: o.lastError ?? (() => globalThis.chrome?.runtime?.lastError?.message),
      now: o.now ?? Date.now,
      setTimeout: o.setTimeout ?? globalThis.setTimeout.bind(globalThis),
      clearTimeout: o.clearTimeout ?? globalThis.clearTimeout.bind(globalThis),
    };
    this.state = "idle";
    this.lastClose = null; // { code: null, reason, sessionExpired: false } of the port that ended
    this.lastError = null; // the host's last "error" answer or why the port ended
    this.delayMs = o.initialDelayMs;
    this.retryInMs = null;
    this.port = null;
    this.retryTimer = null;
    this.stopped = true;
    this.counters = {
      framesSent: 0, bytesSent: 0, framesReceived: 0, bytesReceived: 0, framesDropped: 0,
      connections: 0, hostErrors: 0,
    };
  }

  start() {
    if (!this.stopped) return;
    this.stopped = false;
    this.connect();
  }

  stop() {
    this.stopped = true;
    if (this.retryTimer !== null) this.io.clearTimeout(this.retryTimer);
    this.retryTimer = null;
    if (this.port) {
      const port = this.port;
      this.port = null;
      port.postMessage({ type: "close" });
      port.disconnect();
    }
    this.setState("closed");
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

  status() {
    return {
      state: this.state,
      lastClose: this.lastClose,
      lastError: this.lastError,
      retryInMs: this.state === "reconnecting" ? this.retryInMs : null,
      sessionExpiresAt: null,
      counters: { ...this.counters },
    };
  }

  // Internals.

  setState(state) {
    this.state = state;
    this.options.onState?.(this.status());
  }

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
    if (openedAt !== null && this.io.now() - openedAt >= this.options.stableMs) {
      this.delayMs = this.options.initialDelayMs;
    }
    if (this.stopped) return;
    const delay = this.delayMs;
    this.delayMs = Math.min(delay * 2, this.options.maxDelayMs);
    this.retryInMs = delay;
    this.setState("reconnecting");
    this.retryTimer = this.io.setTimeout(() => {
      if (!this.stopped) this.connect();
    }, delay);
  }
}
