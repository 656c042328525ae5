// Pieces the benchmark scripts share.
import { readdirSync } from "node:fs";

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
