// Page flows in Debian's chromium: builds the page against the fake authentication service,
// serves it on loopback and drives it with playwright-core. Screenshots go to test-results/.
import { createServer } from "node:http";
import { mkdtempSync, mkdirSync, readFileSync, rmSync, existsSync } from "node:fs";
import { tmpdir } from "node:os";
import { extname, join, normalize, dirname } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { build } from "vite";
import { startFakeAuth } from "./fakeAuth.mjs";
import { createMockShell, shellInitScript } from "./mockShell.mjs";
import { flows as signInFlows } from "./flows.mjs";
import { mainFlows } from "./mainFlows.mjs";
import { frameFlows } from "./frameFlows.mjs";
import { focusFlows } from "./focusFlows.mjs";

const flows = [...signInFlows, ...mainFlows, ...frameFlows, ...focusFlows];

const uiDir = join(dirname(fileURLToPath(import.meta.url)), "..", "..");
const resultsDir = join(uiDir, "test-results");
const chromiumPath = process.env.CHROMIUM_PATH || "/usr/bin/chromium";

const types = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript",
  ".css": "text/css",
  ".png": "image/png",
  ".woff2": "font/woff2",
  ".woff": "font/woff",
};

function serve(root, apiOrigin) {
  const csp = [
    "default-src 'self'",
    "script-src 'self'",
    "style-src 'self' 'unsafe-inline'",
    "img-src 'self' data: app: https:",
    "font-src 'self' data:",
    `connect-src 'self' ipc: ${apiOrigin}`,
  ].join("; ");
  const server = createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url, "http://x").pathname);
    let file = normalize(join(root, path === "/" ? "index.html" : path));
    if (!file.startsWith(root) || !existsSync(file) || !extname(file)) file = join(root, "index.html");
    const headers = { "Content-Type": types[extname(file)] ?? "application/octet-stream" };
    if (file.endsWith(".html")) headers["Content-Security-Policy"] = csp;
    res.writeHead(200, headers);
    res.end(readFileSync(file));
  });
  return new Promise((resolve) =>
    server.listen(0, "127.0.0.1", () => resolve({ server, origin: `http://127.0.0.1:${server.address().port}` })),
  );
}

async function main() {
  const auth = await startFakeAuth();
  const outDir = mkdtempSync(join(tmpdir(), "jorv-ui-e2e-"));
  process.env.VITE_API_BASE_URL = auth.origin;
  await build({ root: uiDir, logLevel: "error", build: { outDir, emptyOutDir: true } });
  const { server, origin } = await serve(outDir, auth.origin);
  mkdirSync(resultsDir, { recursive: true });

  const browser = await chromium.launch({
    executablePath: chromiumPath,
    headless: true,
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });

  const consoleLines = [];
  let failures = 0;
  const only = process.argv[2];

  for (const flow of flows) {
    if (only && !flow.name.includes(only)) continue;
    const shell = createMockShell();
    auth.state.overrides.clear();
    const contexts = [];
    // Opens the page in a fresh context (fresh storage) with the given colour scheme; with
    // `clock` the page's timers run on a clock that the flow can move on (page.clock).
    const open = async ({ colorScheme = "light", offline = false, storage, clock = false } = {}) => {
      const context = await browser.newContext({ viewport: { width: 640, height: 460 }, colorScheme });
      contexts.push(context);
      if (clock) await context.clock.install();
      await context.exposeFunction("__shellCall", (name, body) => shell.handle(name, body));
      await context.addInitScript(shellInitScript);
      if (storage) {
        await context.addInitScript((entries) => {
          if (sessionStorage.getItem("__seeded")) return;
          sessionStorage.setItem("__seeded", "1");
          for (const [key, value] of Object.entries(entries)) localStorage.setItem(key, value);
        }, storage);
      }
      // The page learns of the network only through the browser's online flag.
      if (offline) {
        await context.addInitScript(() =>
          Object.defineProperty(Navigator.prototype, "onLine", { get: () => false }),
        );
      }
      const page = await context.newPage();
      page.on("console", (msg) => consoleLines.push(msg.text()));
      page.on("pageerror", (err) => consoleLines.push(`pageerror: ${err.message}`));
      await page.goto(`${origin}/index.html`);
      return page;
    };
    const started = Date.now();
    try {
      await flow.run({ open, shell, auth, resultsDir });
      console.log(`ok   ${flow.name} (${Date.now() - started} ms)`);
    } catch (err) {
      failures += 1;
      console.log(`FAIL ${flow.name}\n     ${err?.stack ?? err}`);
    } finally {
      for (const context of contexts) await context.close();
    }
  }

  const leaked = consoleLines.filter((line) => auth.state.issued.some((token) => line.includes(token)));
  if (leaked.length > 0) {
    failures += 1;
    console.log(`FAIL no session token in the console\n     ${leaked[0]}`);
  } else {
    console.log(`ok   no session token in ${consoleLines.length} console lines`);
  }
  const pageErrors = consoleLines.filter((line) => line.startsWith("pageerror:"));
  if (pageErrors.length > 0) {
    failures += 1;
    console.log(`FAIL uncaught page errors\n     ${pageErrors.join("\n     ")}`);
  }

  await browser.close();
  server.close();
  await auth.close();
  rmSync(outDir, { recursive: true, force: true });
  if (failures > 0) {
    console.log(`${failures} page flow(s) failed`);
    process.exit(1);
  }
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
