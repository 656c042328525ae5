// Throughput of the command transport, measured from the page of the real application.
// A measurement, not a test: it prints figures and fails only when a transfer is wrong.
// Run it through the runner: tests/e2e/run.sh --bench
//
//   page -> backend   50 MB raw body     (__echo_len, a test-only command: replies its length)
//   backend -> page   50 MB raw reply    (__blob, test-only: n bytes; and read_binary_file of a file)
//   10 MB `bytes`     JSON byte array    (write_file_at_path with 10 MB of bytes)

import { randomBytes } from "node:crypto";
import { mkdirSync, readFileSync, statSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { env, inPage, sha256, startApp, stopApp, waitForPage } from "./lib/app.mjs";

const MB = 1024 * 1024;
const RUNS = Number(process.env.BENCH_RUNS || 5);

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
}

function row(name, bytes, times) {
  const ms = median(times);
  const rate = bytes / MB / (ms / 1000);
  const range = `${Math.min(...times).toFixed(0)}-${Math.max(...times).toFixed(0)}`;
  return { name, MB: +(bytes / MB).toFixed(1), "median ms": +ms.toFixed(1), "range ms": range, "MB/s": +rate.toFixed(1) };
}

function check(condition, message) {
  if (!condition) throw new Error(message);
}

async function main() {
  const work = join(env.tmpDir, "bench");
  mkdirSync(work, { recursive: true });
  const driver = await startApp();
  try {
    check((await waitForPage(driver)) === "main", "the main page did not load");
    const rows = [];

    // page -> backend: the body is built once in the page, then sent RUNS times.
    const up = await inPage(
      driver,
      `async (t, a) => {
        const bytes = new Uint8Array(a.size);
        for (let i = 0; i < bytes.length; i += 65536) crypto.getRandomValues(bytes.subarray(i, i + 65536));
        const times = [];
        for (let run = 0; run < a.runs; run++) {
          const start = performance.now();
          const reply = await t.invokeRaw("__echo_len", bytes);
          times.push(performance.now() - start);
          if (reply.length !== a.size) throw "__echo_len replied " + JSON.stringify(reply);
        }
        return times;
      }`,
      { size: 50 * MB, runs: RUNS },
    );
    check(up.value, `raw upload failed: ${up.rejected}`);
    rows.push(row("raw body page -> backend (__echo_len)", 50 * MB, up.value));

    // backend -> page: bytes made by the backend, then bytes read from a file.
    const down = await inPage(
      driver,
      `async (t, a) => {
        const times = [];
        for (let run = 0; run < a.runs; run++) {
          const start = performance.now();
          const buf = await t.invoke("__blob", { size: a.size });
          times.push(performance.now() - start);
          if (!(buf instanceof ArrayBuffer) || buf.byteLength !== a.size) throw "__blob replied " + String(buf && buf.byteLength);
        }
        return times;
      }`,
      { size: 50 * MB, runs: RUNS },
    );
    check(down.value, `raw download failed: ${down.rejected}`);
    rows.push(row("raw reply backend -> page (__blob)", 50 * MB, down.value));

    const file = join(work, "fifty.bin");
    const fileBytes = randomBytes(50 * MB);
    writeFileSync(file, fileBytes);
    const read = await inPage(
      driver,
      `async (t, a, h) => {
        const times = [];
        let last;
        for (let run = 0; run < a.runs; run++) {
          const start = performance.now();
          last = await t.invoke("read_binary_file", { path: a.path });
          times.push(performance.now() - start);
        }
        return { times, sha256: await h.sha256(last) };
      }`,
      { path: file, runs: RUNS },
    );
    check(read.value, `read_binary_file failed: ${read.rejected}`);
    check(read.value.sha256 === sha256(fileBytes), "read_binary_file returned other bytes than the file's");
    rows.push(row("read_binary_file 50 MB backend -> page", 50 * MB, read.value.times));

    // 10 MB as a JSON array of integers: a Uint8Array argument (spliced in with join) and a
    // plain number[] (JSON.stringify walks every number), the two forms a caller can pass.
    const target = join(work, "written.bin");
    const json = await inPage(
      driver,
      `async (t, a) => {
        const bytes = new Uint8Array(a.size);
        for (let i = 0; i < bytes.length; i += 65536) crypto.getRandomValues(bytes.subarray(i, i + 65536));
        const plain = Array.from(bytes);
        const typed = [], array = [], stringify = [], join = [];
        for (let run = 0; run < a.runs; run++) {
          let start = performance.now();
          t.encodeJsonArgs({ path: a.path, bytes });
          join.push(performance.now() - start);
          start = performance.now();
          JSON.stringify({ path: a.path, bytes: plain });
          stringify.push(performance.now() - start);
          start = performance.now();
          await t.invoke("write_file_at_path", { path: a.path, bytes });
          typed.push(performance.now() - start);
          start = performance.now();
          await t.invoke("write_file_at_path", { path: a.path, bytes: plain });
          array.push(performance.now() - start);
        }
        let sum = 0;
        for (const b of bytes) sum = (sum + b) % 1000000007;
        return { typed, array, stringify, join, bodyLength: JSON.stringify(plain).length, sum };
      }`,
      { path: target, size: 10 * MB, runs: RUNS },
    );
    check(json.value, `write_file_at_path failed: ${json.rejected}`);
    const written = readFileSync(target);
    check(statSync(target).size === 10 * MB, "write_file_at_path wrote another size");
    let sum = 0;
    for (const b of written) sum = (sum + b) % 1000000007;
    check(sum === json.value.sum, "write_file_at_path wrote other bytes than sent");
    rows.push(row("10 MB bytes arg, Uint8Array (write_file_at_path)", 10 * MB, json.value.typed));
    rows.push(row("  of which writing the JSON text in page", 10 * MB, json.value.join));
    rows.push(row("10 MB bytes arg, number[] (write_file_at_path)", 10 * MB, json.value.array));
    rows.push(row("  of which JSON.stringify of number[] in page", 10 * MB, json.value.stringify));

    console.log(`Transport throughput, median of ${RUNS} runs (MB = 2^20 bytes)`);
    console.table(rows);
    console.log(`10 MB of bytes is ${(json.value.bodyLength / MB).toFixed(1)} MB of JSON text.`);
  } finally {
    await stopApp(driver);
  }
}

main().catch((error) => {
  console.error(`bench-transport: ${error?.stack ?? error}`);
  process.exit(1);
});
