import { beforeEach, describe, expect, it, vi } from "vitest";

const calls: Array<[string, Record<string, unknown> | undefined]> = [];
const stats = new Map<string, { size: number; modifiedMs: number }>();
vi.mock("./adapter", () => ({
  call_command: vi.fn(async (name: string, args?: Record<string, unknown>) => {
    calls.push([name, args]);
    if (name === "stat_file") return stats.get(String(args?.path));
    return null;
  }),
}));
const writes: string[] = [];
vi.mock("./outputNaming", async (original) => ({
  ...(await original<typeof import("./outputNaming")>()),
  write_kept_rendered_file: vi.fn(async (root: string, relativePath: string) => {
    writes.push(relativePath);
    if (relativePath.startsWith("ro/")) throw "Read-only file system (os error 30)";
    return `${root}/${relativePath}`;
  }),
}));

const { open_render_job, refresh_changed_designs, write_rendered_pair, design_folder_output } = await import("./renderPipeline");
const { WriteFailure } = await import("./writeFailures");

const job = {
  designId: "path:/d/cat.png",
  primaryDesignPath: "/d/cat.png",
  selectedTemplateSetPath: "/m/Tees",
  templatePaths: ["/m/Tees/a.psd"],
  placementInputs: { "placement-1": "/d/cat.png", "placement-2": "/d/dog.png" },
  exportFormatId: "x",
};
const output = (relativePath: string) => ({ output: { $handle: "h", byteLength: 1 }, preview: null, previewUrl: "", width: 1, height: 1, relativePath });

describe("writes and designs of a job", () => {
  beforeEach(() => {
    calls.length = 0;
    writes.length = 0;
    stats.set("/d/cat.png", { size: 10, modifiedMs: 1 });
    stats.set("/d/dog.png", { size: 20, modifiedMs: 2 });
  });

  it("remembers the output root before every write, and words a failed write", async () => {
    const context = await open_render_job(job, {} as never, design_folder_output("/out"), "center");
    await write_rendered_pair(context, output("cat/a.jpg"));
    await write_rendered_pair(context, output("cat/b.jpg"));
    expect(calls.filter(([n]) => n === "remember_generated_root").map(([, a]) => a)).toEqual([{ outputRoot: "/out" }, { outputRoot: "/out" }]);
    const failed = await write_rendered_pair(context, output("ro/c.jpg")).catch((e: unknown) => e);
    expect(failed).toBeInstanceOf(WriteFailure);
    expect((failed as Error).message).toBe("Could not write ro/c.jpg into /out: it is on a read-only file system.");
  });

  it("a design saved again is read again, for the pair and the job's next ones; other failures are left alone", async () => {
    const context = await open_render_job(job, {} as never, design_folder_output("/out"), "center");
    expect(context.primaryDesign.name).toBe("cat.png");
    stats.set("/d/cat.png", { size: 11, modifiedMs: 5 });
    const changed = 'The file "/d/cat.png" has changed since it was listed (its size or modification time differs); list it again before using it.';
    expect(await refresh_changed_designs(context, changed)).toBe(true);
    expect(context.primaryDesign.file).toMatchObject({ path: "/d/cat.png", size: 11, modifiedMs: 5 });
    expect(context.placementDesigns["placement-1"]!.file).toMatchObject({ size: 11 });
    expect(context.placementDesigns["placement-2"]!.file).toMatchObject({ size: 20 });
    expect(await refresh_changed_designs(context, 'The file "/m/Tees/a.psd" has changed since it was listed')).toBe(false);
    expect(await refresh_changed_designs(context, "Not a PNG file")).toBe(false);
  });
});
