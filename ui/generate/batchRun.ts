// One render batch of the Generate page: jobs pulled 32 at a time and rendered chunk by chunk
// through the adapter's staged run, every image followed through its states, pause (inside a
// chunk and before the next), cancel, and results dropped or deleted while the batch runs.
// Plain state with a subscriber, so the dialog only draws it.

import type { DesktopAdapter } from "../services/adapter";
import { error_text, log_debug_event } from "../services/debugLog";
import { file_name_of } from "../services/localFiles";
import type { ExportFormatPreset, RenderJob, RenderJobResult, RenderPreviewItem, RenderProgressEvent, RenderedFileRecord } from "../services/types";

export const RENDER_CHUNK_SIZE = 32;

export type ItemStatus = "preview" | "queued" | "writing" | "written" | "failed" | "deleted" | "cancelled";

export const ITEM_STATUS_LABELS: Record<ItemStatus, string> = {
  preview: "Rendered",
  queued: "Queued",
  writing: "Writing…",
  written: "Written",
  failed: "Failed",
  deleted: "Deleted",
  cancelled: "Not written",
};

/** Why an image of a cancelled batch was not written. */
export const CANCELLED_NOTE = "Not written — the batch was cancelled before this image was saved.";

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
  /** The image the inspection shows: the written file once there is one, else the preview. */
  previewUrl: string;
  /** The tile's image: the small preview while the backend keeps it, else the file. */
  thumbUrl: string;
  outputPath?: string;
  status: ItemStatus;
  error?: string;
}

export type GridEntry =
  | { kind: "item"; item: ResultItem }
  | { kind: "skeleton"; id: string; name: string }
  /** An image that failed before it had a preview: its tile carries the sentence. */
  | { kind: "failed"; id: string; name: string; error: string }
  /** An image the batch stopped before rendering: it will not be written. */
  | { kind: "cancelled"; id: string; name: string; error: string };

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
  /** Written items whose preview was let go: their tile shows the file. */
  releasedIds: ReadonlySet<string>;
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
    releasedIds: new Set(),
    deletedCount: 0,
  };
}

/** Listeners hear of changes at most this often; a batch reports far more often than a frame. */
export const RUN_NOTIFY_INTERVAL_MS = 120;

/**
 * While a batch runs, everything the page shows of it changes on one beat: the run's news, the
 * spinners' steps and the placeholders' dots. In a software-painted web view each change of the
 * window costs a redraw of it, so a few redraws a second leave the cores to the engine.
 */
export const BATCH_BEAT_MS = 250;

type Scalars = Pick<RunSnapshot, "running" | "rendering" | "cancelling" | "paused" | "stage" | "chunkIndex" | "message" | "deletedCount">;
type Collections = "progress" | "pendingOrder" | "pendingIds" | "previews" | "states" | "results" | "released";

/** Written images whose small preview stays for their tile; older ones show their file. */
export const MAX_KEPT_WRITTEN_PREVIEWS = 256;

/** What the page around the dialog shows of a run; it changes far less often than the run. */
export interface RunSummary {
  running: boolean;
  rendering: boolean;
  stage: "preview" | "write" | null;
  /** Results, or previews (deleted or not), exist. */
  hasResults: boolean;
  /** Why the last run ended early ("Render failed: …", or the sentence that stopped its writes); the page's message line shows it. */
  notice: string;
}

