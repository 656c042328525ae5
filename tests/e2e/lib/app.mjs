// Starts the application through WebKitWebDriver and drives its page.
//
// run.sh starts Xvfb and the driver and hands the tests their settings through the
// environment:
//   WENDELARK_E2E_DRIVER_URL  the driver's URL (http://127.0.0.1:<port>)
//   WENDELARK_E2E_APP         the application executable
//   WENDELARK_APP_DATA_DIR    the app-data folder the driver's environment gives the app
//   WENDELARK_E2E_TMP         a scratch folder for the tests' own files
//   WENDELARK_E2E_ARTIFACTS   where screenshots of failures go

import { createHash } from "node:crypto";
import { inflateSync } from "node:zlib";
import { chmodSync, existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { By, Session, WebDriver, until } from "selenium-webdriver";
import { Executor, HttpClient } from "selenium-webdriver/http/index.js";
import { resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { after, before } from "node:test";
import assert from "node:assert/strict";

function required(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set: run the end-to-end tests through tests/e2e/run.sh`);
  return value;
}

export const env = {
  get driverUrl() {
    return required("WENDELARK_E2E_DRIVER_URL");
  },
  get app() {
    return required("WENDELARK_E2E_APP");
  },
  get appDataDir() {
    return required("WENDELARK_APP_DATA_DIR");
  },
  get tmpDir() {
    return required("WENDELARK_E2E_TMP");
  },
  get artifactsDir() {
    return process.env.WENDELARK_E2E_ARTIFACTS || join(required("WENDELARK_E2E_TMP"), "artifacts");
  },
};

/**
 * A launcher that gives the app an app-data folder of its own under `dir` (with these settings,
 * when given), so a suite sees nothing earlier suites stored: remembered output folders, settings.
 */
export function appWithOwnData(dir, settings) {
  const data = join(dir, "data");
  mkdirSync(data, { recursive: true });
  if (settings) {
    const stored = { settingsVersion: 2, defaultExportFormatId: "etsy-jpg-300", renderConcurrency: "auto", previewQuality: "fast", ...settings };
    writeFileSync(join(data, "settings.json"), JSON.stringify(stored));
  }
  const wrapper = join(dir, "run-app.sh");
  writeFileSync(wrapper, `#!/bin/sh\nWENDELARK_APP_DATA_DIR='${data}' exec '${env.app}' "$@"\n`);
  chmodSync(wrapper, 0o755);
  return { dir, data, wrapper, settings: join(data, "settings.json") };
}

/** The events of one name in an app-data folder's debug log, oldest first; none before the log exists. */
export function readDebugEvents(appData, name) {
  const file = join(appData, "logs", "debug.log");
  if (!existsSync(file)) return [];
  return readFileSync(file, "utf8")
    .split("\n")
    .filter(Boolean)
    .map((line) => JSON.parse(line))
    .filter((e) => e.event === name);
}

/** Polls `check` (in this process) until it gives something truthy, and returns that. */
export async function waitUntil(check, what, deadlineMs = 30000) {
  const deadline = Date.now() + deadlineMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

const SESSION_TIMEOUT_MS = Number(process.env.WENDELARK_E2E_SESSION_TIMEOUT_MS || 30000);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// POST /session hangs for ever when the app does not start or does not allow automation,
// so the request is made here, with a deadline, rather than by the client library.
async function requestSession(capabilities, timeoutMs) {
  let response;
  try {
    response = await fetch(`${env.driverUrl}/session`, {
      method: "POST",
      headers: { "Content-Type": "application/json; charset=utf-8" },
      body: JSON.stringify({ capabilities: { alwaysMatch: capabilities } }),
      signal: AbortSignal.timeout(timeoutMs),
    });
  } catch (error) {
    if (error?.name === "TimeoutError")
      throw new Error(`the driver did not create a session within ${timeoutMs} ms (did the app start with automation allowed?)`);
    throw error;
  }
  const reply = await response.json().catch(() => ({}));
  const value = reply.value ?? {};
  if (!response.ok || !value.sessionId) {
    throw new Error(`the driver refused the session: ${value.error ?? response.status} ${value.message ?? ""}`.trim());
  }
  return value;
}

/**
 * Starts the application in a new WebDriver session and returns the selenium driver.
 * A failed start is retried once: right after a crash the display can refuse one start.
 * `binary` replaces the executable (a wrapper script that changes the app's environment).
 */
export async function startApp({ args = [], timeoutMs = SESSION_TIMEOUT_MS, binary = env.app } = {}) {
  const capabilities = { "webkitgtk:browserOptions": { binary, args } };
  let lastError;
  for (let attempt = 1; attempt <= 2; attempt++) {
    try {
      const { sessionId, capabilities: granted } = await requestSession(capabilities, timeoutMs);
      const executor = new Executor(new HttpClient(env.driverUrl));
      const driver = new WebDriver(new Session(sessionId, granted), executor);
      await driver.manage().setTimeouts({ script: 300000, pageLoad: 60000, implicit: 0 });
      return driver;
    } catch (error) {
      lastError = error;
      if (attempt === 1) await sleep(1000);
    }
  }
  throw new Error(`the application did not start: ${lastError?.message ?? lastError}`);
}

/** Ends the session (the app closes its window); never throws. */
export async function stopApp(driver) {
  if (!driver) return;
  try {
    await driver.quit();
  } catch {
    // The app may already be gone; the runner stops the driver and everything it started.
  }
}

/** Waits until the page has rendered its window label and returns the label's text. */
export async function waitForPage(driver, timeoutMs = 20000) {
  const label = await driver.wait(until.elementLocated(By.css('[data-testid="window-label"]')), timeoutMs);
  // The main window keeps its label visually hidden, so its text is read, not its rendering.
  return (await label.getAttribute("textContent")).trim();
}

/**
 * Runs `body` in the page as an async function with the page's test transport `t`
 * (window.__wendelarkTest) and `args`; resolves with its result, which must be JSON-able.
 * A rejection inside the page comes back as {rejected: <reason as string>}.
 */
export async function inPage(driver, body, args = {}) {
  const script = `
    const done = arguments[arguments.length - 1];
    const t = window.__wendelarkTest;
    const args = arguments[0];
    const hex = (buf) => [...new Uint8Array(buf)].map((b) => b.toString(16).padStart(2, "0")).join("");
    const sha256 = async (buf) => hex(await crypto.subtle.digest("SHA-256", buf));
    (async () => {
      if (!t) throw "window.__wendelarkTest is missing: the app must set __WENDELARK__.e2e under automation";
      return await (${body})(t, args, { sha256 });
    })().then(
      (value) => done({ value: value === undefined ? null : value }),
      (reason) => done({ rejected: typeof reason === "string" ? reason : String(reason && reason.message || reason) }),
    );`;
  return await driver.executeAsyncScript(script, args);
}

/** Polls a function in the page until it returns a truthy value, which it returns; 15 s at the most. */
export async function untilInPage(driver, what, fn, ...args) {
  const deadline = Date.now() + 15000;
  for (;;) {
    const value = await driver.executeScript(`return (${fn})(...arguments)`, ...args);
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(50);
  }
}

/** Calls a command through the page's transport; resolves with {value} or {rejected}. */
/** inPage's value; a rejection fails the test with its reason. */
export async function pageValue(driver, body, args = {}) {
  const r = await inPage(driver, body, args);
  assert.ok(!("rejected" in r), r.rejected);
  return r.value;
}

export async function invokeInPage(driver, name, args) {
  return await inPage(driver, "async (t, a) => await t.invoke(a.name, a.args)", { name, args });
}

export function sha256(bytes) {
  return createHash("sha256").update(bytes).digest("hex");
}

/** Resolves after the page has painted twice more, so a screenshot shows the current DOM. */
export async function afterPaint(driver) {
  await driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    const fallback = setTimeout(done, 2000);
    requestAnimationFrame(() => requestAnimationFrame(() => { clearTimeout(fallback); done(); }));`);
}

/**
 * Saves a full screenshot of the page once it has painted and returns its PNG bytes.
 * (Element screenshots come back black in WebKitGTK: crop this one with cropPng instead.)
 */
export async function screenshot(driver, name) {
  await afterPaint(driver);
  const png = Buffer.from(await driver.takeScreenshot(), "base64");
  mkdirSync(env.artifactsDir, { recursive: true });
  writeFileSync(join(env.artifactsDir, `${name}.png`), png);
  return png;
}

/** Width and height from a PNG's header. */
export function pngSize(png) {
  if (png.length < 24 || png.readUInt32BE(0) !== 0x89504e47) throw new Error("not a PNG");
  return { width: png.readUInt32BE(16), height: png.readUInt32BE(20) };
}

/** Decodes an 8-bit, non-interlaced RGB or RGBA PNG (what the driver returns) to RGBA pixels. */
export function decodePng(png) {
  const { width, height } = pngSize(png);
  const bitDepth = png[24];
  const colorType = png[25];
  const interlace = png[28];
  if (bitDepth !== 8 || (colorType !== 2 && colorType !== 6) || interlace !== 0)
    throw new Error(`unsupported PNG: depth ${bitDepth}, colour type ${colorType}, interlace ${interlace}`);
  const idat = [];
  for (let at = 8; at < png.length; ) {
    const length = png.readUInt32BE(at);
    const type = png.toString("latin1", at + 4, at + 8);
    if (type === "IDAT") idat.push(png.subarray(at + 8, at + 8 + length));
    at += 12 + length;
  }
  const raw = inflateSync(Buffer.concat(idat));
  const bpp = colorType === 6 ? 4 : 3;
  const stride = width * bpp;
  const pixels = Buffer.alloc(width * height * 4);
  let previous = Buffer.alloc(stride);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)];
    const line = Buffer.from(raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1)));
    for (let x = 0; x < stride; x++) {
      const a = x >= bpp ? line[x - bpp] : 0;
      const b = previous[x];
      const c = x >= bpp ? previous[x - bpp] : 0;
      let predictor = 0;
      if (filter === 1) predictor = a;
      else if (filter === 2) predictor = b;
      else if (filter === 3) predictor = (a + b) >> 1;
      else if (filter === 4) {
        const p = a + b - c;
        const pa = Math.abs(p - a), pb = Math.abs(p - b), pc = Math.abs(p - c);
        predictor = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      }
      line[x] = (line[x] + predictor) & 0xff;
    }
    for (let x = 0; x < width; x++) {
      const o = (y * width + x) * 4;
      pixels[o] = line[x * bpp];
      pixels[o + 1] = line[x * bpp + 1];
      pixels[o + 2] = line[x * bpp + 2];
      pixels[o + 3] = bpp === 4 ? line[x * bpp + 3] : 255;
    }
    previous = line;
  }
  return { width, height, pixels };
}

/** The RGBA pixels of a rectangle ({x, y, width, height}, e.g. an element's rect) of a screenshot. */
export function cropPng(png, rect) {
  const image = decodePng(png);
  const x0 = Math.max(0, Math.floor(rect.x)), y0 = Math.max(0, Math.floor(rect.y));
  const x1 = Math.min(image.width, Math.ceil(rect.x + rect.width));
  const y1 = Math.min(image.height, Math.ceil(rect.y + rect.height));
  const width = Math.max(0, x1 - x0), height = Math.max(0, y1 - y0);
  const pixels = Buffer.alloc(width * height * 4);
  for (let y = 0; y < height; y++) {
    image.pixels.copy(pixels, y * width * 4, ((y0 + y) * image.width + x0) * 4, ((y0 + y) * image.width + x1) * 4);
  }
  return { width, height, pixels };
}

/** The shared fixtures folder (real PSD files saved by real editors). */
export const fixturesDir =
  process.env.WENDELARK_FIXTURES_DIR ||
  resolve(fileURLToPath(new URL("../../../../shared/fixtures", import.meta.url)));

/**
 * One application session for the enclosing suite: started, with its `main` page loaded,
 * before the first test and stopped after the last. `use` receives the driver.
 */
export function mainWindowSession(use) {
  let driver;
  before(async () => {
    driver = await startApp();
    assert.equal(await waitForPage(driver), "main");
    use(driver);
  });
  after(async () => {
    await stopApp(driver);
  });
}
