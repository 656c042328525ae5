// The creator's live composite: the mockup photo at the preview size with every visible
// placement's design drawn in, bent by the photo's displacement map. The map, the bending,
// the rasterising and the blending are the engine's (page engine module, the same C++ as the
// writers); this side draws the photo at the map and preview sizes once, keeps the engine's
// inputs alive between frames and puts each frame's pixels, read in place from the module's
// memory, on a small canvas.

import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { log_debug_event } from "../services/debugLog";
import { loadPageEngine, type DisplacementMap, type KeptDesign, type KeptPreview, type MeshGrid, type PageEngine } from "../workers/pageEngine";
import { image_to_raster } from "./creatorRasters";
import { in_next_frame } from "./frameQueue";
import type { Size } from "./geometry";
import type { WarpGrid } from "./warpGrid";

export const PREVIEW_PIXEL_BUDGET = 860 * 620;
/** Designs are kept for the preview at most this long on their longer side. */
export const PREVIEW_DESIGN_SIDE = 1024;

export interface PreviewSize {
  width: number;
  height: number;
  scale: number;
}

export function preview_size(width: number, height: number, budget = PREVIEW_PIXEL_BUDGET): PreviewSize {
  if (!(Number.isFinite(width) && Number.isFinite(height) && width > 0 && height > 0)) return { width: 1, height: 1, scale: 1 };
  if (width * height <= budget) return { width, height, scale: 1 };
  const scale = Math.sqrt(budget / (width * height));
  return { width: Math.max(1, Math.round(width * scale)), height: Math.max(1, Math.round(height * scale)), scale };
}

/** Straight RGBA pixels with their size. */
export interface PreviewRaster {
  data: Uint8Array | Uint8ClampedArray;
  width: number;
  height: number;
}

/** What the preview reads of a placement. */
export interface PreviewPlacement {
  id: string;
  label?: string;
  targetQuad: readonly { x: number; y: number }[];
  opacity: number;
  blendMode: string;
  alignment?: string;
  warp?: WarpGrid;
  displacement: boolean;
  displacementStrength?: number;
  hidden?: boolean;
  design?: { previewUrl: string };
}

export interface PreviewDesigns {
  fallback: PreviewRaster | null;
  byUrl: ReadonlyMap<string, PreviewRaster>;
}

export interface PreviewFrame {
  canvas: HTMLCanvasElement;
  version: number;
}

const redrawListeners = new WeakMap<HTMLCanvasElement, Set<() => void>>();

/** Calls `listener` whenever the preview canvas was redrawn in place; answers the unsubscribe. */
export function on_preview_redraw(canvas: HTMLCanvasElement, listener: () => void): () => void {
  let set = redrawListeners.get(canvas);
  if (!set) redrawListeners.set(canvas, (set = new Set()));
  set.add(listener);
  return () => set.delete(listener);
}

/** A design at most PREVIEW_DESIGN_SIDE on its longer side. */
function reduced(raster: PreviewRaster): PreviewRaster {
  const longer = Math.max(raster.width, raster.height);
  if (longer <= PREVIEW_DESIGN_SIDE) return raster;
  const f = PREVIEW_DESIGN_SIDE / longer;
  const source = document.createElement("canvas");
  source.width = raster.width;
  source.height = raster.height;
  const context = source.getContext("2d");
  if (!context) return raster;
  const full = new ImageData(raster.width, raster.height);
  full.data.set(raster.data.subarray(0, raster.width * raster.height * 4));
  context.putImageData(full, 0, 0);
  try {
    return image_to_raster(source, raster.width * f, raster.height * f);
  } finally {
    source.width = 0;
    source.height = 0;
  }
}

/** The engine's displacement map of the photo for a document size. */
export function photo_displacement_map(engine: PageEngine, image: CanvasImageSource, doc: Size): DisplacementMap {
  const setup = engine.displacement_setup(doc.width, doc.height);
  const pixels = image_to_raster(image, setup.width, setup.height);
  return engine.build_displacement_map(pixels.data, setup.width, setup.height, doc.width, doc.height);
}

/**
 * The placements as the writers take them: bent by the photo's displacement map (the engine's
 * map and bending, as in the live preview) where displacement is on.
 */
export async function displaced_placements<P extends PreviewPlacement>(image: CanvasImageSource, doc: Size, placements: readonly P[]): Promise<P[]> {
  if (!placements.some((p) => p.displacement)) return [...placements];
  const engine = await loadPageEngine();
  const map = photo_displacement_map(engine, image, doc);
  try {
    return placements.map((p) => engine.apply_displacement(p as P & { warp?: MeshGrid }, map));
  } finally {
    map.release();
  }
}

