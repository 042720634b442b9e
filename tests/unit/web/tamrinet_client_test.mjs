// The page client's own logic against a fake WebSocket, a fake clock and a fake session helper:
// batches on the wire, the back-off between tries, when a fresh session is asked for.
// The real tunnel is exercised by tests/e2e/browser_vm_test.py.
import { test } from "node:test";
import assert from "node:assert/strict";
import { TamrinetClient, encodeBatch } from "../../../clients/web/tamrinet-client.js";
import { fakeClock, settle } from "./fake_clock.mjs";

// One fake world: sockets the test opens, refuses and closes by hand; timers run by advance().
function world() {
  const w = Object.assign(fakeClock(), { sockets: [], fetches: 0, sessionsLeft: Infinity });
  w.WebSocket = class {
    constructor(url, protocols) {
      Object.assign(this, { url, protocols, readyState: 0, sent: [] });
      w.sockets.push(this);
    }
    send(data) { this.sent.push(new Uint8Array(data)); }
    close(code, reason) { this.readyState = 3; this.closedWith = { code, reason }; }
    open() { this.readyState = 1; this.onopen?.(); }
    end(code, reason = "") { this.readyState = 3; this.onclose?.({ code, reason }); }
  };
  w.fetch = async () => {
    w.fetches++;
    if (w.sessionsLeft-- <= 0) return { ok: false, status: 502, json: async () => ({}) };
    return { ok: true, status: 200,
             json: async () => ({ protocol: `tamrinet.s${w.fetches}`,
                                  expiresAt: new Date(w.now + 600_000).toISOString() }) };
  };
  w.last = () => w.sockets[w.sockets.length - 1];
  return w;
}


function clientIn(w, options = {}) {
  const { WebSocket, fetch, setTimeout, clearTimeout } = w;
  return new TamrinetClient({ url: "ws://gw/v1/ethernet", sessionUrl: "/session", WebSocket, fetch,
                              setTimeout, clearTimeout, now: () => w.now, ...options });
}

function frame(n, fill) {
  return new Uint8Array(n).fill(fill);
}

// Reads a batch back: the frames it carries, or null when it is no well-formed batch.
function decodeBatch(m) {
  if (m.length < 6 || m[0] !== 0x54 || m[1] !== 0x4e || m[2] !== 0x32 || m[3] !== 0) return null;
  const count = (m[4] << 8) | m[5];
  const frames = [];
  let at = 6;
  for (let i = 0; i < count; i++) {
    const len = (m[at] << 8) | m[at + 1];
    frames.push(m.slice(at + 2, at + 2 + len));
    at += 2 + len;
  }
  return at === m.length ? frames : null;
}

test("frames of one task turn travel as one batch, a lone frame as itself", async () => {
  const w = world();
  const c = clientIn(w);
  c.start();
  await settle();
  w.last().open();
  const three = [frame(14, 1), frame(1514, 2), frame(60, 3)];
  for (const f of three) assert.equal(c.send(f), true);
  await settle();
  c.send(frame(42, 4));
  await settle();
  const [batch, single] = w.last().sent;
  assert.deepEqual(decodeBatch(batch), three);
  assert.deepEqual(single, frame(42, 4));
  assert.deepEqual(decodeBatch(encodeBatch([frame(65535, 9)])), [frame(65535, 9)]);
  const n = c.status().counters;
  assert.deepEqual([n.messagesSent, n.batchesSent, n.framesSent, n.bytesSent],
                   [2, 1, 4, 14 + 1514 + 60 + 42]);
});

test("a frame goes out as it was at send, though the caller reuses its buffer at once", async () => {
  // An emulated network card hands over a view of its own memory and writes the next frame there.
  for (const batch of [true, false]) {
    const w = world();
    const c = clientIn(w, { batch });
    c.start();
    await settle();
    w.last().open();
    const card = new Uint8Array(2048);
    const frames = [frame(60, 1), frame(1514, 2), frame(42, 3)];
    for (const f of frames) {
      card.set(f);
      assert.equal(c.send(card.subarray(0, f.length)), true);
    }
    card.fill(0xee);
    await settle();
    const sent = w.last().sent;
    assert.deepEqual(batch ? decodeBatch(sent[0]) : sent, frames, `batch: ${batch}`);
  }
});

test("a big turn is split into batches under the message limit, in order", async () => {
  const w = world();
  const c = clientIn(w);
  c.start();
  await settle();
  w.last().open();
  const frames = Array.from({ length: 400 }, (_, i) => frame(1514, i & 0xff));
  for (const f of frames) c.send(f);
  await settle();
  const messages = w.last().sent;
  assert.ok(messages.length > 1);
  for (const m of messages) assert.ok(m.length <= 256 * 1024);
  assert.deepEqual(messages.flatMap(decodeBatch), frames);
});

test("frames that cannot travel are dropped and counted", async () => {
  const w = world();
  const c = clientIn(w, { batch: false });
  c.start();
  assert.equal(c.send(frame(60, 1)), false); // not open yet
  await settle();
  w.last().open();
  assert.equal(c.send(frame(13, 1)), false); // shorter than an Ethernet header
  assert.equal(c.send(frame(65536, 1)), false); // longer than a batch entry can say
  assert.equal(c.send(frame(60, 1)), true);
  assert.equal(c.status().counters.framesDropped, 3);
  assert.equal(w.last().sent.length, 1);
});

