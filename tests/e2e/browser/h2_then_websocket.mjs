// Drives headless Chromium for http2_browser_test.py: loads the page, fetches GATEWAY/health
// (over HTTP/2 when the gateway offers it), then runs the page's openTunnel() against the same
// gateway's wss:// URL. Prints one JSON object: the result, the protocol Chromium used for
// /health, the status of every WebSocket handshake and the console messages. The gateway's
// certificate is self-signed: certificate errors are ignored for this run only.
//
//   node h2_then_websocket.mjs GATEWAY_ORIGIN PROTOCOL WAIT_MS PAGE_URL
import { chromium } from "playwright-core";

const [gateway, protocol, waitMs, pageUrl] = process.argv.slice(2);
const browser = await chromium.launch({
  executablePath: "/usr/bin/chromium",
  headless: true,
  args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--ignore-certificate-errors",
         "--disable-background-networking", "--disable-component-update", "--disable-sync"],
  timeout: 60000,
});
let out;
try {
  const page = await browser.newPage();
  const messages = [];
  const handshakes = [];
  const protocols = {};
  page.on("console", (m) => messages.push(`${m.type()}: ${m.text()}`));
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Network.enable");
  cdp.on("Network.webSocketHandshakeResponseReceived", (e) => handshakes.push(e.response.status));
  cdp.on("Network.responseReceived", (e) => { protocols[e.response.url] = e.response.protocol; });
  await page.goto(pageUrl, { timeout: 30000 });
  const health = await page.evaluate(async (g) => {
    const r = await fetch(g + "/health", { mode: "no-cors" });
    return r.type;
  }, gateway);
  const wsUrl = gateway.replace(/^https:/, "wss:") + "/v1/ethernet";
  const result = await page.evaluate(([u, p, w]) => openTunnel(u, p, Number(w)), [wsUrl, protocol, waitMs]);
  out = { result, health, healthProtocol: protocols[gateway + "/health"] || null, handshakes, console: messages };
  await page.close();
} finally {
  await browser.close();
}
process.stdout.write(JSON.stringify(out) + "\n");