export class BatchRun {
  // The run's state is changed in place and copied into a snapshot only when someone reads it,
  // so an event costs the same whatever the size of the batch.
  private scalars: Scalars = { running: false, rendering: false, cancelling: false, paused: false, stage: null, chunkIndex: 0, message: "", deletedCount: 0 };
  private progress = new Map<string, RenderProgressEvent>();
  private pendingOrder: PendingItem[] = [];
  private pendingIds = new Set<string>();
  private previews: RenderPreviewItem[] = [];
  private states = new Map<string, ItemState>();
  private results: RenderJobResult[] = [];
  private changedCollections = new Set<Collections>();
  private snap: RunSnapshot = empty_snapshot();
  private stale = false;
  private summary: RunSummary = { running: false, rendering: false, stage: null, hasResults: false, notice: "" };
  private notice = "";
  /** The sentence that stopped the run's writes, or null. */
  private stopped: string | null = null;
  private listeners = new Set<() => void>();
  private beatListeners = new Set<() => void>();
  private beat: ReturnType<typeof setInterval> | null = null;
  /** Changes the listeners have not heard of yet. */
  private unheard = false;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private lastNotify = 0;
  private cancelRequested = false;
  private gate: { promise: Promise<void>; release: () => void } | null = null;
  private dropped = new Set<string>();
  private released = new Set<string>();
  private keptWritten: string[] = [];
  /** Files deleted during the run; a chunk's results arrive later and must not list them. */
  private removedPaths = new Set<string>();

  constructor(private readonly adapter: DesktopAdapter) {}

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  /** Calls `listener` on every beat while a batch runs, just after the run's listeners heard of its news. */
  onBeat = (listener: () => void): (() => void) => {
    this.beatListeners.add(listener);
    return () => this.beatListeners.delete(listener);
  };

  getSnapshot = (): RunSnapshot => {
    if (!this.stale) return this.snap;
    const prev = this.snap;
    const changed = this.changedCollections;
    this.snap = {
      ...this.scalars,
      progress: changed.has("progress") ? new Map(this.progress) : prev.progress,
      pendingOrder: changed.has("pendingOrder") ? [...this.pendingOrder] : prev.pendingOrder,
      pendingIds: changed.has("pendingIds") ? new Set(this.pendingIds) : prev.pendingIds,
      previews: changed.has("previews") ? [...this.previews] : prev.previews,
      states: changed.has("states") ? new Map(this.states) : prev.states,
      results: changed.has("results") ? [...this.results] : prev.results,
      releasedIds: changed.has("released") ? new Set(this.released) : prev.releasedIds,
    };
    this.changedCollections = new Set();
    this.stale = false;
    return this.snap;
  };

  /** The few facts the page outside the dialog shows; the same object while they stay. */
  getSummary = (): RunSummary => {
    const snap = this.getSnapshot();
    const next: RunSummary = {
      running: snap.running,
      rendering: snap.rendering,
      stage: snap.stage,
      hasResults: snap.results.length > 0 || snap.previews.length > 0,
      notice: this.notice,
    };
    const s = this.summary;
    if (s.running !== next.running || s.rendering !== next.rendering || s.stage !== next.stage || s.hasResults !== next.hasResults || s.notice !== next.notice) this.summary = next;
    return this.summary;
  };

  /** How many result items are not deleted (the Results button's badge). */
  getItemCount = (): number => {
    const snap = this.getSnapshot();
    let n = 0;
    for (const p of snap.previews) if (snap.states.get(p.id)?.status !== "deleted") n++;
    return n;
  };

  private changed(...collections: Collections[]): void {
    for (const c of collections) this.changedCollections.add(c);
    this.stale = true;
    this.unheard = true;
    if (this.beat !== null || this.timer !== null) return;
    const now = Date.now();
    const wait = Math.max(0, this.lastNotify + RUN_NOTIFY_INTERVAL_MS - now);
    this.timer = setTimeout(() => {
      this.timer = null;
      this.tell();
    }, wait);
  }

  private tell(): void {
    this.unheard = false;
    this.lastNotify = Date.now();
    for (const l of [...this.listeners]) l();
  }

  /** Tells the listeners at once: a run starting or ending, or the user's own action. */
  private notifyNow(): void {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
    this.tell();
  }

  private startBeat(): void {
    if (this.beat !== null) return;
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
    this.beat = setInterval(() => {
      if (this.unheard) this.tell();
      for (const l of [...this.beatListeners]) l();
    }, BATCH_BEAT_MS);
  }