test("received frames reach onFrame and the counters; text messages are ignored", async () => {
  const w = world();
  const got = [];
  const c = clientIn(w, { onFrame: (f) => got.push(f) });
  c.start();
  await settle();
  const ws = w.last();
  ws.open();
  assert.equal(ws.binaryType, "arraybuffer");
  ws.onmessage({ data: frame(60, 7).buffer });
  ws.onmessage({ data: "not a frame" });
  assert.deepEqual(got, [frame(60, 7)]);
  assert.deepEqual([c.status().counters.framesReceived, c.status().counters.bytesReceived], [1, 60]);
});

test("tries wait 1, 2, 4 ... 30 s, and 1 s again after a stable connection", async () => {
  const w = world();
  const c = clientIn(w);
  c.start();
  await settle();
  const waited = [];
  for (let i = 0; i < 7; i++) {
    w.last().end(1006); // refused each time
    assert.equal(c.status().state, "reconnecting");
    waited.push(...(await w.advance(60_000)));
  }
  assert.deepEqual(waited, [1000, 2000, 4000, 8000, 16000, 30000, 30000]);

  w.last().open();
  await w.advance(10_000); // stood long enough
  w.last().end(1000, "network tunnel closed");
  assert.deepEqual(c.status().lastClose, { code: 1000, reason: "network tunnel closed",
                                           sessionExpired: false });
  assert.deepEqual(await w.advance(60_000), [1000]);

  w.last().open();
  await w.advance(2_000); // too short to count as stable: the back-off goes on
  w.last().end(1006);
  assert.deepEqual(await w.advance(60_000), [2000]);
  c.stop();
});

test("a fresh session after a refusal or an expiry, the same one after a good connection", async () => {
  const w = world();
  const c = clientIn(w);
  c.start();
  await settle();
  assert.deepEqual(w.last().protocols, ["tamrinet.s1"]);
  w.last().open();
  w.last().end(1001); // the connection stood: its session is still good
  await w.advance(1000);
  assert.deepEqual(w.last().protocols, ["tamrinet.s1"]);
  w.last().end(1006); // refused before it opened: ask for another
  await w.advance(2000);
  assert.deepEqual(w.last().protocols, ["tamrinet.s2"]);
  w.last().open();
  w.now += 700_000; // the session expired meanwhile
  w.last().end(1000);
  await w.advance(1000);
  assert.deepEqual(w.last().protocols, ["tamrinet.s3"]);
  assert.equal(c.status().counters.sessionsFetched, 3);
  c.stop();
});

test("a drop at the session's expiry is told as such and brings a fresh session at once", async () => {
  const w = world();
  const c = clientIn(w);
  c.start();
  await settle();
  w.last().open();
  w.now += 599_000; // within the slack before the expiry: the gateway's clock may run ahead
  w.last().end(1006);
  assert.deepEqual(c.status().lastClose, { code: 1006, reason: "", sessionExpired: true });
  assert.deepEqual(await w.advance(1000), [1000]);
  assert.deepEqual(w.last().protocols, ["tamrinet.s2"]);
  w.last().open();
  w.now += 30_000; // long before s2's expiry
  w.last().end(1006);
  assert.equal(c.status().lastClose.sessionExpired, false);
  await w.advance(1000);
  assert.deepEqual(w.last().protocols, ["tamrinet.s2"]);
  c.stop();
});

test("a helper that gives no session is asked again later; without a helper the client stops", async () => {
  const w = world();
  w.sessionsLeft = 0;
  const c = clientIn(w);
  c.start();
  await settle();
  assert.equal(w.sockets.length, 0);
  assert.equal(c.status().state, "reconnecting");
  assert.match(c.status().lastError, /502/);
  w.sessionsLeft = 1;
  await w.advance(1000);
  assert.equal(w.sockets.length, 1);

  const v = world();
  const expired = { protocol: "tamrinet.old", expiresAt: new Date(-1).toISOString() };
  const alone = clientIn(v, { sessionUrl: undefined, session: expired });
  alone.start();
  await settle();
  assert.equal(v.sockets.length, 0);
  assert.equal(alone.status().state, "closed");
  assert.equal(alone.status().lastError, "the session expired");
});

test("stop closes the connection and no try follows", async () => {
  const w = world();
  const states = [];
  const c = clientIn(w, { onState: (s) => states.push(s.state) });
  c.start();
  await settle();
  const ws = w.last();
  ws.open();
  c.stop();
  assert.deepEqual(ws.closedWith, { code: 1000, reason: "client stopped" });
  ws.end(1000, "client stopped");
  assert.deepEqual(await w.advance(120_000), []);
  assert.equal(w.sockets.length, 1);
  assert.deepEqual(states, ["connecting", "open", "closed"]);
});

test("a stop and start while a session is on its way opens one connection", async () => {
  const w = world();
  const c = clientIn(w);
  c.start(); // asks the helper
  c.stop();
  c.start(); // asks again before the first answer is in
  await settle();
  assert.equal(w.sockets.length, 1);
  assert.equal(c.status().state, "connecting");
});
