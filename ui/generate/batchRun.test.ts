import { describe, expect, it, vi } from "vitest";
import type { DesktopAdapter, StagedRunHandlers } from "../services/adapter";
import type { ExportFormatPreset, RenderJob, RenderJobResult } from "../services/types";
import {
  BATCH_BEAT_MS,
  BatchRun,
  CANCELLED_NOTE,
  MAX_KEPT_WRITTEN_PREVIEWS,
  cancel_tooltip,
  grid_entries,
  render_job_label,
  result_items,
  results_count_text,
  split_render_job_id,
  stage_text,
} from "./batchRun";

const preset = { id: "png", name: "PNG", extension: "png" } as ExportFormatPreset;

function jobs(n: number): RenderJob[] {
  return Array.from({ length: n }, (_, i) => ({
    designId: `path:/d/${i}.png::/m/Tees`,
    primaryDesignPath: `/d/${i}.png`,
    selectedTemplateSetPath: "/m/Tees",
    templatePaths: ["/m/Tees/a.psd"],
    placementInputs: { "placement-1": `/d/${i}.png` },
    exportFormatId: "png",
  }));
}

/** A staged render that previews and writes every pair, and can be held inside a chunk. */
function fakeAdapter(options: { holdWrite?: () => Promise<void>; deleteFails?: boolean; beforeWrite?: (index: number, handlers: StagedRunHandlers) => boolean } = {}) {
  const chunks: Array<{ size: number; append: boolean }> = [];
  const deleted: string[] = [];
  let chunkStarted: () => void = () => {};
  const adapter: DesktopAdapter = {
    async renderJobsStaged(list: RenderJob[], _presets, handlers: StagedRunHandlers = {}) {
      chunks.push({ size: list.length, append: handlers.append === true });
      chunkStarted();
      handlers.onStage?.("preview");
      const ids = list.map((j) => `${j.designId}:${j.templatePaths![0]}`);
      for (const [i, id] of ids.entries()) {
        handlers.onPreview?.({ id, designId: list[i]!.designId, templateSetPath: "/m/Tees", templatePath: "/m/Tees/a.psd", templateName: "a.psd", outputName: `${i}.png`, previewUrl: `ipc://localhost/__result/${i}`, outputUrl: `ipc://localhost/__result/out-${i}`, width: 1, height: 1 });
      }
      await Promise.resolve();
      handlers.onStage?.("write");
      const results: RenderJobResult[] = [];
      for (const [i, id] of ids.entries()) {
        const job = list[i]!;
        if (handlers.isDropped?.(id)) {
          results.push({ job, status: "success", files: [] });
          continue;
        }
        // a false answer: the pipeline writes no more of this chunk (a cancel or a stop)
        if (options.beforeWrite && !options.beforeWrite(i, handlers)) {
          results.push({ job, status: "failed", files: [], error: "a.psd: cancelled", fileErrors: [{ file: "a.psd", message: "cancelled" }] });
          continue;
        }
        handlers.onWriteStart?.(id);
        await options.holdWrite?.();
        const file = { jobId: id, designId: job.designId, templateSetPath: "/m/Tees", templatePath: "/m/Tees/a.psd", outputPath: `/out/${id.length}-${i}.png`, width: 1, height: 1 };
        handlers.onWritten?.(file);
        results.push({ job, status: "success", files: [file] });
      }
      return results;
    },
    pauseRenderJobs: vi.fn(),
    resumeRenderJobs: vi.fn(),
    cancelRenderJobs: vi.fn(),
    releaseRenderPreviews: vi.fn(),
    previewUrlForPath: (p) => `asset://localhost${p}`,
    async deleteRenderedFile(path) {
      if (options.deleteFails) throw "Permission denied";
      deleted.push(path);
    },
  };
  return { adapter, chunks, deleted, onChunk: (f: () => void) => (chunkStarted = f) };
}

const start = (list: RenderJob[]) => ({ jobs: list[Symbol.iterator](), preset, designNameOf: (id: string) => id.split("::")[0]! });

