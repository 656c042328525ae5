// Library scan and thumbnail timings through the real application. A measurement, not a test.
// Run it through the runner: tests/e2e/run.sh --script tests/e2e/bench-library.mjs
//
//   engine    the renderer engine scanning every PSD by file reference, three at a time (baseline)
//   cold      the library store's first pass: listing, scans through the scan cache, cache write
//   warm      a restarted application over the same library: listing and 200 cache answers
//   thumbs    60 template thumbnails with an empty thumbnail cache, then again after a restart
//
// BENCH_PSDS (200), BENCH_SIZE (2000), BENCH_THUMBS (60) change the library.

import { execFileSync } from "node:child_process";
import { chmodSync, mkdirSync, rmSync, writeFileSync } from "node:fs";
import { join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { env, inPage, startApp, stopApp, waitForPage } from "./lib/app.mjs";

const repo = resolve(fileURLToPath(new URL("../..", import.meta.url)));
const generator = process.env.WENDELARK_MOCKUP_GEN || join(repo, "build/bench/mockup_gen");
const COUNT = Number(process.env.BENCH_PSDS || 200);
const SIZE = Number(process.env.BENCH_SIZE || 2000);
const THUMBS = Number(process.env.BENCH_THUMBS || 60);
const SETS = 10;

function check(condition, message) {
  if (!condition) throw new Error(message);
}

async function page(driver, body, args) {
  const reply = await inPage(driver, body, args);
  check(reply.value, `the page failed: ${reply.rejected}`);
  return reply.value;
}

// Points the settings at the library and times one pass of the store in the page.
const STORE_PASS = `async (t, a) => {
  const settings = await t.adapter.readSettings();
  await t.adapter.writeSettings({ ...settings, libraryRoot: a.root });
  const store = t.libraryStoreFor(t.adapter);
  let scans = 0;
  const real = t.adapter.scanPsdTemplate;
  t.adapter.scanPsdTemplate = async (f) => { scans++; return await real(f); };
  const started = performance.now();
  let listed = 0, scanStart = 0, scanEnd = 0;
  const done = new Promise((resolve) => {
    const stop = store.subscribe(() => {
      const s = store.getState();
      if (!listed && s.sets.length > 0) listed = performance.now() - started;
      if (!scanStart && s.phase === "scanning") scanStart = performance.now();
      if (s.scanProgress && s.scanProgress.total > 0 && s.scanProgress.scanned === s.scanProgress.total && !scanEnd) scanEnd = performance.now();
      if (s.libraryRoot === a.root && s.phase === "idle" && s.listingRun > 0) { stop(); resolve(); }
    });
  });
  store.setRoots(a.root);
  await done;
  const ms = performance.now() - started;
  t.adapter.scanPsdTemplate = real;
  const s = store.getState();
  const usable = Object.values(s.scans).filter((r) => r.status === "usable").length;
  return { ms, listed, scanPhase: scanEnd - scanStart, scans, results: Object.keys(s.scans).length, usable };
}`;

const ENGINE_PASS = `async (t, a) => {
  const channel = new t.EngineChannel("renderer");
  const pending = new Map();
  channel.onmessage = (e) => { const m = e.data; if (m.type !== "PROGRESS" && pending.has(m.requestId)) { pending.get(m.requestId)(m); pending.delete(m.requestId); } };
  let next = 0, n = 0, usable = 0;
  const started = performance.now();
  await Promise.all([0, 1, 2].map(async () => {
    while (next < a.files.length) {
      const f = a.files[next++];
      const id = "bench:" + (++n);
      const reply = await new Promise((resolve) => { pending.set(id, resolve);
        channel.postMessage({ type: "SCAN_PSD", requestId: id, path: f.path, name: f.name, buffer: new t.FileRef(f.path, f.sizeBytes, f.modifiedMs) }); });
      if (reply.result && reply.result.status === "usable") usable++;
    }
  }));
  channel.terminate();
  return { ms: performance.now() - started, usable };
}`;

const THUMB_PASS = `async (t, a) => {
  const load = (url) => new Promise((resolve, reject) => { const img = new Image(); img.onload = () => resolve(img.naturalWidth); img.onerror = () => reject("no image"); img.src = url; });
  const started = performance.now();
  const urls = await Promise.all(a.files.map((f) => t.adapter.getTemplateThumbnail(f)));
  const made = performance.now() - started;
  await Promise.all(urls.map(load));
  return { made, shown: performance.now() - started, cached: urls.filter((u) => u.startsWith("asset:")).length };
}`;

async function main() {
  const root = join(env.tmpDir, "bench-library");
  rmSync(root, { recursive: true, force: true });
  const genStarted = Date.now();
  for (let s = 0; s < SETS; s++) {
    execFileSync(generator, [join(root, "Mockups", `Set ${s + 1}`), String(COUNT / SETS), String(SIZE), String(SIZE), `mockup-${s + 1}`]);
  }
  mkdirSync(join(root, "Designs"), { recursive: true });
  console.log(`library: ${COUNT} PSDs of ${SIZE} x ${SIZE}, two placements each (written in ${Date.now() - genStarted} ms)`);

  // As users run it: the debug log off, so the page sends no debug events.
  const binary = join(env.tmpDir, "app-without-debug-log.sh");
  writeFileSync(binary, `#!/bin/sh\nunset WENDELARK_DEBUG_LOG\nexec "${env.app}" "$@"\n`);
  chmodSync(binary, 0o755);
  let driver = await startApp({ binary });
  const rows = [];
  try {
    check((await waitForPage(driver)) === "main", "the main page did not load");
    const listing = await page(driver, `async (t, a) => (await t.adapter.listTemplateSets(a.root + "/Mockups")).flatMap((s) => s.psdFiles)`, { root });
    check(listing.length === COUNT, `listed ${listing.length} PSDs`);
    // The engine's own rate first, so the file cache is warm for both runs alike.
    await page(driver, ENGINE_PASS, { files: listing });
    const engine = await page(driver, ENGINE_PASS, { files: listing });
    check(engine.usable === COUNT, `the engine found ${engine.usable} usable PSDs`);
    const cold = await page(driver, STORE_PASS, { root });
    check(cold.scans === COUNT && cold.usable === COUNT, `cold pass: ${JSON.stringify(cold)}`);
    rows.push({ pass: "engine scan (baseline)", "ms": +engine.ms.toFixed(0), "PSD/s": +(COUNT / (engine.ms / 1000)).toFixed(1) });
    rows.push({ pass: "cold store pass (list, scan, cache write)", "ms": +cold.ms.toFixed(0), "PSD/s": +(COUNT / (cold.ms / 1000)).toFixed(1), "vs engine": `${((cold.ms / engine.ms - 1) * 100).toFixed(1)} %` });
    rows.push({ pass: "  of it the scans", "ms": +cold.scanPhase.toFixed(0), "PSD/s": +(COUNT / (cold.scanPhase / 1000)).toFixed(1), "vs engine": `${((cold.scanPhase / engine.ms - 1) * 100).toFixed(1)} %` });

    const thumbFiles = listing.slice(0, THUMBS);
    rmSync(join(env.appDataDir, "thumbnails"), { recursive: true, force: true });
    const thumbsCold = await page(driver, THUMB_PASS, { files: thumbFiles });
    check(thumbsCold.cached === 0, "cold thumbnails came from the cache");
    rows.push({ pass: `${THUMBS} thumbnails cold`, "ms": +thumbsCold.shown.toFixed(0), "per card ms": +(thumbsCold.shown / THUMBS).toFixed(1) });
    await new Promise((r) => setTimeout(r, 1000)); // the cache stores finish

    await stopApp(driver);
    driver = await startApp({ binary });
    check((await waitForPage(driver)) === "main", "the main page did not load again");
    const warm = await page(driver, STORE_PASS, { root });
    check(warm.scans === 0 && warm.results === COUNT, `warm pass: ${JSON.stringify(warm)}`);
    rows.push({ pass: "warm start (list + cache)", "ms": +warm.ms.toFixed(0), "first listing ms": +warm.listed.toFixed(0) });
    const thumbsWarm = await page(driver, THUMB_PASS, { files: thumbFiles });
    check(thumbsWarm.cached === THUMBS, `warm thumbnails: ${JSON.stringify(thumbsWarm)}`);
    rows.push({ pass: `${THUMBS} thumbnails warm`, "ms": +thumbsWarm.shown.toFixed(0), "per card ms": +(thumbsWarm.shown / THUMBS).toFixed(1) });
  } finally {
    await stopApp(driver);
  }
  console.table(rows);
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
