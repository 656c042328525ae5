import { describe, expect, it, vi } from "vitest";
import type { DesktopAdapter } from "./adapter";
import { create_library_store, diff_library_listing } from "./libraryStore";
import type { TemplateSet } from "./libraryTypes";
import type { LibraryScanCache } from "./scanCache";

const psd = (path: string, modifiedMs = 1) => ({ path, name: path.split("/").pop()!, sizeBytes: 1, modifiedMs });
const set = (name: string, files: ReturnType<typeof psd>[]): TemplateSet => ({ path: `/${name}`, name, psdFiles: files });

function deferred<T>() {
  let resolve!: (value: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
}

const flush = () => new Promise((r) => setTimeout(r, 0));

describe("library store", () => {
  it("plans a refresh from the known stats", () => {
    const known = new Map([
      ["/a.psd", { sizeBytes: 1, modifiedMs: 1 }],
      ["/gone.psd", { sizeBytes: 1, modifiedMs: 1 }],
      ["/b.psd", { sizeBytes: 1, modifiedMs: 1 }],
    ]);
    const plan = diff_library_listing([set("S", [psd("/a.psd"), psd("/b.psd", 2), psd("/new.psd")])], known);
    expect(plan.targets.map((t) => t.file.path)).toEqual(["/b.psd", "/new.psd"]);
    expect(plan.retainedCount).toBe(1);
    expect(plan.removedPaths).toEqual(["/gone.psd"]);
  });

  it("drops the results of the old root when the root changes during a scan", async () => {
    const slow = deferred<never>();
    const writes: unknown[] = [];
    const adapter: DesktopAdapter = {
      listTemplateSets: vi.fn(async (root: string) => (root === "/old/Mockups" ? [set("S", [psd("/old/Mockups/S/a.psd")])] : [])),
      scanPsdTemplate: vi.fn(() => slow.promise),
      readLibraryScanCache: vi.fn(async () => null),
      writeLibraryScanCache: vi.fn(async (cache) => void writes.push(cache)),
    };
    const store = create_library_store(adapter);
    store.setRoots("/old");
    await flush();
    expect(store.getState().phase).toBe("scanning");
    store.setRoots("/new");
    await flush();
    expect(store.getState()).toMatchObject({ libraryRoot: "/new", mockupsRoot: "/new/Mockups", sets: [], scans: {} });
    expect(writes).toHaveLength(1); // the new root's (empty) pass only
    expect(Object.keys((writes[0] as { entries: object }).entries)).toEqual([]);
  });

  it.each([
    ["the mockups answer last", "designs"],
    ["the designs answer last", "mockups"],
  ])("shows the library's own failure for a root that does not exist when %s", async (_, first) => {
    const mockups = deferred<void>();
    const designs = deferred<void>();
    const gone = (what: string, gate: Promise<void>) => async () => {
      await gate;
      throw new Error(`${what} root does not exist`);
    };
    const adapter: DesktopAdapter = {
      listTemplateSets: vi.fn(gone("Library", mockups.promise)),
      listDesignSets: vi.fn(gone("Design", designs.promise)),
    };
    const store = create_library_store(adapter);
    store.setRoots("/nope");
    const [a, b] = first === "designs" ? [designs, mockups] : [mockups, designs];
    a.resolve();
    await flush();
    b.resolve();
    await flush();
    expect(store.getState().error).toBe("Library scan failed: Library root does not exist");
  });

  it("records failed scans as unsupported and holds refreshes while work runs", async () => {
    let listing = [set("S", [psd("/l/Mockups/S/bad.psd")])];
    const adapter: DesktopAdapter = {
      listTemplateSets: vi.fn(async () => listing),
      scanPsdTemplate: vi.fn(async () => {
        throw new Error("File is not a valid PSD");
      }),
    };
    const store = create_library_store(adapter);
    store.setRoots("/l");
    await flush();
    await flush();
    expect(store.getState().scans["/l/Mockups/S/bad.psd"]).toMatchObject({
      status: "unsupported",
      unsupportedReason: "File is not a valid PSD",
      width: 0,
      placements: [],
    });
    const release = store.beginWork();
    listing = [set("S", [psd("/l/Mockups/S/bad.psd"), psd("/l/Mockups/S/new.psd")])];
    store.requestRefresh();
    store.requestRefresh();
    store.requestRefresh();
    await flush();
    expect(adapter.listTemplateSets).toHaveBeenCalledTimes(1);
    release();
    release();
    await flush();
    await flush();
    expect(adapter.listTemplateSets).toHaveBeenCalledTimes(2);
    expect(adapter.scanPsdTemplate).toHaveBeenCalledTimes(2); // only the new PSD was scanned again
    expect(store.getState().phase).toBe("idle");
  });

  it("brings the cached results with the listing and scans only the rest", async () => {
    const files = [psd("/c/Mockups/S/a.psd"), psd("/c/Mockups/S/b.psd"), psd("/c/Mockups/S/new.psd")];
    const scan = (f: { path: string; name: string }, width: number) => ({ path: f.path, name: f.name, width, height: 10, status: "usable" as const, placements: [] });
    const entries = Object.fromEntries(files.slice(0, 2).map((f) => [f.path, { sizeBytes: 1, modifiedMs: 1, scan: scan(f, 10) }]));
    const writes: unknown[] = [];
    const adapter: DesktopAdapter = {
      listTemplateSets: vi.fn(async () => [set("S", files)]),
      readLibraryScanCache: vi.fn(async () => (writes.at(-1) as LibraryScanCache | undefined) ?? { version: 2, entries }),
      writeLibraryScanCache: vi.fn(async (cache) => void writes.push(cache)),
      scanPsdTemplate: vi.fn(async (f: { path: string; name: string }) => scan(f, 5)),
    };
    const store = create_library_store(adapter);
    const listed: string[][] = [];
    store.subscribe(() => {
      const state = store.getState();
      if (state.sets.length > 0 && listed.length === 0) listed.push(Object.keys(state.scans));
    });
    store.setRoots("/c");
    for (let i = 0; i < 5; i++) await flush();
    expect(listed[0]).toEqual(["/c/Mockups/S/a.psd", "/c/Mockups/S/b.psd"]);
    expect(adapter.scanPsdTemplate).toHaveBeenCalledTimes(1);
    const state = store.getState();
    expect(state).toMatchObject({ phase: "idle", scanProgress: null });
    expect(state.scans["/c/Mockups/S/new.psd"]).toMatchObject({ width: 5 });
    expect(Object.keys((writes[0] as { entries: object }).entries).sort()).toEqual(files.map((f) => f.path));
    // nothing changed since: the next full pass answers all from the cache, writes nothing and
    // ends in the task that brought the listing (the screens draw it once)
    let sets = store.getState().sets;
    let phaseThen = "";
    store.subscribe(() => {
      if (store.getState().sets === sets) return;
      sets = store.getState().sets;
      queueMicrotask(() => (phaseThen = store.getState().phase));
    });
    await store.scanMockups();
    expect(adapter.scanPsdTemplate).toHaveBeenCalledTimes(1);
    expect(writes).toHaveLength(1);
    expect(phaseThen).toBe("idle");
  });

  it("shows a warm cache in one change and loses no result when a refresh starts during a batch", async () => {
    const files = Array.from({ length: 200 }, (_, i) => psd(`/w/Mockups/S/${i}.psd`));
    const entries = Object.fromEntries(
      files.map((f) => [f.path, { sizeBytes: 1, modifiedMs: 1, scan: { path: f.path, name: f.name, width: 10, height: 10, status: "usable", placements: [] } }]),
    );
    const late = deferred<never>();
    const slowPath = "/w/Mockups/S/slow.psd";
    let slowCalls = 0;
    const adapter: DesktopAdapter = {
      listTemplateSets: vi.fn(async () => [set("S", [...files, psd(slowPath)])]),
      readLibraryScanCache: vi.fn(async () => ({ version: 2, entries })),
      writeLibraryScanCache: vi.fn(async () => {}),
      scanPsdTemplate: vi.fn(async (f: { path: string; name: string }) => {
        slowCalls++;
        if (slowCalls === 1) return late.promise; // the first pass never answers for this PSD
        return { path: f.path, name: f.name, width: 5, height: 5, status: "usable" as const, placements: [] };
      }),
    };
    const store = create_library_store(adapter);
    let scanChanges = 0;
    let seen = store.getState().scans;
    store.subscribe(() => {
      if (store.getState().scans !== seen) scanChanges++;
      seen = store.getState().scans;
    });
    vi.useFakeTimers();
    try {
      store.setRoots("/w");
      for (let i = 0; i < 20000 && slowCalls === 0; i++) await Promise.resolve();
      expect(slowCalls).toBe(1);
      // the cached results still wait for their frame; a refresh now must not lose them
      await store.refreshMockups();
    } finally {
      vi.useRealTimers();
    }
    const state = store.getState();
    expect(Object.keys(state.scans)).toHaveLength(201);
    expect(state.scans[slowPath]).toMatchObject({ width: 5 });
    expect(state.scans["/w/Mockups/S/0.psd"]).toMatchObject({ width: 10 });
    expect(adapter.scanPsdTemplate).toHaveBeenCalledTimes(2); // the refresh scanned only the unanswered PSD
    expect(scanChanges).toBeLessThan(8);
  });
});
