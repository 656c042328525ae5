// The creator's image export: the full-size composite sized, encoded, tagged with its DPI and
// compressed by an export-format preset, under a file name taken from the mockup photo. The
// resampling and encoding run natively (the web view's canvas cannot write WebP).

import { compress_export_image, type ImageCompressionRequest, type ImageCompressionResult } from "../services/imageCompression";
import { effective_preset_dpi } from "../services/exportPresets";
import type { ExportFormatPreset } from "../services/types";
import { CreatorPsdWorkerClient, type RgbaRaster } from "../workers/creatorPsdClient";

export const DEFAULT_EXPORT_STEM = "wendelark-mockup";
export const IMAGE_EXPORT_DESTINATION_ID = "image";

export interface CreatorExportLayout {
  width: number;
  height: number;
  x: number;
  y: number;
  drawWidth: number;
  drawHeight: number;
}

export interface CreatorExportResult {
  bytes: Uint8Array;
  width: number;
  height: number;
  extension: string;
  dpi: number;
}

type LayoutPreset = Pick<ExportFormatPreset, "sizeMode" | "customSize">;

export function creator_export_layout(w: number, h: number, preset: LayoutPreset): CreatorExportLayout {
  const size = preset.customSize;
  if (preset.sizeMode !== "custom" || !size) return { width: w, height: h, x: 0, y: 0, drawWidth: w, drawHeight: h };
  const W = size.width;
  const H = size.height;
  const s = w / h;
  const t = W / H;
  const fillWidth = size.fit === "cover" ? s < t : s > t;
  const drawWidth = fillWidth ? W : H * s;
  const drawHeight = fillWidth ? W / s : H;
  return { width: W, height: H, x: (W - drawWidth) / 2, y: (H - drawHeight) / 2, drawWidth, drawHeight };
}

export function creator_export_file_name(entry: { path?: string | null } | null | undefined, extension: string): string {
  const path = entry?.path;
  let stem = "";
  if (typeof path === "string" && path !== "") {
    // Trailing separators are dropped first: a folder-like path must not put a separator
    // into the file name.
    const slashed = path.replace(/\\/g, "/").replace(/\/+$/, "");
    let name = slashed.slice(slashed.lastIndexOf("/") + 1);
    const dot = name.lastIndexOf(".");
    if (dot > 0) name = name.slice(0, dot);
    stem = name.trim();
  }
  return stem === "" ? `${DEFAULT_EXPORT_STEM}.${extension}` : `${stem}-mockup.${extension}`;
}

export interface CreatorExportDeps {
  client: Pick<CreatorPsdWorkerClient, "encodeImage">;
  compress?: (request: ImageCompressionRequest) => Promise<ImageCompressionResult>;
}

let defaultClient: CreatorPsdWorkerClient | null = null;

/** The page's one creator client (one engine channel for the creator). */
export function creator_psd_client(): CreatorPsdWorkerClient {
  defaultClient ??= new CreatorPsdWorkerClient();
  return defaultClient;
}

export async function export_creator_raster(
  input: { raster: RgbaRaster; preset: ExportFormatPreset; exportDpi: number },
  deps: Partial<CreatorExportDeps> = {},
): Promise<CreatorExportResult> {
  const { raster, preset, exportDpi } = input;
  const dpi = effective_preset_dpi(preset, exportDpi);
  const layout = creator_export_layout(raster.width, raster.height, preset);
  const client = deps.client ?? creator_psd_client();
  const encoded = await client.encodeImage(raster, preset, exportDpi);
  const compress = deps.compress ?? compress_export_image;
  const result = await compress({ bytes: encoded.bytes, extension: preset.extension, dpi, level: preset.compression });
  return { bytes: result.bytes, width: layout.width, height: layout.height, extension: preset.extension, dpi };
}
