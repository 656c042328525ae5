// One design on a collection of PSDs through the processing window (a job of the command-line
// tool: job file, --run-job, progress lines, finished marker), against the same renders as a
// batch of the main window's page (the renderJobsStaged run that scripts/bench-batch measures),
// alternating in the same run. A measurement, not a test. Run it with scripts/bench-automation.
//
//   batch:   renderJobsStaged of the design on the set, timed in the page
//   window:  from the "discovered" line to the result line (the window's run), and from the
//            start of the executable to the finished marker (start-up, page, 800 ms pause,
//            run, marker)
//   overhead: window run / batch - 1

import { execFileSync } from "node:child_process";
import { mkdirSync, readdirSync, rmSync } from "node:fs";
import { dirname, join } from "node:path";
import { env, inPage, startApp, stopApp, waitForPage } from "./lib/app.mjs";
import { followJob, makeAutomationContext, startExecutable, wrapperFor, writeAppSettings, writeCollections, writeJob } from "./lib/cli-driver.mjs";

const MOCKUPS = Number(process.env.BENCH_MOCKUPS || 50);
const SIDE = Number(process.env.BENCH_SIDE || 2000);
const ROUNDS = Number(process.env.BENCH_ROUNDS || 2);

function check(condition, message) {
  if (!condition) throw new Error(message);
}

function countFiles(root) {
  let n = 0;
  for (const entry of readdirSync(root, { withFileTypes: true, recursive: true })) if (entry.isFile()) n++;
  return n;
}

const mean = (xs) => xs.reduce((a, b) => a + b, 0) / xs.length;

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
  writeAppSettings(ctx);

  const batch = [];
  const windowRun = [];
  const windowTotal = [];
  for (let round = 1; round <= ROUNDS; round++) {
    // The batch in the main window, with the preset that both runs use stored.
    const out = join(ctx.root, `batch-${round}`);
    rmSync(out, { recursive: true, force: true });
    const driver = await startApp({ binary: wrapperFor(ctx) });
    try {
      check((await waitForPage(driver)) === "main", "the main page did not load");
      const reply = await inPage(
        driver,
        `async (t, a) => {
          const adapter = t.adapter;
          const s = await adapter.readSettings();
          await adapter.writeSettings({ ...s, outputRoot: a.out });
          const presets = (await adapter.readExportFormats()).map((p) =>
            p.id === s.defaultExportFormatId ? { ...p, sizeMode: "custom", customSize: { width: 2000, height: 2000, fit: "contain" } } : p);
          await adapter.writeExportFormats(presets);
          const jobs = [{ designId: "d", primaryDesignPath: a.design, selectedTemplateSetPath: a.set, placementInputs: {}, exportFormatId: s.defaultExportFormatId }];
          const t0 = performance.now();
          const results = await adapter.renderJobsStaged(jobs, presets, {});
          const seconds = (performance.now() - t0) / 1000;
          adapter.releaseRenderPreviews();
          return { seconds, files: results.reduce((n, r) => n + r.files.length, 0) };
        }`,
        { out, design, set },
      );
      check(reply.value, `the page failed: ${reply.rejected}`);
      check(reply.value.files === MOCKUPS && countFiles(out) === MOCKUPS, `the batch wrote ${reply.value.files} files`);
      batch.push(reply.value.seconds);
    } finally {
      await stopApp(driver);
    }

    // The same renders as a job of the command-line tool in the processing window.
    const jobOut = join(ctx.root, `window-${round}`);
    rmSync(jobOut, { recursive: true, force: true });
    const id = `bench-${round}`;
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
    console.log(
      `round ${round}: batch ${batch.at(-1).toFixed(2)} s; window run ${windowRun.at(-1).toFixed(2)} s, ` +
        `start to finished marker ${windowTotal.at(-1).toFixed(2)} s`,
    );
  }
  const b = mean(batch);
  const w = mean(windowRun);
  console.log(
    `automation: ${MOCKUPS} renders of ${SIDE} px PSDs; batch ${b.toFixed(2)} s, processing window ${w.toFixed(2)} s ` +
      `(overhead ${((100 * (w - b)) / b).toFixed(1)} %), start to finished marker ${mean(windowTotal).toFixed(2)} s`,
  );
}

main().then(
  () => process.exit(0),
  (error) => {
    console.error(error);
    process.exit(1);
  },
);
