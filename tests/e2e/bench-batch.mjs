// A render batch through the real application, against the engine alone in the same run.
// A measurement, not a test. Run it with scripts/bench-batch.
//
//   batch:        the page's renderJobsStaged of DESIGNS x MOCKUPS jobs (previews, then writes)
//   engine alone: the same RENDER_PSD requests on the engine channel with the same
//                 concurrency, results kept in the backend and let go (no naming, no writes)
//   moving bytes: every byte the page sent to or received from the backend during the batch
//                 (commands, engine frames, previews shown), timed at the transport rates
//                 measured in the same run

import { execFileSync } from "node:child_process";
import { mkdirSync, rmSync } from "node:fs";
import { dirname, join } from "node:path";
import { env } from "./lib/app.mjs";
import { benchFolders, benchPresets, check, countFiles, runInApp } from "./lib/bench.mjs";

const DESIGNS = Number(process.env.BENCH_DESIGNS || 4);
const MOCKUPS = Number(process.env.BENCH_MOCKUPS || 6);
const SIDE = Number(process.env.BENCH_SIDE || 4000);
const MB = 1024 * 1024;

async function main() {
  const work = join(env.tmpDir, "bench-batch");
  rmSync(work, { recursive: true, force: true });
  const set = join(work, "Library", "Mockups", "Bench");
  const designs = join(work, "designs");
  const out = join(work, "out");
  mkdirSync(set, { recursive: true });
  mkdirSync(designs, { recursive: true });
  const tool = join(dirname(env.app), "make_mockup");
  for (let i = 1; i <= MOCKUPS; i++) execFileSync(tool, [join(set, `mockup-${i}.psd`), String(SIDE), "perspective,warped"]);
  for (let i = 1; i <= DESIGNS; i++) execFileSync(tool, ["--design", join(designs, `design-${i}.png`), "1800", "2000", String(i)]);

  const r = await runInApp(
      `async (t, a) => {
        const adapter = t.adapter;
        ${benchFolders}
        const presets = (${benchPresets})(await adapter.readExportFormats(), "etsy-jpg-300");
        const preset = presets.find((p) => p.id === "etsy-jpg-300");
        const jobs = a.designs.map((path, i) => ({
          designId: "d" + i, primaryDesignPath: path, selectedTemplateSetPath: a.set, placementInputs: {}, exportFormatId: "etsy-jpg-300",
        }));
        const cores = await adapter.detectRenderConcurrency();
        const auto = Math.max(1, Math.min(Math.max(1, cores - 2), Math.floor(cores * 0.66)));
        const concurrency = Math.min(jobs.length, auto);

        // Transport rates of this run: 8 MB up and 8 MB down through test-only routes.
        const big = new Uint8Array(8 * 1024 * 1024);
        let t0 = performance.now();
        await t.invokeRaw("__echo_len", big);
        const upRate = big.byteLength / ((performance.now() - t0) / 1000);
        t0 = performance.now();
        const down = await t.invoke("__blob", { size: big.byteLength });
        const downRate = down.byteLength / ((performance.now() - t0) / 1000);

        // Engine alone: the same renders, same concurrency, straight on the engine channel.
        const pairs = [];
        for (const path of a.designs) for (const m of a.mockups) pairs.push([path, m]);
        t0 = performance.now();
        let next = 0;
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
        await Promise.all(Array.from({ length: concurrency }, async () => {
          while (next < pairs.length) {
            const i = next++;
            const r = await one("e" + i, pairs[i][0], pairs[i][1]);
            if (r.type !== "RENDER_PSD_RESULT") throw new Error(r.message);
            handles.push(r.result.bytes.$handle);
          }
        }));
        const engineSeconds = (performance.now() - t0) / 1000;
        channel.terminate();
        await t.invoke("release_engine_results", { handles });

        // The batch, with every byte the page moves counted.
        let up = 0, downBytes = 0;
        const realFetch = window.fetch;
        window.fetch = async (url, init) => {
          const body = init && init.body;
          if (typeof body === "string") up += new TextEncoder().encode(body).byteLength;
          else if (body && body.byteLength !== undefined) up += body.byteLength;
          const response = await realFetch(url, init);
          const length = Number(response.headers.get("Content-Length") || 0);
          if (length > 0) downBytes += length;
          else { const copy = response.clone(); downBytes += (await copy.arrayBuffer()).byteLength; }
          return response;
        };
        const previews = [];
        t0 = performance.now();
        const results = await adapter.renderJobsStaged(jobs, presets, {
          onPreview: (item) => previews.push(fetch(item.previewUrl).then((r) => r.arrayBuffer()).then((b) => b.byteLength)),
        });
        const batchSeconds = (performance.now() - t0) / 1000;
        window.fetch = realFetch;
        const previewBytes = (await Promise.all(previews)).reduce((x, y) => x + y, 0);
        adapter.releaseRenderPreviews();
        const files = results.reduce((n, r) => n + r.files.length, 0);
        const movingSeconds = up / upRate + downBytes / downRate;
        return { files, batchSeconds, engineSeconds, renders: pairs.length, concurrency, up, down: downBytes, previewBytes,
          upRate, downRate, movingSeconds, failures: results.filter((r) => r.status !== "success").map((r) => r.error) };
      }`,
    {
      library: join(work, "Library"),
      out,
      set,
      designs: Array.from({ length: DESIGNS }, (_, i) => join(designs, `design-${i + 1}.png`)),
      mockups: Array.from({ length: MOCKUPS }, (_, i) => join(set, `mockup-${i + 1}.psd`)),
    },
  );
  check(r.failures.length === 0, `failed jobs: ${r.failures.join(" | ")}`);
  check(countFiles(out) === r.files, "the files on disk differ from the results");
  console.log(
    `concurrency ${r.concurrency}; page->backend ${(r.up / MB).toFixed(2)} MB at ${(r.upRate / MB).toFixed(0)} MB/s, ` +
      `backend->page ${(r.down / MB).toFixed(2)} MB (previews ${(r.previewBytes / MB).toFixed(2)} MB) at ${(r.downRate / MB).toFixed(0)} MB/s`,
  );
  const percent = (100 * r.movingSeconds) / r.batchSeconds;
  console.log(
    `batch: ${r.files} files in ${r.batchSeconds.toFixed(2)} s, moving bytes ${percent.toFixed(2)} % of the time, ` +
      `${(r.files / r.batchSeconds).toFixed(2)} renders/s; engine alone ${(r.renders / r.engineSeconds).toFixed(2)} renders/s`,
  );
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