function engineFields(p: PreviewPlacement) {
  return {
    id: p.id,
    label: p.label ?? "",
    targetQuad: p.targetQuad,
    opacity: p.opacity,
    blendMode: p.blendMode,
    alignment: p.alignment,
    warp: p.warp,
    displacement: p.displacement,
    displacementStrength: p.displacementStrength,
  };
}

/** Milliseconds per preview update ("composite") and per pointer move until drawn ("frame"). */
export interface FrameTimes {
  composite: number[];
  frame: number[];
  /** Shares of a frame by name (the wait for the display frame, the page's render of a step, the engine, the upload, the draw). */
  parts?: Record<string, number[]>;
  /** When the first pointer move not drawn yet was handled. */
  moveAt?: number;
}

/** Adds `ms` to the frame share `name` (only under test automation). */
export function frame_part(name: string, ms: number): void {
  const times = frame_times();
  if (!times) return;
  times.parts ??= {};
  (times.parts[name] ??= []).push(ms);
}

/** The page's frame timings, kept only under test automation (for the benchmark script). */
export function frame_times(): FrameTimes | null {
  const w = globalThis as unknown as { __WENDELARK__?: { e2e?: boolean }; __wendelarkCreatorFrames?: FrameTimes };
  if (!w.__WENDELARK__?.e2e) return null;
  w.__wendelarkCreatorFrames ??= { composite: [], frame: [] };
  return w.__wendelarkCreatorFrames;
}

/**
 * The composite's state between frames: the displacement map (while any placement has
 * displacement on), the photo at the preview size, the designs kept in the engine, and the
 * engine's kept preview (the photo, the last frame and its layers) for the photo and the map.
 */
export class CompositePreview {
  private map: DisplacementMap | null = null;
  private mapKey: { image: CanvasImageSource; width: number; height: number } | null = null;
  private photo: { image: CanvasImageSource; size: PreviewSize; pixels: Uint8Array | Uint8ClampedArray } | null = null;
  private kept: { preview: KeptPreview; map: DisplacementMap | null } | null = null;
  private readonly designs = new Map<PreviewRaster, KeptDesign>();
  private output: { canvas: HTMLCanvasElement; context: CanvasRenderingContext2D; shows: KeptPreview } | null = null;
  private version = 0;

  constructor(private readonly engine: PageEngine) {}

  get displacementMap(): DisplacementMap | null {
    return this.map;
  }

  /** Builds, keeps or drops the map for the photo, the document size and the placements. */
  updateMap(image: CanvasImageSource | null, doc: Size, placements: readonly PreviewPlacement[]): DisplacementMap | null {
    const needed = image !== null && placements.some((p) => p.displacement);
    const key = this.mapKey;
    if (needed && key && key.image === image && key.width === doc.width && key.height === doc.height) return this.map;
    this.releaseKept();
    this.map?.release();
    this.map = null;
    this.mapKey = null;
    if (!needed || !image) return null;
    this.map = photo_displacement_map(this.engine, image, doc);
    this.mapKey = { image, width: doc.width, height: doc.height };
    return this.map;
  }

  private keptDesign(raster: PreviewRaster): KeptDesign {
    let kept = this.designs.get(raster);
    if (!kept) {
      kept = this.engine.keep_design(reduced(raster));
      this.designs.set(raster, kept);
    }
    return kept;
  }

  /** Lets go of the designs that are no longer among `designs`. */
  private forgetDesigns(designs: PreviewDesigns): void {
    const live = new Set<PreviewRaster>(designs.byUrl.values());
    if (designs.fallback) live.add(designs.fallback);
    for (const [raster, kept] of this.designs) {
      if (!live.has(raster)) {
        kept.release();
        this.designs.delete(raster);
      }
    }
  }

  private releaseKept(): void {
    this.kept?.preview.release();
    this.kept = null;
  }

  /** The engine's preview over the photo at `size` with `map`; the photo is drawn once per photo and size. */
  private keptPreview(image: CanvasImageSource, size: PreviewSize, map: DisplacementMap | null): KeptPreview {
    const photo = this.photo;
    if (!photo || photo.image !== image || photo.size.width !== size.width || photo.size.height !== size.height) {
      this.releaseKept();
      this.photo = { image, size, pixels: image_to_raster(image, size.width, size.height).data };
    }
    if (!this.kept || this.kept.map !== map) {
      this.releaseKept();
      this.kept = { preview: this.engine.keep_preview(this.photo!.pixels, size.width, size.height), map };
    }
    return this.kept.preview;
  }

