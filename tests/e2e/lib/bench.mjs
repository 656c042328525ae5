// Pieces the benchmark scripts share.
import { readdirSync } from "node:fs";
import { inPage, startApp, stopApp, waitForPage } from "./app.mjs";

export function check(condition, message) {
  if (!condition) throw new Error(message);
}

/** How many files lie below `root`, at any depth. */
export function countFiles(root) {
  let n = 0;
  for (const entry of readdirSync(root, { withFileTypes: true, recursive: true })) if (entry.isFile()) n++;
  return n;
}

/**
 * In-page source of `(presets, id) => presets`, the format `id` set to 2000 × 2000 (contain): the
 * size the benchmarks write, whatever the format's own.
 */
export const benchPresets = `(presets, id) => presets.map((p) =>
  p.id === id ? { ...p, sizeMode: "custom", customSize: { width: 2000, height: 2000, fit: "contain" } } : p)`;

/** In-page statement: the app's settings point at the library `a.library` and the output folder `a.out`. */
export const benchFolders = `await t.adapter.writeSettings({ ...(await t.adapter.readSettings()), libraryRoot: a.library, outputRoot: a.out });`;

/**
 * Starts the app (`options` as for startApp), waits for its main page and runs `body` there with
 * `args`; the page's value, once the app has stopped again.
 */
export async function runInApp(body, args, options = {}) {
  const driver = await startApp(options);
  try {
    check((await waitForPage(driver)) === "main", "the main page did not load");
    const reply = await inPage(driver, body, args);
    check(reply.value, `the page failed: ${reply.rejected}`);
    return reply.value;
  } finally {
    await stopApp(driver);
  }
}
