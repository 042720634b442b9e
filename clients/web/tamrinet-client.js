// The page side of the tamrinet tunnel: carries a browser VM's Ethernet frames over the
// gateway's /v1/ethernet WebSocket. A plain ES module with no dependencies.
//
// A session (the JSON the gateway's admin API answers: protocol, expiresAt, ...) comes from a
// trusted local helper (sessionUrl) or from the page itself (session); the admin token never
// reaches the page. The helper answers a POST without a body with that JSON plus "url", the
// tunnel's ws:// or wss:// URL (else the page gives url), and binds the session to the page's
// origin: the gateway admits only a page whose Origin equals the session's origin byte for
// byte, and answers every refusal with the same 401 (the browser reports a close with 1006).
// While the client runs it keeps the tunnel up: when a connection ends it tries again after a
// back-off (1 s doubling to 30 s, back to 1 s once a connection has stood for stableMs), with a
// fresh session from the helper when the old one expired or its connection was refused before
// it opened.
//
// send() may be given a view of the network card's own memory (v86's net0-send does so): the
// client copies what it keeps. Frames sent while no connection is open are dropped and counted,
// as a cable pulled out of a network card would lose them; the guest's own protocols retry.

const batchMagic = [0x54, 0x4e, 0x32, 0x00]; // "TN2\0"
const minFrame = 14; // an Ethernet header
const maxFrame = 65535; // a batch entry's 2-byte length
const maxBatchBytes = 256 * 1024; // well under the gateway's 1 MiB message limit
const maxBatchFrames = 65535; // the batch's 2-byte count
// The gateway drops a tunnel at its session's expiry without a close frame; a close this near
// the expiry (clocks of page and gateway may differ a little) is taken to be that.
const expirySlackMs = 2000;

export const defaults = Object.freeze({
  initialDelayMs: 1000,
  maxDelayMs: 30000,
  stableMs: 10000,
  batch: true,
});

// Packs frames into one batch message: TN2\0, count, then length + frame for each.
export function encodeBatch(frames) {
  let size = 6;
  for (const f of frames) size += 2 + f.length;
  const out = new Uint8Array(size);
  out.set(batchMagic, 0);
  out[4] = frames.length >>> 8;
  out[5] = frames.length & 0xff;
  let at = 6;
  for (const f of frames) {
    out[at] = f.length >>> 8;
    out[at + 1] = f.length & 0xff;
    out.set(f, at + 2);
    at += 2 + f.length;
  }
  return out;
}

// The session's expiry in ms since the epoch, or Infinity when it has none we can read.
function expiryOf(session) {
  const t = Date.parse(session?.expiresAt ?? "");
  return Number.isNaN(t) ? Infinity : t;
}

// What both clients (this one and tamrinet-native.js) share: the state that status() reports,
// the counters and the back-off between tries. A subclass gives connect(), closeTransport() and
// its own counters.
export class TunnelClientBase {
  constructor(options, counters) {
    this.options = { ...defaults, ...options };
    const o = this.options;
    this.io = {
      now: o.now ?? Date.now,
      setTimeout: o.setTimeout ?? globalThis.setTimeout.bind(globalThis),
      clearTimeout: o.clearTimeout ?? globalThis.clearTimeout.bind(globalThis),
    };
    this.state = "idle";
    this.lastClose = null; // { code, reason, sessionExpired } of the connection that ended last
    this.lastError = null;
    this.delayMs = o.initialDelayMs; // the wait before the next try
    this.retryInMs = null;
    this.retryTimer = null;
    this.stopped = true;
    this.counters = { framesSent: 0, bytesSent: 0, framesReceived: 0, bytesReceived: 0,
                      framesDropped: 0, connections: 0, ...counters };
  }

  start() {
    if (!this.stopped) return;
    this.stopped = false;
    this.connect();
  }

  // Ends the tunnel for good (until start()).
  stop() {
    this.stopped = true;
    if (this.retryTimer !== null) this.io.clearTimeout(this.retryTimer);
    this.retryTimer = null;
    this.closeTransport();
    this.setState("closed");
  }

  status() {
    return {
      state: this.state,
      lastClose: this.lastClose,
      lastError: this.lastError,
      retryInMs: this.state === "reconnecting" ? this.retryInMs : null,
      sessionExpiresAt: this.session?.expiresAt ?? null,
      counters: { ...this.counters },
    };
  }

  setState(state) {
    this.state = state;
    this.options.onState?.(this.status());
  }

  // A connection opened at openedAt (null: never) has ended: try again after the back-off,
  // which starts over when the connection stood for stableMs.
  retryAfter(openedAt) {
    if (openedAt !== null && this.io.now() - openedAt >= this.options.stableMs) {
      this.delayMs = this.options.initialDelayMs;
    }
    if (!this.stopped) this.scheduleRetry();
  }

  scheduleRetry() {
    const delay = this.delayMs;
    this.delayMs = Math.min(delay * 2, this.options.maxDelayMs);
    this.retryInMs = delay;
    this.setState("reconnecting");
    this.retryTimer = this.io.setTimeout(() => {
      if (!this.stopped) this.connect();
    }, delay);
  }
}

