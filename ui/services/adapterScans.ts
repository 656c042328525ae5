// Scans, template thumbnails and the scan cache of the adapter. PSDs go to the engine as file
// references: their bytes never pass through the page.

import { call_command, type AdapterArea } from "./adapter";
import { error_text, log_debug_event } from "./debugLog";
import { file_preview_url } from "./localFiles";
import type { LibraryScanCache } from "./scanCache";
import type { PsdScanResult } from "./types";
import { FileRef } from "../workers/engineChannel";
import { RENDERER_CLIENT } from "../workers/rendererClient";
import { THUMBNAIL_CLIENT, THUMBNAIL_MAX_SIZE, thumbnail_cache_revision } from "../workers/thumbnailClient";

interface FileArgs {
  path: string;
  sizeBytes?: number;
  modifiedMs?: number;
}

/** The engine reads the file itself; with the listed stats it also refuses a changed file. */
export function file_ref_of({ path, sizeBytes, modifiedMs }: FileArgs): FileRef {
  const stats = typeof sizeBytes === "number" && typeof modifiedMs === "number";
  return stats ? new FileRef(path, sizeBytes, modifiedMs) : new FileRef(path);
}

let thumbnailQueue: Promise<unknown> = Promise.resolve();

async function cachedThumbnail(path: string, rendererRevision: string): Promise<string | null> {
  try {
    const storedPath = await call_command<string | null>("thumbnail_cache_path", { psdPath: path, rendererRevision });
    if (storedPath) {
      log_debug_event("adapter.templateThumbnail.cacheHit", { path, storedPath });
      return file_preview_url(storedPath);
    }
  } catch (error) {
    log_debug_event("adapter.templateThumbnail.cacheLookupFailed", { path, error: error_text(error) });
  }
  return null;
}

async function renderThumbnail(args: FileArgs, rendererRevision: string): Promise<string> {
  const { path } = args;
  let image;
  try {
    image = await THUMBNAIL_CLIENT.renderThumbnail({ bytes: file_ref_of(args), maxSize: THUMBNAIL_MAX_SIZE });
  } catch (error) {
    log_debug_event("adapter.templateThumbnail.failed", { path, error: error_text(error) });
    throw error;
  }
  const bytes = new Uint8Array(image.bytes);
  call_command("store_template_thumbnail", { psdPath: path, rendererRevision, bytes }).catch((error: unknown) =>
    log_debug_event("adapter.templateThumbnail.storeFailed", { path, error: error_text(error) }),
  );
  log_debug_event("adapter.templateThumbnail.ready", { path });
  return URL.createObjectURL(new Blob([bytes], { type: "image/jpeg" }));
}

/**
 * Thumbnails are rendered one at a time, in call order; a failure never stops the chain. A
 * cached one is answered as soon as the cache says so, without waiting for earlier renders.
 */
export function get_template_thumbnail(args: FileArgs): Promise<string> {
  const rendererRevision = thumbnail_cache_revision();
  const turn = thumbnailQueue;
  const run = cachedThumbnail(args.path, rendererRevision).then(
    (hit) => hit ?? turn.then(() => renderThumbnail(args, rendererRevision)),
  );
  // the next render waits for the earlier ones and for this one
  thumbnailQueue = Promise.allSettled([turn, run]);
  return run;
}

export async function scan_psd_template(args: FileArgs & { name: string }): Promise<PsdScanResult> {
  const { path, name } = args;
  log_debug_event("adapter.scanPsdTemplate.start", { path, name });
  const result = (await RENDERER_CLIENT.scanPsdTemplate(path, name, file_ref_of(args))) as PsdScanResult;
  log_debug_event("adapter.scanPsdTemplate.complete", {
    path,
    status: result.status,
    width: result.width,
    height: result.height,
    placements: result.placements?.length ?? 0,
    unsupportedReason: result.unsupportedReason ?? null,
  });
  return result;
}

export const scansArea: AdapterArea = () => ({
  scanPsdTemplate: (args) => scan_psd_template(args),

  getTemplateThumbnail: (args) => get_template_thumbnail(args as FileArgs),

  async readLibraryScanCache() {
    const cache = await call_command<LibraryScanCache | null>("read_library_scan_cache");
    const entries = cache && typeof cache === "object" && cache.entries && typeof cache.entries === "object" ? cache.entries : null;
    log_debug_event("adapter.readLibraryScanCache.complete", {
      version: cache && typeof cache === "object" ? (cache.version ?? null) : null,
      entryCount: entries ? Object.keys(entries).length : 0,
    });
    return cache;
  },

  async writeLibraryScanCache(cache) {
    await call_command("write_library_scan_cache", { cache });
    log_debug_event("adapter.writeLibraryScanCache.complete", {
      version: cache.version,
      entryCount: Object.keys(cache.entries ?? {}).length,
    });
  },
});
