// How long a trivial command waits while heavy commands are in flight, measured from the page
// of the real application. A measurement, not a test: it prints figures and fails only when a
// command answers wrongly.
// Run it through the runner: tests/e2e/run.sh --script tests/e2e/bench-dispatch.mjs
// (WENDELARK_E2E_APP=<other build>/wendelark-desktop compares another build.)
//
//   idle      file_exists, one call every 100 ms, nothing else running (the baseline)
//   library   the same while list_psd_files of 2,000 PSDs and list_design_sets of 5,000
//             designs are called in a loop
//   write     the same while write_rendered_file_raw of a 20 MB body is called in a loop
//   both      the same while both loads run
// "echo" is a test-only route answered on the event-loop thread itself: its latency is the
// loop's own (and WebKit's), without the command's lane.

import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { env, inPage, startApp, stopApp, waitForPage } from "./lib/app.mjs";

const PROBES = Number(process.env.BENCH_PROBES || 30);
const MB = 1024 * 1024;

function check(condition, message) {
  if (!condition) throw new Error(message);
}

function quantile(sorted, q) {
  return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
}

function row(name, times, heavy) {
  const sorted = [...times].sort((a, b) => a - b);
  return {
    load: name,
    "median ms": +quantile(sorted, 0.5).toFixed(1),
    "p95 ms": +quantile(sorted, 0.95).toFixed(1),
    "max ms": +sorted[sorted.length - 1].toFixed(1),
    "heavy calls": heavy.count,
    "heavy median ms": heavy.count ? +heavy.median.toFixed(0) : "-",
  };
}

// 100 sets of 20 PSDs and 100 design sets of 50 images, like a big real library.
function makeLibrary(root) {
  for (let s = 0; s < 100; s++) {
    const set = join(root, "Mockups", `Set ${s}`);
    mkdirSync(join(set, "variants"), { recursive: true });
    for (let f = 0; f < 20; f++) {
      writeFileSync(join(f < 15 ? set : join(set, "variants"), `Mockup ${f}.psd`), "8BPS");
    }
    const designs = join(root, "Designs", `Designs ${s}`);
    mkdirSync(designs, { recursive: true });
    for (let f = 0; f < 50; f++) writeFileSync(join(designs, `Design ${f}.png`), "png");
  }
}

async function main() {
  const work = join(env.tmpDir, "bench-dispatch");
  const library = join(work, "Library");
  const output = join(work, "Output");
  makeLibrary(library);
  mkdirSync(output, { recursive: true });
  const driver = await startApp();
  try {
    check((await waitForPage(driver)) === "main", "the main page did not load");
    await driver.manage().setTimeouts({ script: 600000 });
    const result = await inPage(
      driver,
      `async (t, a) => {
        const median = (xs) => { const s = [...xs].sort((p, q) => p - q); return s.length ? s[s.length >> 1] : 0; };
        const frame = (header, size) => {
          const json = new TextEncoder().encode(JSON.stringify(header));
          const out = new Uint8Array(4 + json.byteLength + size);
          new DataView(out.buffer).setUint32(0, json.byteLength, true);
          out.set(json, 4);
          for (let i = 4 + json.byteLength; i < out.length; i += 4096) out[i] = i & 0xff;
          return out;
        };
        const loads = {
          library: [
            async () => {
              const r = await t.invoke("list_psd_files", { folderPath: a.library + "/Mockups" });
              if (!Array.isArray(r) || r.length !== 2000) throw "list_psd_files answered " + (r && r.length);
            },
            async () => {
              const r = await t.invoke("list_design_sets", { designRoot: a.library + "/Designs" });
              if (!r) throw "list_design_sets answered nothing";
            },
          ],
          write: [
            async (n) => {
              const path = await t.invokeRaw("write_rendered_file_raw", frame({ outputRoot: a.output, relativePath: "big-" + n + ".png" }, a.size));
              if (typeof path !== "string") throw "write_rendered_file_raw answered " + path;
            },
          ],
        };
        loads.both = [...loads.library, ...loads.write];
        const probe = async () => {
          const times = [], echoes = [];
          for (let i = 0; i < a.probes; i++) {
            let start = performance.now();
            const exists = await t.invoke("file_exists", { path: a.library + "/Mockups/Set 0/Mockup 0.psd" });
            times.push(performance.now() - start);
            if (exists !== true) throw "file_exists answered " + exists;
            start = performance.now();
            await t.invoke("__echo_len", {});
            echoes.push(performance.now() - start);
            await new Promise((r) => setTimeout(r, 100));
          }
          return { times, echoes };
        };
        const out = {};
        let written = 0;
        for (const name of ["idle", "library", "write", "both"]) {
          let stop = false;
          const heavy = [];
          const runners = (loads[name] || []).map(async (call) => {
            while (!stop) {
              const start = performance.now();
              await call(written++);
              heavy.push(performance.now() - start);
            }
          });
          // Let the heavy calls get going before the first probe.
          if (runners.length) await new Promise((r) => setTimeout(r, 300));
          const { times, echoes } = await probe();
          stop = true;
          await Promise.all(runners);
          out[name] = { times, echo: median(echoes), heavy: { count: heavy.length, median: median(heavy) } };
        }
        return out;
      }`,
      { library, output, size: 20 * MB, probes: PROBES },
    );
    check(result.value, `the measurement failed: ${result.rejected}`);
    const rows = Object.entries(result.value).map(([name, r]) => ({ ...row(name, r.times, r.heavy), "echo median ms": +r.echo.toFixed(1) }));
    console.log(`file_exists latency, ${PROBES} calls per load (one after the other, 100 ms apart)`);
    console.table(rows);
  } finally {
    await stopApp(driver);
  }
}

main().catch((error) => {
  console.error(error);
  process.exitCode = 1;
});
