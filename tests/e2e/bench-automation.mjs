// One design on a collection of PSDs through the processing window (a job of the command-line
// tool: job file, --run-job, progress lines, finished marker), against the same renders as a
// batch of the main window's page (the renderJobsStaged run that scripts/bench-batch measures),
// alternating in the same run. A measurement, not a test. Run it with scripts/bench-automation.
//
//   batch:   renderJobsStaged of the design on the set, timed in the page (its preview stage too)
//   direct:  renderJobs of the same job in the page: the runner the window drives, without the window
//   window:  from the "discovered" line to the result line (the window's run), and from the
//            start of the executable to the finished marker (start-up, page, 800 ms pause,
//            run, marker)
//   overhead: window run / direct run - 1 (the window's own cost), and window run / batch - 1

import { execFileSync } from "node:child_process";
import { mkdirSync, rmSync } from "node:fs";
import { dirname, join } from "node:path";
import { env } from "./lib/app.mjs";
import { benchPresets, check, countFiles, runInApp } from "./lib/bench.mjs";
import { followJob, makeAutomationContext, startExecutable, wrapperFor, writeAppSettings, writeCollections, writeJob } from "./lib/cli-driver.mjs";

const MOCKUPS = Number(process.env.BENCH_MOCKUPS || 50);
const SIDE = Number(process.env.BENCH_SIDE || 2000);
const ROUNDS = Number(process.env.BENCH_ROUNDS || 3);

const median = (xs) => {
  const sorted = [...xs].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};
// "median (min..max)" of a list of figures.
const spread = (xs, digits = 2) =>
  `${median(xs).toFixed(digits)} (${Math.min(...xs).toFixed(digits)}..${Math.max(...xs).toFixed(digits)})`;

async function main() {
  const ctx = makeAutomationContext("bench");
  const set = join(ctx.library, "Mockups", "Bench");
  mkdirSync(set, { recursive: true });
  for (const folder of ["Designs", "Mockup images"]) mkdirSync(join(ctx.library, folder), { recursive: true });
  const tool = join(dirname(env.app), "make_mockup");
  const names = [];
  for (let i = 1; i <= MOCKUPS; i++) {
    const name = `mockup-${String(i).padStart(2, "0")}.psd`;
    execFileSync(tool, [join(set, name), String(SIDE), "perspective,warped"]);
    names.push(name);
  }
  const design = join(ctx.designs, "design.png");
  execFileSync(tool, ["--design", design, "1800", "2000", "1"]);
  writeCollections(ctx, [{ id: "bench", name: "Bench", psds: names.map((n) => `Bench/${n}`) }]);
  // The main window shows the library it is given and makes thumbnails of its PSDs, work the
  // processing window never does; its runs get an empty library so that they time the renders.
  const quietLibrary = join(ctx.root, "EmptyLibrary");
  mkdirSync(quietLibrary, { recursive: true });

  // One run of the job in a main window of its own, so that every run starts as cold as the
  // processing window's does (its engine has decoded nothing yet).
  async function pageRun(kind, out) {
    rmSync(out, { recursive: true, force: true });
    writeAppSettings(ctx, { libraryRoot: quietLibrary, outputRoot: out });
    const r = await runInApp(
      `async (t, a) => {
        const adapter = t.adapter;
        const s = await adapter.readSettings();
        const presets = (${benchPresets})(await adapter.readExportFormats(), s.defaultExportFormatId);
        await adapter.writeExportFormats(presets);
        const jobs = [{ designId: "d", primaryDesignPath: a.design, selectedTemplateSetPath: a.set, placementInputs: {}, exportFormatId: s.defaultExportFormatId }];
        let writeStage = null;
        const t0 = performance.now();
        const results = a.kind === "staged"
          ? await adapter.renderJobsStaged(jobs, presets, { onStage: (stage) => { if (stage === "write") writeStage = performance.now(); } })
          : await adapter.renderJobs(jobs, presets);
        const seconds = (performance.now() - t0) / 1000;
        adapter.releaseRenderPreviews();
        return { seconds, previewSeconds: ((writeStage ?? performance.now()) - t0) / 1000, files: results.reduce((n, r) => n + r.files.length, 0) };
      }`,
      { kind, design, set },
      { binary: wrapperFor(ctx) },
    );
    check(r.files === MOCKUPS && countFiles(out) === MOCKUPS, `the ${kind} run wrote ${r.files} files`);
    return r;
  }

  const batch = [];
  const previewStage = [];
  const direct = [];
  const windowRun = [];
  const windowTotal = [];
  for (let round = 1; round <= ROUNDS; round++) {
    // The batch of the main window (the staged run of bench-batch), with the preset that every
    // run uses stored; then the same renders through the page's direct runner, the one the
    // processing window drives.
    const staged = await pageRun("staged", join(ctx.root, `batch-${round}`));
    batch.push(staged.seconds);
    previewStage.push(staged.previewSeconds);
    direct.push((await pageRun("direct", join(ctx.root, `direct-${round}`))).seconds);

    // The same renders as a job of the command-line tool in the processing window.
    const jobOut = join(ctx.root, `window-${round}`);
    rmSync(jobOut, { recursive: true, force: true });
    const id = `bench-${round}`;
    writeAppSettings(ctx);
    const job = writeJob(ctx, { id, kind: "render", inputs: [design], collection: "bench", outputRoot: jobOut });
    const started = performance.now();
    const app = startExecutable(ctx, ["--run-job", job]);
    let discovered = null;
    let result = null;
    const { finished } = await followJob(ctx, id, {
      deadlineMs: 600000,
      onLine: (line) => {
        if (line.phase === "discovered") discovered = performance.now();
        if (line.type === "result" || line.type === "error") result = performance.now();
      },
    });
    const end = performance.now();
    check(finished.ok === true && countFiles(jobOut) === MOCKUPS, `the window's job failed (${countFiles(jobOut)} files)`);
    windowRun.push((result - discovered) / 1000);
    windowTotal.push((end - started) / 1000);
    const exit = await app.exited;
    check(exit.code === 0, `the processing window's process ended with ${exit.code}: ${exit.stderr}`);
    const pct = (a, b) => ((100 * (a - b)) / b).toFixed(1);
    console.log(
      `round ${round}: batch ${batch.at(-1).toFixed(2)} s (previews ${previewStage.at(-1).toFixed(2)} s), ` +
        `page direct run ${direct.at(-1).toFixed(2)} s, window run ${windowRun.at(-1).toFixed(2)} s ` +
        `(${pct(windowRun.at(-1), direct.at(-1))} % over the direct run, ${pct(windowRun.at(-1), batch.at(-1))} % over the batch), ` +
        `start to finished marker ${windowTotal.at(-1).toFixed(2)} s`,
    );
  }
  // Each round's runs came one after the other, so per-round ratios are the fairer figures on a
  // shared machine.
  const overDirect = direct.map((d, i) => (100 * (windowRun[i] - d)) / d);
  const overBatch = batch.map((b, i) => (100 * (windowRun[i] - b)) / b);
  console.log(
    `automation: ${MOCKUPS} renders of ${SIDE} px PSDs, ${ROUNDS} rounds, median (min..max); batch ${spread(batch)} s ` +
      `(previews ${spread(previewStage)} s), page direct run ${spread(direct)} s, processing window ${spread(windowRun)} s; ` +
      `window over the direct run ${spread(overDirect, 1)} %, over the batch ${spread(overBatch, 1)} %; ` +
      `start to finished marker ${spread(windowTotal)} s`,
  );
}

main().then(
  () => process.exit(0),
  (error) => {
    console.error(error);
    process.exit(1);
  },
);
