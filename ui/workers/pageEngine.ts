// The page engine module: the engine's blend modes, placement homography and placement
// rasteriser, compiled from the native engine's own C++ sources to WebAssembly
// (src/engine/page_module), called synchronously on the page's thread once loaded.
// Encoding is not here: the web view's canvas cannot write WebP, so exported rasters go to
// the native encoders through the engine channel.

export const RENDERER_REVISION = "0.1.0-r6";

/** A failure the PSD writer reports as a capability limit rather than a fault. */
export class PsdCapabilityError extends Error {
  override readonly name = "PsdCapabilityError";
  constructor(message: string) {
    super(message);
  }
}

export interface Point {
  x: number;
  y: number;
}
export type Quad = [Point, Point, Point, Point];
export interface Homography {
  a: number;
  b: number;
  c: number;
  d: number;
  e: number;
  f: number;
  g: number;
  h: number;
}
export interface PlacementMode {
  pastingMode: string;
  alignment: string;
}
export interface Box {
  left: number;
  top: number;
  width: number;
  height: number;
}
export interface WarpMesh {
  points: Point[];
  rows: number;
  cols: number;
  bounds: Box;
}
export interface OrientationFrame {
  cos: number;
  sin: number;
  centerX: number;
  centerY: number;
  u0: number;
  v0: number;
  uSpan: number;
  vSpan: number;
  pixelWidth: number;
  pixelHeight: number;
}
export interface ConformProfile {
  bins: number;
  vTop: number[];
  vBottom: number[];
  uLeft: number[];
  uRight: number[];
  vOccupied?: number[];
  uOccupied?: number[];
  meanSpanU: number;
  meanSpanV: number;
  frame?: OrientationFrame | null;
  arcBounded: boolean;
}
/** Straight 8-bit RGBA, row-major. */
export interface DesignRaster {
  width: number;
  height: number;
  data: Uint8Array | Uint8ClampedArray;
}
export interface LayerRaster {
  left: number;
  top: number;
  width: number;
  height: number;
  data: Uint8ClampedArray;
}
export interface RasterizePlacementRequest {
  design: DesignRaster;
  quad: Quad;
  placementMode: PlacementMode;
  containerWidth: number;
  containerHeight: number;
  envelope?: WarpMesh | null;
  docWidth: number;
  docHeight: number;
  pasteBox?: Box | null;
  coverBox?: Box | null;
  conformProfile?: ConformProfile | null;
  flatConformProfile?: ConformProfile | null;
  regionQuad?: Quad | null;
  orientationFrame?: OrientationFrame | null;
}

/** A creator mesh warp: rows x cols unit points (3k + 1 each way), optional pins. */
export interface MeshGrid {
  rows: number;
  cols: number;
  points: Point[];
  pinned?: { row: number; col: number }[];
}

/** A displacement map kept in the module's memory until `release`. */
export interface DisplacementMap {
  readonly width: number;
  readonly height: number;
  readonly docWidth: number;
  readonly docHeight: number;
  /** The map's value at a document point (-1 ... 1). */
  sample(x: number, y: number): number;
  release(): void;
}

export interface DisplacementSetup {
  width: number;
  height: number;
  fineRadius: number;
  coarseRadius: number;
}

/** A design raster kept in the module's memory between composites, until `release`. */
export interface KeptDesign {
  readonly width: number;
  readonly height: number;
  release(): void;
}

/**
 * The live preview kept in the module's memory until `release`: the photo, the last frame, and
 * each layer's rendered patch, which the next frame reuses while its placement stays.
 */
export interface KeptPreview {
  readonly width: number;
  readonly height: number;
  /**
   * One frame: each layer's design drawn into its placement (quad multiplied by `scale`),
   * bent by `map` first when one is given, blended over the photo; placements that cannot be
   * drawn are left out. Answers the frame's pixels in the module's memory, valid until the
   * next call into the module. `draft`: a frame of a drag, where a layer drawn anew may take
   * its design shrunk to a size near the one it needs; the next frame without it is exact.
   */
  render(layers: readonly { placement: unknown; design: KeptDesign }[], scale: number, map: DisplacementMap | null, draft?: boolean): Uint8ClampedArray<ArrayBuffer>;
  /** The pixels the last render changed (an empty box when none); the rest stayed as they were. */
  readonly dirty: { left: number; top: number; width: number; height: number };
  release(): void;
}