describe("batch run", () => {
  it("runs 70 jobs as chunks of 32, 32 and 6; only the first chunk lets earlier previews go", async () => {
    const { adapter, chunks } = fakeAdapter();
    const run = new BatchRun(adapter);
    await run.run(start(jobs(70)));
    expect(chunks).toEqual([
      { size: 32, append: false },
      { size: 32, append: true },
      { size: 6, append: true },
    ]);
    const snap = run.getSnapshot();
    expect(snap.results).toHaveLength(70);
    // Written tiles keep the small preview; the inspection shows the file.
    const items = result_items(snap, adapter.previewUrlForPath);
    expect(items.filter((i) => !(i.status === "written" && i.previewUrl.startsWith("asset://") && i.thumbUrl.startsWith("ipc://")))).toEqual([]);
    expect(adapter.releaseRenderPreviews).toHaveBeenCalledTimes(1);
    expect(snap.running).toBe(false);
  });

  it("lets only the oldest written previews go beyond the bound; their tiles show the file", async () => {
    const { adapter } = fakeAdapter();
    const run = new BatchRun(adapter);
    await run.run(start(jobs(MAX_KEPT_WRITTEN_PREVIEWS + 2)));
    const items = result_items(run.getSnapshot(), adapter.previewUrlForPath);
    expect(items.slice(0, 2).map((i) => i.thumbUrl === i.previewUrl && i.previewUrl.startsWith("asset://"))).toEqual([true, true]);
    expect(items.slice(2).every((i) => i.thumbUrl.startsWith("ipc://"))).toBe(true);
    expect(vi.mocked(adapter.releaseRenderPreviews!).mock.calls.flat(2)).toHaveLength(2);
  });

  it("tells its listeners of a burst of changes once on the next beat, and reuses unchanged items", async () => {
    vi.useFakeTimers();
    let handlers: StagedRunHandlers = {};
    let finish: () => void = () => {};
    const run = new BatchRun({
      renderJobsStaged: (list, _p, h = {}) => {
        handlers = h;
        return new Promise((r) => (finish = () => r(list.map((job) => ({ job, status: "success", files: [] })))));
      },
      releaseRenderPreviews: () => {},
    });
    const order: string[] = [];
    const heard = vi.fn(() => order.push("news"));
    run.subscribe(heard);
    const beat = vi.fn(() => order.push("beat"));
    run.onBeat(beat);
    const done = run.run(start(jobs(2)));
    await vi.advanceTimersByTimeAsync(BATCH_BEAT_MS);
    heard.mockClear();
    order.length = 0;
    const preview = (i: number) => ({ id: `p${i}`, designId: "d", templateSetPath: "", templatePath: "", templateName: "", outputName: `${i}.png`, previewUrl: `u${i}`, width: 1, height: 1 });
    handlers.onPreview?.(preview(1));
    for (let p = 0; p < 100; p++) handlers.onProgress?.({ designId: "d", completedFiles: 0, totalFiles: 2, percent: p, stage: "render" });
    expect(heard).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(BATCH_BEAT_MS);
    expect(heard).toHaveBeenCalledTimes(1);
    // Nothing new: the next beat steps the spinners only.
    await vi.advanceTimersByTimeAsync(BATCH_BEAT_MS);
    expect(order).toEqual(["news", "beat", "beat"]);
    const cache = new Map();
    const first = result_items(run.getSnapshot(), undefined, cache);
    handlers.onPreview?.(preview(2));
    const second = result_items(run.getSnapshot(), undefined, cache);
    expect(second[0]).toBe(first[0]);
    expect(run.getSnapshot()).toBe(run.getSnapshot());
    finish();
    await vi.advanceTimersByTimeAsync(0);
    await done;
    // The beat ends with the run.
    beat.mockClear();
    await vi.advanceTimersByTimeAsync(4 * BATCH_BEAT_MS);
    expect(beat).not.toHaveBeenCalled();
    vi.useRealTimers();
  });

  it("holds the next chunk while paused and starts none after a cancel", async () => {
    const { adapter, chunks, onChunk } = fakeAdapter();
    const run = new BatchRun(adapter);
    onChunk(() => {
      if (chunks.length === 1) run.pause();
    });
    const done = run.run(start(jobs(70)));
    await new Promise((r) => setTimeout(r, 10));
    expect(chunks).toHaveLength(1);
    expect(run.getSnapshot().paused).toBe(true);
    run.resume();
    await new Promise((r) => setTimeout(r, 10));
    expect(chunks.length).toBeGreaterThan(1);
    await done;
    expect(chunks).toHaveLength(3);

    const second = fakeAdapter();
    const cancelled = new BatchRun(second.adapter);
    second.onChunk(() => cancelled.pause());
    const ended = cancelled.run(start(jobs(70)));
    await new Promise((r) => setTimeout(r, 10));
    cancelled.cancel();
    await ended;
    expect(second.chunks).toHaveLength(1);
    expect(second.adapter.cancelRenderJobs).toHaveBeenCalled();
  });

  it("deletes again a file that was dropped while it was being written", async () => {
    let release: () => void = () => {};
    const held = new Promise<void>((r) => (release = r));
    const { adapter, deleted } = fakeAdapter({ holdWrite: () => held });
    const run = new BatchRun(adapter);
    const done = run.run(start(jobs(1)));
    await new Promise((r) => setTimeout(r, 0));
    const id = [...run.getSnapshot().states.keys()][0]!;
    expect(run.getSnapshot().states.get(id)?.status).toBe("writing");
    await run.dropItem(id);
    release();
    await done;
    await new Promise((r) => setTimeout(r, 0));
    expect(deleted).toHaveLength(1);
    const snap = run.getSnapshot();
    expect(snap.states.get(id)?.status).toBe("deleted");
    expect(snap.results[0]!.files).toEqual([]);
    expect(result_items(snap)).toEqual([]);
    expect(snap.deletedCount).toBe(1);
  });

  it("puts a written tile back with the sentence when the delete is refused", async () => {
    const { adapter } = fakeAdapter({ deleteFails: true });
    const run = new BatchRun(adapter);
    await run.run(start(jobs(1)));
    const id = [...run.getSnapshot().states.keys()][0]!;
    await run.dropItem(id);
    const snap = run.getSnapshot();
    expect(snap.states.get(id)?.status).toBe("written");
    expect(snap.message).toBe("Could not delete the rendered file: Permission denied");
    expect(snap.deletedCount).toBe(0);
  });

  it("fails the run with the adapter's sentence and keeps what it had", async () => {
    const run = new BatchRun({ renderJobsStaged: async () => Promise.reject("A render is already running. Wait for it to finish."), releaseRenderPreviews: () => {} });
    await run.run(start(jobs(3)));
    expect(run.getSnapshot().message).toBe("Render failed: A render is already running. Wait for it to finish.");
    expect(run.getSnapshot().running).toBe(false);
  });

  it("tells from the second chunk on that written files are kept", () => {
    expect([stage_text("preview", 0), stage_text("preview", 1), stage_text("write", 0)]).toEqual([
      "Rendering — nothing written to disk yet",
      "Rendering — files already written are kept",
      "Writing full-size files",
    ]);
    expect([cancel_tooltip("preview", 0), cancel_tooltip("preview", 2), cancel_tooltip("write", 0)]).toEqual([
      "Stop the batch. Nothing has been written to disk yet.",
      "Stop the batch. Files already written are kept.",
      "Stop the batch. Files already written are kept.",
    ]);
  });

  it("labels a job by its first design and its set", () => {
    const designs = [{ id: "path:/d/cat.png", name: "cat.png" }];
    const split = split_render_job_id(`path:/d/cat.png::/lib/Mockups/Shirts::["/lib/Mockups/Shirts/two.psd",["path:/d/cat.png","x"]]`, designs, []);
    expect(render_job_label(split)).toBe("cat.png → Shirts");
    expect(split_render_job_id("plain", designs, [])).toEqual({ design: "plain", set: "" });
    expect(split_render_job_id("path:/d/cat.png::C:\\m\\Mugs\\", designs, []).set).toBe("Mugs");
  });

  it("orders the grid: pending placeholders in job order, arrived and failed items in their place", () => {
    const snap = {
      ...new BatchRun({}).getSnapshot(),
      pendingOrder: [
        { id: "a", name: "A" },
        { id: "b", name: "B" },
        { id: "c", name: "C" },
      ],
      pendingIds: new Set(["a", "b", "c"]),
      previews: [{ id: "b", designId: "", templateSetPath: "", templatePath: "", templateName: "", outputName: "b.png", previewUrl: "u", width: 1, height: 1 }],
      states: new Map([["c", { status: "failed" as const, error: "x" }]]),
    };
    // c failed before it had a preview: its tile keeps its sentence
    expect(grid_entries(snap, result_items(snap)).map((e) => (e.kind === "item" ? `item:${e.item.id}` : e.kind === "failed" ? `failed:${e.id}:${e.error}` : `skel:${e.id}`))).toEqual([
      "skel:a",
      "item:b",
      "failed:c:x",
    ]);
  });

  it("after a cancel, images never to be written say so and the count tells written from not written", async () => {
    let run: BatchRun;
    const { adapter, chunks } = fakeAdapter({
      beforeWrite: (i) => {
        if (i === 2 && chunks.length === 2) run.cancel();
        return !(chunks.length === 2 && i >= 2);
      },
    });
    run = new BatchRun(adapter);
    await run.run(start(jobs(70)));
    expect(chunks).toHaveLength(2);
    const snap = run.getSnapshot();
    const items = result_items(snap, adapter.previewUrlForPath);
    const statuses = items.map((i) => i.status);
    expect(statuses.filter((s) => s === "written")).toHaveLength(34);
    expect(statuses.filter((s) => s === "cancelled")).toHaveLength(30);
    const cancelled = items.find((i) => i.status === "cancelled")!;
    // its output was let go: the inspection has only the preview left, and says why
    expect(cancelled.previewUrl).toBe(cancelled.thumbUrl);
    expect(snap.states.get(cancelled.id)?.error).toBe(CANCELLED_NOTE);
    expect(results_count_text(grid_entries(snap, items), items.length, 0)).toBe("34 written · 30 not written");
  });

  it("a stop sentence from the writes starts no further chunk and reaches the page", async () => {
    const sentence = "Cannot write into the output folder /out: it is on a read-only file system. Choose another output folder in Settings.";
    const { adapter, chunks } = fakeAdapter({
      beforeWrite: (i, handlers) => {
        if (i === 0) handlers.onStopped?.(sentence);
        return false;
      },
    });
    const run = new BatchRun(adapter);
    await run.run(start(jobs(70)));
    expect(chunks).toHaveLength(1);
    expect(run.getSummary().notice).toBe(sentence);
    const snap = run.getSnapshot();
    expect([...snap.states.values()].every((s) => s.status === "cancelled" && s.error === sentence)).toBe(true);
  });

  it("a run refused before it starts leaves its sentence for the page's message line", async () => {
    const run = new BatchRun({ renderJobsStaged: async () => Promise.reject(new Error("A render is already running. Wait for it to finish.")), releaseRenderPreviews: () => {} });
    await run.run(start(jobs(1)));
    expect(run.getSummary()).toMatchObject({ notice: "Render failed: A render is already running. Wait for it to finish.", hasResults: false, running: false });
  });

  it("an image not yet written is inspected as its recompressed output, a written one as its file", async () => {
    const { adapter } = fakeAdapter({ beforeWrite: (i) => i === 0 });
    const run = new BatchRun(adapter);
    let seen: string[] = [];
    const original = adapter.renderJobsStaged!;
    adapter.renderJobsStaged = (list, presets, handlers = {}) =>
      original(list, presets, {
        ...handlers,
        onStage: (stage) => {
          handlers.onStage?.(stage);
          if (stage === "write") seen = result_items(run.getSnapshot()).map((i) => i.previewUrl);
        },
      });
    await run.run(start(jobs(2)));
    expect(seen).toEqual(["ipc://localhost/__result/out-0", "ipc://localhost/__result/out-1"]);
    expect(result_items(run.getSnapshot(), adapter.previewUrlForPath)[0]!.previewUrl).toMatch(/^asset:\/\/localhost\/out\//);
  });
});
