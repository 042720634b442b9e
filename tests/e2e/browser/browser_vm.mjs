// Drives headless Chromium for browser_vm_test.py: opens the VM page and then takes requests,
// one JSON object a line on standard input, answering each with one JSON line on standard output.
//
//   node browser_vm.mjs PAGE_URL [EXTENSION_DIR PROFILE_DIR]
//
// With an extension, Chromium runs on PROFILE_DIR (where its NativeMessagingHosts folder is) with
// the unpacked extension loaded, and PAGE_URL is one of the extension's pages.
//
// Requests:
//   {"op": "wait", "pattern": RE, "from": N, "timeoutMs": T}  until the serial text from character
//        N on matches RE: {"ok", "match", "groups", "end"} (end: where the match ends)
//   {"op": "run", "command": C, "timeoutMs": T}  types C on the guest's shell and waits for its end
//        marker: {"ok", "output", "status"} (output without the echoed command line)
//   {"op": "type", "text": T}  sends T to the serial console as it is (e.g. "\u0003")
//   {"op": "status"}  the tunnel client's status()
//   {"op": "emulator"}  whether the emulator runs, its instruction counter and whether the page is
//        cross-origin isolated (its clock, and so the guest's, steps by 5 us instead of 100 us)
//   {"op": "screenshot", "path": P}
//   {"op": "serial"}  the whole serial text
//   {"op": "text", "selector": S}  the text of the page's element S
// Every answer has "ok"; a failed one has "error" and the serial text's tail.
import { chromium } from "playwright-core";
import readline from "node:readline";

const [pageUrl, extension, profile] = process.argv.slice(2);
const pollMs = 200;
const tailChars = 3000;
const viewport = { width: 1280, height: 540 };
const args = ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
              "--disable-background-networking", "--disable-component-update", "--disable-sync",
              "--disable-background-timer-throttling", "--disable-renderer-backgrounding"];

let browser; // what close() ends: the browser, or the persistent context of the extension run
let page;
if (extension) {
  browser = await chromium.launchPersistentContext(profile, {
    executablePath: "/usr/bin/chromium",
    headless: false, // extensions need the new headless mode, asked for below
    ignoreDefaultArgs: ["--disable-extensions"],
    args: [...args, "--headless=new", "--disable-features=DisableLoadExtensionCommandLineSwitch",
           `--disable-extensions-except=${extension}`, `--load-extension=${extension}`],
    viewport,
    timeout: 60000,
  });
  page = await browser.newPage();
} else {
  browser = await chromium.launch({ executablePath: "/usr/bin/chromium", headless: true, args,
                                    timeout: 60000 });
  page = await browser.newPage({ viewport });
}
const consoleLines = [];
page.on("console", (m) => consoleLines.push(`${m.type()}: ${m.text()}`));
page.on("pageerror", (e) => consoleLines.push(`pageerror: ${e.message}`));

function answer(obj) {
  process.stdout.write(JSON.stringify(obj) + "\n");
}

const serial = () => page.evaluate(() => (window.vm ? window.vm.serial() : ""));

async function waitFor(pattern, from, timeoutMs) {
  const re = new RegExp(pattern);
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const text = await serial();
    const m = re.exec(text.slice(from));
    if (m) return { ok: true, match: m[0], groups: m.slice(1), end: from + m.index + m[0].length };
    if (Date.now() > deadline) {
      return { ok: false, error: `no /${pattern}/ in ${timeoutMs} ms`, tail: text.slice(-tailChars),
               console: consoleLines.slice(-20) };
    }
    await new Promise((r) => setTimeout(r, pollMs));
  }
}

let runs = 0;
async function run(command, timeoutMs) {
  const id = ++runs;
  const from = (await serial()).length;
  // The shell echoes what it is sent (and may wrap it); the quotes keep the echo from matching
  // the markers that the output carries around the command's own output.
  await page.evaluate((c) => window.vm.type(c),
                      `echo "@@""BEGIN ${id}"; ${command}; echo "@@""END ${id} $?"\n`);
  const got = await waitFor(`@@BEGIN ${id}\r?\n([^]*?)@@END ${id} (\\d+)`, from, timeoutMs);
  if (!got.ok) return got;
  const output = got.groups[0].replace(/\r/g, "").replace(/\n$/, "");
  return { ok: true, output, status: Number(got.groups[1]) };
}

async function handle(request) {
  switch (request.op) {
    case "wait":
      return waitFor(request.pattern, request.from ?? 0, request.timeoutMs);
    case "run":
      return run(request.command, request.timeoutMs);
    case "type":
      await page.evaluate((t) => window.vm.type(t), request.text);
      return { ok: true };
    case "status":
      return { ok: true, status: await page.evaluate(() => window.vm.client?.status() ?? null) };
    case "emulator":
      return { ok: true, ...(await page.evaluate(() => ({
        running: window.vm.emulator.is_running(),
        instructions: window.vm.emulator.get_instruction_counter(),
        isolated: self.crossOriginIsolated,
      }))) };
    case "screenshot":
      await page.screenshot({ path: request.path });
      return { ok: true };
    case "serial":
      return { ok: true, text: await serial() };
    case "text":
      return { ok: true, text: await page.textContent(request.selector) };
    default:
      return { ok: false, error: "unknown op " + request.op };
  }
}

try {
  await page.goto(pageUrl, { timeout: 60000 });
  await page.waitForFunction(() => window.vm !== undefined, null, { timeout: 120000 });
  answer({ ok: true, loaded: true });
  const lines = readline.createInterface({ input: process.stdin });
  for await (const line of lines) {
    if (!line.trim()) continue;
    let reply;
    try {
      reply = await handle(JSON.parse(line));
    } catch (e) {
      reply = { ok: false, error: String(e), console: consoleLines.slice(-20) };
    }
    answer(reply);
  }
} catch (e) {
  answer({ ok: false, error: String(e), console: consoleLines.slice(-20) });
} finally {
  await browser.close();
}
