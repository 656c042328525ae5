// The Generate page's batch through the real application, against the engine alone in the same
// run. A measurement, not a test. Run it with scripts/bench-generate.
//
//   page:         from the press on Render to the last rendered file written (the reply of the
//                 last write_rendered_file_raw), DESIGNS x MOCKUPS images with the default preset
//   engine alone: the same RENDER_PSD requests on the engine channel, with the concurrency the
//                 page uses, results kept in the backend and let go (no previews, no writes)
//   frames:       the longest gap between two animation frames of the page while the batch runs
//
// The engine-alone pass runs before and after the page's batch; its mean is the baseline.
// BENCH_DESIGNS, BENCH_MOCKUPS and BENCH_SIDE change the batch; BENCH_ENGINE_PASSES=1 skips the
// second engine-alone pass. BENCH_HIDE_RESULTS=1 closes the results dialog, BENCH_NO_SHADER=1
// refuses WebGL, BENCH_CSS adds style rules before the batch: to find what the page's painting
// costs, read with the CPU seconds by thread it prints.

import { execFileSync, spawn } from "node:child_process";
import { chmodSync, mkdirSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { env, inPage, screenshot, startApp, stopApp, waitForPage } from "./lib/app.mjs";

const DESIGNS = Number(process.env.BENCH_DESIGNS || 12);
const MOCKUPS = Number(process.env.BENCH_MOCKUPS || 10);
const SIDE = Number(process.env.BENCH_SIDE || 4000);
const FRAME_LIMIT_MS = 50;
// 1 measures the engine alone only before the batch (a long batch on a slow machine).
const ENGINE_PASSES = Number(process.env.BENCH_ENGINE_PASSES || 2);
// 1 hides the results dialog once the batch has started (what the page costs without it).
const HIDE_RESULTS = process.env.BENCH_HIDE_RESULTS === "1";
const NO_SHADER = process.env.BENCH_NO_SHADER === "1";
// Extra style rules put into the page before the batch (to find what its painting costs).
const EXTRA_CSS = process.env.BENCH_CSS || "";
// A file to record the web process's main thread into with perf for the first BENCH_PERF_SECONDS of the batch
// (every thread of it with BENCH_PERF_ALL=1: the compositor and the software GL threads too).
const PERF_FILE = process.env.BENCH_PERF || "";
const PERF_ALL = process.env.BENCH_PERF_ALL === "1";
const PERF_SECONDS = Number(process.env.BENCH_PERF_SECONDS || 30);
// The same for the application's own process (the backend and its engine).
const PERF_APP_FILE = process.env.BENCH_PERF_APP || "";
// A name prefix for screenshots (light and dark) before the batch, BENCH_SHOT_SECONDS into it and after it,
// in the harness's artifacts folder; the shots themselves slow the batch down.
const SHOTS = process.env.BENCH_SHOTS || "";
const SHOT_SECONDS = Number(process.env.BENCH_SHOT_SECONDS || 20);

// The sizes of the files under root (none when it cannot be read).
function fileSizes(root) {
  try {
    return readdirSync(root, { withFileTypes: true, recursive: true })
      .filter((entry) => entry.isFile())
      .map((entry) => statSync(join(entry.parentPath ?? entry.path, entry.name)).size);
  } catch {
    return [];
  }
}

// CPU seconds by thread name of every process started with this data folder (the
// application and its web process), from /proc.
function cpuByThread(dataDir) {
  const out = {};
  const tick = 100;
  for (const pid of readdirSync("/proc").filter((n) => /^\d+$/.test(n))) {
    let environ;
    try {
      environ = readFileSync(`/proc/${pid}/environ`, "latin1");
    } catch {
      continue;
    }
    if (!environ.includes(`WENDELARK_APP_DATA_DIR=${dataDir}\0`)) continue;
    const proc = readFileSync(`/proc/${pid}/comm`, "latin1").trim();
    for (const tid of readdirSync(`/proc/${pid}/task`)) {
      try {
        const stat = readFileSync(`/proc/${pid}/task/${tid}/stat`, "latin1");
        const name = stat.slice(stat.indexOf("(") + 1, stat.lastIndexOf(")"));
        const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
        const seconds = (Number(fields[11]) + Number(fields[12])) / tick;
        const key = `${proc}/${name.replace(/\d+$/, "#")}`;
        out[key] = (out[key] ?? 0) + seconds;
      } catch {
        // the thread ended meanwhile
      }
    }
  }
  return out;
}

// The process of the application started with this data folder whose name starts so (the web
// process's main thread has its pid).
function processOf(dataDir, name) {
  for (const pid of readdirSync("/proc").filter((n) => /^\d+$/.test(n))) {
    try {
      if (!readFileSync(`/proc/${pid}/comm`, "latin1").startsWith(name)) continue;
      if (readFileSync(`/proc/${pid}/environ`, "latin1").includes(`WENDELARK_APP_DATA_DIR=${dataDir}\0`)) return pid;
    } catch {
      // gone meanwhile
    }
  }
  return null;
}

function cpuSpent(before, after) {
  return Object.entries(after)
    .map(([name, s]) => [name, s - (before[name] ?? 0)])
    .filter(([, s]) => s >= 0.05)
    .sort((x, y) => y[1] - x[1])
    .map(([name, s]) => `${name} ${s.toFixed(2)}`)
    .join(", ");
}

function check(condition, message) {
  if (!condition) throw new Error(message);
}

async function waitFor(driver, what, script, args = [], timeoutMs = 120000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await driver.executeScript(script, ...args);
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 200));
  }
}

