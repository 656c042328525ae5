// One render batch of the Generate page: jobs pulled 32 at a time and rendered chunk by chunk
// through the adapter's staged run, every image followed through its states, pause (inside a
// chunk and before the next), cancel, and results dropped or deleted while the batch runs.
// Plain state with a subscriber, so the dialog only draws it.

import type { DesktopAdapter } from "../services/adapter";
import { error_text, log_debug_event } from "../services/debugLog";
import { file_name_of } from "../services/localFiles";
import type { ExportFormatPreset, RenderJob, RenderJobResult, RenderPreviewItem, RenderProgressEvent, RenderedFileRecord } from "../services/types";

export const RENDER_CHUNK_SIZE = 32;

export type ItemStatus = "preview" | "queued" | "writing" | "written" | "failed" | "deleted";

export const ITEM_STATUS_LABELS: Record<ItemStatus, string> = {
  preview: "Rendered",
  queued: "Queued",
  writing: "Writing…",
  written: "Written",
  failed: "Failed",
  deleted: "Deleted",
};

export interface ItemState {
  status: ItemStatus;
  outputPath?: string;
  error?: string;
}

export interface PendingItem {
  id: string;
  name: string;
}

export interface ResultItem {
  id: string;
  name: string;
  previewUrl: string;
  outputPath?: string;
  status: ItemStatus;
  error?: string;
}

export type GridEntry = { kind: "item"; item: ResultItem } | { kind: "skeleton"; id: string; name: string };

export interface NamedSet {
  path: string;
  name: string;
}

export function split_render_job_id(
  designId: string,
  designs: ReadonlyArray<{ id: string; name: string }>,
  sets: readonly NamedSet[],
): { design: string; set: string } {
  const first = designId.indexOf("::");
  const designOf = (id: string) => designs.find((d) => d.id === id)?.name ?? id;
  if (first < 0) return { design: designOf(designId), set: "" };
  const rest = designId.slice(first + 2);
  const second = rest.indexOf("::");
  const setPath = second < 0 ? rest : rest.slice(0, second);
  const named = sets.find((s) => s.path === setPath)?.name;
  const parts = setPath.replace(/\\/g, "/").split("/").filter(Boolean);
  return { design: designOf(designId.slice(0, first)), set: named ?? parts.at(-1) ?? "" };
}

export function render_job_label(split: { design: string; set: string }): string {
  return split.set ? `${split.design} → ${split.set}` : split.design;
}

export function stage_text(stage: "preview" | "write" | null, chunkIndex: number): string {
  if (stage === "write") return "Writing full-size files";
  return chunkIndex === 0 ? "Rendering — nothing written to disk yet" : "Rendering — files already written are kept";
}

export function cancel_tooltip(stage: "preview" | "write" | null, chunkIndex: number): string {
  return stage !== "write" && chunkIndex === 0 ? "Stop the batch. Nothing has been written to disk yet." : "Stop the batch. Files already written are kept.";
}

export interface RunSnapshot {
  running: boolean;
  rendering: boolean;
  cancelling: boolean;
  paused: boolean;
  stage: "preview" | "write" | null;
  chunkIndex: number;
  message: string;
  progress: ReadonlyMap<string, RenderProgressEvent>;
  pendingOrder: readonly PendingItem[];
  pendingIds: ReadonlySet<string>;
  previews: readonly RenderPreviewItem[];
  states: ReadonlyMap<string, ItemState>;
  results: readonly RenderJobResult[];
  deletedCount: number;
}

export interface BatchStart {
  jobs: Iterator<RenderJob>;
  preset: ExportFormatPreset;
  /** Name of a job's first design, for the placeholders. */
  designNameOf: (designId: string) => string;
}

function empty_snapshot(): RunSnapshot {
  return {
    running: false,
    rendering: false,
    cancelling: false,
    paused: false,
    stage: null,
    chunkIndex: 0,
    message: "",
    progress: new Map(),
    pendingOrder: [],
    pendingIds: new Set(),
    previews: [],
    states: new Map(),
    results: [],
    deletedCount: 0,
  };
}

export class BatchRun {
  private snap: RunSnapshot = empty_snapshot();
  private listeners = new Set<() => void>();
  private cancelRequested = false;
  private gate: { promise: Promise<void>; release: () => void } | null = null;
  private dropped = new Set<string>();
  private released = new Set<string>();
  /** Files deleted during the run; a chunk's results arrive later and must not list them. */
  private removedPaths = new Set<string>();

  constructor(private readonly adapter: DesktopAdapter) {}

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  getSnapshot = (): RunSnapshot => this.snap;

  private set(patch: Partial<RunSnapshot>): void {
    this.snap = { ...this.snap, ...patch };
    for (const l of [...this.listeners]) l();
  }

