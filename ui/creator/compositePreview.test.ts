// Displacement and preview numbers. The map and the bending run in the real page engine
// module (WebAssembly built from the engine's C++ into ui/public/engine).
import { beforeAll, describe, expect, it } from "vitest";
import { wrapPageEngine, type PageEngine, type PageEngineFactory } from "../workers/pageEngine";
import { preview_size } from "./compositePreview";
import { identity_warp_grid, move_warp_node, type WarpGrid } from "./warpGrid";

const { existsSync, readFileSync } = (await import(/* @vite-ignore */ `node:${"fs"}`)) as {
  existsSync(path: string): boolean;
  readFileSync(path: string): Uint8Array;
};
const uiRoot = (globalThis as unknown as { process: { cwd(): string } }).process.cwd();
const moduleFile = `${uiRoot}/public/engine/page-engine.mjs`;
const wasmFile = moduleFile.replace(/\.mjs$/, ".wasm");
const built = existsSync(moduleFile) && existsSync(wasmFile);

describe("preview size", () => {
  it.each([
    [4000, 3000, 843, 632, 0.21079],
    [600, 400, 600, 400, 1],
    [860, 620, 860, 620, 1],
    [0, 100, 1, 1, 1],
    [Number.NaN, 100, 1, 1, 1],
  ])("%s x %s is %s x %s at scale %s", (w, h, pw, ph, scale) => {
    const size = preview_size(w, h);
    expect([size.width, size.height]).toEqual([pw, ph]);
    expect(size.scale).toBeCloseTo(scale, 5);
    expect(size.width * size.height).toBeLessThanOrEqual(533200);
  });
});

function rect(left: number, top: number, w: number, h: number) {
  return [
    { x: left, y: top },
    { x: left + w, y: top },
    { x: left + w, y: top + h },
    { x: left, y: top + h },
  ];
}

function image(width: number, height: number, luminance: (x: number, y: number) => number): Uint8Array {
  const data = new Uint8Array(width * height * 4);
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      const v = luminance(x, y);
      data.set([v, v, v, 255], (y * width + x) * 4);
    }
  }
  return data;
}

describe.skipIf(!built)("displacement in the page engine", () => {
  let engine: PageEngine;
  beforeAll(async () => {
    const create = ((await import(/* @vite-ignore */ moduleFile)) as { default: PageEngineFactory }).default;
    engine = wrapPageEngine(await create({ wasmBinary: readFileSync(wasmFile) }));
  });

  type Extra = { warp?: WarpGrid; displacement?: boolean; displacementStrength?: number; targetQuad?: { x: number; y: number }[] };
  const placement = (extra: Extra = {}): Extra & { id: string; label: string; opacity: number; blendMode: string; warp?: WarpGrid; displacementBaseWarp?: WarpGrid } => ({
    id: "placement-1",
    label: "Placement 1",
    targetQuad: rect(100, 100, 200, 100),
    opacity: 1,
    blendMode: "normal",
    displacement: true,
    ...extra,
  });

  it.each([
    [4000, 3000, 1200, 900, 6, 36],
    [600, 400, 600, 400, 3, 16],
    [3000, 6000, 600, 1200, 4, 24],
    [100, 50, 100, 50, 1, 2],
  ])("a %s x %s photo makes a %s x %s map with blur radii %s and %s", (w, h, mw, mh, fine, coarse) => {
    expect(engine.displacement_setup(w, h)).toEqual({ width: mw, height: mh, fineRadius: fine, coarseRadius: coarse });
  });

  it("makes a map of zeros from a uniform photo, which keeps the placement's shape on a 73 x 73 grid", () => {
    const map = engine.build_displacement_map(image(60, 40, () => 128), 60, 40, 600, 400);
    try {
      expect([map.sample(0, 0), map.sample(300, 200), map.sample(599, 399)]).toEqual([0, 0, 0]);
      const bent = engine.apply_displacement(placement(), map);
      expect(bent.warp).toMatchObject({ rows: 73, cols: 73 });
      const flat = identity_warp_grid(24, 24);
      bent.warp!.points.forEach((p, i) => {
        expect(p.x).toBeCloseTo(flat.points[i]!.x, 9);
        expect(p.y).toBeCloseTo(flat.points[i]!.y, 9);
      });
      expect("displacementBaseWarp" in bent).toBe(false);
    } finally {
      map.release();
    }
  });

  it("is positive on a bright spot and negative beside it", () => {
    const map = engine.build_displacement_map(image(200, 200, (x, y) => (Math.hypot(x - 100, y - 100) < 6 ? 255 : 60)), 200, 200, 200, 200);
    try {
      expect(map.sample(100, 100)).toBeGreaterThan(0.5);
      expect(map.sample(100, 112)).toBeLessThan(0);
      expect(map.sample(10, 10)).toBeCloseTo(0, 6);
    } finally {
      map.release();
    }
  });

  describe("bending", () => {
    let map: ReturnType<PageEngine["build_displacement_map"]>;
    beforeAll(() => {
      // A diagonal ramp of stripes: every point moves.
      map = engine.build_displacement_map(image(400, 400, (x) => (Math.floor(x / 10) % 2 ? 220 : 30)), 400, 400, 400, 400);
    });

    const offset = (bent: { warp?: { points: { x: number; y: number }[] } }, index: number) => {
      const flat = identity_warp_grid(24, 24).points[index]!;
      return { x: bent.warp!.points[index]!.x - flat.x, y: bent.warp!.points[index]!.y - flat.y };
    };

    it("doubles the amplitude at strength 200 and keeps the warp at strength 0", () => {
      const at100 = engine.apply_displacement(placement(), map);
      const at200 = engine.apply_displacement(placement({ displacementStrength: 200 }), map);
      const index = 36 * 73 + 31;
      expect(Math.abs(offset(at100, index).x)).toBeGreaterThan(1e-4);
      expect(offset(at200, index).x).toBeCloseTo(2 * offset(at100, index).x, 9);
      // The same shift in document pixels on both axes: x over the width, y over the height.
      expect(offset(at100, index).x * 200).toBeCloseTo(offset(at100, index).y * 100, 9);
      const warp = move_warp_node(identity_warp_grid(2, 2), 3, 3, 0.6, 0.5);
      const still = engine.apply_displacement(placement({ displacementStrength: 0, warp }), map);
      expect(still.warp).toBe(warp);
      expect(still.displacementBaseWarp).toBe(warp);
    });

    it("bends the placement's own warp and remembers it as the base", () => {
      const warp = move_warp_node(identity_warp_grid(2, 2), 0, 3, 0.5, -0.2);
      const bent = engine.apply_displacement(placement({ warp, displacementStrength: 0.0001 }), map);
      expect(bent.displacementBaseWarp).toBe(warp);
      expect(bent.warp!.points[36]!.y).toBeCloseTo(-0.2, 3);
    });

    it("leaves a placement with displacement off as it is", () => {
      const off = placement({ displacement: false, warp: identity_warp_grid(2, 2) });
      expect(engine.apply_displacement(off, map)).toBe(off);
    });

    it("refuses a collapsed placement", () => {
      const collapsed = placement({ targetQuad: [{ x: 0, y: 0 }, { x: 10, y: 0 }, { x: 10, y: 0 }, { x: 0, y: 5 }] });
      expect(() => engine.apply_displacement(collapsed, map)).toThrow("Cannot displace a collapsed placement.");
    });
  });
});