export class TamrinetClient extends TunnelClientBase {
  // options:
  //   url          ws:// or wss:// URL of /v1/ethernet (or session.url when the helper gives one)
  //   session      a session object to start with
  //   sessionUrl   the helper's URL; POSTed to for a session whenever one is needed
  //   onFrame(u8)  each frame for the VM
  //   onState(s)   each change of state (see status())
  //   batch, initialDelayMs, maxDelayMs, stableMs: see defaults
  //   WebSocket, fetch, now, setTimeout, clearTimeout: replacements for tests
  constructor(options) {
    super(options, { messagesSent: 0, batchesSent: 0, sessionsFetched: 0 });
    const o = this.options;
    this.io.WebSocket = o.WebSocket ?? globalThis.WebSocket;
    this.io.fetch = o.fetch ?? globalThis.fetch?.bind(globalThis);
    this.session = o.session ?? null;
    this.ws = null;
    this.pending = [];
    this.flushQueued = false;
    this.attempts = 0; // a connect() that finds a newer one under way gives up
  }

  closeTransport() {
    this.pending = [];
    if (this.ws) {
      const ws = this.ws;
      this.ws = null;
      ws.close(1000, "client stopped");
    }
  }

  // Sends one frame from the VM. Frames given within one task go as one batch when batch is on.
  // The frame may be a view of the network card's own memory, which the emulator overwrites with
  // the next frame before the batch goes out: what waits for the batch is a copy.
  send(frame) {
    const f = frame instanceof Uint8Array ? frame : new Uint8Array(frame);
    if (!this.ws || this.ws.readyState !== 1 || f.length < minFrame || f.length > maxFrame) {
      this.counters.framesDropped++;
      return false;
    }
    if (!this.options.batch) {
      this.transmit(f, 1);
      return true;
    }
    this.pending.push(f.slice());
    if (!this.flushQueued) {
      this.flushQueued = true;
      queueMicrotask(() => this.flush());
    }
    return true;
  }

  // Internals.

  flush() {
    this.flushQueued = false;
    const frames = this.pending;
    this.pending = [];
    if (!this.ws || this.ws.readyState !== 1) {
      this.counters.framesDropped += frames.length;
      return;
    }
    let group = [];
    let size = 6;
    const sendGroup = () => {
      if (group.length === 1) this.transmit(group[0], 1);
      else if (group.length > 1) this.transmit(encodeBatch(group), group.length, group);
      group = [];
      size = 6;
    };
    for (const f of frames) {
      if (group.length === maxBatchFrames || size + 2 + f.length > maxBatchBytes) sendGroup();
      group.push(f);
      size += 2 + f.length;
    }
    sendGroup();
  }

  transmit(message, frameCount, frames) {
    this.ws.send(message);
    this.counters.messagesSent++;
    this.counters.framesSent += frameCount;
    if (frames) {
      this.counters.batchesSent++;
      for (const f of frames) this.counters.bytesSent += f.length;
    } else {
      this.counters.bytesSent += message.length;
    }
  }

  async sessionForConnect() {
    const usable = this.session && expiryOf(this.session) > this.io.now();
    if (usable) return this.session;
    if (!this.options.sessionUrl) {
      throw new Error(this.session ? "the session expired" : "no session and no sessionUrl");
    }
    const answer = await this.io.fetch(this.options.sessionUrl, { method: "POST" });
    if (!answer.ok) throw new Error(`session helper answered ${answer.status}`);
    const session = await answer.json();
    if (typeof session?.protocol !== "string") throw new Error("session helper gave no protocol");
    this.counters.sessionsFetched++;
    this.session = session;
    return session;
  }

  async connect() {
    const attempt = ++this.attempts;
    this.retryTimer = null;
    this.setState("connecting");
    let session;
    try {
      session = await this.sessionForConnect();
    } catch (e) {
      if (attempt !== this.attempts) return;
      this.lastError = String(e.message ?? e);
      // Without a helper nothing can bring a new session: stay closed.
      if (!this.options.sessionUrl) {
        this.stopped = true;
        this.setState("closed");
      } else {
        this.scheduleRetry();
      }
      return;
    }
    if (this.stopped || attempt !== this.attempts) return;
    this.lastError = null;
    const url = session.url ?? this.options.url;
    let ws;
    try {
      ws = new this.io.WebSocket(url, [session.protocol]);
    } catch (e) {
      this.lastError = String(e.message ?? e);
      this.stopped = true;
      this.setState("closed");
      return;
    }
    ws.binaryType = "arraybuffer";
    this.ws = ws;
    let openedAt = null;
    ws.onopen = () => {
      openedAt = this.io.now();
      this.counters.connections++;
      this.setState("open");
    };
    ws.onmessage = (event) => {
      if (typeof event.data === "string") return; // the gateway sends frames only
      const frame = new Uint8Array(event.data);
      this.counters.framesReceived++;
      this.counters.bytesReceived += frame.length;
      this.options.onFrame?.(frame);
    };
    ws.onclose = (event) => {
      if (this.ws !== ws) return; // stop() closed it
      this.ws = null;
      this.counters.framesDropped += this.pending.length;
      this.pending = [];
      const expired = openedAt !== null && this.io.now() >= expiryOf(session) - expirySlackMs;
      this.lastClose = { code: event.code, reason: event.reason, sessionExpired: expired };
      if (expired && this.session === session) this.session = null;
      // Refused at the handshake (expired, revoked, another VM in the slot): the browser
      // does not tell which, so the next try asks for a fresh session when it can.
      if (openedAt === null && this.options.sessionUrl) this.session = null;
      this.retryAfter(openedAt);
    };
  }
}
