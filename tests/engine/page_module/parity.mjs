// Runs the page engine module (WebAssembly) on the cases a C++ test wrote and writes its
// rasters next to them, so the test can compare them byte for byte with the native engine's.
//   node parity.mjs MODULE.mjs DIR
import { readFileSync, readdirSync, writeFileSync } from "node:fs";
import { join, resolve } from "node:path";
import { pathToFileURL } from "node:url";

const [moduleFile, dir] = process.argv.slice(2);
// A relative path is the caller's, not this script's.
const { default: create } = await import(pathToFileURL(resolve(moduleFile)).href);
const M = await create({ wasmBinary: readFileSync(moduleFile.replace(/\.mjs$/, ".wasm")) });

const text = (t) => {
  const n = M.lengthBytesUTF8(t) + 1;
  const p = M._malloc(n);
  M.stringToUTF8(t, p, n);
  return p;
};

for (const name of readdirSync(dir).filter((n) => /^case-\d+\.json$/.test(n)).sort()) {
  const id = name.slice(5, -5);
  const c = JSON.parse(readFileSync(join(dir, name), "utf8"));
  const out = join(dir, `wasm-${id}.bin`);
  if (c.kind === "blend") {
    // Each step paints one source pixel onto a copy of the backdrop pixel.
    const result = new Uint8Array(c.steps.length * 4);
    const p = M._malloc(4);
    c.steps.forEach((s, i) => {
      M.HEAPU8.set(s.backdrop, p);
      const mode = text(s.mode);
      if (!M._wendelark_page_blend_pixel(p, 0, s.r, s.g, s.b, s.alpha, mode, s.quantise ? 1 : 0))
        throw new Error(M.UTF8ToString(M._wendelark_page_last_error()));
      M._free(mode);
      result.set(M.HEAPU8.subarray(p, p + 4), i * 4);
    });
    writeFileSync(out, result);
    continue;
  }
  if (c.kind === "composite") {
    // The creator composite: one design for every placement, over the backdrop.
    const backdrop = readFileSync(join(dir, `backdrop-${id}.rgba`));
    const art = readFileSync(join(dir, `design-${id}.rgba`));
    const bp = M._malloc(backdrop.length);
    const ap = M._malloc(art.length);
    const tp = M._malloc(12);
    M.HEAPU8.set(backdrop, bp);
    M.HEAPU8.set(art, ap);
    new Uint32Array(M.HEAPU8.buffer, tp, 3).set([ap, c.designWidth, c.designHeight]);
    const rp = text(JSON.stringify(c.request));
    if (!M._wendelark_page_composite_placements(bp, c.width, c.height, rp, tp, 1))
      writeFileSync(out, "error: " + M.UTF8ToString(M._wendelark_page_last_error()));
    else writeFileSync(out, M.HEAPU8.slice(bp, bp + backdrop.length));
    for (const p of [bp, ap, tp, rp]) M._free(p);
    continue;
  }
  const design = readFileSync(join(dir, `design-${id}.rgba`));
  const dp = M._malloc(design.length);
  M.HEAPU8.set(design, dp);
  const rp = text(JSON.stringify(c.request));
  const raster = M._wendelark_page_rasterize_placement(rp, dp, c.designWidth, c.designHeight);
  if (!raster) {
    writeFileSync(out, "error: " + M.UTF8ToString(M._wendelark_page_last_error()));
  } else {
    const [left, top, width, height, pixels] = M.HEAP32.subarray(raster / 4, raster / 4 + 5);
    const head = new Int32Array([left, top, width, height]);
    const body = M.HEAPU8.slice(pixels >>> 0, (pixels >>> 0) + width * height * 4);
    writeFileSync(out, Buffer.concat([Buffer.from(head.buffer), Buffer.from(body)]));
    M._wendelark_page_free_raster(raster);
  }
  M._free(rp);
  M._free(dp);
}
