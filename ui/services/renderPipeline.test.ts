import { describe, expect, it, vi } from "vitest";
import { RenderControl } from "./renderConcurrency";
import {
  STAGED_WRITES_IN_FLIGHT,
  build_render_template_input,
  render_pair_count,
  run_direct_render,
  run_staged_render,
  type RenderJobContext,
  type RenderTemplate,
  type StagedRenderShell,
  run_lookups,
} from "./renderPipeline";
import { FileRef, RENDERER_CLIENT } from "../workers/rendererClient";
import { WriteFailure } from "./writeFailures";
import { DEFAULT_EXPORT_PRESETS } from "./exportPresets";
import type { RenderJob } from "./types";

const job = (designId: string, templatePaths: string[]): RenderJob => ({
  designId,
  primaryDesignPath: `/d/${designId}.png`,
  selectedTemplateSetPath: "/lib/Mockups/Tees",
  templatePaths,
  placementInputs: {},
  exportFormatId: "missing-id",
});

function fakeShell(options: { failRender?: string; failWrite?: string; failWriteWith?: unknown; onRender?: (path: string) => void } = {}) {
  const log: string[] = [];
  const released: string[] = [];
  const shell: StagedRenderShell = {
    listTemplates: async (j) => j.templatePaths!.map((path) => ({ path, name: path.split("/").pop()! })),
    openJob: async (j, preset) => ({ job: j, exportFormat: preset }) as unknown as RenderJobContext,
    renderPair: async (context, template: RenderTemplate) => {
      options.onRender?.(template.path);
      if (template.path === options.failRender) throw "Template is unsupported";
      log.push(`render ${context.job.designId} ${template.name} ${context.exportFormat.id}`);
      const handle = { $handle: `${context.job.designId}-${template.name}`, byteLength: 1 };
      return { output: handle, preview: null, previewUrl: `u:${handle.$handle}`, width: 10, height: 20, relativePath: `x/${template.name}.jpg` };
    },
    writePair: async (_context, template) => {
      if (template.path === options.failWrite) throw options.failWriteWith ?? "No space left on device (os error 28)";
      log.push(`write ${template.name}`);
      return `/out/${template.name}.jpg`;
    },
    releaseOutput: (output) => released.push(output.output.$handle),
  };
  return { shell, log, released };
}

// Holds every write until the run is drained, then lets them go newest first, so a later write
// would end first if it were allowed to start; gives the order writes started and ended in.
function holdWrites(shell: StagedRenderShell, label: (designId: string, name: string) => string) {
  const write = shell.writePair;
  const held: Array<() => void> = [];
  const seen: string[] = [];
  shell.writePair = async (context, template, output) => {
    seen.push(`start ${label(context.job.designId, template.name)}`);
    await new Promise<void>((go) => held.push(go));
    seen.push(`end ${label(context.job.designId, template.name)}`);
    return write(context, template, output);
  };
  return async (run: Promise<unknown>) => {
    for (let i = 0; i < 50; i++) {
      await new Promise((r) => setTimeout(r, 0));
      held.pop()?.();
    }
    await run;
    return seen;
  };
}

