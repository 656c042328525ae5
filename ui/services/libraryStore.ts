// The library store: what the pages show of the library (template sets with a scan result per
// PSD, design sets, mockup-image sets), listed through the adapter, scanned through the scan
// cache, refreshed incrementally on library changes. One store per adapter.

import type { DesktopAdapter } from "./adapter";
import { error_text, log_debug_event } from "./debugLog";
import { library_roots_of, mockup_images_root_of } from "./libraryRoots";
import type { DesignSet, LibraryFile, TemplateSet } from "./libraryTypes";
import { open_scan_cache_session, type PersistOptions, type ScanCacheSession } from "./scanCache";
import type { PsdScanResult } from "./types";

export const SCAN_CONCURRENCY = 3;
/** How long scan results gather before they reach the state together (about one frame). */
export const BATCH_FRAME_MS = 16;

export interface ScanProgress {
  scanned: number;
  total: number;
  currentFile: string;
}

export interface LibraryStoreState {
  libraryRoot: string;
  mockupsRoot: string;
  designsRoot: string;
  sets: TemplateSet[];
  scans: Record<string, PsdScanResult>;
  phase: "idle" | "listing" | "scanning";
  scanProgress: ScanProgress | null;
  listingRun: number;
  designSets: DesignSet[];
  designBusy: boolean;
  mockupImageSets: DesignSet[];
  mockupImageBusy: boolean;
  mockupImageError: string;
  error: string;
}

export interface LibraryStore {
  getState(): LibraryStoreState;
  subscribe(listener: () => void): () => void;
  setRoots(libraryRoot: string): void;
  scanMockups(): Promise<void>;
  refreshMockups(): Promise<void>;
  requestRefresh(): void;
  listDesigns(): Promise<void>;
  listMockupImages(): Promise<void>;
  beginWork(): () => void;
  connect(): () => void;
}

export interface FileStats {
  sizeBytes?: number;
  modifiedMs?: number;
}

export interface ScanTarget {
  file: LibraryFile;
  setName: string;
}

export function initial_library_state(): LibraryStoreState {
  return {
    libraryRoot: "",
    mockupsRoot: "",
    designsRoot: "",
    sets: [],
    scans: {},
    phase: "idle",
    scanProgress: null,
    listingRun: 0,
    designSets: [],
    designBusy: false,
    mockupImageSets: [],
    mockupImageBusy: false,
    mockupImageError: "",
    error: "",
  };
}

export function stats_match(a: FileStats | undefined, b: FileStats | undefined): boolean {
  return (
    a !== undefined &&
    b !== undefined &&
    typeof a.sizeBytes === "number" &&
    typeof a.modifiedMs === "number" &&
    a.sizeBytes === b.sizeBytes &&
    a.modifiedMs === b.modifiedMs
  );
}

export function diff_library_listing(
  sets: readonly TemplateSet[],
  known: ReadonlyMap<string, FileStats>,
): { targets: ScanTarget[]; retainedCount: number; removedPaths: string[] } {
  const seen = new Set<string>();
  const targets: ScanTarget[] = [];
  let retainedCount = 0;
  for (const set of sets) {
    for (const file of set.psdFiles) {
      seen.add(file.path);
      if (stats_match(known.get(file.path), file)) retainedCount++;
      else targets.push({ file, setName: set.name });
    }
  }
  const removedPaths = [...known.keys()].filter((path) => !seen.has(path));
  return { targets, retainedCount, removedPaths };
}

export function failed_scan_result(file: Pick<LibraryFile, "path" | "name">, error: unknown): PsdScanResult {
  return {
    path: file.path,
    name: file.name,
    width: 0,
    height: 0,
    status: "unsupported",
    unsupportedReason: error_text(error),
    placements: [],
  };
}

export async function run_pool<T>(items: readonly T[], limit: number, worker: (item: T) => Promise<void>): Promise<void> {
  let next = 0;
  const count = Math.max(1, Math.min(limit, items.length));
  const runners = Array.from({ length: count }, async () => {
    while (next < items.length) {
      const item = items[next++]!;
      await worker(item);
    }
  });
  await Promise.all(runners);
}