  private stopBeat(): void {
    if (this.beat !== null) clearInterval(this.beat);
    this.beat = null;
  }

  private set(patch: Partial<Scalars>): void {
    Object.assign(this.scalars, patch);
    this.changed();
  }

  private setState(id: string, next: ItemState | ((prev: ItemState | undefined) => ItemState)): void {
    const state = typeof next === "function" ? next(this.states.get(id)) : next;
    this.states.set(id, state);
    this.changed("states");
    if (state.status === "written" && state.outputPath) this.releaseWritten(id);
  }

  setMessage(message: string): void {
    this.set({ message });
  }

  /**
   * A written tile keeps showing the small preview, never the full-size file; only the oldest
   * written previews beyond a bound are let go, and those tiles then show their file.
   */
  private releaseWritten(id: string): void {
    if (this.released.has(id) || this.keptWritten.includes(id)) return;
    this.keptWritten.push(id);
    const over = this.keptWritten.length - MAX_KEPT_WRITTEN_PREVIEWS;
    if (over <= 0) return;
    const ids = this.keptWritten.splice(0, over);
    for (const old of ids) this.released.add(old);
    this.changed("released");
    this.adapter.releaseRenderPreviews?.(ids);
  }

  private releaseGate(): void {
    this.gate?.release();
    this.gate = null;
  }

