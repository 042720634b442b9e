// The native messaging client against fake ports and a fake clock: the open handshake, frames in
// base64 both ways, a failed open and an ended host bringing a new port after the back-off.
// The real host under Chromium is exercised by tests/e2e/browser_vm_test.py.
import { test } from "node:test";
import assert from "node:assert/strict";
import { TamrinetNativeClient, frameFromBase64, frameToBase64 } from "../../../clients/web/tamrinet-native.js";
import { fakeClock } from "./fake_clock.mjs";

function event() {
  const listeners = [];
  return { addListener: (fn) => listeners.push(fn), fire: (...a) => listeners.forEach((fn) => fn(...a)) };
}

function world() {
  const w = Object.assign(fakeClock(), { ports: [], lastError: undefined });
  w.connectNative = (host) => {
    const port = { host, posted: [], disconnected: false, onMessage: event(), onDisconnect: event() };
    port.postMessage = (m) => port.posted.push(m);
    port.disconnect = () => { port.disconnected = true; };
    port.answer = (m) => port.onMessage.fire(m);
    port.end = (why) => { w.lastError = why; port.onDisconnect.fire(); w.lastError = undefined; };
    w.ports.push(port);
    return port;
  };
  w.last = () => w.ports[w.ports.length - 1];
  return w;
}

function clientIn(w, options = {}) {
  const { connectNative, setTimeout, clearTimeout } = w;
  return new TamrinetNativeClient({ host: "com.tamrinet.test", connectNative, setTimeout, clearTimeout,
                                    lastError: () => w.lastError, now: () => w.now, ...options });
}

test("base64 both ways, for every byte value and for frames longer than one chunk", () => {
  const frame = new Uint8Array(70000).map((_, i) => (i * 7) & 0xff);
  const text = frameToBase64(frame);
  assert.equal(text, Buffer.from(frame).toString("base64"));
  assert.deepEqual(frameFromBase64(text), frame);
});

test("frames travel only once the host is ready, each way as base64", () => {
  const w = world();
  const got = [];
  const c = clientIn(w, { onFrame: (f) => got.push(f) });
  c.start();
  const port = w.last();
  assert.equal(port.host, "com.tamrinet.test");
  assert.deepEqual(port.posted, [{ type: "open" }]);
  const frame = new Uint8Array(60).fill(0xab);
  assert.equal(c.send(frame), false); // not open yet
  port.answer({ type: "ready" });
  assert.equal(c.status().state, "open");
  assert.equal(c.send(frame), true);
  assert.equal(c.send(new Uint8Array(13)), false);
  assert.deepEqual(port.posted[1], { type: "frame", data: Buffer.from(frame).toString("base64") });
  port.answer({ type: "frame", data: Buffer.from([1, 2, 3]).toString("base64") });
  assert.deepEqual(got, [new Uint8Array([1, 2, 3])]);
  const n = c.status().counters;
  assert.deepEqual([n.framesSent, n.bytesSent, n.framesDropped, n.framesReceived, n.bytesReceived,
                    n.connections], [1, 60, 2, 1, 3, 1]);
  c.stop();
  assert.deepEqual(port.posted.at(-1), { type: "close" });
  assert.equal(port.disconnected, true);
  assert.equal(c.status().state, "closed");
});

test("a frame goes out as it was at send, though the caller reuses its buffer at once", () => {
  const w = world();
  const c = clientIn(w);
  c.start();
  w.last().answer({ type: "ready" });
  const card = new Uint8Array(2048);
  const frames = [new Uint8Array(60).fill(1), new Uint8Array(1514).fill(2)];
  for (const f of frames) {
    card.set(f);
    assert.equal(c.send(card.subarray(0, f.length)), true);
  }
  card.fill(0xee);
  assert.deepEqual(w.last().posted.slice(1).map((m) => frameFromBase64(m.data)), frames);
});

test("a failed open or an ended host brings a new port after 1, 2, 4 s, and 1 s after a stable one", async () => {
  const w = world();
  const c = clientIn(w);
  c.start();
  w.last().answer({ type: "error", error: "cannot open" });
  assert.equal(w.last().disconnected, true);
  assert.equal(c.status().state, "reconnecting");
  assert.equal(c.status().lastError, "cannot open");
  assert.deepEqual(await w.advance(60_000), [1000]);
  assert.equal(w.ports.length, 2);
  w.last().end("Native host has exited.");
  assert.deepEqual(c.status().lastClose, { code: null, reason: "Native host has exited.",
                                           sessionExpired: false });
  assert.deepEqual(await w.advance(60_000), [2000]);
  w.last().answer({ type: "ready" });
  await w.advance(2_000); // not stable yet
  w.last().end("Native host has exited.");
  assert.deepEqual(await w.advance(60_000), [4000]);
  w.last().answer({ type: "ready" });
  await w.advance(10_000);
  w.last().answer({ type: "error", error: "invalid Ethernet frame" }); // an open network stays
  assert.equal(c.status().state, "open");
  w.last().end("Native host has exited.");
  assert.deepEqual(await w.advance(60_000), [1000]);
  assert.equal(c.status().counters.connections, 2);
  assert.equal(c.status().counters.hostErrors, 2);
  c.stop();
  assert.deepEqual(await w.advance(60_000), []);
});

test("an old port's late messages change nothing", async () => {
  const w = world();
  const got = [];
  const c = clientIn(w, { onFrame: (f) => got.push(f) });
  c.start();
  const old = w.last();
  old.end("Native host has exited.");
  await w.advance(1000);
  old.answer({ type: "ready" });
  old.answer({ type: "frame", data: "AAAA" });
  assert.equal(c.status().state, "connecting");
  assert.deepEqual(got, []);
  c.stop();
});