export function create_library_store(adapter: DesktopAdapter): LibraryStore {
  let state = initial_library_state();
  const listeners = new Set<() => void>();
  let known = new Map<string, FileStats>();
  let mockupRun = 0;
  // A root that does not exist fails both listings; the mockups' sentence is the one shown,
  // whichever answer comes last.
  let mockupFailed = false;
  let designRun = 0;
  let mockupImageRun = 0;
  let work = 0;
  let refreshPending = false;
  let connections = 0;
  let subscription: (() => void) | null = null;
  let resetOnNextRoots = true;

  const set = (change: Partial<LibraryStoreState>): void => {
    state = { ...state, ...change };
    for (const listener of [...listeners]) {
      try {
        listener();
      } catch (error) {
        console.error("Library store listener failed", error);
      }
    }
  };

  const lowerWork = (): void => {
    work = Math.max(0, work - 1);
    if (work === 0 && refreshPending) {
      refreshPending = false;
      void store.refreshMockups();
    }
  };

  const startRun = (): number | null => {
    if (state.mockupsRoot === "") return null;
    // Results of the run being replaced are valid for their files: show them before planning anew.
    flushBatch();
    const run = ++mockupRun;
    work++;
    refreshPending = false;
    mockupFailed = false;
    set({ phase: "listing", error: "", listingRun: state.listingRun + 1 });
    return run;
  };

  const endRun = (run: number): void => {
    if (run === mockupRun) set({ phase: "idle", scanProgress: null });
    lowerWork();
  };

  // Scan results reach the state in batches, at most one change per frame: a warm cache answers
  // thousands of PSDs at once, and one change (one wall render) per result made opening the
  // page quadratic. `known` follows the state, so a refresh planned from it never skips a PSD
  // whose result has not been shown.
  let batch: { run: number; total: number; results: Map<string, { result: PsdScanResult; stats: FileStats; label: string }> } | null = null;
  let batchScanned = 0;
  let batchTimer: ReturnType<typeof setTimeout> | null = null;

  const flushBatch = (): void => {
    if (batchTimer !== null) clearTimeout(batchTimer);
    batchTimer = null;
    const pending = batch;
    if (!pending || pending.results.size === 0) return;
    batch = { ...pending, results: new Map() };
    if (pending.run !== mockupRun) return;
    const scans = { ...state.scans };
    let label = "";
    for (const [path, entry] of pending.results) {
      scans[path] = entry.result;
      known.set(path, entry.stats);
      label = entry.label;
    }
    set({ scans, scanProgress: { scanned: batchScanned, total: pending.total, currentFile: label } });
  };

  const dropBatch = (): void => {
    if (batchTimer !== null) clearTimeout(batchTimer);
    batchTimer = null;
    batch = null;
  };

  const queueResult = (run: number, file: LibraryFile, setName: string, result: PsdScanResult): void => {
    if (!batch || batch.run !== run) return;
    batchScanned++;
    batch.results.set(file.path, {
      result,
      stats: { sizeBytes: file.sizeBytes, modifiedMs: file.modifiedMs },
      label: `${setName}/${file.name}`,
    });
    batchTimer ??= setTimeout(flushBatch, BATCH_FRAME_MS);
  };

  // `answered`: PSDs of this pass that the cache answered before, already in the state. A pass
  // with nothing left to scan or write ends in the same task (null), so the screens draw the
  // listing and the end of the run once.
  const scanTargets = (
    root: string,
    run: number,
    targets: ScanTarget[],
    options: PersistOptions,
    session: ScanCacheSession = open_scan_cache_session(adapter),
    answered = 0,
  ): Promise<void> | null => {
    const total = answered + targets.length;
    set({ phase: "scanning", scanProgress: { scanned: answered, total, currentFile: "" } });
    if (targets.length === 0 && !session.needsWrite(root, options)) {
      if (answered > 0) log_debug_event("library.scan.fromCache", { count: answered, total });
      return null;
    }
    return scanRest(root, run, targets, options, session, answered, total);
  };

  const scanRest = async (
    root: string,
    run: number,
    targets: ScanTarget[],
    options: PersistOptions,
    session: ScanCacheSession,
    answered: number,
    total: number,
  ): Promise<void> => {
    dropBatch();
    batch = { run, total, results: new Map() };
    batchScanned = answered;
    let fromCache = answered;
    try {
      await run_pool(targets, SCAN_CONCURRENCY, async ({ file, setName }) => {
        if (run !== mockupRun) return;
        let result: PsdScanResult;
        try {
          const outcome = await session.scan(file);
          result = outcome.result;
          if (outcome.fromCache) fromCache++;
          else {
            log_debug_event("library.scan.fileScanned", {
              setName,
              fileName: file.name,
              status: result.status,
              placements: result.placements?.length ?? 0,
            });
          }
        } catch (error) {
          result = failed_scan_result(file, error);
          log_debug_event("library.scan.fileFailed", { setName, fileName: file.name, error: error_text(error) });
        }
        if (run !== mockupRun) return;
        queueResult(run, file, setName, result);
      });
    } finally {
      if (batch?.run === run) flushBatch();
    }
    // one line for the cache hits: a warm library would log thousands
    if (fromCache > 0) log_debug_event("library.scan.fromCache", { count: fromCache, total });
    if (run === mockupRun) await session.persist(root, options);
  };

  const handleLibraryChange = (): void => {
    log_debug_event("library.changeReported", { libraryRoot: state.mockupsRoot, busy: work > 0 });
    void store.listDesigns();
    void store.listMockupImages();
    store.requestRefresh();
  };

  const store: LibraryStore = {
    getState: () => state,

    subscribe(listener) {
      const entry = () => listener();
      listeners.add(entry);
      return () => {
        listeners.delete(entry);
      };
    },

    setRoots(libraryRoot) {
      const reset = resetOnNextRoots;
      resetOnNextRoots = false;
      if (!reset && libraryRoot === state.libraryRoot) return;
      mockupRun++;
      designRun++;
      mockupImageRun++;
      dropBatch();
      known = new Map();
      const roots = library_roots_of(libraryRoot);
      set({
        ...initial_library_state(),
        libraryRoot,
        mockupsRoot: roots.mockupsRoot,
        designsRoot: roots.designsRoot,
        listingRun: state.listingRun,
      });
      log_debug_event("library.roots.changed", { libraryRoot, ...roots });
      if (roots.mockupsRoot !== "") void store.scanMockups();
      if (roots.designsRoot !== "") void store.listDesigns();
      void store.listMockupImages();
    },

    async scanMockups() {
      const run = startRun();
      if (run === null) return;
      const root = state.mockupsRoot;
      try {
        log_debug_event("library.scan.start", { libraryRoot: root });
        if (!adapter.listTemplateSets) throw new Error("This shell cannot list the library");
        // A full pass reads the whole cache anyway: read it while the folder is listed.
        const session = open_scan_cache_session(adapter);
        session.preload();
        const sets = await adapter.listTemplateSets(root);
        if (run !== mockupRun) return;
        const targets = sets.flatMap((s) => s.psdFiles.map((file) => ({ file, setName: s.name })));
        // What the cache answers comes with the listing: one change, not a wall of "Checking…"
        // captions first and the same cards drawn again a moment later.
        const cached = await session.cachedResults(targets.map((t) => t.file));
        if (run !== mockupRun) return;
        known = new Map();
        const scans: Record<string, PsdScanResult> = {};
        const rest: ScanTarget[] = [];
        for (const target of targets) {
          const { file } = target;
          const result = cached.get(file.path);
          if (!result) {
            rest.push(target);
            continue;
          }
          scans[file.path] = result;
          known.set(file.path, { sizeBytes: file.sizeBytes, modifiedMs: file.modifiedMs });
        }
        set({ sets, scans });
        const scanning = scanTargets(root, run, rest, {}, session, targets.length - rest.length);
        if (scanning) await scanning;
        log_debug_event("library.scan.complete", {
          setCount: sets.length,
          scanCount: targets.length,
          setNames: sets.map((s) => s.name),
        });
      } catch (error) {
        if (run === mockupRun) {
          mockupFailed = true;
          set({ error: `Library scan failed: ${error_text(error)}` });
        }
        log_debug_event("library.scan.failed", { error: error_text(error) });
      } finally {
        endRun(run);
      }
    },

    async refreshMockups() {
      const run = startRun();
      if (run === null) return;
      const root = state.mockupsRoot;
      try {
        log_debug_event("library.refresh.start", { libraryRoot: root });
        if (!adapter.listTemplateSets) throw new Error("This shell cannot list the library");
        const sets = await adapter.listTemplateSets(root);
        if (run !== mockupRun) return;
        const plan = diff_library_listing(sets, known);
        let scans = state.scans;
        if (plan.removedPaths.length > 0) {
          scans = { ...scans };
          for (const path of plan.removedPaths) {
            known.delete(path);
            delete scans[path];
          }
        }
        set({ sets, scans });
        log_debug_event("library.refresh.planned", {
          scanCount: plan.targets.length,
          retainedCount: plan.retainedCount,
          removedCount: plan.removedPaths.length,
        });
        if (plan.targets.length === 0 && plan.removedPaths.length === 0) return;
        const scanning = scanTargets(root, run, plan.targets, { prune: false, removedPaths: plan.removedPaths });
        if (scanning) await scanning;
        log_debug_event("library.refresh.complete", { setCount: sets.length, scanCount: plan.targets.length });
      } catch (error) {
        if (run === mockupRun) {
          mockupFailed = true;
          set({ error: `Library refresh failed: ${error_text(error)}` });
        }
        log_debug_event("library.refresh.failed", { error: error_text(error) });
      } finally {
        endRun(run);
      }
    },

    requestRefresh() {
      if (state.mockupsRoot === "") return;
      if (work > 0) refreshPending = true;
      else void store.refreshMockups();
    },

    async listDesigns() {
      const designRoot = state.designsRoot;
      if (designRoot === "" || !adapter.listDesignSets) {
        if (state.designBusy) set({ designBusy: false });
        return;
      }
      const run = ++designRun;
      set({ designBusy: true });
      log_debug_event("library.designs.list.start", { designRoot });
      try {
        const designSets = await adapter.listDesignSets(designRoot);
        if (run === designRun) {
          set({ designSets });
          log_debug_event("library.designs.list.complete", {
            setCount: designSets.length,
            fileCount: designSets.reduce((n, s) => n + s.designFiles.length, 0),
          });
        }
      } catch (error) {
        if (run === designRun && !mockupFailed) set({ error: `Design library listing failed: ${error_text(error)}` });
        log_debug_event("library.designs.list.failed", { error: error_text(error) });
      } finally {
        if (run === designRun) set({ designBusy: false });
      }
    },

    async listMockupImages() {
      const run = ++mockupImageRun;
      const root = mockup_images_root_of(state.libraryRoot);
      if (root === "" || !adapter.listMockupImageSets) return;
      set({ mockupImageBusy: true, mockupImageError: "" });
      try {
        const mockupImageSets = await adapter.listMockupImageSets(root);
        if (run === mockupImageRun) set({ mockupImageSets });
      } catch (error) {
        if (run === mockupImageRun) {
          set({ mockupImageSets: [], mockupImageError: `Mockup images listing failed: ${error_text(error)}` });
        }
      } finally {
        if (run === mockupImageRun) set({ mockupImageBusy: false });
      }
    },

    beginWork() {
      work++;
      let released = false;
      return () => {
        if (released) return;
        released = true;
        lowerWork();
      };
    },

    connect() {
      connections++;
      if (connections === 1 && !subscription && adapter.subscribeToLibraryChanges) {
        subscription = adapter.subscribeToLibraryChanges(handleLibraryChange);
      }
      let disconnected = false;
      return () => {
        if (disconnected) return;
        disconnected = true;
        connections = Math.max(0, connections - 1);
        if (connections === 0) {
          subscription?.();
          subscription = null;
          setTimeout(() => {
            if (connections === 0) resetOnNextRoots = true;
          }, 0);
        }
      };
    },
  };
  return store;
}

const stores = new WeakMap<DesktopAdapter, LibraryStore>();

export function library_store_for(adapter: DesktopAdapter): LibraryStore {
  let store = stores.get(adapter);
  if (!store) {
    store = create_library_store(adapter);
    stores.set(adapter, store);
  }
  return store;
}
