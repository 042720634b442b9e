// Test extension: opens the userspace network through the native messaging host, sends one DHCP
// DISCOVER and reports every message it got to the test's local HTTP server.
const HOST = "__HOST_NAME__";
const REPORT_URL = "__REPORT_URL__";
const DISCOVER = "__DISCOVER_BASE64__";

const received = [];
let reported = false;

async function report(extra) {
  if (reported) return;
  reported = true;
  await fetch(REPORT_URL, { method: "POST", body: JSON.stringify({ received, ...extra }) });
}

const port = chrome.runtime.connectNative(HOST);
port.onMessage.addListener((message) => {
  received.push(message);
  if (message.type === "ready") port.postMessage({ type: "frame", data: DISCOVER });
  if (message.type === "frame") report({});
});
port.onDisconnect.addListener(() => {
  report({ disconnected: chrome.runtime.lastError ? chrome.runtime.lastError.message : "" });
});
port.postMessage({ type: "open" });
