// The creator's live preview while dragging, through the real application. A measurement, not a
// test. Run it through the runner: tests/e2e/run.sh --script tests/e2e/bench-creator-preview.mjs
//
// A 4000 x 3000 photo with two placements (displacement on, the default design):
//   body      dragging the first placement's body in resize mode (baseline)
//   warp      dragging a warp node of the first placement in warp mode
// For each: "frame", a pointer move until the canvas has drawn its composite, and "composite",
// the preview update alone (displacement bending, rasterising and blending in the page engine,
// the pixels put on the canvas). Aim: under 33 ms per frame.
//
// BENCH_WIDTH (4000), BENCH_HEIGHT (3000), BENCH_MOVES (60) change the run. BENCH_SHOTS, a name
// prefix: screenshots (light and dark) of the creator after the drags, with the first placement
// warped, in the harness's artifacts folder.

import { execFileSync } from "node:child_process";
import { mkdirSync, rmSync } from "node:fs";
import { join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { Origin } from "selenium-webdriver";
import { env, inPage, screenshot, startApp, stopApp, waitForPage } from "./lib/app.mjs";

const repo = resolve(fileURLToPath(new URL("../..", import.meta.url)));
const makeMockup = process.env.WENDELARK_MAKE_MOCKUP || join(repo, "build/make_mockup");
const WIDTH = Number(process.env.BENCH_WIDTH || 4000);
const HEIGHT = Number(process.env.BENCH_HEIGHT || 3000);
const MOVES = Number(process.env.BENCH_MOVES || 60);
const SHOTS = process.env.BENCH_SHOTS || "";
// Settings for a fresh app-data folder, where read_settings answers null.
const SETTINGS = { settingsVersion: 2, defaultExportFormatId: "etsy-jpg-300", exportDpi: 72, defaultAlignment: "center", renderConcurrency: "auto", previewQuality: "fast", mockupViewMode: "grid", designViewMode: "grid" };
const STAGE = `const stage = (window.Konva?.stages ?? []).find((s) => s.container().isConnected);`;

async function waitFor(driver, script, args = [], timeout = 60000) {
  let last;
  await driver.wait(async () => {
    last = await driver.executeScript(script, ...args);
    return Boolean(last);
  }, timeout, script);
  return last;
}

async function page(driver, body, args = {}) {
  const r = await inPage(driver, body, args);
  if ("rejected" in r) throw new Error(r.rejected);
  return r.value;
}

const point = (driver, name, group) =>
  driver.executeScript(
    `${STAGE} const root = arguments[1] ? stage.findOne('#' + arguments[1]) : stage; const n = root.findOne('.' + arguments[0]);
     const box = stage.container().getBoundingClientRect(); const r = n.getClientRect();
     return { x: box.left + r.x + r.width / 2, y: box.top + r.y + r.height / 2 };`,
    name,
    group ?? null,
  );

async function measure(driver, from, label) {
  await driver.executeScript(`window.__wendelarkCreatorFrames = { composite: [], frame: [], parts: {} }`);
  let actions = driver.actions({ async: true }).move({ x: Math.round(from.x), y: Math.round(from.y), origin: Origin.VIEWPORT }).press();
  for (let i = 1; i <= MOVES; i++) {
    const t = i / MOVES;
    actions = actions.move({ x: Math.round(from.x + 60 * Math.sin(t * Math.PI * 2)), y: Math.round(from.y - 50 * t), origin: Origin.VIEWPORT, duration: 16 });
  }
  await actions.release().perform();
  await new Promise((r) => setTimeout(r, 300));
  const times = await driver.executeScript(`return window.__wendelarkCreatorFrames`);
  const stats = (values) => {
    const sorted = [...values].sort((a, b) => a - b);
    const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))] ?? NaN;
    return { count: sorted.length, median: at(0.5), p95: at(0.95), max: sorted[sorted.length - 1] ?? NaN };
  };
  const f = stats(times.frame);
  const c = stats(times.composite);
  const fmt = (s) => `median ${s.median.toFixed(1)} ms, p95 ${s.p95.toFixed(1)} ms, max ${s.max.toFixed(1)} ms (${s.count})`;
  console.log(`${label.padEnd(6)} frame     ${fmt(f)}`);
  console.log(`${"".padEnd(6)} composite ${fmt(c)}`);
  // The shares of a frame: the wait from the move to the display frame's work, the page's
  // render of the step, the engine's composite, the upload to the canvas, the stage's draw;
  // and how often the stage drew in all.
  const parts = Object.entries(times.parts ?? {}).map(([name, values]) => {
    const s = stats(values);
    return name === "layer draws" ? `${name} ${s.count}` : `${name} ${s.median.toFixed(1)}`;
  });
  if (parts.length > 0) console.log(`${"".padEnd(6)} medians   ${parts.join(", ")}`);
  // The tail: which share grows in the slow frames.
  const tails = Object.entries(times.parts ?? {})
    .filter(([name]) => name !== "layer draws")
    .map(([name, values]) => `${name} ${stats(values).p95.toFixed(1)}/${stats(values).max.toFixed(1)}`);
  if (tails.length > 0) console.log(`${"".padEnd(6)} p95/max   ${tails.join(", ")}`);
  return f;
}

