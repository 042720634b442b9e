// A clock for the page clients' tests: timers the test runs by hand with advance().
export const settle = () => new Promise((r) => setImmediate(r));

export function fakeClock() {
  const c = { now: 0, timers: [] };
  c.setTimeout = (fn, ms) => {
    const t = { at: c.now + ms, fn, ms };
    c.timers.push(t);
    return t;
  };
  c.clearTimeout = (t) => { c.timers = c.timers.filter((x) => x !== t); };
  // Runs every timer due within ms, in time order, letting promises settle after each; gives the
  // delays that were waited.
  c.advance = async (ms) => {
    const end = c.now + ms;
    const waited = [];
    for (;;) {
      c.timers.sort((a, b) => a.at - b.at);
      const t = c.timers[0];
      if (!t || t.at > end) break;
      c.timers.shift();
      c.now = t.at;
      waited.push(t.ms);
      t.fn();
      await settle();
    }
    c.now = end;
    return waited;
  };
  return c;
}