export interface PageEngine {
  readonly revision: string;
  normalize_blend_mode(name: string | null | undefined): string;
  /** Paints one straight-RGBA source pixel onto `pixels` at byte offset `index`. */
  blend_pixel(
    pixels: Uint8Array | Uint8ClampedArray,
    index: number,
    r: number,
    g: number,
    b: number,
    alpha: number,
    mode: string,
    quantise: boolean,
  ): void;
  homography_from_quad(quad: Quad): Homography;
  apply_homography(h: Homography, u: number, v: number): Point;
  rasterize_placement(request: RasterizePlacementRequest): LayerRaster;
  /**
   * The creator's composite preview: each layer's design drawn into its placement (quad
   * multiplied by `scale`) and blended into `backdrop` (width x height RGBA) in place.
   */
  composite_placements(
    backdrop: Uint8Array | Uint8ClampedArray,
    width: number,
    height: number,
    layers: readonly { placement: unknown; design: DesignRaster }[],
    scale?: number,
  ): void;
  /** The displacement map's pixel size and blur radii for a document size. */
  displacement_setup(docWidth: number, docHeight: number): DisplacementSetup;
  /** `pixels`: the photo drawn at the size of `displacement_setup`. */
  build_displacement_map(pixels: Uint8Array | Uint8ClampedArray, width: number, height: number, docWidth: number, docHeight: number): DisplacementMap;
  /**
   * The placement bent by the map: its warp replaced by the 73 x 73 displaced grid and
   * `displacementBaseWarp` its warp before (absent when it had none); the placement itself when
   * its displacement is off. Throws "Cannot displace a collapsed placement." for a collapsed quad.
   */
  apply_displacement<P extends { warp?: MeshGrid; displacementBaseWarp?: MeshGrid }>(placement: P, map: DisplacementMap): P;
  keep_design(design: DesignRaster): KeptDesign;
  /** The live preview's state over `backdrop` (the photo at the preview size, width x height RGBA). */
  keep_preview(backdrop: Uint8Array | Uint8ClampedArray, width: number, height: number): KeptPreview;
}

/** What the emscripten glue gives (only the members used here). */
export interface PageEngineModule {
  HEAPU8: Uint8Array;
  HEAPF64: Float64Array;
  HEAP32: Int32Array;
  UTF8ToString(pointer: number): string;
  stringToUTF8(text: string, pointer: number, maxBytes: number): void;
  lengthBytesUTF8(text: string): number;
  _malloc(size: number): number;
  _free(pointer: number): void;
  _wendelark_page_renderer_revision(): number;
  _wendelark_page_last_error(): number;
  _wendelark_page_normalize_blend_mode(name: number): number;
  _wendelark_page_blend_pixel(
    pixels: number,
    offset: number,
    r: number,
    g: number,
    b: number,
    alpha: number,
    mode: number,
    quantise: number,
  ): number;
  _wendelark_page_homography_from_quad(quad: number, out: number): number;
  _wendelark_page_apply_homography(h: number, u: number, v: number, out: number): void;
  _wendelark_page_rasterize_placement(request: number, design: number, width: number, height: number): number;
  _wendelark_page_free_raster(raster: number): void;
  _wendelark_page_composite_placements?(
    backdrop: number,
    width: number,
    height: number,
    request: number,
    designTable: number,
    designCount: number,
  ): number;
  _wendelark_page_preview_new?(width: number, height: number): number;
  _wendelark_page_preview_backdrop?(preview: number): number;
  _wendelark_page_preview_pixels?(preview: number): number;
  _wendelark_page_preview_render?(preview: number, request: number, designs: number, designCount: number, map: number): number;
  _wendelark_page_preview_free?(preview: number): void;
  _wendelark_page_design_new?(width: number, height: number): number;
  _wendelark_page_design_pixels?(design: number): number;
  _wendelark_page_design_free?(design: number): void;
  _wendelark_page_displacement_setup?(docWidth: number, docHeight: number, out: number): void;
  _wendelark_page_build_displacement_map?(pixels: number, width: number, height: number, docWidth: number, docHeight: number): number;
  _wendelark_page_free_displacement_map?(map: number): void;
  _wendelark_page_sample_displacement?(map: number, x: number, y: number): number;
  _wendelark_page_apply_displacement?(placement: number, map: number, out: number): number;
  _wendelark_page_preview_dirty?(preview: number, out: number): void;
}

export type PageEngineFactory = (options?: Record<string, unknown>) => Promise<PageEngineModule>;