const root = join(env.tmpDir, "bench-creator");
rmSync(root, { recursive: true, force: true });
mkdirSync(join(root, "Mockups"), { recursive: true });
mkdirSync(join(root, "Mockup images", "Photos"), { recursive: true });
execFileSync(makeMockup, ["--design", join(root, "Mockup images", "Photos", "photo.png"), String(WIDTH), String(HEIGHT), "5"]);

const driver = await startApp();
try {
  if ((await waitForPage(driver)) !== "main") throw new Error("no main page");
  await waitFor(driver, `return document.querySelector('[data-testid="desktop-shell"]')?.dataset.zoomReady === "true"`);
  await page(driver, `async (t, a) => { const s = (await t.invoke("read_settings")) ?? a.defaults; await t.invoke("write_settings", { settings: { ...s, libraryRoot: a.root, outputRoot: a.root + "/Output" } }); return true; }`, { root, defaults: SETTINGS });
  await driver.navigate().refresh();
  await waitFor(driver, `return document.querySelector('[data-testid="desktop-shell"]')?.dataset.zoomReady === "true"`);
  await page(driver, `async (t) => { await t.invoke("__zoom", { level: 1 }); return true; }`);
  await waitFor(driver, `const b = document.querySelector('[data-testid="nav-creator"]'); b?.click(); return !!b`);
  await waitFor(driver, `return document.querySelector('[data-testid="creator-library-mockup-image-0"] .creator-design-library-pick')`);
  await driver.executeScript(`document.querySelector('[data-testid="creator-library-mockup-image-0"] .creator-design-library-pick').click()`);
  await waitFor(driver, `${STAGE} return stage?.findOne('#handles-placement-1')`);
  // A second placement beside the first; then the first selected again.
  await driver.executeScript(`document.querySelector('button[aria-label="Add design"]').click()`);
  await waitFor(driver, `${STAGE} return stage?.findOne('#handles-placement-2')`);
  const second = await point(driver, "placement-corner-top-left", "handles-placement-2");
  const view = await driver.executeScript(`${STAGE} return { zoom: stage.scaleX() }`);
  await driver
    .actions({ async: true })
    .move({ x: Math.round(second.x + 30), y: Math.round(second.y + 30), origin: Origin.VIEWPORT })
    .press()
    .move({ x: Math.round(second.x + 30 + 900 * view.zoom), y: Math.round(second.y + 30), origin: Origin.VIEWPORT, duration: 100 })
    .release()
    .perform();
  // Every preview frame composites both placements.
  await waitFor(driver, `${STAGE} return stage.findOne('#body-placement-1')`);
  const first = await point(driver, "placement-corner-top-left", "handles-placement-1");
  await driver.actions().move({ x: Math.round(first.x + 25), y: Math.round(first.y + 25), origin: Origin.VIEWPORT }).click().perform();

  console.log(`creator preview, ${WIDTH} x ${HEIGHT} photo, two placements, ${MOVES} pointer moves per drag`);
  const body = await measure(driver, { x: first.x + 40, y: first.y + 60 }, "body");
  await driver.executeScript(`document.querySelector('[data-testid="creator-mode-warp"]').click()`);
  await waitFor(driver, `${STAGE} return stage.findOne('.warp-interior-3-3')`);
  const knot = await point(driver, "warp-interior-3-3");
  const warp = await measure(driver, knot, "warp");
  if (SHOTS) {
    for (const theme of ["light", "dark"]) {
      await driver.executeScript(`document.documentElement.classList.toggle("dark", arguments[0] === "dark")`, theme);
      // After the colours' transitions.
      await new Promise((r) => setTimeout(r, 600));
      await screenshot(driver, `${SHOTS}-${theme}`);
    }
    await driver.executeScript(`document.documentElement.classList.remove("dark")`);
    console.log(`screenshots: ${join(env.artifactsDir, SHOTS)}-{light,dark}.png`);
  }
  console.log(`warp node drag against the body drag: ${(warp.median / body.median).toFixed(2)} x the median frame; aim 33 ms: ${warp.p95 < 33 ? "met" : "missed"} at p95`);
} finally {
  await stopApp(driver);
}
