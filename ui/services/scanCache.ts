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
  /**
   * The stored results of every unchanged file among `files`, confirmed as `scan` would confirm
   * them, all at once: a warm cache then reaches the screen with the listing.
   */
  cachedResults(files: readonly LibraryFile[]): Promise<Map<string, PsdScanResult>>;
  /** Whether `persist` with these arguments would change the stored cache (true until it is read). */
  needsWrite(root: string, options?: PersistOptions): boolean;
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

/** The stored entries, or null when the value is not a cache of this version. */
function storedEntries(value: unknown): Map<string, ScanCacheEntry> | null {
  if (value === null || typeof value !== "object") return null;
  const cache = value as Partial<LibraryScanCache>;
  if (cache.version !== SCAN_CACHE_VERSION || cache.entries === null || typeof cache.entries !== "object") return null;
  const entries = new Map<string, ScanCacheEntry>();
  for (const [path, entry] of Object.entries(cache.entries)) entries.set(path, entry);
  return entries;
}

export function open_scan_cache_session(adapter: Adapter): ScanCacheSession {
  let loading: Promise<Map<string, ScanCacheEntry>> | null = null;
  const sessionEntries = new Map<string, ScanCacheEntry>();
  // Whether the stored value is a readable cache of this version, and whether this pass scanned
  // anything: a pass that only confirmed stored entries and drops none leaves the file as it is.
  let storedReadable = false;
  let scannedAny = false;
  let loaded: Map<string, ScanCacheEntry> | null = null;

  const load = (): Promise<Map<string, ScanCacheEntry>> => {
    loading ??= (async () => {
      if (!adapter.readLibraryScanCache) return new Map();
      try {
        const stored = storedEntries(await adapter.readLibraryScanCache());
        storedReadable = stored !== null;
        return (loaded = stored ?? new Map());
      } catch (error) {
        log_debug_event("library.scanCache.readFailed", { error: error_text(error) });
        return new Map();
      }
    })();
    return loading;
  };

  const confirm = (stored: Map<string, ScanCacheEntry>, file: Partial<LibraryFile> & { path: string }): PsdScanResult | null => {
    if (typeof file.sizeBytes !== "number" || typeof file.modifiedMs !== "number") return null;
    const entry = stored.get(file.path);
    if (!entry || entry.sizeBytes !== file.sizeBytes || entry.modifiedMs !== file.modifiedMs) return null;
    sessionEntries.set(file.path, entry);
    return entry.scan;
  };

  const leftOut = (path: string, root: string, prune: boolean, removed: ReadonlySet<string>): boolean =>
    removed.has(path) || (prune && path_under_root(path, root) && !sessionEntries.has(path));
  const wouldChange = (stored: Map<string, ScanCacheEntry>, root: string, options: PersistOptions): boolean => {
    if (!storedReadable || scannedAny) return true;
    const prune = options.prune ?? true;
    const removed = new Set(options.removedPaths ?? []);
    for (const path of stored.keys()) if (leftOut(path, root, prune, removed)) return true;
    return false;
  };

  return {
    async scan(file) {
      const hasStats = typeof file.sizeBytes === "number" && typeof file.modifiedMs === "number";
      if (hasStats) {
        const cached = confirm(await load(), file);
        if (cached) return { result: cached, fromCache: true };
      }
      if (!adapter.scanPsdTemplate) throw new Error("This shell cannot scan PSD files");
      const result = await adapter.scanPsdTemplate(file);
      if (hasStats) {
        scannedAny = true;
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

    async cachedResults(files) {
      const stored = await load();
      const out = new Map<string, PsdScanResult>();
      for (const file of files) {
        const cached = confirm(stored, file);
        if (cached) out.set(file.path, cached);
      }
      return out;
    },

    needsWrite(root, options = {}) {
      if (!adapter.writeLibraryScanCache) return false;
      return loaded === null || wouldChange(loaded, root, options);
    },

    async persist(root, options = {}) {
      if (!adapter.writeLibraryScanCache) return;
      const stored = await load();
      if (!wouldChange(stored, root, options)) return;
      const prune = options.prune ?? true;
      const removed = new Set(options.removedPaths ?? []);
      const entries: Record<string, ScanCacheEntry> = {};
      for (const [path, entry] of stored) if (!leftOut(path, root, prune, removed)) entries[path] = entry;
      for (const [path, entry] of sessionEntries) entries[path] = entry;
      try {
        await adapter.writeLibraryScanCache({ version: SCAN_CACHE_VERSION, entries });
      } catch {
        // A cache that cannot be written is only slower next time.
      }
    },
  };
}