  async run(start: BatchStart): Promise<void> {
    if (this.scalars.running) return;
    this.cancelRequested = false;
    this.releaseGate();
    this.adapter.releaseRenderPreviews?.();
    this.dropped = new Set();
    this.released = new Set();
    this.keptWritten = [];
    this.removedPaths = new Set();
    this.notice = "";
    this.stopped = null;
    const { progress: _p, pendingOrder: _o, pendingIds: _i, previews: _v, states: _s, results: _r, releasedIds: _x, ...scalars } = empty_snapshot();
    this.scalars = { ...scalars, running: true, rendering: true, stage: "preview" };
    this.progress.clear();
    this.pendingOrder = [];
    this.pendingIds.clear();
    this.previews = [];
    this.states.clear();
    this.results = [];
    this.changed("progress", "pendingOrder", "pendingIds", "previews", "states", "results", "released");
    this.notifyNow();
    this.startBeat();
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
        this.pendingIds.clear();
        for (const job of jobs) {
          for (const path of job.templatePaths ?? []) {
            const id = `${job.designId}:${path}`;
            this.pendingOrder.push({ id, name: `${start.designNameOf(job.designId)} → ${file_name_of(path)}` });
            this.pendingIds.add(id);
          }
        }
        this.scalars.chunkIndex = chunk;
        this.changed("pendingOrder", "pendingIds");
        let chunkResults: RenderJobResult[];
        try {
          chunkResults = await this.renderChunk(jobs, start.preset, chunk > 0);
        } finally {
          if (this.cancelRequested) this.markUnwritten(jobs);
        }
        for (const r of chunkResults) {
          this.results.push(r.files.some((f) => this.removedPaths.has(f.outputPath)) ? { ...r, files: r.files.filter((f) => !this.removedPaths.has(f.outputPath)) } : r);
        }
        this.pendingIds.clear();
        this.changed("results", "pendingIds");
        chunk += 1;
      }
      log_debug_event("render.renderAll.resultsReceived", {
        resultCount: this.results.length,
        successCount: this.results.filter((r) => r.status === "success").length,
        files: this.results.flatMap((r) => r.files.map((f) => f.outputPath)),
      });
    } catch (error) {
      const text = error_text(error);
      this.notice = `Render failed: ${text}`;
      this.set({ message: this.notice });
      log_debug_event("render.renderAll.failed", { error: text });
    } finally {
      this.releaseGate();
      this.progress.clear();
      this.pendingIds.clear();
      this.changed("progress", "pendingIds");
      this.stopBeat();
      this.set({ running: false, rendering: false, cancelling: false, paused: false, stage: null });
      this.notifyNow();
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
        if (this.scalars.paused) this.adapter.pauseRenderJobs?.();
        if (stage === "write") {
          for (const [id, s] of this.states) if (s.status === "preview") this.states.set(id, { ...s, status: "queued" });
          this.changed("states");
        }
        this.set({ stage });
      },
      onPreview: (preview) => {
        this.previews.push(preview);
        this.changed("previews");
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
        this.progress.set(event.designId, event);
        this.changed("progress");
      },
      onStopped: (sentence) => {
        // Every later file would fail the same way: no further chunk, and the page says why.
        log_debug_event("render.renderAll.stopped", { reason: sentence });
        this.stopped = sentence;
        this.cancelRequested = true;
        this.notice = sentence;
        this.set({ message: sentence, cancelling: true, paused: false });
        this.releaseGate();
      },
    });
  }

  /**
   * After a cancel (or a stop) every image of the chunk that was not written, failed or
   * dropped will never be written: it says so, rendered or not.
   */
  private markUnwritten(jobs: readonly RenderJob[]): void {
    const note = this.stopped ?? CANCELLED_NOTE;
    for (const job of jobs) {
      for (const path of job.templatePaths ?? []) {
        const id = `${job.designId}:${path}`;
        const state = this.states.get(id);
        if (state && (state.status === "written" || state.status === "failed" || state.status === "deleted")) continue;
        this.states.set(id, { status: "cancelled", error: note });
      }
    }
    this.changed("states");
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
      this.set({ message: `Could not delete the rendered file: ${text}`, deletedCount: Math.max(0, this.scalars.deletedCount - 1) });
      log_debug_event("render.resultDelete.failed", { id, error: text });
      return false;
    }
    this.removedPaths.add(outputPath);
    this.keptWritten = this.keptWritten.filter((k) => k !== id);
    this.adapter.releaseRenderPreviews?.([id]);
    this.results = this.results.map((r) => (r.files.some((f) => f.outputPath === outputPath) ? { ...r, files: r.files.filter((f) => f.outputPath !== outputPath) } : r));
    this.changed("results");
    return true;
  }

  /** The tile's delete: drops an image not yet written, or deletes a written file. */
  async dropItem(id: string): Promise<void> {
    const state = this.states.get(id);
    const status = state?.status ?? "preview";
    log_debug_event("render.resultDelete.clicked", { id, status, outputPath: state?.outputPath ?? null });
    if (status === "deleted") return;
    this.dropped.add(id);
    this.setState(id, { ...state, status: "deleted" });
    this.set({ deletedCount: this.scalars.deletedCount + 1 });
    if (state?.outputPath) {
      await this.deleteFile(id, state.outputPath);
      return;
    }
    this.adapter.releaseRenderPreviews?.([id]);
  }

  pause(): void {
    if (!this.scalars.rendering || this.scalars.cancelling) return;
    log_debug_event("render.pause.clicked", {});
    if (!this.gate) {
      let release = () => {};
      const promise = new Promise<void>((resolve) => (release = resolve));
      this.gate = { promise, release };
    }
    this.set({ paused: true });
    this.notifyNow();
    this.adapter.pauseRenderJobs?.();
  }

  resume(): void {
    log_debug_event("render.resume.clicked", {});
    this.releaseGate();
    this.set({ paused: false });
    this.notifyNow();
    this.adapter.resumeRenderJobs?.();
  }

  cancel(): void {
    log_debug_event("render.cancel.clicked", {});
    this.cancelRequested = true;
    this.set({ cancelling: true, paused: false });
    this.notifyNow();
    this.releaseGate();
    this.adapter.cancelRenderJobs?.();
  }

  /** The page went away: stop what runs; the run ends on its own. */
  abandon(): void {
    if (!this.scalars.running) return;
    this.cancelRequested = true;
    this.releaseGate();
    this.adapter.cancelRenderJobs?.();
  }

  clear(count: number): void {
    log_debug_event("render.clearResults.clicked", { count, previews: this.previews.length });
    this.adapter.releaseRenderPreviews?.();
    this.dropped = new Set();
    this.released = new Set();
    this.keptWritten = [];
    this.results = [];
    this.previews = [];
    this.states.clear();
    this.pendingOrder = [];
    this.changed("results", "previews", "states", "pendingOrder", "released");
    this.set({ deletedCount: 0 });
    this.notifyNow();
  }
}

