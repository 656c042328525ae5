// `wendelark render` of one design on MOCKUPS PSDs, from the command to its exit, against the
// same renders through the page's batch runner (the path of scripts/bench-batch) in the same
// run. A measurement, not a test. Run it with scripts/bench-cli.
//
//   batch: the page's renderJobsStaged in an app that is already open (previews, then writes)
//   cli:   build/wendelark render --set Bench --output <folder>: the checks, the job file, the
//          start of the app, the processing window's render and the progress it reports
//   warm:  the same while the app is already running: the job goes over its single-instance
//          socket and the running app opens the processing window
// Both use the stored export format etsy-jpg-300 made 2000 px JPEGs (as scripts/bench-batch).
// They alternate ROUNDS times; the figures are the best round of each (the machine is shared)
// and the medians.

import { execFileSync, spawn } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, readdirSync, rmSync } from "node:fs";
import { dirname, join } from "node:path";
import { env } from "./lib/app.mjs";
import { benchFolders, benchPresets, check, countFiles, runInApp } from "./lib/bench.mjs";

const MOCKUPS = Number(process.env.BENCH_MOCKUPS || 50);
const SIDE = Number(process.env.BENCH_SIDE || 2500);
const ROUNDS = Number(process.env.BENCH_ROUNDS || 3);

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
async function batchOnce(work, library, set, design, out) {
  const r = await runInApp(
    `async (t, a) => {
      const adapter = t.adapter;
      ${benchFolders}
      const presets = (${benchPresets})(await adapter.readExportFormats(), "etsy-jpg-300");
      await t.invoke("write_export_formats", { presets });
      const jobs = [{ designId: "d0", primaryDesignPath: a.design, selectedTemplateSetPath: a.set, placementInputs: {}, exportFormatId: "etsy-jpg-300" }];
      const t0 = performance.now();
      const results = await adapter.renderJobsStaged(jobs, presets, {});
      const seconds = (performance.now() - t0) / 1000;
      adapter.releaseRenderPreviews();
      return { seconds, files: results.reduce((n, r) => n + r.files.length, 0), failures: results.filter((r) => r.status !== "success").map((r) => r.error) };
    }`,
    { library, set, design, out },
  );
  check(r.failures.length === 0, `failed: ${r.failures.join(" | ")}`);
  check(countFiles(out) === MOCKUPS, `the batch wrote ${countFiles(out)} files`);
  return r.seconds;
}

function appsRunning(jobs) {
  for (const pid of readdirSync("/proc").filter((n) => /^\d+$/.test(n))) {
    try {
      const cmdline = readFileSync(`/proc/${pid}/cmdline`, "utf8");
      if (cmdline.includes("--run-job") && cmdline.includes(jobs)) return true;
    } catch {
      // gone meanwhile
    }
  }
  return false;
}

function appEnv(work) {
  const runtime = join(work, "runtime");
  mkdirSync(runtime, { recursive: true, mode: 0o700 });
  const childEnv = {
    ...process.env,
    XDG_RUNTIME_DIR: runtime,
    WENDELARK_APP_EXE: env.app,
    WENDELARK_E2E_HEADLESS: "1",
    GDK_BACKEND: "x11",
    DISPLAY: process.env.WENDELARK_E2E_DISPLAY,
  };
  delete childEnv.WENDELARK_DISABLE_SINGLE_INSTANCE;
  delete childEnv.WENDELARK_E2E_AUTOMATION;
  return childEnv;
}

async function cliOnce(work, design, out, { warm = false } = {}) {
  const childEnv = appEnv(work);
  const t0 = performance.now();
  const child = spawn(join(dirname(env.app), "wendelark"), ["render", design, "--set", "Bench", "--output", out, "--json"], {
    env: childEnv,
    stdio: ["ignore", "pipe", "pipe"],
  });
  let stdout = "";
  let stderr = "";
  child.stdout.on("data", (d) => (stdout += d));
  child.stderr.on("data", (d) => (stderr += d));
  const code = await new Promise((r) => child.on("exit", r));
  const seconds = (performance.now() - t0) / 1000;
  check(code === 0, `wendelark exited ${code}: ${stderr}${stdout}`);
  check(JSON.parse(stdout).succeeded === MOCKUPS, "not every file was rendered");
  check(countFiles(out) === MOCKUPS, `the tool wrote ${countFiles(out)} files`);
  // The processing window closes itself after a clean run; the next round waits for that.
  const jobs = join(process.env.WENDELARK_APP_DATA_DIR, "automation", "jobs");
  while (!warm && appsRunning(jobs)) await new Promise((r) => setTimeout(r, 50));
  return seconds;
}

async function main() {
  const work = join(env.tmpDir, "bench-cli");
  rmSync(work, { recursive: true, force: true });
  const library = join(work, "Library");
  const set = join(library, "Mockups", "Bench");
  mkdirSync(set, { recursive: true });
  for (const folder of ["Designs", "Mockup images"]) mkdirSync(join(library, folder), { recursive: true });
  const tool = join(dirname(env.app), "make_mockup");
  for (let i = 1; i <= MOCKUPS; i++) execFileSync(tool, [join(set, `mockup-${String(i).padStart(2, "0")}.psd`), String(SIDE), "perspective,warped"]);
  const design = join(work, "design.png");
  execFileSync(tool, ["--design", design, "1800", "2000", "1"]);

  const batch = [];
  const cli = [];
  const warm = [];
  for (let round = 0; round < ROUNDS; round++) {
    batch.push(await batchOnce(work, library, set, design, join(work, `out-batch-${round}`)));
    cli.push(await cliOnce(work, design, join(work, `out-cli-${round}`)));
    // The app running in the background (its main window), as a user's app often is.
    const app = spawn(env.app, [], { env: appEnv(work), stdio: "ignore" });
    const socket = join(work, "runtime", "com.wendelark.desktop-si.sock");
    for (let i = 0; i < 400 && !existsSync(socket); i++) await new Promise((r) => setTimeout(r, 50));
    // Its main window has loaded and settled before the measured run.
    await new Promise((r) => setTimeout(r, 4000));
    try {
      warm.push(await cliOnce(work, design, join(work, `out-warm-${round}`), { warm: true }));
    } finally {
      app.kill("SIGTERM");
      await new Promise((r) => app.on("exit", r));
    }
    console.log(`round ${round + 1}: batch ${batch.at(-1).toFixed(2)} s, cli ${cli.at(-1).toFixed(2)} s, cli to the running app ${warm.at(-1).toFixed(2)} s`);
  }
  const pct = (x, base) => `${((100 * (x - base)) / base).toFixed(1)} %`;
  const best = (xs) => Math.min(...xs);
  console.log(`medians: batch ${median(batch).toFixed(2)} s, cli ${median(cli).toFixed(2)} s (${pct(median(cli), median(batch))}), to the running app ${median(warm).toFixed(2)} s (${pct(median(warm), median(batch))})`);
  console.log(
    `cli: ${MOCKUPS} renders of ${SIDE} px in ${best(cli).toFixed(2)} s from the command to its exit (app started by the tool), ` +
      `${best(warm).toFixed(2)} s with the app running; batch ${best(batch).toFixed(2)} s; ` +
      `the tool and its hand-off add ${pct(best(cli), best(batch))} (${pct(best(warm), best(batch))} with the app running)`,
  );
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
