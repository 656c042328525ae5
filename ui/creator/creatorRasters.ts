// Images of the creator as pixels: decoding an address, drawing a decoded image into straight
// RGBA at a given size, and the design rasters that the preview and the writers share (the
// fallback design, one raster per distinct address of the placements' own designs).

import { useEffect, useRef, useState } from "react";
import type { RgbaRaster } from "../workers/creatorPsdClient";
import { DEFAULT_DESIGN, fallback_design, type CreatorDocument } from "./creatorRecords";

export type { RgbaRaster };

export const DECODE_FAILED_MESSAGE = "Image could not be decoded.";

/** Decodes an image address; fails with "Image could not be decoded." */
export async function decode_image(url: string): Promise<HTMLImageElement> {
  const image = new Image();
  // Local files come from another origin: without this the pixels could not be read back.
  image.crossOrigin = "anonymous";
  image.decoding = "async";
  image.src = url;
  try {
    await image.decode();
  } catch {
    throw new Error(DECODE_FAILED_MESSAGE);
  }
  if (!(image.naturalWidth > 0 && image.naturalHeight > 0) && !(image.width > 0 && image.height > 0)) {
    throw new Error(DECODE_FAILED_MESSAGE);
  }
  return image;
}

export function natural_size(image: CanvasImageSource & { width: number; height: number }): { width: number; height: number } {
  const natural = image as { naturalWidth?: number; naturalHeight?: number };
  return { width: natural.naturalWidth || image.width, height: natural.naturalHeight || image.height };
}

/** The image drawn scaled to exactly width × height, as straight RGBA. */
export function image_to_raster(
  image: CanvasImageSource,
  width: number,
  height: number,
  failure = "Failed to create PSD background canvas",
): RgbaRaster {
  const w = Math.max(1, Math.round(width));
  const h = Math.max(1, Math.round(height));
  const canvas = document.createElement("canvas");
  canvas.width = w;
  canvas.height = h;
  const context = canvas.getContext("2d", { willReadFrequently: true });
  if (!context) throw new Error(failure);
  context.imageSmoothingEnabled = true;
  context.imageSmoothingQuality = "high";
  context.drawImage(image, 0, 0, w, h);
  const pixels = context.getImageData(0, 0, w, h);
  canvas.width = 0;
  canvas.height = 0;
  return { data: new Uint8Array(pixels.data.buffer), width: w, height: h };
}

export async function load_raster(url: string): Promise<RgbaRaster> {
  const image = await decode_image(url);
  const { width, height } = natural_size(image);
  return image_to_raster(image, width, height, DECODE_FAILED_MESSAGE);
}

export interface DesignRasters {
  /** The fallback design's pixels, once decoded. */
  fallback: RgbaRaster | null;
  /** Pixels by design address for the placements' own designs; a failed address has none. */
  byUrl: ReadonlyMap<string, RgbaRaster>;
}

/**
 * The pixels each shown placement is exported with: its own design's, else the fallback
 * design's. The saved PSD's writer gives a placement without own pixels (none chosen, or one
 * that did not decode) the fallback design, and the exported image must show the same.
 */
export function export_rasters(
  placements: ReadonlyArray<{ id: string; design?: { previewUrl: string } | null }>,
  rasters: DesignRasters,
  fallback: RgbaRaster | null = rasters.fallback,
): Record<string, RgbaRaster> {
  const out: Record<string, RgbaRaster> = {};
  for (const p of placements) {
    const raster = (p.design ? rasters.byUrl.get(p.design.previewUrl) : undefined) ?? fallback ?? undefined;
    if (raster) out[p.id] = raster;
  }
  return out;
}

let defaultRaster: Promise<RgbaRaster> | null = null;

/** The built-in default design's pixels, decoded once per page. */
export function default_design_raster(): Promise<RgbaRaster> {
  defaultRaster ??= load_raster(DEFAULT_DESIGN.previewUrl).catch((error) => {
    defaultRaster = null;
    throw error;
  });
  return defaultRaster;
}

function placementUrls(doc: CreatorDocument): string[] {
  const urls = new Set<string>();
  for (const p of doc.placements) if (p.design) urls.add(p.design.previewUrl);
  return [...urls].sort();
}

/**
 * Keeps the rasters of the document's designs: the fallback design, and every distinct own
 * design address. A new set of addresses is decoded completely before it replaces the old.
 */
export function use_design_rasters(doc: CreatorDocument): DesignRasters {
  const [rasters, setRasters] = useState<DesignRasters>({ fallback: null, byUrl: new Map() });
  const fallbackUrl = fallback_design(doc).previewUrl;
  const key = placementUrls(doc).join("\n");
  const cache = useRef(new Map<string, RgbaRaster>());

  useEffect(() => {
    let live = true;
    const load = fallbackUrl === DEFAULT_DESIGN.previewUrl ? default_design_raster() : load_raster(fallbackUrl);
    load.then(
      (fallback) => live && setRasters((r) => ({ ...r, fallback })),
      () => live && setRasters((r) => ({ ...r, fallback: null })),
    );
    return () => {
      live = false;
    };
  }, [fallbackUrl]);

  useEffect(() => {
    let live = true;
    const urls = key === "" ? [] : key.split("\n");
    Promise.all(
      urls.map(async (url) => {
        const known = cache.current.get(url);
        if (known) return [url, known] as const;
        try {
          return [url, await load_raster(url)] as const;
        } catch {
          return null;
        }
      }),
    ).then((entries) => {
      if (!live) return;
      const byUrl = new Map<string, RgbaRaster>();
      for (const entry of entries) if (entry) byUrl.set(entry[0], entry[1]);
      cache.current = byUrl;
      setRasters((r) => ({ ...r, byUrl }));
    });
    return () => {
      live = false;
    };
  }, [key]);

  return rasters;
}