// The engine alone: every design on every mockup, `concurrency` requests at a time.
const ENGINE_ALONE = `async (t, a) => {
  const presets = await t.adapter.readExportFormats();
  const preset = presets.find((p) => p.id === a.presetId);
  const pairs = [];
  for (const design of a.designs) for (const mockup of a.mockups) pairs.push([design, mockup]);
  const channel = new t.EngineChannel("renderer");
  const pending = new Map();
  channel.onmessage = (e) => { if (e.data.type !== "PROGRESS") pending.get(e.data.requestId)?.(e.data); };
  const one = (id, design, template) => new Promise((done) => {
    pending.set(id, done);
    channel.postMessage({ type: "RENDER_PSD", requestId: id, $keepResults: true, templatePath: template, templateName: "m",
      templateBuffer: new t.FileRef(template), primaryDesignName: "d", primaryDesignBuffer: new t.FileRef(design),
      primaryDesignMimeType: "image/png", placementDesignBuffers: {}, placementMode: { pastingMode: "contentFit", alignment: "center" },
      exportFormat: preset });
  });
  const handles = [];
  let next = 0;
  // The main thread's stalls while only the engine works: the baseline for the page's.
  const stalls = [];
  let beat = performance.now();
  const timer = setInterval(() => { const now = performance.now(); stalls.push(now - beat); beat = now; }, 5);
  // And the page's frames meanwhile, with nothing on it moving.
  const frames = [];
  let watching = true;
  let last = null;
  const tick = (now) => { if (last !== null) frames.push(now - last); last = now; if (watching) requestAnimationFrame(tick); };
  requestAnimationFrame(tick);
  let requestMs = 0;
  const t0 = performance.now();
  await Promise.all(Array.from({ length: a.concurrency }, async () => {
    while (next < pairs.length) {
      const i = next++;
      const sent = performance.now();
      const r = await one("e" + a.round + "-" + i, pairs[i][0], pairs[i][1]);
      requestMs += performance.now() - sent;
      if (r.type !== "RENDER_PSD_RESULT") throw new Error(r.message);
      handles.push(r.result.bytes.$handle);
    }
  }));
  const seconds = (performance.now() - t0) / 1000;
  clearInterval(timer);
  watching = false;
  channel.terminate();
  await t.invoke("release_engine_results", { handles });
  return { seconds, renders: pairs.length, requestMs: requestMs / pairs.length, stallLongest: Math.max(0, ...stalls), stallsOver: stalls.filter((f) => f > a.limit).length,
    frames: frames.length, frameLongest: Math.max(0, ...frames), framesOver: frames.filter((f) => f > a.limit).length };
}`;

