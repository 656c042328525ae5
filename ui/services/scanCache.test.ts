import { describe, expect, it, vi } from "vitest";
import { open_scan_cache_session, path_under_root, type LibraryScanCache } from "./scanCache";
import type { PsdScanResult } from "./types";

const result = (path: string, extra: Partial<PsdScanResult> = {}): PsdScanResult => ({
  path,
  name: path,
  status: "usable",
  width: 10,
  height: 10,
  placements: [],
  ...extra,
});

function fakeAdapter(stored: unknown, failRead = false) {
  const written: LibraryScanCache[] = [];
  const scanned: string[] = [];
  return {
    written,
    scanned,
    adapter: {
      readLibraryScanCache: vi.fn(async () => {
        if (failRead) throw "library-scan-cache.json: expected value at line 1 column 1";
        return stored as LibraryScanCache | null;
      }),
      writeLibraryScanCache: vi.fn(async (cache: LibraryScanCache) => {
        written.push(cache);
      }),
      scanPsdTemplate: vi.fn(async (file: { path: string }) => {
        scanned.push(file.path);
        if (file.path.includes("broken")) throw new Error("File is not a valid PSD");
        return result(file.path, { thumbnail: "big" });
      }),
    },
  };
}

const file = (path: string, sizeBytes = 1, modifiedMs = 1) => ({ path, name: path, sizeBytes, modifiedMs });
const entry = (path: string, sizeBytes = 1, modifiedMs = 1) => ({ sizeBytes, modifiedMs, scan: result(path) });

describe("scan cache session", () => {
  it.each([
    ["an unchanged file is answered from the cache", file("/a/M/x.psd"), false, []],
    ["a changed time rescans", file("/a/M/x.psd", 1, 2), true, ["/a/M/x.psd"]],
    ["a changed size rescans", file("/a/M/x.psd", 5, 1), true, ["/a/M/x.psd"]],
    ["another spelling of the path misses", file("/a/m/x.psd"), true, ["/a/m/x.psd"]],
  ])("%s", async (_, target, scannedNow, expectedScans) => {
    const { adapter, scanned } = fakeAdapter({ version: 2, entries: { "/a/M/x.psd": entry("/a/M/x.psd") } });
    const session = open_scan_cache_session(adapter);
    const answer = await session.scan(target);
    expect(answer.fromCache).toBe(!scannedNow);
    expect(scanned).toEqual(expectedScans);
  });

  it("reads once, treats another version as empty, and never caches a file without stats", async () => {
    const { adapter, scanned, written } = fakeAdapter({ version: 1, entries: { "/a/M/x.psd": entry("/a/M/x.psd") } });
    const session = open_scan_cache_session(adapter);
    await Promise.all([session.scan(file("/a/M/x.psd")), session.scan(file("/a/M/y.psd"))]);
    await session.scan({ path: "/a/M/z.psd", name: "z" });
    await session.persist("/a/M");
    expect(adapter.readLibraryScanCache).toHaveBeenCalledTimes(1);
    expect(scanned).toEqual(["/a/M/x.psd", "/a/M/y.psd", "/a/M/z.psd"]);
    expect(written[0]!.version).toBe(2);
    expect(Object.keys(written[0]!.entries).sort()).toEqual(["/a/M/x.psd", "/a/M/y.psd"]);
    expect("thumbnail" in written[0]!.entries["/a/M/x.psd"]!.scan).toBe(false);
  });

  it("prunes below the root only, keeps other libraries, honours removed paths without pruning", async () => {
    const stored = {
      version: 2,
      entries: {
        "/a/M/old.psd": entry("/a/M/old.psd"),
        "/a/M/broken.psd": entry("/a/M/broken.psd", 1, 0),
        "/b/M/other.psd": entry("/b/M/other.psd"),
      },
    };
    const full = fakeAdapter(stored);
    const session = open_scan_cache_session(full.adapter);
    await expect(session.scan(file("/a/M/broken.psd"))).rejects.toThrow("File is not a valid PSD");
    await session.scan(file("/a/M/new.psd"));
    await session.persist("/A/m/");
    expect(Object.keys(full.written[0]!.entries).sort()).toEqual(["/a/M/new.psd", "/b/M/other.psd"]);

    const incremental = fakeAdapter(stored);
    const second = open_scan_cache_session(incremental.adapter);
    await second.persist("/a/M", { prune: false, removedPaths: ["/a/M/old.psd"] });
    expect(Object.keys(incremental.written[0]!.entries).sort()).toEqual(["/a/M/broken.psd", "/b/M/other.psd"]);
  });

  it("scans on when the cache cannot be read, and writes a new one", async () => {
    const { adapter, written } = fakeAdapter(null, true);
    const session = open_scan_cache_session(adapter);
    expect((await session.scan(file("/a/M/x.psd"))).fromCache).toBe(false);
    await session.persist("/a/M");
    expect(Object.keys(written[0]!.entries)).toEqual(["/a/M/x.psd"]);
  });

  it.each([
    ["confirms every stored entry", [file("/a/M/x.psd"), file("/a/M/y.psd")], {}, 0],
    ["confirms an old-version cache", [file("/a/M/x.psd")], { version: 1 }, 1],
    ["scans a changed file", [file("/a/M/x.psd"), file("/a/M/y.psd", 1, 2)], {}, 1],
    ["drops a file that is gone", [file("/a/M/x.psd")], {}, 1],
    ["drops a removed path without pruning", [], { prune: false, removedPaths: ["/a/M/y.psd"] }, 1],
  ])("writes the cache back only when the pass changed it: %s", async (_, files, options, writes) => {
    const { version, ...persist } = options as { version?: number; prune?: boolean; removedPaths?: string[] };
    const stored = { version: version ?? 2, entries: { "/a/M/x.psd": entry("/a/M/x.psd"), "/a/M/y.psd": entry("/a/M/y.psd"), "/b/z.psd": entry("/b/z.psd") } };
    const { adapter, written } = fakeAdapter(stored);
    const session = open_scan_cache_session(adapter);
    for (const f of files) await session.scan(f);
    await session.persist("/a/M", persist);
    expect(written.length).toBe(writes);
    if (writes) expect(Object.keys(written[0]!.entries)).toContain("/a/M/x.psd");
  });

  it("compares roots without case and slash direction", () => {
    expect(path_under_root("C:\\Lib\\Mockups\\a.psd", "c:/lib/mockups/")).toBe(true);
    expect(path_under_root("/lib/Mockups2/a.psd", "/lib/Mockups")).toBe(false);
  });
});