  private setState(id: string, next: ItemState | ((prev: ItemState | undefined) => ItemState)): void {
    const states = new Map(this.snap.states);
    states.set(id, typeof next === "function" ? next(states.get(id)) : next);
    this.set({ states });
    this.releaseWritten();
  }

  setMessage(message: string): void {
    this.set({ message });
  }

  /** Written images show from their file; their in-memory previews go at once. */
  private releaseWritten(): void {
    const ids: string[] = [];
    for (const [id, s] of this.snap.states) {
      if (s.status === "written" && s.outputPath && !this.released.has(id)) {
        this.released.add(id);
        ids.push(id);
      }
    }
    if (ids.length) this.adapter.releaseRenderPreviews?.(ids);
  }

  private releaseGate(): void {
    this.gate?.release();
    this.gate = null;
  }

  async run(start: BatchStart): Promise<void> {
    if (this.snap.running) return;
    this.cancelRequested = false;
    this.releaseGate();
    this.adapter.releaseRenderPreviews?.();
    this.dropped = new Set();
    this.released = new Set();
    this.removedPaths = new Set();
    this.set({ ...empty_snapshot(), running: true, rendering: true, stage: "preview" });
    const results: RenderJobResult[] = [];
    try {
      let chunk = 0;
      for (;;) {
        if (this.cancelRequested) break;
        if (this.gate) await this.gate.promise;
        if (this.cancelRequested) break;
        const jobs: RenderJob[] = [];
        while (jobs.length < RENDER_CHUNK_SIZE) {
          const next = start.jobs.next();
          if (next.done) break;
          jobs.push(next.value);
        }
        if (jobs.length === 0) break;
        log_debug_event("render.renderAll.jobsCreated", { jobCount: jobs.length, staged: true });
        const pending: PendingItem[] = [];
        for (const job of jobs) {
          for (const path of job.templatePaths ?? []) pending.push({ id: `${job.designId}:${path}`, name: `${start.designNameOf(job.designId)} → ${file_name_of(path)}` });
        }
        this.set({ chunkIndex: chunk, pendingOrder: [...this.snap.pendingOrder, ...pending], pendingIds: new Set(pending.map((p) => p.id)) });
        const chunkResults = await this.renderChunk(jobs, start.preset, chunk > 0);
        results.push(...chunkResults.map((r) => (r.files.some((f) => this.removedPaths.has(f.outputPath)) ? { ...r, files: r.files.filter((f) => !this.removedPaths.has(f.outputPath)) } : r)));
        this.set({ results: [...results], pendingIds: new Set() });
        chunk += 1;
      }
      log_debug_event("render.renderAll.resultsReceived", {
        resultCount: results.length,
        successCount: results.filter((r) => r.status === "success").length,
        files: results.flatMap((r) => r.files.map((f) => f.outputPath)),
      });
    } catch (error) {
      const text = error_text(error);
      this.set({ message: `Render failed: ${text}`, results: [...results] });
      log_debug_event("render.renderAll.failed", { error: text });
    } finally {
      this.releaseGate();
      this.set({ running: false, rendering: false, cancelling: false, paused: false, progress: new Map(), pendingIds: new Set(), stage: null });
    }
  }

  private renderChunk(jobs: RenderJob[], preset: ExportFormatPreset, append: boolean): Promise<RenderJobResult[]> {
    const stagedRun = this.adapter.renderJobsStaged;
    if (!stagedRun) return Promise.reject(new Error("This shell cannot render."));
    return stagedRun(jobs, [preset], {
      append,
      isDropped: (id) => this.dropped.has(id),
      onStage: (stage) => {
        log_debug_event("render.stage.changed", { stage });
        // A pause pressed while the chunk was being set up must still hold it.
        if (this.snap.paused) this.adapter.pauseRenderJobs?.();
        const patch: Partial<RunSnapshot> = { stage };
        if (stage === "write") {
          const states = new Map(this.snap.states);
          for (const [id, s] of states) if (s.status === "preview") states.set(id, { ...s, status: "queued" });
          patch.states = states;
        }
        this.set(patch);
      },
      onPreview: (preview) => {
        this.set({ previews: [...this.snap.previews, preview] });
        if (!this.dropped.has(preview.id)) this.setState(preview.id, { status: "preview" });
      },
      onWriteStart: (id) => {
        if (this.dropped.has(id)) return;
        this.setState(id, (prev) => ({ ...prev, status: "writing" }));
      },
      onWritten: (file) => this.written(file),
      onItemFailed: (id, message) => {
        if (this.dropped.has(id)) return;
        this.setState(id, { status: "failed", error: message });
      },
      onProgress: (event) => {
        const progress = new Map(this.snap.progress);
        progress.set(event.designId, event);
        this.set({ progress });
      },
    });
  }