async function main() {
  const work = join(env.tmpDir, "bench-generate");
  rmSync(work, { recursive: true, force: true });
  const library = join(work, "Library");
  const set = join(library, "Mockups", "Bench");
  const designSet = join(library, "Designs", "Bench");
  const out = join(work, "out");
  mkdirSync(set, { recursive: true });
  mkdirSync(designSet, { recursive: true });
  const tool = join(dirname(env.app), "make_mockup");
  const mockups = Array.from({ length: MOCKUPS }, (_, i) => join(set, `mockup-${String(i + 1).padStart(2, "0")}.psd`));
  const designs = Array.from({ length: DESIGNS }, (_, i) => join(designSet, `design-${String(i + 1).padStart(2, "0")}.png`));
  mockups.forEach((path) => execFileSync(tool, [path, String(SIDE), "perspective"]));
  designs.forEach((path, i) => execFileSync(tool, ["--design", path, "1800", "2000", String(i + 1)]));

  const data = join(work, "data");
  mkdirSync(data, { recursive: true });
  writeFileSync(
    join(data, "settings.json"),
    JSON.stringify({ settingsVersion: 2, libraryRoot: library, outputRoot: out, defaultExportFormatId: "etsy-jpg-300", renderConcurrency: "auto", previewQuality: "fast" }),
  );
  const wrapper = join(work, "run-app.sh");
  writeFileSync(wrapper, `#!/bin/sh\n${process.env.BENCH_APP_ENV ?? ""} WENDELARK_APP_DATA_DIR='${data}' exec '${env.app}' "$@"\n`);
  chmodSync(wrapper, 0o755);

  const driver = await startApp({ binary: wrapper });
  try {
    check((await waitForPage(driver)) === "main", "the main page did not load");
    const setup = await inPage(driver, `async (t) => ({ cores: await t.adapter.detectRenderConcurrency() })`);
    check(setup.value, `reading the core count failed: ${setup.rejected}`);
    const { cores } = setup.value;
    const presetId = "etsy-jpg-300";
    const concurrency = Math.min(DESIGNS * MOCKUPS, Math.max(1, Math.min(Math.max(1, cores - 2), Math.floor(cores * 0.66))));

    await waitFor(driver, "the shell", `return document.querySelector('[data-testid="desktop-shell"]')?.dataset.zoomReady === "true"`);
    await driver.executeScript(`document.querySelector('[data-testid="nav-render"]').click()`);
    await waitFor(
      driver,
      "the scanned library",
      `return document.querySelector('.generate-view')?.dataset.busy === "false" && document.querySelectorAll('[data-testid="generate-mockup-row"]').length === ${MOCKUPS}`,
      [],
      600000,
    );
    // Every mockup (the first listing selects the usable ones) and every design.
    const selected = () => driver.executeScript(`return document.querySelectorAll('[data-testid="generate-selected-mockup"]').length`);
    if ((await selected()) !== MOCKUPS) {
      for (const path of mockups) {
        const name = path.split("/").pop();
        await driver.executeScript(`document.querySelector('[data-testid="generate-mockup-row"][aria-label="${name}"]:not([aria-pressed="true"])')?.click()`);
      }
    }
    for (const path of designs) {
      const name = path.split("/").pop();
      await driver.executeScript(`document.querySelector('[data-testid="generate-design-tile"][aria-label="${name}"]').click()`);
    }
    await waitFor(
      driver,
      "the whole batch chosen",
      `return document.querySelectorAll('[data-testid="generate-selected-mockup"]').length === ${MOCKUPS} &&
              document.querySelectorAll('[data-testid="generate-design-chip"]').length === ${DESIGNS}`,
      [],
      20000,
    );

    const engine = async (round) => {
      if (PERF_APP_FILE && round === 1) {
        const app = processOf(data, "wendelark");
        if (app) spawn("perf", ["record", "-F", "499", "-p", app, "-o", `${PERF_APP_FILE}.engine`, "--", "sleep", "7"], { stdio: "ignore" });
      }
      const r = await inPage(driver, ENGINE_ALONE, { designs, mockups, presetId, concurrency, round, limit: FRAME_LIMIT_MS });
      check(r.value, `engine alone failed: ${r.rejected}`);
      return r.value;
    };
    const shots = async (when) => {
      for (const theme of ["light", "dark"]) {
        await driver.executeScript(`document.documentElement.classList.toggle("dark", arguments[0] === "dark")`, theme);
        await screenshot(driver, `${SHOTS}-${when}-${theme}`);
      }
      await driver.executeScript(`document.documentElement.classList.remove("dark")`);
    };
    if (SHOTS) await shots("before");
    const cpuAtStart = cpuByThread(data);
    const before = await engine(1);
    const cpuAfterEngine = cpuByThread(data);

    // The page's batch: the press on Render to the reply of the last file write, with the frames
    // of the page watched throughout.
    const started = await inPage(
      driver,
      `async () => {
        const realFetch = window.fetch;
        const bench = (window.__bench = { writes: 0, lastWrite: 0, frames: [], watching: true });
        // Time spent waiting on each backend command the write stage sends, by name.
        bench.commands = {};
        // Engine requests in flight, as [sent, answered] pairs, to tell waiting on the page from
        // slower renders.
        bench.engine = [];
        // CSS animations started during the batch, by name (each keeps the compositor busy).
        bench.animations = {};
        document.addEventListener("animationstart", (event) => {
          if (bench.watching) bench.animations[event.animationName] = (bench.animations[event.animationName] ?? 0) + 1;
        }, true);
        window.fetch = async (url, init) => {
          const sent = performance.now();
          const response = await realFetch(url, init);
          if (String(url).includes("__engine/renderer")) bench.engine.push([sent, performance.now()]);
          const name = String(url).split("/").pop();
          if (!String(url).includes("__engine") && !String(url).includes("__result")) {
            const c = (bench.commands[name] ??= { count: 0, ms: 0 });
            c.count++;
            c.ms += performance.now() - sent;
          }
          if (name === "write_rendered_file_raw" && response.ok) { bench.writes++; bench.lastWrite = performance.now(); bench.firstWrite ??= bench.lastWrite; }
          return response;
        };
        // The web view's own frame pace first, with the page at rest.
        const idle = [];
        await new Promise((done) => {
          let prev = null;
          const step = (now) => { if (prev !== null) idle.push(now - prev); prev = now; if (idle.length < 60) requestAnimationFrame(step); else done(); };
          requestAnimationFrame(step);
        });
        bench.idle = idle;
        let last = null;
        // Each long frame with what the page showed when it ended, to tell which update it held.
        bench.long = [];
        const tick = (now) => {
          if (last !== null) {
            bench.frames.push(now - last);
            if (now - last > ${FRAME_LIMIT_MS}) {
              bench.long.push({ at: last - bench.start, gap: now - last, writes: bench.writes,
                tiles: document.querySelectorAll('[data-testid="generate-result-tile"]').length,
                stage: document.querySelector('[data-testid="generate-stage"]')?.dataset.stage ?? "none" });
            }
          }
          last = now;
          if (bench.watching) requestAnimationFrame(tick);
        };
        requestAnimationFrame(tick);
        await new Promise((done) => requestAnimationFrame(() => done()));
        // The main thread's stalls, whether or not the web view asks for frames meanwhile.
        bench.stalls = [];
        let beat = performance.now();
        bench.stallsAt = [];
        bench.beat = setInterval(() => {
          const now = performance.now();
          bench.stalls.push(now - beat);
          if (now - beat > ${FRAME_LIMIT_MS}) bench.stallsAt.push({ at: beat - bench.start, gap: now - beat });
          beat = now;
        }, 5);
        bench.start = performance.now();
        if (${NO_SHADER}) window.__wendelarkTest.refuseWebGL = true;
        if (${JSON.stringify(EXTRA_CSS)}) document.head.appendChild(Object.assign(document.createElement("style"), { textContent: ${JSON.stringify(EXTRA_CSS)} }));
        document.querySelector('[data-testid="generate-render-button"]').click();
        // The press's own script work (the page's update for it included), apart from its frame.
        bench.pressMs = performance.now() - bench.start;
        if (${HIDE_RESULTS}) {
          await new Promise((done) => setTimeout(done, 200));
          [...document.querySelectorAll('[data-testid="generate-results"] button')].find((b) => b.textContent.trim() === "Done")?.click();
        }
        return true;
      }`,
    );
    check(started.value, `the batch did not start: ${started.rejected}`);
    if (PERF_FILE) {
      const web = processOf(data, "WebKitWebProces");
      if (web) spawn("perf", ["record", "-F", "499", PERF_ALL ? "-p" : "-t", web, "-o", PERF_FILE, "--", "sleep", String(PERF_SECONDS)], { stdio: "ignore" });
    }
    if (PERF_APP_FILE) {
      const app = processOf(data, "wendelark");
      if (app) spawn("perf", ["record", "-F", "499", "-p", app, "-o", PERF_APP_FILE, "--", "sleep", String(PERF_SECONDS)], { stdio: "ignore" });
    }
    const total = DESIGNS * MOCKUPS;
    if (SHOTS) {
      await new Promise((resolve) => setTimeout(resolve, SHOT_SECONDS * 1000));
      await shots("during");
    }
    await waitFor(driver, "every file written", `return window.__bench.writes >= ${total} && !document.querySelector('[data-testid="generate-progress"]')`, [], 1800000);
    const page = await inPage(
      driver,
      `async () => {
        const b = window.__bench;
        b.watching = false;
        clearInterval(b.beat);
        const stalls = [...b.stalls].sort((x, y) => x - y);
        const frames = b.frames;
        const sorted = [...frames].sort((x, y) => x - y);
        const spans = b.engine.filter(([sent]) => sent >= b.start);
        const busy = spans.reduce((sum, [s, e]) => sum + (e - s), 0);
        const lastAnswer = Math.max(b.start, ...spans.map(([, e]) => e));
        return {
          engineInFlight: busy / Math.max(1, lastAnswer - b.start),
          engineRequestMs: busy / Math.max(1, spans.length),
          engineRequests: spans.length,
          animations: Object.entries(b.animations).map(([name, n]) => name + " " + n + "×").join(", ") || "none",
          firstRequestMs: spans.length ? Math.min(...spans.map(([sent]) => sent)) - b.start : 0,
          seconds: (b.lastWrite - b.start) / 1000,
          pressMs: b.pressMs,
          longStalls: [...b.stallsAt].sort((x, y) => y.gap - x.gap).slice(0, 5).map((f) => f.gap.toFixed(0) + " ms at " + (f.at / 1000).toFixed(2) + " s").join("; "),
          previewSeconds: ((b.firstWrite ?? b.lastWrite) - b.start) / 1000,
          commands: Object.entries(b.commands).map(([name, c]) => name + " " + c.count + "× " + (c.ms / c.count).toFixed(0) + " ms").join(", "),
          writes: b.writes,
          frames: frames.length,
          longest: sorted.at(-1) ?? 0,
          p99: sorted[Math.floor(sorted.length * 0.99)] ?? 0,
          over: frames.filter((f) => f > ${FRAME_LIMIT_MS}).length,
          idleLongest: Math.max(...b.idle),
          stallLongest: stalls.at(-1) ?? 0,
          stallsOver: b.stalls.filter((f) => f > ${FRAME_LIMIT_MS}).length,
          idleMedian: [...b.idle].sort((x, y) => x - y)[Math.floor(b.idle.length / 2)],
          longFrames: [...b.long].sort((x, y) => y.gap - x.gap).slice(0, 5)
            .map((f) => f.gap.toFixed(0) + " ms at " + (f.at / 1000).toFixed(2) + " s (" + f.stage + ", " + f.tiles + " tiles, " + f.writes + " written)").join("; "),
        };
      }`,
    );
    check(page.value, `reading the batch failed: ${page.rejected}`);
    if (SHOTS) await shots("after");
    const cpuAfterPage = cpuByThread(data);
    const p = page.value;
    const writtenSizes = fileSizes(out);
    check(writtenSizes.length === total, `${writtenSizes.length} files on disk, ${total} expected`);
    const after = ENGINE_PASSES > 1 ? await engine(2) : before;
    const engineSeconds = (before.seconds + after.seconds) / 2;
    const overhead = (100 * (p.seconds - engineSeconds)) / engineSeconds;

    console.log(`${DESIGNS} designs x ${MOCKUPS} mockups of ${SIDE} x ${SIDE}, concurrency ${concurrency} of ${cores} cores`);
    console.log(
      `engine alone: ${before.seconds.toFixed(2)} s before` + (ENGINE_PASSES > 1 ? `, ${after.seconds.toFixed(2)} s after the batch` : "") + `; main thread meanwhile busy at most ` +
        `${Math.max(before.stallLongest, after.stallLongest).toFixed(1)} ms at a stretch, ${before.stallsOver + (ENGINE_PASSES > 1 ? after.stallsOver : 0)} stretches over ${FRAME_LIMIT_MS} ms; ` +
        `its frames (nothing moving) ${before.frames + (ENGINE_PASSES > 1 ? after.frames : 0)}, longest ${Math.max(before.frameLongest, after.frameLongest).toFixed(1)} ms, ` +
        `${before.framesOver + (ENGINE_PASSES > 1 ? after.framesOver : 0)} over ${FRAME_LIMIT_MS} ms`,
    );
    console.log(
      `frames: idle median ${p.idleMedian.toFixed(1)} ms, longest ${p.idleLongest.toFixed(1)} ms; during the batch ${p.frames} frames, ` +
        `99th percentile ${p.p99.toFixed(1)} ms, longest ${p.longest.toFixed(1)} ms, ${p.over} over ${FRAME_LIMIT_MS} ms; ` +
        `main thread busy at most ${p.stallLongest.toFixed(1)} ms at a stretch, ${p.stallsOver} stretches over ${FRAME_LIMIT_MS} ms`,
    );
    console.log(`longest frames: ${p.longFrames}; the press on Render itself ${p.pressMs.toFixed(0)} ms of script`);
    console.log(`longest main-thread stalls: ${p.longStalls}`);
    console.log(`CPU seconds by thread, engine alone: ${cpuSpent(cpuAtStart, cpuAfterEngine)}`);
    console.log(`CPU seconds by thread, the page's batch: ${cpuSpent(cpuAfterEngine, cpuAfterPage)}`);
    console.log(`engine alone: each request ${before.requestMs.toFixed(0)} ms on average`);
    console.log(`engine requests of the page: ${p.engineRequests}, each ${p.engineRequestMs.toFixed(0)} ms on average, ${p.engineInFlight.toFixed(2)} in flight on average until the last answer, the first sent ${p.firstRequestMs.toFixed(0)} ms after the press`);
    // The write stage follows the rendering of each chunk and flushes every file to disk: its
    // time is the disk's, which the engine-alone pass (no writes) does not pay.
    const written = writtenSizes.reduce((sum, size) => sum + size, 0);
    const renderingOverhead = (100 * (p.previewSeconds - engineSeconds)) / engineSeconds;
    console.log(
      `page stages: until the first file written ${p.previewSeconds.toFixed(2)} s (${renderingOverhead.toFixed(1)} % over the engine alone), ` +
        `from it to the last ${(p.seconds - p.previewSeconds).toFixed(2)} s (${(written / 1e6).toFixed(0)} MB written and flushed)`,
    );
    console.log(`commands (mean wait): ${p.commands}`);
    console.log(`animations started: ${p.animations}`);
    console.log(
      `generate: ${total} files in ${p.seconds.toFixed(2)} s (${(total / p.seconds).toFixed(2)} renders/s); ` +
        `engine alone ${engineSeconds.toFixed(2)} s (${(total / engineSeconds).toFixed(2)} renders/s); ` +
        `page adds ${overhead.toFixed(1)} %; longest frame ${p.longest.toFixed(1)} ms`,
    );
  } finally {
    await stopApp(driver);
  }
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
