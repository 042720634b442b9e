// Drives headless Chromium for websocket_browser_test.py: for each page URL given, loads the
// page and runs its openTunnel(); prints one JSON object: per page, the result, the console
// messages and the status of every WebSocket handshake the browser saw.
//
//   node websocket_tunnel.mjs WS_URL PROTOCOL WAIT_MS PAGE_URL...
import { chromium } from "playwright-core";

const [wsUrl, protocol, waitMs, ...pages] = process.argv.slice(2);
const browser = await chromium.launch({
  executablePath: "/usr/bin/chromium",
  headless: true,
  args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync"],
  timeout: 60000,
});
const results = {};
try {
  for (const url of pages) {
    const page = await browser.newPage();
    const messages = [];
    const handshakes = [];
    page.on("console", (m) => messages.push(`${m.type()}: ${m.text()}`));
    const cdp = await page.context().newCDPSession(page);
    await cdp.send("Network.enable");
    cdp.on("Network.webSocketHandshakeResponseReceived", (e) => handshakes.push(e.response.status));
    await page.goto(url, { timeout: 30000 });
    const result = await page.evaluate(([u, p, w]) => openTunnel(u, p, Number(w)), [wsUrl, protocol, waitMs]);
    results[url] = { result, console: messages, handshakes, origin: await page.evaluate(() => location.origin) };
    await page.close();
  }
} finally {
  await browser.close();
}
process.stdout.write(JSON.stringify(results) + "\n");