describe("staged render", () => {
  it("renders every preview before the first write, writes in job order, and falls back to the first preset", async () => {
    const { shell, log } = fakeShell();
    const stages: string[] = [];
    const progress: string[] = [];
    const results = await run_staged_render({
      jobs: [job("a", ["/t/1.psd", "/t/2.psd"]), job("b", ["/t/3.psd"])],
      exportFormats: DEFAULT_EXPORT_PRESETS,
      shell,
      control: new RenderControl(),
      concurrency: 2,
      handlers: { onStage: (s) => stages.push(s), onProgress: (e) => progress.push(`${e.designId}:${e.stage}:${e.percent}`) },
    });
    expect(stages).toEqual(["preview", "write"]);
    const firstWrite = log.findIndex((line) => line.startsWith("write"));
    expect(log.slice(0, firstWrite)).toHaveLength(3);
    expect(log.slice(firstWrite)).toEqual(["write 1.psd", "write 2.psd", "write 3.psd"]);
    expect(log[0]).toContain("etsy-jpg-300");
    expect(results.map((r) => [r.status, r.files.map((f) => f.outputPath)])).toEqual([
      ["success", ["/out/1.psd.jpg", "/out/2.psd.jpg"]],
      ["success", ["/out/3.psd.jpg"]],
    ]);
    expect(results[0]!.files[0]!.jobId).toBe("a:/t/1.psd");
    expect(progress).toContain("a:writing:0");
    expect(progress).toContain("a:written:100");
  });

  it("a cancel during the preview stage writes nothing and lets every output go", async () => {
    const control = new RenderControl();
    const { shell, log, released } = fakeShell({ onRender: (path) => path === "/t/2.psd" && control.cancel() });
    const results = await run_staged_render({ jobs: [job("a", ["/t/1.psd", "/t/2.psd", "/t/3.psd"])], exportFormats: DEFAULT_EXPORT_PRESETS, shell, control });
    expect(log.filter((l) => l.startsWith("write"))).toEqual([]);
    expect(released).toEqual(["a-1.psd", "a-2.psd"]);
    expect(results[0]!.status).toBe("failed");
    expect(results[0]!.fileErrors).toEqual([{ file: "3.psd", message: "cancelled" }]);
  });

  it("dropped pairs are never written; all dropped without failures is a success", async () => {
    const { shell, log, released } = fakeShell();
    const dropped = new Set<string>();
    const results = await run_staged_render({
      jobs: [job("a", ["/t/1.psd", "/t/2.psd"])],
      exportFormats: DEFAULT_EXPORT_PRESETS,
      shell,
      control: new RenderControl(),
      handlers: { onPreview: (item) => dropped.add(item.id), isDropped: (id) => dropped.has(id) },
    });
    expect(log.some((l) => l.startsWith("write"))).toBe(false);
    expect(released).toEqual(["a-1.psd", "a-2.psd"]);
    expect(results[0]).toMatchObject({ status: "success", files: [] });
  });

  it("a pair dropped while an earlier file is written is let go, not written", async () => {
    const { shell, log } = fakeShell();
    const dropped = new Set<string>();
    const results = await run_staged_render({
      jobs: [job("a", ["/t/1.psd", "/t/2.psd"])],
      exportFormats: DEFAULT_EXPORT_PRESETS,
      shell,
      control: new RenderControl(),
      handlers: { onWriteStart: (id) => id === "a:/t/1.psd" && dropped.add("a:/t/2.psd"), isDropped: (id) => dropped.has(id) },
    });
    expect(log.filter((l) => l.startsWith("write"))).toEqual(["write 1.psd"]);
    expect(results[0]!.files).toHaveLength(1);
  });

  it("a failed render and a failed write fail only their pair", async () => {
    const { shell } = fakeShell({ failRender: "/t/1.psd", failWrite: "/t/2.psd" });
    const failed: string[] = [];
    const written: string[] = [];
    const results = await run_staged_render({
      jobs: [job("a", ["/t/1.psd", "/t/2.psd", "/t/3.psd"])],
      exportFormats: DEFAULT_EXPORT_PRESETS,
      shell,
      control: new RenderControl(),
      handlers: { onItemFailed: (id, message) => failed.push(`${id} ${message}`), onWritten: (r) => written.push(r.outputPath) },
    });
    expect(failed).toEqual(["a:/t/1.psd Template is unsupported", "a:/t/2.psd No space left on device (os error 28)"]);
    expect(written).toEqual(["/out/3.psd.jpg"]);
    expect(results[0]!.status).toBe("success");
    expect(results[0]!.fileErrors).toHaveLength(2);
  });

  it("names the failures of a job that wrote nothing, and refuses a job without presets", async () => {
    const { shell } = fakeShell({ failRender: "/t/front.psd" });
    const failing = { ...shell, writePair: async () => Promise.reject("disk full") };
    const [result] = await run_staged_render({ jobs: [job("a", ["/t/front.psd", "/t/back.psd"])], exportFormats: DEFAULT_EXPORT_PRESETS, shell: failing, control: new RenderControl() });
    expect(result!.error).toBe("front.psd: Template is unsupported; back.psd: disk full");
    const [none] = await run_staged_render({ jobs: [job("a", ["/t/x.psd"])], exportFormats: [], shell, control: new RenderControl() });
    expect(none!.error).toBe("Export format is missing.");
    const [empty] = await run_staged_render({ jobs: [job("a", [])], exportFormats: DEFAULT_EXPORT_PRESETS, shell, control: new RenderControl() });
    expect(empty!.error).toBe("No PSD files rendered.");
  });

  it("keeps a few writes in flight (never more than the concurrency) and tells their outcomes in job order, whatever order they finish in", async () => {
    const { shell } = fakeShell({ failWrite: "/t/3.psd" });
    const write = shell.writePair;
    const held: Array<() => void> = [];
    let inFlight = 0;
    let most = 0;
    shell.writePair = async (context, template, output) => {
      inFlight += 1;
      most = Math.max(most, inFlight);
      await new Promise<void>((go) => held.push(go));
      inFlight -= 1;
      return write(context, template, output);
    };
    for (const [concurrency, expected] of [
      [12, STAGED_WRITES_IN_FLIGHT],
      [4, 4],
      [1, 1],
    ]) {
      most = 0;
      const told: string[] = [];
      const run = run_staged_render({
        jobs: [job("a", ["/t/1.psd", "/t/2.psd", "/t/3.psd"]), job("b", ["/t/4.psd", "/t/5.psd", "/t/6.psd", "/t/7.psd", "/t/8.psd"])],
        exportFormats: DEFAULT_EXPORT_PRESETS,
        shell,
        control: new RenderControl(),
        concurrency,
        handlers: { onWritten: (r) => told.push(`written ${r.templatePath}`), onItemFailed: (id) => told.push(`failed ${id}`) },
      });
      // Newest first, so later files finish before earlier ones.
      for (let i = 0; i < 50; i++) {
        await new Promise((r) => setTimeout(r, 0));
        held.pop()?.();
      }
      const results = await run;
      expect(most).toBe(expected);
      const rest = ["/t/4.psd", "/t/5.psd", "/t/6.psd", "/t/7.psd", "/t/8.psd"];
      expect(told).toEqual(["written /t/1.psd", "written /t/2.psd", "failed a:/t/3.psd", ...rest.map((t) => `written ${t}`)]);
      expect(results.map((r) => r.files.map((f) => f.templatePath))).toEqual([["/t/1.psd", "/t/2.psd"], rest]);
    }
  });

  it("writes a mockup's files of different designs one after the other, so names that slug alike are numbered in job order", async () => {
    const { shell } = fakeShell();
    const drain = holdWrites(shell, (designId, name) => `${designId} ${name}`);
    const seen = await drain(
      run_staged_render({
        jobs: [job("a", ["/t/1.psd", "/t/2.psd"]), job("b", ["/u/1.psd", "/t/3.psd"])],
        exportFormats: DEFAULT_EXPORT_PRESETS,
        shell,
        control: new RenderControl(),
        concurrency: 4,
      }),
    );
    expect(seen.indexOf("start b 1.psd")).toBeGreaterThan(seen.indexOf("end a 1.psd"));
    expect(seen.indexOf("start b 3.psd")).toBeLessThan(seen.indexOf("end a 2.psd"));
  });

  it.each([
    {
      templates: ["/t/Front.psd", "/t/front.psb", "/t/Front 2.psd", "/t/back.psd"],
      after: [["front.psb", "Front.psd"], ["Front 2.psd", "front.psb"]],
      beside: [["back.psd", "Front.psd"]],
    },
    // The backend's numbering has no leading zeros: these names never meet.
    { templates: ["/t/Side 01.psd", "/t/Side 02.psd"], after: [], beside: [["Side 02.psd", "Side 01.psd"]] },
  ])("writes files whose names slug alike, or meet through the numbering, one after the other: $templates", async ({ templates, after, beside }) => {
    const { shell } = fakeShell();
    const render = shell.renderPair;
    // As the real names: the mockup's slug without its extension.
    shell.renderPair = async (context, template, onProgress) => ({
      ...(await render(context, template, onProgress)),
      relativePath: `a/tees__${template.name.toLowerCase().replace(/\.[^.]*$/, "").replace(/[^a-z0-9]+/g, "-")}.jpg`,
    });
    const drain = holdWrites(shell, (_designId, name) => name);
    const seen = await drain(
      run_staged_render({
        jobs: [job("a", templates)],
        exportFormats: DEFAULT_EXPORT_PRESETS,
        shell,
        control: new RenderControl(),
        concurrency: 4,
      }),
    );
    for (const [later, earlier] of after) expect(seen.indexOf(`start ${later}`)).toBeGreaterThan(seen.indexOf(`end ${earlier}`));
    for (const [other, first] of beside) expect(seen.indexOf(`start ${other}`)).toBeLessThan(seen.indexOf(`end ${first}`));
  });

  it("a pause holds the next item until resume", async () => {
    const control = new RenderControl();
    const { shell, log } = fakeShell({ onRender: (path) => path === "/t/1.psd" && control.pause() });
    const run = run_staged_render({ jobs: [job("a", ["/t/1.psd", "/t/2.psd"])], exportFormats: DEFAULT_EXPORT_PRESETS, shell, control });
    await new Promise((r) => setTimeout(r, 20));
    expect(log).toEqual(["render a 1.psd etsy-jpg-300"]);
    control.resume();
    await run;
    expect(log).toHaveLength(4);
  });
});