  /** A file that was dropped while it was being written is deleted again: the drop wins. */
  private written(file: RenderedFileRecord): void {
    if (!this.dropped.has(file.jobId)) {
      this.setState(file.jobId, { status: "written", outputPath: file.outputPath });
      return;
    }
    log_debug_event("render.resultDelete.droppedWhileWriting", { id: file.jobId, outputPath: file.outputPath });
    void this.deleteFile(file.jobId, file.outputPath);
  }

  private async deleteFile(id: string, outputPath: string): Promise<boolean> {
    try {
      if (!this.adapter.deleteRenderedFile) throw new Error("This shell cannot delete rendered files.");
      await this.adapter.deleteRenderedFile(outputPath);
      log_debug_event("render.resultDelete.fileDeleted", { id, outputPath });
    } catch (error) {
      const text = error_text(error);
      this.dropped.delete(id);
      this.setState(id, { status: "written", outputPath });
      this.set({ message: `Could not delete the rendered file: ${text}`, deletedCount: Math.max(0, this.snap.deletedCount - 1) });
      log_debug_event("render.resultDelete.failed", { id, error: text });
      return false;
    }
    this.removedPaths.add(outputPath);
    this.adapter.releaseRenderPreviews?.([id]);
    this.set({
      results: this.snap.results.map((r) => ({ ...r, files: r.files.filter((f) => f.outputPath !== outputPath) })),
    });
    return true;
  }

  /** The tile's delete: drops an image not yet written, or deletes a written file. */
  async dropItem(id: string): Promise<void> {
    const state = this.snap.states.get(id);
    const status = state?.status ?? "preview";
    log_debug_event("render.resultDelete.clicked", { id, status, outputPath: state?.outputPath ?? null });
    if (status === "deleted") return;
    this.dropped.add(id);
    this.setState(id, { ...state, status: "deleted" });
    this.set({ deletedCount: this.snap.deletedCount + 1 });
    if (state?.outputPath) {
      await this.deleteFile(id, state.outputPath);
      return;
    }
    this.adapter.releaseRenderPreviews?.([id]);
  }

  pause(): void {
    if (!this.snap.rendering || this.snap.cancelling) return;
    log_debug_event("render.pause.clicked", {});
    if (!this.gate) {
      let release = () => {};
      const promise = new Promise<void>((resolve) => (release = resolve));
      this.gate = { promise, release };
    }
    this.set({ paused: true });
    this.adapter.pauseRenderJobs?.();
  }

  resume(): void {
    log_debug_event("render.resume.clicked", {});
    this.releaseGate();
    this.set({ paused: false });
    this.adapter.resumeRenderJobs?.();
  }

  cancel(): void {
    log_debug_event("render.cancel.clicked", {});
    this.cancelRequested = true;
    this.set({ cancelling: true, paused: false });
    this.releaseGate();
    this.adapter.cancelRenderJobs?.();
  }

  /** The page went away: stop what runs; the run ends on its own. */
  abandon(): void {
    if (!this.snap.running) return;
    this.cancelRequested = true;
    this.releaseGate();
    this.adapter.cancelRenderJobs?.();
  }

  clear(count: number): void {
    log_debug_event("render.clearResults.clicked", { count, previews: this.snap.previews.length });
    this.adapter.releaseRenderPreviews?.();
    this.dropped = new Set();
    this.released = new Set();
    this.set({ results: [], previews: [], states: new Map(), pendingOrder: [], deletedCount: 0 });
  }
}

export function result_items(snap: RunSnapshot, previewUrlForPath?: (path: string) => string): ResultItem[] {
  const out: ResultItem[] = [];
  for (const p of snap.previews) {
    const s = snap.states.get(p.id);
    const status = s?.status ?? "preview";
    if (status === "deleted") continue;
    const written = status === "written" && s?.outputPath;
    const item: ResultItem = {
      id: p.id,
      name: written ? file_name_of(s!.outputPath!) : p.outputName,
      previewUrl: written ? previewUrlForPath?.(s!.outputPath!) || p.previewUrl : p.previewUrl,
      status,
    };
    if (s?.outputPath) item.outputPath = s.outputPath;
    if (s?.error) item.error = s.error;
    out.push(item);
  }
  return out;
}

export function grid_entries(snap: RunSnapshot, items: readonly ResultItem[]): GridEntry[] {
  const byId = new Map(items.map((i) => [i.id, i]));
  const placed = new Set<string>();
  const out: GridEntry[] = [];
  for (const p of snap.pendingOrder) {
    const item = byId.get(p.id);
    if (item) {
      out.push({ kind: "item", item });
      placed.add(p.id);
      continue;
    }
    const status = snap.states.get(p.id)?.status;
    if (snap.pendingIds.has(p.id) && status !== "failed" && status !== "deleted") out.push({ kind: "skeleton", id: p.id, name: p.name });
  }
  for (const item of items) if (!placed.has(item.id)) out.push({ kind: "item", item });
  return out;
}
