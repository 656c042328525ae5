// The library scan cache: the last scan result of each library PSD with the file's size and
// modification time, so an unchanged file is answered without scanning it again. One session
// serves one scanning pass: it reads the stored cache at most once and writes it back pruned.

import type { DesktopAdapter } from "./adapter";
import { error_text, log_debug_event } from "./debugLog";
import type { LibraryFile } from "./libraryTypes";
import type { PsdScanResult } from "./types";

export const SCAN_CACHE_VERSION = 2;

export interface ScanCacheEntry {
  sizeBytes: number;
  modifiedMs: number;
  scan: PsdScanResult;
}

export interface LibraryScanCache {
  version: number;
  entries: Record<string, ScanCacheEntry>;
}

export interface PersistOptions {
  prune?: boolean;
  removedPaths?: readonly string[];
}

export interface ScanCacheSession {
  scan(file: LibraryFile | (Omit<LibraryFile, "sizeBytes" | "modifiedMs"> & Partial<LibraryFile>)): Promise<{
    result: PsdScanResult;
    fromCache: boolean;
  }>;
  persist(root: string, options?: PersistOptions): Promise<void>;
  /** Starts reading the stored cache now, for example while the library is still being listed. */
  preload(): void;
}

type Adapter = Pick<DesktopAdapter, "readLibraryScanCache" | "writeLibraryScanCache" | "scanPsdTemplate">;

export function path_under_root(path: string, root: string): boolean {
  const p = path.replace(/\\/g, "/").toLowerCase();
  const r = root.replace(/\\/g, "/").toLowerCase().replace(/\/+$/, "");
  return p.startsWith(r + "/");
}

function withoutThumbnail(result: PsdScanResult): PsdScanResult {
  if (!("thumbnail" in result)) return result;
  const { thumbnail: _thumbnail, ...rest } = result;
  return rest as PsdScanResult;
}

function storedEntries(value: unknown): Map<string, ScanCacheEntry> {
  const entries = new Map<string, ScanCacheEntry>();
  if (value === null || typeof value !== "object") return entries;
  const cache = value as Partial<LibraryScanCache>;
  if (cache.version !== SCAN_CACHE_VERSION || cache.entries === null || typeof cache.entries !== "object") return entries;
  for (const [path, entry] of Object.entries(cache.entries)) entries.set(path, entry);
  return entries;
}

export function open_scan_cache_session(adapter: Adapter): ScanCacheSession {
  let loading: Promise<Map<string, ScanCacheEntry>> | null = null;
  const sessionEntries = new Map<string, ScanCacheEntry>();

  const load = (): Promise<Map<string, ScanCacheEntry>> => {
    loading ??= (async () => {
      if (!adapter.readLibraryScanCache) return new Map();
      try {
        return storedEntries(await adapter.readLibraryScanCache());
      } catch (error) {
        log_debug_event("library.scanCache.readFailed", { error: error_text(error) });
        return new Map();
      }
    })();
    return loading;
  };

  return {
    async scan(file) {
      const hasStats = typeof file.sizeBytes === "number" && typeof file.modifiedMs === "number";
      if (hasStats) {
        const entry = (await load()).get(file.path);
        if (entry && entry.sizeBytes === file.sizeBytes && entry.modifiedMs === file.modifiedMs) {
          sessionEntries.set(file.path, entry);
          return { result: entry.scan, fromCache: true };
        }
      }
      if (!adapter.scanPsdTemplate) throw new Error("This shell cannot scan PSD files");
      const result = await adapter.scanPsdTemplate(file);
      if (hasStats) {
        sessionEntries.set(file.path, {
          sizeBytes: file.sizeBytes!,
          modifiedMs: file.modifiedMs!,
          scan: withoutThumbnail(result),
        });
      }
      return { result, fromCache: false };
    },

    preload() {
      void load();
    },

    async persist(root, options = {}) {
      if (!adapter.writeLibraryScanCache) return;
      const prune = options.prune ?? true;
      const removed = new Set(options.removedPaths ?? []);
      const entries: Record<string, ScanCacheEntry> = {};
      for (const [path, entry] of await load()) {
        if (removed.has(path) || (prune && path_under_root(path, root))) continue;
        entries[path] = entry;
      }
      for (const [path, entry] of sessionEntries) entries[path] = entry;
      try {
        await adapter.writeLibraryScanCache({ version: SCAN_CACHE_VERSION, entries });
      } catch {
        // A cache that cannot be written is only slower next time.
      }
    },
  };
}