describe("bad presets", () => {
  it("fails the job with the preset's problems before touching a file", async () => {
    const { shell, log } = fakeShell();
    const bad = { ...DEFAULT_EXPORT_PRESETS[0]!, sizeMode: "custom", customSize: { width: 0, height: 10, fit: "contain" as const } };
    const [result] = await run_staged_render({ jobs: [job("a", ["/t/1.psd"])], exportFormats: [bad], shell, control: new RenderControl() });
    expect(result!.error).toBe('Export format "Preset 1" is invalid: Custom width must be greater than 0.');
    expect(log).toEqual([]);
  });
});

describe("pairs spread over the runners", () => {
  // Renders that finish when the test says so, newest first.
  function heldShell() {
    const { shell, log } = fakeShell();
    const held: Array<{ path: string; go: () => void }> = [];
    let inFlight = 0;
    let most = 0;
    const opened: string[] = [];
    const render = shell.renderPair;
    shell.openJob = async (j, preset) => {
      opened.push(j.designId);
      return { job: j, exportFormat: preset, outputRoot: "/out" } as unknown as RenderJobContext;
    };
    shell.renderPair = async (context, template, onProgress) => {
      inFlight += 1;
      most = Math.max(most, inFlight);
      await new Promise<void>((go) => held.push({ path: template.path, go }));
      inFlight -= 1;
      onProgress(50, "render");
      return render(context, template, onProgress);
    };
    const releaseAll = async () => {
      for (let i = 0; i < 50; i++) {
        await new Promise((r) => setTimeout(r, 0));
        held.pop()?.go();
      }
    };
    return { shell, log, opened, releaseAll, most: () => most };
  }

  it("one job's PSDs render side by side and are written in template order", async () => {
    const { shell, log, opened, releaseAll, most } = heldShell();
    const run = run_staged_render({ jobs: [job("a", ["/t/1.psd", "/t/2.psd", "/t/3.psd"])], exportFormats: DEFAULT_EXPORT_PRESETS, shell, control: new RenderControl(), concurrency: 2 });
    await releaseAll();
    const [result] = await run;
    expect(most()).toBe(2);
    expect(opened).toEqual(["a"]);
    expect(log.filter((l) => l.startsWith("write"))).toEqual(["write 1.psd", "write 2.psd", "write 3.psd"]);
    expect(result!.files.map((f) => f.templatePath)).toEqual(["/t/1.psd", "/t/2.psd", "/t/3.psd"]);
  });

  it("the direct shape opens each job once, keeps at most the concurrency in work and names each pair's PSD", async () => {
    const { shell, opened, releaseAll, most } = heldShell();
    const events: string[] = [];
    const jobs = [job("a", ["/t/1.psd", "/t/2.psd"]), job("b", ["/t/3.psd", "/t/4.psd"]), { ...job("c", ["/t/5.psd"]), exportFormatId: "x" }];
    const run = run_direct_render({
      jobs,
      exportFormats: [DEFAULT_EXPORT_PRESETS[0]!, { ...DEFAULT_EXPORT_PRESETS[0]!, id: "x", sizeMode: "custom", customSize: { width: 0, height: 1, fit: "contain" } }],
      shell,
      renderPair: shell.renderPair,
      control: new RenderControl(),
      concurrency: 3,
      onProgress: (e) => e.stage === "rendered" && events.push(`${e.designId} ${e.templatePath}`),
    });
    await releaseAll();
    const results = await run;
    expect(most()).toBe(3);
    expect(opened).toEqual(["a", "b"]);
    expect(events.sort()).toEqual(["a /t/1.psd", "a /t/2.psd", "b /t/3.psd", "b /t/4.psd"]);
    expect(results.map((r) => [r.status, r.files.map((f) => f.templatePath)])).toEqual([
      ["success", ["/t/1.psd", "/t/2.psd"]],
      ["success", ["/t/3.psd", "/t/4.psd"]],
      ["failed", []],
    ]);
    expect(results[2]!.error).toContain("is invalid");
  });

  it("counts the pairs of jobs that name their PSDs; a job that lists its set later counts as many", () => {
    expect(render_pair_count([job("a", ["/t/1.psd", "/t/2.psd"]), job("b", ["/t/3.psd"])])).toBe(3);
    expect(render_pair_count([job("a", ["/t/1.psd"]), { ...job("b", []), templatePaths: undefined }])).toBe(Number.MAX_SAFE_INTEGER);
  });
});

