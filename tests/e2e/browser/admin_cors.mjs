// Drives headless Chromium for admin_cors_browser_test.py: a page of another origin tries the
// gateway's administration API with fetch() in each way a page can, then a page of the gateway's
// own origin makes the one authorized request. Prints one JSON object: the outcome of each try,
// the console messages and the requests the browser meant for the gateway in each part, with the
// status of those that got an answer (a request stopped by CORS has none).
//
//   node admin_cors.mjs PAGE_URL GATEWAY_URL ADMIN_TOKEN
import { chromium } from "playwright-core";

const [pageUrl, gatewayUrl, token] = process.argv.slice(2);
const SETTLE_QUIET_MS = 500;
const SETTLE_LIMIT_MS = 5000;

// Runs in the page: each try named gives how its fetch ended.
async function tryAll([gateway, token, names]) {
  const sessions = `${gateway}/v1/sessions`;
  const tries = {
    "authorized POST": { method: "POST", headers: { Authorization: `Bearer ${token}`, "Content-Type": "application/json" }, body: "{}" },
    "simple POST": { method: "POST", headers: { "Content-Type": "text/plain" }, body: "{}" },
    "no-cors POST with the token": { method: "POST", mode: "no-cors", headers: { Authorization: `Bearer ${token}` }, body: "{}" },
    "POST with credentials": { method: "POST", credentials: "include", headers: { "Content-Type": "text/plain" }, body: "{}" },
    "authorized DELETE": { method: "DELETE", url: `${sessions}/some-id`, headers: { Authorization: `Bearer ${token}` } },
  };
  const out = {};
  for (const name of names ?? Object.keys(tries)) {
    const { url, ...init } = tries[name];
    try {
      const response = await fetch(url ?? sessions, init);
      out[name] = { fetched: true, type: response.type, status: response.status, body: await response.text() };
    } catch (e) {
      out[name] = { fetched: false, error: String(e) };
    }
  }
  return out;
}

const browser = await chromium.launch({
  executablePath: "/usr/bin/chromium",
  headless: true,
  args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync"],
  timeout: 60000,
});
const result = { console: [] };
try {
  const page = await browser.newPage();
  page.on("console", (m) => result.console.push(`${m.type()}: ${m.text()}`));
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Network.enable");
  let sent = new Map();
  let lastEvent = Date.now();
  // The network events of a fetch may come after the fetch has ended: wait until they stop.
  const settle = async () => {
    const deadline = Date.now() + SETTLE_LIMIT_MS;
    while (Date.now() - lastEvent < SETTLE_QUIET_MS && Date.now() < deadline) {
      await new Promise((done) => setTimeout(done, 50));
    }
  };
  cdp.on("Network.requestWillBeSent", (e) => {
    lastEvent = Date.now();
    if (e.request.url.startsWith(gatewayUrl)) sent.set(e.requestId, { method: e.request.method, url: e.request.url, type: e.type });
  });
  cdp.on("Network.responseReceived", (e) => {
    lastEvent = Date.now();
    const r = sent.get(e.requestId);
    if (r) r.status = e.response.status;
  });
  // The raw answer, also of a request whose answer CORS keeps from the page.
  cdp.on("Network.responseReceivedExtraInfo", (e) => {
    lastEvent = Date.now();
    const r = sent.get(e.requestId);
    if (r) r.status = e.statusCode;
  });
  await page.goto(pageUrl, { timeout: 30000 });
  result.origin = await page.evaluate(() => location.origin);
  result.crossOrigin = await page.evaluate(tryAll, [gatewayUrl, token, null]);
  await settle();
  result.crossOriginNetwork = [...sent.values()];
  // The gateway's own origin: the authorized request is no cross-origin one there.
  await page.goto(`${gatewayUrl}/health`, { timeout: 30000 });
  sent = new Map();
  result.sameOrigin = (await page.evaluate(tryAll, [gatewayUrl, token, ["authorized POST"]]))["authorized POST"];
  await settle();
  result.sameOriginNetwork = [...sent.values()];
} finally {
  await browser.close();
}
process.stdout.write(JSON.stringify(result) + "\n");
