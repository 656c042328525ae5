import { afterEach, describe, expect, it, vi } from "vitest";

const calls: Array<[string, Record<string, unknown> | undefined]> = [];
vi.mock("./transport", async (original) => ({
  ...(await original<typeof import("./transport")>()),
  invoke: vi.fn(async (name: string, args?: Record<string, unknown>) => {
    calls.push([name, args]);
    if (name === "thumbnail_cache_path") return String(args?.psdPath).includes("cached") ? "/data/thumbnails/x.jpg" : null;
    if (name === "store_template_thumbnail") throw "disk full";
    return null;
  }),
}));

const { THUMBNAIL_CLIENT } = await import("../workers/thumbnailClient");
const { get_template_thumbnail } = await import("./adapterScans");

afterEach(() => {
  calls.length = 0;
});

describe("getTemplateThumbnail", () => {
  it("answers a cached thumbnail by its asset address without rendering", async () => {
    const render = vi.spyOn(THUMBNAIL_CLIENT, "renderThumbnail");
    await expect(get_template_thumbnail({ path: "/l/cached.psd" })).resolves.toBe(
      "asset://localhost/" + encodeURIComponent("/data/thumbnails/x.jpg"),
    );
    expect(render).not.toHaveBeenCalled();
    expect(calls[0]).toEqual(["thumbnail_cache_path", { psdPath: "/l/cached.psd", rendererRevision: "0.1.0-r6-thumb2" }]);
  });

  it("makes ten thumbnails one after another; the fourth failing does not stop the fifth", async () => {
    vi.stubGlobal("URL", Object.assign(class extends URL {}, { createObjectURL: () => "blob:x" }));
    let running = 0;
    let overlapped = false;
    const order: string[] = [];
    vi.spyOn(THUMBNAIL_CLIENT, "renderThumbnail").mockImplementation(async ({ bytes }) => {
      const path = (bytes as { path: string }).path;
      if (running++ > 0) overlapped = true;
      await new Promise((r) => setTimeout(r, 1));
      running--;
      order.push(path);
      if (path.endsWith("4.psd")) throw new Error("PSD document has no dimensions");
      return { bytes: new ArrayBuffer(2), width: 1, height: 1 };
    });
    const results = await Promise.allSettled(
      Array.from({ length: 10 }, (_, i) => get_template_thumbnail({ path: `/l/${i + 1}.psd`, sizeBytes: 1, modifiedMs: 1 })),
    );
    expect(overlapped).toBe(false);
    expect(order).toEqual(Array.from({ length: 10 }, (_, i) => `/l/${i + 1}.psd`));
    expect(results.map((r) => r.status)).toEqual(["fulfilled", "fulfilled", "fulfilled", "rejected", ...Array(6).fill("fulfilled")]);
    // A failed cache store is only logged: the thumbnail still comes.
    expect(calls.filter(([name]) => name === "store_template_thumbnail")).toHaveLength(9);
    vi.unstubAllGlobals();
  });

  it("answers a cached thumbnail while an earlier render still runs, and renders the rest in call order", async () => {
    vi.stubGlobal("URL", Object.assign(class extends URL {}, { createObjectURL: () => "blob:x" }));
    let finish!: () => void;
    const order: string[] = [];
    vi.spyOn(THUMBNAIL_CLIENT, "renderThumbnail").mockImplementation(async ({ bytes }) => {
      const path = (bytes as { path: string }).path;
      order.push(path);
      if (path === "/l/slow.psd") await new Promise<void>((r) => (finish = r));
      return { bytes: new ArrayBuffer(2), width: 1, height: 1 };
    });
    const slow = get_template_thumbnail({ path: "/l/slow.psd" });
    const hit = get_template_thumbnail({ path: "/l/cached.psd" });
    const next = get_template_thumbnail({ path: "/l/next.psd" });
    await expect(hit).resolves.toMatch(/^asset:/);
    expect(order).toEqual(["/l/slow.psd"]);
    finish();
    await Promise.all([slow, next]);
    expect(order).toEqual(["/l/slow.psd", "/l/next.psd"]);
    vi.unstubAllGlobals();
  });
});