  /**
   * The composite, or null when there is nothing to composite (no photo or no layer).
   * `draft`: a frame of a drag (the engine may draw a moved placement from a design shrunk to
   * a near size); the first frame without it is exact again.
   */
  render(image: CanvasImageSource | null, doc: Size, placements: readonly PreviewPlacement[], designs: PreviewDesigns, draft = false): PreviewFrame | null {
    const started = performance.now();
    this.forgetDesigns(designs);
    const map = this.updateMap(image, doc, placements);
    if (!image) return null;
    const layers: { placement: unknown; design: KeptDesign }[] = [];
    for (const p of placements) {
      if (p.hidden) continue;
      const raster = p.design ? designs.byUrl.get(p.design.previewUrl) : designs.fallback;
      if (!raster) continue;
      layers.push({ placement: engineFields(p), design: this.keptDesign(raster) });
    }
    if (layers.length === 0) return null;
    const size = preview_size(doc.width, doc.height);
    const kept = this.keptPreview(image, size, map);
    const engineStarted = performance.now();
    const pixels = kept.render(layers, size.scale, map, draft);
    frame_part("engine", performance.now() - engineStarted);
    let whole = false;
    if (!this.output || this.output.canvas.width !== size.width || this.output.canvas.height !== size.height) {
      const canvas = document.createElement("canvas");
      canvas.width = size.width;
      canvas.height = size.height;
      // On the CPU: each frame puts pixels into it, which an accelerated canvas would upload.
      const context = canvas.getContext("2d", { willReadFrequently: true });
      if (!context) return null;
      this.output = { canvas, context, shows: kept };
      whole = true;
    } else if (this.output.shows !== kept) {
      this.output.shows = kept;
      whole = true;
    }
    // Only what the frame changed goes up (a drag changes one placement's box), unless the
    // canvas shows another kept preview's pixels.
    const d = whole ? { left: 0, top: 0, width: size.width, height: size.height } : kept.dirty;
    const uploadStarted = performance.now();
    if (d.width > 0 && d.height > 0) this.output.context.putImageData(new ImageData(pixels, size.width, size.height), 0, 0, d.left, d.top, d.width, d.height);
    frame_part("upload", performance.now() - uploadStarted);
    this.version += 1;
    for (const listener of [...(redrawListeners.get(this.output.canvas) ?? [])]) listener();
    frame_times()?.composite.push(performance.now() - started);
    return { canvas: this.output.canvas, version: this.version };
  }

  dispose(): void {
    this.releaseKept();
    this.map?.release();
    this.map = null;
    this.mapKey = null;
    for (const kept of this.designs.values()) kept.release();
    this.designs.clear();
    this.photo = null;
  }
}

/**
 * The live composite for the canvas, recomputed at every change of the photo, the placements
 * or the designs; null while there is none (the canvas then shows the plain photo). While
 * `dragging`, frames are drafts; the end of the drag makes the exact frame.
 */
export function use_composite_preview(
  image: CanvasImageSource | null,
  doc: Size,
  placements: readonly PreviewPlacement[],
  designs: PreviewDesigns,
  dragging = false,
): PreviewFrame | null {
  const [engine, setEngine] = useState<PageEngine | null>(null);
  const preview = useRef<CompositePreview | null>(null);
  const [frame, setFrame] = useState<PreviewFrame | null>(null);

  useEffect(() => {
    let live = true;
    loadPageEngine().then(
      (loaded) => live && setEngine(loaded),
      (error: unknown) => log_debug_event("creator.preview.engineFailed", { error: String(error) }),
    );
    return () => {
      live = false;
    };
  }, []);

  // Made before the frame below is scheduled (layout effects run in order), so the render
  // that brings the engine also draws the first composite.
  useLayoutEffect(() => {
    if (!engine) return;
    const p = new CompositePreview(engine);
    preview.current = p;
    return () => {
      p.dispose();
      if (preview.current === p) preview.current = null;
    };
  }, [engine]);

  // One composite per display frame, with the newest inputs: pointer moves that come faster
  // than the composite would otherwise queue up behind it. Asked for while a frame's work
  // runs (the render of a drag step), it is made in that frame.
  const latest = useRef({ image, doc, placements, designs, dragging });
  latest.current = { image, doc, placements, designs, dragging };
  const pending = useRef<(() => void) | null>(null);
  useEffect(
    () => () => {
      pending.current?.();
      pending.current = null;
    },
    [],
  );

  useLayoutEffect(() => {
    if (!preview.current || pending.current) return;
    pending.current = in_next_frame(() => {
      pending.current = null;
      const p = preview.current;
      if (!p) return;
      const now = latest.current;
      let next: PreviewFrame | null = null;
      try {
        next = p.render(now.image, now.doc, now.placements, now.designs, now.dragging);
      } catch (error) {
        log_debug_event("creator.preview.failed", { error: String(error) });
        next = null;
      }
      // A frame drawn into the same canvas needs no render of the page: the canvas redraws it
      // (on_preview_redraw). Only a new canvas, or none, is new state.
      setFrame((current) => (current && next && current.canvas === next.canvas ? current : next));
    });
  }, [engine, image, doc.width, doc.height, placements, designs, dragging]);

  return frame;
}
