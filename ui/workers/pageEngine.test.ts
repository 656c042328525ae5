// The page engine wrapper over the real WebAssembly module (built by the C++ build into
// ui/public/engine). The byte-for-byte comparison with the native engine is a C++ test.
import { beforeAll, describe, expect, it } from "vitest";
import { RENDERER_REVISION, PsdCapabilityError, wrapPageEngine, pageEngineModuleUrl, type PageEngine, type PageEngineFactory } from "./pageEngine";

// Node's file functions without depending on its type declarations (the page has none).
const { existsSync, readFileSync } = (await import(/* @vite-ignore */ `node:${"fs"}`)) as {
  existsSync(path: string): boolean;
  readFileSync(path: string): Uint8Array;
};
const uiRoot = (globalThis as unknown as { process: { cwd(): string } }).process.cwd();
const moduleFile = `${uiRoot}/public/engine/page-engine.mjs`;
const wasmFile = moduleFile.replace(/\.mjs$/, ".wasm");
const built = existsSync(moduleFile) && existsSync(wasmFile);

describe.skipIf(!built)("page engine module", () => {
  let engine: PageEngine;
  beforeAll(async () => {
    const create = ((await import(/* @vite-ignore */ moduleFile)) as { default: PageEngineFactory }).default;
    engine = wrapPageEngine(await create({ wasmBinary: readFileSync(wasmFile) }));
  });

  it("names its revision and normalises blend names", () => {
    expect(engine.revision).toBe(RENDERER_REVISION);
    expect(["mul ", "pass through", "", null].map((n) => engine.normalize_blend_mode(n))).toEqual([
      "multiply",
      "normal",
      "normal",
      "normal",
    ]);
  });

  it("maps the unit square through a quad and refuses a degenerate perspective quad", () => {
    const h = engine.homography_from_quad([
      { x: 10, y: 20 },
      { x: 110, y: 20 },
      { x: 110, y: 70 },
      { x: 10, y: 70 },
    ]);
    expect([h.g, h.h]).toEqual([0, 0]);
    expect(engine.apply_homography(h, 0.5, 0.5)).toEqual({ x: 60, y: 45 });
    expect(() =>
      engine.homography_from_quad([
        { x: 0, y: 0 },
        { x: 10, y: 0 },
        { x: 10, y: 0 },
        { x: 0, y: 5 },
      ]),
    ).toThrow("Degenerate quad: cannot build perspective mapping");
  });

  it("fits a square design into the whole container when no paste box is given", () => {
    const design = { width: 8, height: 8, data: new Uint8Array(8 * 8 * 4).fill(255) };
    const raster = engine.rasterize_placement({
      design,
      quad: [
        { x: 0, y: 0 },
        { x: 400, y: 0 },
        { x: 400, y: 200 },
        { x: 0, y: 200 },
      ],
      placementMode: { pastingMode: "contentFit", alignment: "center" },
      containerWidth: 400,
      containerHeight: 200,
      docWidth: 400,
      docHeight: 200,
    });
    expect([raster.left, raster.top, raster.width, raster.height]).toEqual([0, 0, 400, 200]);
    const row = 100 * 400 * 4;
    const opaque = [...Array(400).keys()].filter((x) => raster.data[row + x * 4 + 3]! > 0);
    expect([opaque[0], opaque.at(-1)]).toEqual([100, 299]);
  });

  it("keeps a preview whose frames are the plain composite, read from the module's memory", () => {
    const design = { width: 6, height: 4, data: new Uint8Array(6 * 4 * 4).map((_, i) => (i * 37) % 256) };
    const backdrop = new Uint8Array(20 * 10 * 4).map((_, i) => (i * 11) % 256);
    const placement = (x: number) => ({
      id: "p",
      targetQuad: [
        { x, y: 1 },
        { x: x + 8, y: 1 },
        { x: x + 8, y: 9 },
        { x, y: 9 },
      ],
      opacity: 0.7,
      blendMode: "multiply",
    });
    const kept = engine.keep_design(design);
    const preview = engine.keep_preview(backdrop, 20, 10);
    for (const x of [2, 9, 2]) {
      const plain = new Uint8ClampedArray(backdrop);
      engine.composite_placements(plain, 20, 10, [{ placement: placement(x), design }]);
      expect([...preview.render([{ placement: placement(x), design: kept }], 1, null)]).toEqual([...plain]);
    }
    preview.release();
    expect(() => preview.render([], 1, null)).toThrow("The preview was released.");
    kept.release();
  });

  it("paints one pixel in place with a blend mode and rejects an unknown mode", () => {
    const pixels = new Uint8ClampedArray([0, 0, 0, 0, 100, 100, 100, 255]);
    engine.blend_pixel(pixels, 4, 200, 200, 200, 1, "multiply", false);
    expect([...pixels]).toEqual([0, 0, 0, 0, 78, 78, 78, 255]);
    expect(() => engine.blend_pixel(pixels, 0, 1, 1, 1, 1, "sparkle", false)).toThrow('Unsupported blend mode "sparkle"');
  });
});

describe("page engine helpers", () => {
  it("finds the module at the page's root", () => {
    expect(pageEngineModuleUrl("app://localhost/index.html")).toBe("app://localhost/engine/page-engine.mjs");
    // the page answers paths that name no asset too
    expect(pageEngineModuleUrl("app://localhost/library/anything")).toBe("app://localhost/engine/page-engine.mjs");
  });
  it("names its capability error", () => {
    const error = new PsdCapabilityError("Layer effects cannot be written");
    expect([error.name, error.message, error instanceof Error]).toEqual(["PsdCapabilityError", "Layer effects cannot be written", true]);
  });
});