describe("template alignments", () => {
  it("are read once per template for all the jobs of a run; a failed read is asked again by the next pair", async () => {
    const read = vi.spyOn(RENDERER_CLIENT, "readPlacementAlignments").mockImplementation(async (path) => {
      if (path === "/t/bad.psd") throw new Error("Saved alignments are damaged");
      return { templateAlignment: null, placementAlignments: null, invalid: false };
    });
    try {
      const shared = run_lookups();
      const preset = DEFAULT_EXPORT_PRESETS[0]!;
      const context = (designId: string) =>
        ({ job: job(designId, []), exportFormat: preset, defaultAlignment: "center", designName: designId, primaryDesign: { file: new FileRef(`/d/${designId}.png`), mimeType: "image/png", name: designId }, placementDesigns: {}, shared }) as unknown as RenderJobContext;
      const template = (path: string) => ({ path, name: path.split("/").pop()! });
      for (const designId of ["a", "b", "c"]) await build_render_template_input(context(designId), template("/t/1.psd"), preset);
      expect(read.mock.calls).toEqual([["/t/1.psd"]]);
      for (const designId of ["a", "b"]) await expect(build_render_template_input(context(designId), template("/t/bad.psd"), preset)).rejects.toThrow("Saved alignments are damaged");
      expect(read).toHaveBeenCalledTimes(3);
    } finally {
      read.mockRestore();
    }
  });
});