function lastError(m: PageEngineModule): Error {
  return new Error(m.UTF8ToString(m._wendelark_page_last_error()));
}

function withText<T>(m: PageEngineModule, text: string, use: (pointer: number) => T): T {
  const size = m.lengthBytesUTF8(text) + 1;
  const pointer = m._malloc(size);
  try {
    m.stringToUTF8(text, pointer, size);
    return use(pointer);
  } finally {
    m._free(pointer);
  }
}

function withDoubles<T>(m: PageEngineModule, values: number[], use: (pointer: number) => T): T {
  const pointer = m._malloc(values.length * 8);
  try {
    m.HEAPF64.set(values, pointer / 8);
    return use(pointer);
  } finally {
    m._free(pointer);
  }
}

function homographyValues(h: Homography): number[] {
  return [h.a, h.b, h.c, h.d, h.e, h.f, h.g, h.h];
}

/** Wraps a loaded module. Views of its memory are taken after every call that may grow it. */
export function wrapPageEngine(m: PageEngineModule): PageEngine {
  const revision = m.UTF8ToString(m._wendelark_page_renderer_revision());
  if (revision !== RENDERER_REVISION) {
    throw new Error(`Page engine module has revision ${revision}, expected ${RENDERER_REVISION}`);
  }
  const need = <K extends keyof PageEngineModule>(key: K): NonNullable<PageEngineModule[K]> => {
    const f = m[key];
    if (!f) throw new Error("The page engine module has no creator preview.");
    return (f as (...args: never[]) => unknown).bind(m) as NonNullable<PageEngineModule[K]>;
  };
  const mapPointers = new WeakMap<DisplacementMap, number>();
  const designPointers = new WeakMap<KeptDesign, number>();
  const GRID_POINTS = 73 * 73;
  return {
    revision,
    displacement_setup(docWidth, docHeight) {
      const out = m._malloc(16);
      try {
        need("_wendelark_page_displacement_setup")(docWidth, docHeight, out);
        const [width, height, fineRadius, coarseRadius] = m.HEAP32.subarray(out / 4, out / 4 + 4);
        return { width: width!, height: height!, fineRadius: fineRadius!, coarseRadius: coarseRadius! };
      } finally {
        m._free(out);
      }
    },
    build_displacement_map(pixels, width, height, docWidth, docHeight) {
      const bytes = width * height * 4;
      if (pixels.length < bytes) throw new Error("The photo has fewer pixels than its size.");
      const input = m._malloc(Math.max(1, bytes));
      let pointer = 0;
      try {
        m.HEAPU8.set(pixels.subarray(0, bytes), input);
        pointer = need("_wendelark_page_build_displacement_map")(input, width, height, docWidth, docHeight);
      } finally {
        m._free(input);
      }
      if (!pointer) throw lastError(m);
      const sample = need("_wendelark_page_sample_displacement");
      const free = need("_wendelark_page_free_displacement_map");
      let live = true;
      const map: DisplacementMap = {
        width,
        height,
        docWidth,
        docHeight,
        sample: (x, y) => (live ? sample(pointer, x, y) : 0),
        release: () => {
          if (!live) return;
          live = false;
          mapPointers.delete(map);
          free(pointer);
        },
      };
      mapPointers.set(map, pointer);
      return map;
    },
    apply_displacement(placement, map) {
      const pointer = mapPointers.get(map);
      if (!pointer) throw new Error("The displacement map was released.");
      const out = m._malloc(GRID_POINTS * 16);
      try {
        const status = withText(m, JSON.stringify(placement), (p) => need("_wendelark_page_apply_displacement")(p, pointer, out));
        if (status === 0) throw lastError(m);
        if (status === 1) return placement;
        const { displacementBaseWarp: _previous, ...rest } = placement;
        const base = placement.warp;
        const next = { ...rest } as typeof placement;
        if (base !== undefined) next.displacementBaseWarp = base;
        if (status === 3) {
          const values = m.HEAPF64.subarray(out / 8, out / 8 + GRID_POINTS * 2);
          const points = new Array<Point>(GRID_POINTS);
          for (let i = 0; i < GRID_POINTS; i++) points[i] = { x: values[2 * i]!, y: values[2 * i + 1]! };
          next.warp = { rows: 73, cols: 73, points };
        }
        return next;
      } finally {
        m._free(out);
      }
    },
    keep_design(design) {
      const bytes = design.width * design.height * 4;
      if (design.data.length < bytes) throw new Error("The design has fewer pixels than its size.");
      const pointer = need("_wendelark_page_design_new")(design.width, design.height);
      if (!pointer) throw lastError(m);
      m.HEAPU8.set(design.data.subarray(0, bytes), need("_wendelark_page_design_pixels")(pointer));
      const free = need("_wendelark_page_design_free");
      let live = true;
      const kept: KeptDesign = {
        width: design.width,
        height: design.height,
        release: () => {
          if (!live) return;
          live = false;
          designPointers.delete(kept);
          free(pointer);
        },
      };
      designPointers.set(kept, pointer);
      return kept;
    },
    keep_preview(backdrop, width, height) {
      const size = width * height * 4;
      if (backdrop.length < size) throw new Error("The backdrop has fewer pixels than its size.");
      const pointer = need("_wendelark_page_preview_new")(width, height);
      if (!pointer) throw lastError(m);
      m.HEAPU8.set(backdrop.subarray(0, size), need("_wendelark_page_preview_backdrop")(pointer));
      const render = need("_wendelark_page_preview_render");
      const pixels = need("_wendelark_page_preview_pixels");
      const free = need("_wendelark_page_preview_free");
      const dirtyOf = m._wendelark_page_preview_dirty?.bind(m);
      let dirty = { left: 0, top: 0, width, height };
      let live = true;
      return {
        width,
        height,
        get dirty() {
          return dirty;
        },
        render(layers, scale, map, draft = false) {
          if (!live) throw new Error("The preview was released.");
          const designs: KeptDesign[] = [];
          const indexOf = new Map<KeptDesign, number>();
          const indexes = layers.map(({ design }) => {
            let index = indexOf.get(design);
            if (index === undefined) {
              if (!designPointers.has(design)) throw new Error("A design of the preview was released.");
              index = designs.push(design) - 1;
              indexOf.set(design, index);
            }
            return index;
          });
          const mapPointer = map ? mapPointers.get(map) : 0;
          if (map && !mapPointer) throw new Error("The displacement map was released.");
          // Also the four numbers of the changed box afterwards.
          const table = m._malloc(Math.max(16, designs.length * 4));
          try {
            new Uint32Array(m.HEAPU8.buffer, table, designs.length).set(designs.map((d) => designPointers.get(d)!));
            const request = JSON.stringify({ placements: layers.map((l) => l.placement), designs: indexes, scale, ...(draft ? { draft } : {}) });
            const ok = withText(m, request, (r) => render(pointer, r, table, designs.length, mapPointer ?? 0));
            if (!ok) throw lastError(m);
            if (dirtyOf) {
              dirtyOf(pointer, table);
              const [left, top, w, h] = m.HEAP32.subarray(table / 4, table / 4 + 4);
              dirty = { left: left!, top: top!, width: w!, height: h! };
            } else {
              dirty = { left: 0, top: 0, width, height };
            }
          } finally {
            m._free(table);
          }
          // A view, not a copy: the memory may grow (and move) at the next call.
          return new Uint8ClampedArray(m.HEAPU8.buffer as ArrayBuffer, pixels(pointer), size);
        },
        release() {
          if (!live) return;
          live = false;
          free(pointer);
        },
      };
    },
    normalize_blend_mode(name) {
      return withText(m, name ?? "", (p) => m.UTF8ToString(m._wendelark_page_normalize_blend_mode(p)));
    },
    blend_pixel(pixels, index, r, g, b, alpha, mode, quantise) {
      const pointer = m._malloc(4);
      try {
        m.HEAPU8.set(pixels.subarray(index, index + 4), pointer);
        const ok = withText(m, mode, (modePointer) =>
          m._wendelark_page_blend_pixel(pointer, 0, r, g, b, alpha, modePointer, quantise ? 1 : 0),
        );
        if (!ok) throw lastError(m);
        pixels.set(m.HEAPU8.subarray(pointer, pointer + 4), index);
      } finally {
        m._free(pointer);
      }
    },
    homography_from_quad(quad) {
      const out = m._malloc(64);
      try {
        const ok = withDoubles(
          m,
          quad.flatMap((p) => [p.x, p.y]),
          (q) => m._wendelark_page_homography_from_quad(q, out),
        );
        if (!ok) throw lastError(m);
        const v = m.HEAPF64.subarray(out / 8, out / 8 + 8);
        return { a: v[0]!, b: v[1]!, c: v[2]!, d: v[3]!, e: v[4]!, f: v[5]!, g: v[6]!, h: v[7]! };
      } finally {
        m._free(out);
      }
    },
    apply_homography(h, u, v) {
      const out = m._malloc(16);
      try {
        withDoubles(m, homographyValues(h), (hp) => m._wendelark_page_apply_homography(hp, u, v, out));
        return { x: m.HEAPF64[out / 8]!, y: m.HEAPF64[out / 8 + 1]! };
      } finally {
        m._free(out);
      }
    },
    rasterize_placement(request) {
      const { design, ...rest } = request;
      const bytes = design.width * design.height * 4;
      if (design.data.length < bytes) throw new Error("The design has fewer pixels than its size.");
      const designPointer = m._malloc(Math.max(1, bytes));
      try {
        m.HEAPU8.set(design.data.subarray(0, bytes), designPointer);
        const raster = withText(m, JSON.stringify(rest), (r) =>
          m._wendelark_page_rasterize_placement(r, designPointer, design.width, design.height),
        );
        if (!raster) throw lastError(m);
        try {
          const [left, top, width, height, pixels] = m.HEAP32.subarray(raster / 4, raster / 4 + 5);
          const size = (width! >>> 0) * (height! >>> 0) * 4;
          const start = pixels! >>> 0;
          return {
            left: left!,
            top: top!,
            width: width! >>> 0,
            height: height! >>> 0,
            data: new Uint8ClampedArray(m.HEAPU8.slice(start, start + size).buffer),
          };
        } finally {
          m._wendelark_page_free_raster(raster);
        }
      } finally {
        m._free(designPointer);
      }
    },
    composite_placements(backdrop, width, height, layers, scale = 1) {
      const run = m._wendelark_page_composite_placements;
      if (!run) throw new Error("The page engine module has no creator composite.");
      const size = width * height * 4;
      if (backdrop.length < size) throw new Error("The backdrop has fewer pixels than its size.");
      // One copy per distinct design raster.
      const designs: DesignRaster[] = [];
      const indexOf = new Map<DesignRaster, number>();
      const indexes = layers.map(({ design }) => {
        let index = indexOf.get(design);
        if (index === undefined) {
          if (design.data.length < design.width * design.height * 4) throw new Error("The design has fewer pixels than its size.");
          index = designs.push(design) - 1;
          indexOf.set(design, index);
        }
        return index;
      });
      const pointers: number[] = [];
      const backdropPointer = m._malloc(Math.max(1, size));
      const tablePointer = m._malloc(Math.max(1, designs.length * 12));
      try {
        for (const design of designs) {
          const bytes = design.width * design.height * 4;
          const pointer = m._malloc(Math.max(1, bytes));
          pointers.push(pointer);
          m.HEAPU8.set(design.data.subarray(0, bytes), pointer);
        }
        const table = new Uint32Array(m.HEAPU8.buffer, tablePointer, designs.length * 3);
        designs.forEach((design, i) => table.set([pointers[i]!, design.width, design.height], 3 * i));
        m.HEAPU8.set(backdrop.subarray(0, size), backdropPointer);
        const request = JSON.stringify({ placements: layers.map((l) => l.placement), designs: indexes, scale });
        const ok = withText(m, request, (r) => run(backdropPointer, width, height, r, tablePointer, designs.length));
        if (!ok) throw lastError(m);
        backdrop.set(m.HEAPU8.subarray(backdropPointer, backdropPointer + size));
      } finally {
        for (const pointer of pointers) m._free(pointer);
        m._free(tablePointer);
        m._free(backdropPointer);
      }
    },
  };
}

/**
 * Where the built module lies: /engine/page-engine.mjs at the root of the page's origin
 * (ui/public/engine, copied into the page build), whatever path the page was opened at.
 */
export function pageEngineModuleUrl(base?: string): string {
  return new URL("/engine/page-engine.mjs", base ?? globalThis.location?.href ?? import.meta.url).href;
}

let loading: Promise<PageEngine> | null = null;

/**
 * Loads the module once per page (or worker); later calls share the same instance.
 * `factory` replaces the module's own glue (tests).
 */
export function loadPageEngine(factory?: PageEngineFactory): Promise<PageEngine> {
  if (!loading) {
    loading = (async () => {
      const create =
        factory ??
        ((await import(/* @vite-ignore */ pageEngineModuleUrl())) as { default: PageEngineFactory }).default;
      return wrapPageEngine(await create());
    })();
    // A failed load may be retried (the next call starts again).
    loading.catch(() => {
      loading = null;
    });
  }
  return loading;
}
