// The Library page's speed through the real application. A measurement, not a test.
// Run it through the runner: tests/e2e/run.sh --script tests/e2e/bench-library-page.mjs
//
//   first paint   a restarted application (warm scan cache) opens the Library on the Mockups PSDs
//                 section: time from the click in the rail to the painted frame that shows the
//                 first cards with their scan captions (ms: the next animation frame after it;
//                 rendered_ms: the end of its rendering), and to the settled wall (no progress panel);
//                 once with the template thumbnails still to be made, once with them cached too
//                 then the switch to the Generate page and back, each to its painted frame
//   marquee       a marquee dragged across 200 design cards in steps of one move per frame: the
//                 work per move (event to committed, laid-out DOM) and the frame interval
//
// Each against a baseline of the same run: first paint over a small library (BENCH_SMALL_PSDS,
// BENCH_SMALL_DESIGNS), the marquee against the same pointer moves without a press (hover only).
// BENCH_PSDS (2000), BENCH_DESIGNS (5000), BENCH_MOVES (120) change the sizes.
// The marquee's floor rows: one small box moved by transform, and one card's selection toggled,
// each once per frame over the same wall; what this web view costs a frame that changes little.

import { chmodSync, copyFileSync, mkdirSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { env, inPage, startApp, stopApp, waitForPage } from "./lib/app.mjs";
import { makeDesign, makeMockup } from "./lib/library.mjs";

const PSDS = Number(process.env.BENCH_PSDS || 2000);
const DESIGNS = Number(process.env.BENCH_DESIGNS || 5000);
const SMALL_PSDS = Number(process.env.BENCH_SMALL_PSDS || 20);
const SMALL_DESIGNS = Number(process.env.BENCH_SMALL_DESIGNS || 50);
const MOVES = Number(process.env.BENCH_MOVES || 120);
// BENCH_ONLY=first,marquee,thumbs: only these parts (all by default)
const ONLY = new Set((process.env.BENCH_ONLY || "first,marquee,thumbs").split(",").map((p) => p.trim()));

function check(condition, message) {
  if (!condition) throw new Error(message);
}

async function page(driver, body, args) {
  const reply = await inPage(driver, body, args);
  check(reply.value !== undefined && !reply.rejected, `the page failed: ${reply.rejected}`);
  return reply.value;
}

function buildLibrary(root, psds, designs) {
  rmSync(root, { recursive: true, force: true });
  const seedPsd = join(root, "seed.psd");
  const seedPng = join(root, "seed.png");
  mkdirSync(root, { recursive: true });
  makeMockup(seedPsd, 300, "plain");
  makeDesign(seedPng, 64, 48, 3);
  for (let i = 0; i < psds; i++) {
    const dir = join(root, "Mockups", `Set ${String(Math.floor(i / 100) + 1).padStart(2, "0")}`);
    mkdirSync(dir, { recursive: true });
    copyFileSync(seedPsd, join(dir, `mockup-${String(i).padStart(5, "0")}.psd`));
  }
  for (let i = 0; i < designs; i++) {
    const dir = join(root, "Designs", `Batch ${String(Math.floor(i / 500) + 1).padStart(2, "0")}`);
    mkdirSync(dir, { recursive: true });
    copyFileSync(seedPng, join(dir, `design-${String(i).padStart(5, "0")}.png`));
  }
  rmSync(seedPsd);
  rmSync(seedPng);
}

// Points the settings at the library and lets the store list and scan it once (fills the scan cache).
const FILL_CACHE = `async (t, a) => {
  const settings = await t.adapter.readSettings();
  await t.adapter.writeSettings({ ...settings, libraryRoot: a.root });
  const store = t.libraryStoreFor(t.adapter);
  const ready = () => { const s = store.getState(); return s.libraryRoot === a.root && s.phase === "idle" && s.listingRun > 0; };
  const done = new Promise((resolve) => {
    const stop = store.subscribe(() => { if (ready()) { stop(); resolve(); } });
  });
  store.setRoots(a.root);
  // a page that was open on this library at start may have listed it already
  if (!ready()) await done;
  return Object.keys(store.getState().scans).length;
}`;

// From the click in the rail to the painted frames with the first cards and with the settled wall.
const FIRST_PAINT = `async (t, a) => {
  const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
  const painted = async () => { await frame(); await frame(); return performance.now(); };
  const firstCards = () => { const c = document.querySelector(".mockups-wall [data-marquee-key] .mockup-card-caption"); return !!c && c.textContent !== "Checking…"; };
  const settled = () => firstCards() && !document.querySelector('[data-testid="library-scan-progress"]') && document.querySelector('[data-testid="library-mockups-count"]')?.textContent === String(a.psds);
  const when = (test) => new Promise((resolve) => {
    if (test()) return resolve(performance.now());
    const o = new MutationObserver(() => { if (test()) { o.disconnect(); resolve(performance.now()); } });
    o.observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
  });
  let started = performance.now();
  const calls = { scan: 0, thumb: 0 };
  const scan = t.adapter.scanPsdTemplate, thumb = t.adapter.getTemplateThumbnail;
  t.adapter.scanPsdTemplate = async (f) => { calls.scan++; return await scan(f); };
  t.adapter.getTemplateThumbnail = async (f) => { calls.thumb++; return await thumb(f); };
  const timed = {};
  for (const name of ["readLibraryScanCache", "listTemplateSets", "listDesignSets", "listMockupImageSets", "readLibraryCollections"]) {
    const real = t.adapter[name];
    if (!real) continue;
    t.adapter[name] = async (...args) => { const t0 = performance.now(); try { return await real(...args); } finally { (timed[name] ??= []).push([Math.round(t0 - started), Math.round(performance.now() - t0)]); } };
  }
  started = performance.now();
  document.querySelector('[data-testid="nav-library-mockups"]').click();
  const mounted = (await when(() => !!document.querySelector(".mockups-wall"))) - started;
  const listedCards = (await when(() => !!document.querySelector(".mockups-wall [data-marquee-key]"))) - started;
  await when(firstCards);
  const captioned = (await when(firstCards)) - started;
  // the end of the frame's rendering (a task posted from its animation frame), then the next frame
  const rendered = (await new Promise((r) => requestAnimationFrame(() => { const c = new MessageChannel(); c.port1.onmessage = () => r(performance.now()); c.port2.postMessage(0); }))) - started;
  const first = (await frame(), performance.now()) - started;
  await when(settled);
  const all = (await painted()) - started;
  t.adapter.scanPsdTemplate = scan;
  t.adapter.getTemplateThumbnail = thumb;
  const cards = document.querySelectorAll(".mockups-wall [data-marquee-key]").length;
  // away to the Generate page (the start page, with this library on it) and back
  const switched = async (testId) => {
    await painted();
    const t0 = performance.now();
    document.querySelector('[data-testid="' + testId + '"]').click();
    return (await painted()) - t0;
  };
  const toGenerate = await switched("nav-render");
  const back = await switched("nav-library-mockups");
  return { mounted, listedCards, captioned, rendered, first, settled: all, cards, toGenerate, back, calls, timed };
}`;

// Only the cards on screen ask for thumbnails: whether each of them shows one.
const THUMBNAILS_SHOWN = `async () => {
  const wall = document.querySelector(".mockups-wall");
  if (!wall) return false;
  const box = wall.getBoundingClientRect();
  const shown = [...wall.querySelectorAll("[data-marquee-key]")].filter((c) => { const r = c.getBoundingClientRect(); return r.bottom > box.top && r.top < box.bottom; });
  return shown.length > 0 && shown.every((c) => c.querySelector("img.mockup-thumb"));
}`;

// Shows 240 designs at a small UI and wall zoom, then drags across them one move per frame,
// once the page has gone quiet (whatever the start left to do would count against the frames).
const MARQUEE = `async (t, a) => {
  const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
  const quiet = async () => {
    const until = performance.now() + 120000;
    let calm = 0, last = performance.now();
    while (calm < 30 && performance.now() < until) {
      await frame();
      const now = performance.now();
      calm = now - last < 25 ? calm + 1 : 0;
      last = now;
    }
  };
  // half the UI zoom and half the wall zoom put some 250 cards in view at once
  await t.invoke("__zoom", { level: 0.5 });
  document.querySelector('[data-testid="nav-library-designs"]').click();
  const wall = () => document.querySelector(".designs-wall");
  for (let i = 0; i < 3; i++) {
    await frame(); await frame();
    [...wall().querySelectorAll(".library-wall-pager button")].find((b) => b.textContent === "Show more")?.click();
  }
  const s = document.querySelector('.designs-column input[type="range"]');
  Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set.call(s, "50");
  s.dispatchEvent(new Event("input", { bubbles: true }));
  await frame(); await frame();
  const w = wall();
  w.scrollTop = 0;
  await quiet();
  const cards = [...w.querySelectorAll("[data-marquee-key]")];
  const wallBox = w.getBoundingClientRect();
  // the part of the wall on screen: the page may be larger than the window
  const box = { left: wallBox.left, top: wallBox.top, right: Math.min(wallBox.right, innerWidth), bottom: Math.min(wallBox.bottom, innerHeight) };
  const rects = cards.map((c) => c.getBoundingClientRect());
  const inside = rects.filter((r) => r.bottom <= box.bottom && r.right <= box.right).length;
  const from = { x: box.left + 3, y: box.top + 3 };
  // whole rows from the top left, away from the bands where the marquee scrolls: about a.cards cards
  const right = Math.min(Math.max(...rects.map((r) => r.right)), box.right - 60);
  const columns = rects.filter((r) => Math.abs(r.top - rects[0].top) < 1 && r.left < right).length;
  const rows = Math.ceil(a.cards / Math.max(1, columns));
  const lastRow = rects[Math.min(rects.length, rows * columns) - 1];
  const to = { x: right, y: Math.min(lastRow.top + (lastRow.bottom - lastRow.top) / 2, box.bottom - 60) };
  const move = (p) => window.dispatchEvent(new PointerEvent("pointermove", { pointerId: 1, clientX: p.x, clientY: p.y, bubbles: true, button: -1, buttons: 1 }));
  const at = (k) => ({ x: from.x + (to.x - from.x) * k, y: from.y + (to.y - from.y) * k });
  // one move per frame: the work until the DOM is committed and laid out, and the frame interval
  const frames = async (step) => {
    const work = [], frames = [];
    let last = performance.now();
    for (let i = 1; i <= a.moves; i++) {
      const t0 = performance.now();
      step(i / a.moves, i);
      await new Promise((r) => setTimeout(r, 0));
      w.getBoundingClientRect(); document.body.offsetHeight;
      work.push(performance.now() - t0);
      await frame();
      const now = performance.now();
      frames.push(now - last);
      last = now;
    }
    return { work, frames };
  };
  const run = async (press) => {
    if (press) w.dispatchEvent(new PointerEvent("pointerdown", { pointerId: 1, clientX: from.x, clientY: from.y, bubbles: true, button: 0, buttons: 1, pointerType: "mouse" }));
    const measured = await frames((k) => move(at(k)));
    const selected = w.querySelectorAll('[data-selected="true"]').length;
    if (press) window.dispatchEvent(new PointerEvent("pointerup", { pointerId: 1, clientX: to.x, clientY: to.y, bubbles: true, button: 0 }));
    await frame();
    return { ...measured, selected };
  };
  const hover = await run(false);
  const marquee = await run(true);
  // This web view's floor over the same wall: the least a frame can change, by itself.
  // One small box moved by transform along the marquee's path, on a layer of its own
  const dot = document.createElement("div");
  dot.style.cssText = "position:fixed;left:0;top:0;width:24px;height:24px;background:var(--accent);z-index:900;pointer-events:none;will-change:transform";
  document.body.append(dot);
  await frame(); await frame();
  const moved = await frames((k) => { const p = at(k); dot.style.transform = "translate(" + p.x + "px," + p.y + "px)"; });
  dot.remove();
  // One card selected and unselected in turn, as a selection change marks it
  const card = cards[Math.min(cards.length - 1, columns + 1)];
  const toggled = await frames((k, i) => { const on = i % 2 === 1; card.classList.toggle("selected", on); card.dataset.selected = on ? "true" : "false"; });
  card.classList.remove("selected"); card.dataset.selected = "false";
  await t.invoke("__zoom", { level: 1 });
  return { shown: cards.length, inView: inside, hover, marquee, moved, toggled };
}`;

const stats = (list) => {
  const s = [...list].sort((x, y) => x - y);
  const at = (q) => s[Math.min(s.length - 1, Math.floor(q * s.length))];
  return { median: +at(0.5).toFixed(1), p95: +at(0.95).toFixed(1), max: +s[s.length - 1].toFixed(1) };
};

// As users run it: the debug log off, so the page sends no debug events. Each library has its
// own app data (settings, scan cache, thumbnails), so no run starts on another run's library.
function appFor(name) {
  const binary = join(env.tmpDir, `app-${name}.sh`);
  const data = join(env.tmpDir, `appdata-${name}`);
  mkdirSync(data, { recursive: true });
  writeFileSync(binary, `#!/bin/sh\nunset WENDELARK_DEBUG_LOG\nexport WENDELARK_APP_DATA_DIR="${data}"\nexec "${env.app}" "$@"\n`);
  chmodSync(binary, 0o755);
  return binary;
}

// `thumbs`: the first run also opens the wall, so the template thumbnails are cached as well.
async function firstPaint(binary, root, psds, thumbs = false) {
  console.error(`first paint: ${psds} PSDs${thumbs ? ", thumbnails cached too" : ""}…`);
  let driver = await startApp({ binary });
  try {
    check((await waitForPage(driver)) === "main", "the main page did not load");
    const scanned = await page(driver, FILL_CACHE, { root });
    check(scanned === psds, `scanned ${scanned} of ${psds}`);
    if (thumbs) {
      // the shell reads the library folder at start: the wall shows this library after a restart
      await new Promise((r) => setTimeout(r, 1500));
      await stopApp(driver);
      driver = await startApp({ binary });
      check((await waitForPage(driver)) === "main", "the main page did not load");
      await page(driver, FIRST_PAINT, { psds });
      // the thumbnails are made one at a time, behind whatever else the app asked for
      const until = Date.now() + 20 * 60 * 1000;
      while (!(await page(driver, THUMBNAILS_SHOWN))) {
        check(Date.now() < until, "the thumbnails on screen were not made within 20 minutes");
        await new Promise((r) => setTimeout(r, 2000));
      }
    }
    await new Promise((r) => setTimeout(r, 1500)); // the scan cache is written
  } finally {
    await stopApp(driver);
  }
  driver = await startApp({ binary });
  try {
    check((await waitForPage(driver)) === "main", "the main page did not load again");
    await page(driver, `async () => { await new Promise((r) => setTimeout(r, 1000)); return true; }`);
    return await page(driver, FIRST_PAINT, { psds });
  } finally {
    await stopApp(driver);
  }
}

async function main() {
  const big = join(env.tmpDir, "bench-page-big");
  const small = join(env.tmpDir, "bench-page-small");
  const started = Date.now();
  buildLibrary(big, PSDS, DESIGNS);
  buildLibrary(small, SMALL_PSDS, SMALL_DESIGNS);
  console.log(`libraries: ${PSDS} PSDs + ${DESIGNS} designs, and ${SMALL_PSDS} + ${SMALL_DESIGNS} (written in ${Date.now() - started} ms)`);

  const smallApp = appFor("small");
  const bigApp = appFor("big");
  const rows = [];
  // A measurement that fails (a page that hangs, a timeout) is reported in its row; the others go on.
  const attempt = async (name, body) => {
    try {
      return await body();
    } catch (error) {
      console.error(`${name} failed:`, error?.message ?? error);
      rows.push({ measure: `${name}: failed (${String(error?.message ?? error).split("\n")[0]})` });
      return null;
    }
  };
  const firstRow = (measure, r) => {
    if (!r) return;
    rows.push({ measure, ms: +r.first.toFixed(0), rendered_ms: +r.rendered.toFixed(0), settled_ms: +r.settled.toFixed(0), cards: r.cards });
    rows.push({ measure: "  then to Generate (ms) and back (back_ms)", ms: +r.toGenerate.toFixed(0), back_ms: +r.back.toFixed(0) });
  };
  let base = null, large = null, baseThumbs = null, largeThumbs = null;
  if (ONLY.has("first")) {
    base = await attempt("first cards, baseline", () => firstPaint(smallApp, small, SMALL_PSDS));
    firstRow(`first cards, ${SMALL_PSDS} PSDs (baseline)`, base);
    large = await attempt("first cards, large", () => firstPaint(bigApp, big, PSDS));
    firstRow(`first cards, ${PSDS} PSDs + ${DESIGNS} designs`, large);
  }

  if (ONLY.has("marquee")) await attempt("marquee", async () => {
    console.error("marquee…");
    const driver = await startApp({ binary: bigApp });
    try {
      check((await waitForPage(driver)) === "main", "the main page did not load");
      await page(driver, FIRST_PAINT, { psds: PSDS });
      const m = await page(driver, MARQUEE, { cards: 200, moves: MOVES });
      if (process.env.BENCH_VERBOSE) console.log(JSON.stringify({ marquee: { shown: m.shown, inView: m.inView, selected: m.marquee.selected } }));
      const hw = stats(m.hover.work), hf = stats(m.hover.frames), mw = stats(m.marquee.work), mf = stats(m.marquee.frames);
      rows.push({ measure: `pointer moves without a press (baseline), ${m.shown} cards shown`, ms: hw.median, p95_ms: hw.p95, frame_ms: hf.median, frame_p95_ms: hf.p95 });
      rows.push({ measure: `marquee over ${m.marquee.selected} cards (${m.inView} in view)`, ms: mw.median, p95_ms: mw.p95, frame_ms: mf.median, frame_p95_ms: mf.p95 });
      for (const [name, r] of [["floor: one 24 px box moved by transform", m.moved], ["floor: one card's selection toggled", m.toggled]]) {
        const w = stats(r.work), f = stats(r.frames);
        rows.push({ measure: name, ms: w.median, p95_ms: w.p95, frame_ms: f.median, frame_p95_ms: f.p95 });
      }
    } finally {
      await stopApp(driver);
    }
  });

  if (ONLY.has("thumbs")) {
    baseThumbs = await attempt("thumbnails cached, baseline", () => firstPaint(smallApp, small, SMALL_PSDS, true));
    firstRow(`first cards, ${SMALL_PSDS} PSDs, thumbnails cached too (baseline)`, baseThumbs);
    largeThumbs = await attempt("thumbnails cached, large", () => firstPaint(bigApp, big, PSDS, true));
    firstRow(`first cards, ${PSDS} PSDs + ${DESIGNS} designs, thumbnails cached too`, largeThumbs);
  }
  if (process.env.BENCH_VERBOSE) console.log(JSON.stringify({ base, large, baseThumbs, largeThumbs }));
  console.table(rows);
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