describe("runs that cannot or should not go on", () => {
  it("a write failing for a reason every file would meet stops the writes at once with one sentence", async () => {
    const noSpace = new WriteFailure("/out", "a/2.jpg", "No space left on device (os error 28)");
    const { shell, log, released } = fakeShell({ failWrite: "/t/2.psd", failWriteWith: noSpace });
    const stops: string[] = [];
    const failed: string[] = [];
    const results = await run_staged_render({
      jobs: [job("a", ["/t/1.psd", "/t/2.psd", "/t/3.psd"]), job("b", ["/t/4.psd"])],
      exportFormats: DEFAULT_EXPORT_PRESETS,
      shell,
      control: new RenderControl(),
      concurrency: 1,
      handlers: { onStopped: (s) => stops.push(s), onItemFailed: (id, m) => failed.push(`${id} ${m}`) },
    });
    expect(stops).toEqual(["Cannot write into the output folder /out: the disk it is on is full. Free some space or choose another output folder in Settings."]);
    expect(failed).toEqual(["a:/t/2.psd Could not write a/2.jpg into /out: the disk it is on is full."]);
    expect(log.filter((l) => l.startsWith("write"))).toEqual(["write 1.psd"]);
    // nothing after the failure is written, and every kept output is let go
    expect(released).toEqual(expect.arrayContaining(["a-2.psd", "a-3.psd", "b-4.psd"]));
    expect(results[0]!.fileErrors!.map((e) => e.message)).toEqual([noSpace.message, "cancelled"]);
    expect(results[1]!.fileErrors).toEqual([{ file: "4.psd", message: "cancelled" }]);
  });

  it("the direct shape writes no pair that ends rendering after a cancel", async () => {
    const control = new RenderControl();
    const { shell, log, released } = fakeShell({ onRender: (path) => path === "/t/1.psd" && control.cancel() });
    const results = await run_direct_render({
      jobs: [job("a", ["/t/1.psd", "/t/2.psd"])],
      exportFormats: DEFAULT_EXPORT_PRESETS,
      shell,
      renderPair: shell.renderPair,
      control,
    });
    expect(log.filter((l) => l.startsWith("write"))).toEqual([]);
    expect(released).toEqual([]);
    expect(results[0]!.fileErrors).toEqual([
      { file: "1.psd", message: "cancelled" },
      { file: "2.psd", message: "cancelled" },
    ]);
  });
});
