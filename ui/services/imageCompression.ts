// Recompression of an encoded image by the preset's compression level. The work runs natively
// in the engine (libjpeg-turbo, libwebp, libimagequant for PNG), which also carries the DPI and
// the source's colour profile over; the web view's canvas cannot encode WebP.

import { RENDERER_CLIENT, type ResultHandle } from "../workers/rendererClient";

export const COMPRESSION_QUALITY: Record<string, number> = { low: 80, medium: 60, high: 40, "very-high": 25 };

export interface ImageCompressionRequest {
  bytes: Uint8Array | ArrayBuffer;
  extension: string;
  dpi: number;
  level: string;
}

export interface ImageCompressionResult {
  bytes: Uint8Array;
  appliedQuality: number | null;
  encoder: string | null;
  sourceByteLength: number;
  byteLength: number;
}

export interface KeptCompressionResult {
  bytes: ResultHandle;
  appliedQuality: number | null;
  encoder: string | null;
  sourceByteLength: number;
  byteLength: number;
}

/** Compresses bytes held by the page (the creator's export) and answers bytes. */
export async function compress_export_image(request: ImageCompressionRequest): Promise<ImageCompressionResult> {
  const input = request.bytes instanceof Uint8Array ? request.bytes : new Uint8Array(request.bytes);
  if (request.level === "none") {
    return { bytes: input, appliedQuality: null, encoder: null, sourceByteLength: input.byteLength, byteLength: input.byteLength };
  }
  const result = await RENDERER_CLIENT.compressImage(input.slice(), request.extension, request.dpi, request.level, false);
  const bytes = result.bytes instanceof ArrayBuffer ? new Uint8Array(result.bytes) : new Uint8Array(0);
  return { ...result, bytes };
}

/** Compresses a render kept in the backend; the input is consumed and the output kept. */
export async function compress_kept_image(
  source: ResultHandle,
  extension: string,
  dpi: number,
  level: string,
): Promise<KeptCompressionResult> {
  if (level === "none") {
    return { bytes: source, appliedQuality: null, encoder: null, sourceByteLength: source.byteLength, byteLength: source.byteLength };
  }
  return (await RENDERER_CLIENT.compressImage(source, extension, dpi, level, true)) as KeptCompressionResult;
}
