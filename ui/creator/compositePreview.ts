// The creator's live composite: the mockup photo at the preview size with every visible
// placement's design drawn in, bent by the photo's displacement map. The map, the bending,
// the rasterising and the blending are the engine's (page engine module, the same C++ as the
// writers); this side only draws the photo at the map and preview sizes, keeps the engine's
// inputs alive between frames and puts the pixels on a canvas.

import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { log_debug_event } from "../services/debugLog";
import { loadPageEngine, type DisplacementMap, type KeptDesign, type PageEngine } from "../workers/pageEngine";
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

type Surface = { canvas: HTMLCanvasElement; context: CanvasRenderingContext2D };

function surface(width: number, height: number): Surface | null {
  const canvas = document.createElement("canvas");
  canvas.width = width;
  canvas.height = height;
  const context = canvas.getContext("2d", { willReadFrequently: true });
  if (!context) return null;
  context.imageSmoothingEnabled = true;
  context.imageSmoothingQuality = "high";
  return { canvas, context };
}

/** The photo drawn at a size and read back (null without a 2D context). */
function drawn(image: CanvasImageSource, width: number, height: number): ImageData | null {
  const s = surface(width, height);
  if (!s) return null;
  s.context.drawImage(image, 0, 0, width, height);
  return s.context.getImageData(0, 0, width, height);
}

/** A design at most PREVIEW_DESIGN_SIDE on its longer side. */
function reduced(raster: PreviewRaster): PreviewRaster {
  const longer = Math.max(raster.width, raster.height);
  if (longer <= PREVIEW_DESIGN_SIDE) return raster;
  const f = PREVIEW_DESIGN_SIDE / longer;
  const source = surface(raster.width, raster.height);
  if (!source) return raster;
  const full = new ImageData(raster.width, raster.height);
  full.data.set(raster.data.subarray(0, raster.width * raster.height * 4));
  source.context.putImageData(full, 0, 0);
  const w = Math.max(1, Math.round(raster.width * f));
  const h = Math.max(1, Math.round(raster.height * f));
  const image = drawn(source.canvas, w, h);
  return image ? { data: image.data, width: w, height: h } : raster;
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
 * displacement on), the photo at the preview size, and the designs kept in the engine.
 */
export class CompositePreview {
  private map: DisplacementMap | null = null;
  private mapKey: { image: CanvasImageSource; width: number; height: number } | null = null;
  private backdrop: { image: CanvasImageSource; size: PreviewSize; pixels: Uint8ClampedArray } | null = null;
  private readonly kept = new Map<PreviewRaster, KeptDesign>();
  private output: Surface | null = null;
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
    this.map?.release();
    this.map = null;
    this.mapKey = null;
    if (!needed || !image) return null;
    const setup = this.engine.displacement_setup(doc.width, doc.height);
    const pixels = drawn(image, setup.width, setup.height);
    if (!pixels) return null;
    this.map = this.engine.build_displacement_map(pixels.data, setup.width, setup.height, doc.width, doc.height);
    this.mapKey = { image, width: doc.width, height: doc.height };
    return this.map;
  }

  private keptDesign(raster: PreviewRaster): KeptDesign {
    let kept = this.kept.get(raster);
    if (!kept) {
      kept = this.engine.keep_design(reduced(raster));
      this.kept.set(raster, kept);
    }
    return kept;
  }

  /** Lets go of the designs that are no longer among `designs`. */
  private forgetDesigns(designs: PreviewDesigns): void {
    const live = new Set<PreviewRaster>(designs.byUrl.values());
    if (designs.fallback) live.add(designs.fallback);
    for (const [raster, kept] of this.kept) {
      if (!live.has(raster)) {
        kept.release();
        this.kept.delete(raster);
      }
    }
  }

  /** The composite, or null when there is nothing to composite (no photo or no layer). */
  render(image: CanvasImageSource | null, doc: Size, placements: readonly PreviewPlacement[], designs: PreviewDesigns): PreviewFrame | null {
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
    if (!this.backdrop || this.backdrop.image !== image || this.backdrop.size.width !== size.width || this.backdrop.size.height !== size.height) {
      const pixels = drawn(image, size.width, size.height);
      if (!pixels) return null;
      this.backdrop = { image, size, pixels: pixels.data };
    }
    if (!this.output || this.output.canvas.width !== size.width || this.output.canvas.height !== size.height) {
      this.output = surface(size.width, size.height);
      if (!this.output) return null;
    }
    const frame = new ImageData(new Uint8ClampedArray(this.backdrop.pixels), size.width, size.height);
    this.engine.composite_preview(frame.data, size.width, size.height, layers, size.scale, map);
    this.output.context.putImageData(frame, 0, 0);
    this.version += 1;
    for (const listener of [...(redrawListeners.get(this.output.canvas) ?? [])]) listener();
    frame_times()?.composite.push(performance.now() - started);
    return { canvas: this.output.canvas, version: this.version };
  }

  dispose(): void {
    this.map?.release();
    this.map = null;
    this.mapKey = null;
    for (const kept of this.kept.values()) kept.release();
    this.kept.clear();
    this.backdrop = null;
  }
}

/**
 * The live composite for the canvas, recomputed at every change of the photo, the placements
 * or the designs; null while there is none (the canvas then shows the plain photo).
 */
export function use_composite_preview(image: CanvasImageSource | null, doc: Size, placements: readonly PreviewPlacement[], designs: PreviewDesigns): PreviewFrame | null {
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

  useEffect(() => {
    if (!engine) return;
    const p = new CompositePreview(engine);
    preview.current = p;
    return () => {
      p.dispose();
      if (preview.current === p) preview.current = null;
    };
  }, [engine]);

  // One composite per display frame, with the newest inputs: pointer moves that come faster
  // than the composite would otherwise queue up behind it.
  const latest = useRef({ image, doc, placements, designs });
  latest.current = { image, doc, placements, designs };
  const pending = useRef(0);
  useEffect(() => () => cancelAnimationFrame(pending.current), []);

  useLayoutEffect(() => {
    if (!preview.current || pending.current) return;
    pending.current = requestAnimationFrame(() => {
      pending.current = 0;
      const p = preview.current;
      if (!p) return;
      const now = latest.current;
      let next: PreviewFrame | null = null;
      try {
        next = p.render(now.image, now.doc, now.placements, now.designs);
      } catch (error) {
        log_debug_event("creator.preview.failed", { error: String(error) });
        next = null;
      }
      // A frame drawn into the same canvas needs no render of the page: the canvas redraws it
      // (on_preview_redraw). Only a new canvas, or none, is new state.
      setFrame((current) => (current && next && current.canvas === next.canvas ? current : next));
    });
  }, [engine, image, doc.width, doc.height, placements, designs]);

  return frame;
}