/** Items made for earlier snapshots, reused while their preview and state stay the same. */
export type ResultItemCache = Map<string, { preview: RenderPreviewItem; state: ItemState | undefined; released: boolean; item: ResultItem }>;

export function result_items(snap: RunSnapshot, previewUrlForPath?: (path: string) => string, cache?: ResultItemCache): ResultItem[] {
  const out: ResultItem[] = [];
  for (const p of snap.previews) {
    const s = snap.states.get(p.id);
    const status = s?.status ?? "preview";
    if (status === "deleted") continue;
    const released = snap.releasedIds.has(p.id);
    const known = cache?.get(p.id);
    if (known && known.preview === p && known.state === s && known.released === released) {
      out.push(known.item);
      continue;
    }
    const written = status === "written" && s?.outputPath;
    const fileUrl = written ? previewUrlForPath?.(s!.outputPath!) || p.previewUrl : p.previewUrl;
    // Until it is written the inspection shows the recompressed output itself, which the
    // backend keeps and serves; an image that will never be written has only its preview left.
    const pending = status === "preview" || status === "queued" || status === "writing";
    const item: ResultItem = {
      id: p.id,
      name: written ? file_name_of(s!.outputPath!) : p.outputName,
      previewUrl: written ? fileUrl : pending && p.outputUrl ? p.outputUrl : p.previewUrl,
      thumbUrl: released ? fileUrl : p.previewUrl,
      status,
    };
    if (s?.outputPath) item.outputPath = s.outputPath;
    if (s?.error) item.error = s.error;
    cache?.set(p.id, { preview: p, state: s, released, item });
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
    const state = snap.states.get(p.id);
    if (state?.status === "failed") out.push({ kind: "failed", id: p.id, name: p.name, error: state.error ?? "" });
    else if (state?.status === "cancelled") out.push({ kind: "cancelled", id: p.id, name: p.name, error: state.error ?? "" });
    else if (snap.pendingIds.has(p.id) && state?.status !== "deleted") out.push({ kind: "skeleton", id: p.id, name: p.name });
  }
  for (const item of items) if (!placed.has(item.id)) out.push({ kind: "item", item });
  return out;
}

/** How the images of a run ended: written, never to be written, failed. */
export function count_outcomes(grid: readonly GridEntry[]): { written: number; notWritten: number; failed: number; shown: number } {
  const out = { written: 0, notWritten: 0, failed: 0, shown: 0 };
  for (const entry of grid) {
    if (entry.kind === "skeleton") continue;
    out.shown += 1;
    const status = entry.kind === "item" ? entry.item.status : entry.kind;
    if (status === "written") out.written += 1;
    else if (status === "cancelled") out.notWritten += 1;
    else if (status === "failed") out.failed += 1;
  }
  return out;
}

/** The dialog's count: the images, or once some will never be written, how many were and were not. */
export function results_count_text(grid: readonly GridEntry[], itemCount: number, deletedCount: number): string {
  const o = count_outcomes(grid);
  const deleted = deletedCount > 0 ? ` · ${deletedCount} deleted` : "";
  if (o.notWritten === 0) return `${itemCount}${itemCount === 1 ? " image" : " images"}${deleted}`;
  const failed = o.failed > 0 ? ` · ${o.failed} failed` : "";
  return `${o.written} written · ${o.notWritten} not written${failed}${deleted}`;
}
