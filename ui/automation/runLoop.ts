// The processing window's run loop: drains the launch queue, waits until the stream of jobs
// pauses, then runs one job at a time. Jobs from the command-line tool get their progress
// lines, the cancel-marker poll and the finished marker; after a clean run the window closes.

import type { DesktopAdapter } from "../services/adapter";
import { error_text, log_debug_event } from "../services/debugLog";
import { mockups_root_of } from "../services/libraryRoots";
import type { TemplateSet } from "../services/libraryTypes";
import type { ExportFormatPreset, RenderJob, RenderJobResult, RenderOutputTarget, RenderProgressEvent, WendelarkSettings } from "../services/types";
import { run_automation_import, type AutomationImportProgress } from "./automationImport";
import { merge_automation_jobs, type AutomationRunFailure, type AutomationRunFile, type AutomationRunState } from "./jobIntake";
import {
  AutomationRenderProgressTracker,
  discovered_line,
  error_line,
  import_finish_file_line,
  import_start_file_line,
  progress_line_text,
  result_line,
  type AutomationProgressLine,
} from "./progressLines";
import { resolve_automation_render_target, type AutomationRenderTarget } from "./renderTarget";
import { read_automation_settings_model, type AutomationSettings, type CommandCall } from "./settingsModel";

export const AUTOMATION_RUN_DELAY_MS = 800;

const is_tool_record = (record: unknown): boolean =>
  typeof record === "object" && record !== null && (record as { source?: unknown }).source === "cli";
export const CLI_CANCEL_POLL_MS = 500;
export const AUTOMATION_AUTO_CLOSE_DELAY_MS = 1400;
export const CANCELLED_BEFORE_START = "Cancelled before it started.";
/** How often the view hears of a running render's progress. */
export const VIEW_UPDATE_MS = 250;

export interface RunLoopTimers {
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
  setInterval(fn: () => void, ms: number): unknown;
  clearInterval(handle: unknown): void;
}

export interface RunLoopDeps {
  call: CommandCall;
  adapter: DesktopAdapter;
  /** The page's batch runner with an output target. */
  renderJobs(
    jobs: RenderJob[],
    presets: ExportFormatPreset[],
    options: { onProgress: (event: RenderProgressEvent) => void; output: RenderOutputTarget },
  ): Promise<RenderJobResult[]>;
  cancelRender(): void;
  emit(event: string): Promise<void>;
  listen(event: string, handler: () => void): () => void;
  now?: () => number;
  timers?: RunLoopTimers;
  /** Under end-to-end tests only: true while the test takes the queue itself. */
  holdQueue?: () => boolean;
}

const browserTimers: RunLoopTimers = {
  setTimeout: (fn, ms) => globalThis.setTimeout(fn, ms),
  clearTimeout: (h) => globalThis.clearTimeout(h as ReturnType<typeof setTimeout>),
  setInterval: (fn, ms) => globalThis.setInterval(fn, ms),
  clearInterval: (h) => globalThis.clearInterval(h as ReturnType<typeof setInterval>),
};

interface ProgressChain {
  queued: string[];
  running: Promise<void> | null;
}

export interface RunLoopSnapshot {
  jobs: readonly AutomationRunState[];
  settings: AutomationSettings | null;
  cancelPressed: boolean;
}

function file_name(path: string): string {
  const cut = Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\"));
  return cut >= 0 ? path.slice(cut + 1) : path;
}

export class AutomationRunLoop {
  private snapshotValue: RunLoopSnapshot = { jobs: [], settings: null, cancelPressed: false };
  private readonly listeners = new Set<() => void>();
  private readonly chains = new Map<string, ProgressChain>();
  private readonly now: () => number;
  private readonly timers: RunLoopTimers;
  private runTimer: unknown = null;
  private closeTimer: unknown = null;
  private viewTimer: unknown = null;
  private running = false;
  private cancelAll = false;
  private disposed = false;
  private unlisten: (() => void) | null = null;

  constructor(private readonly deps: RunLoopDeps) {
    this.now = deps.now ?? Date.now;
    this.timers = deps.timers ?? browserTimers;
  }

  // ---- State for the view ----

  snapshot = (): RunLoopSnapshot => this.snapshotValue;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  private set(change: Partial<RunLoopSnapshot>): void {
    this.snapshotValue = { ...this.snapshotValue, ...change };
    if (this.viewTimer !== null) this.timers.clearTimeout(this.viewTimer);
    this.viewTimer = null;
    for (const listener of [...this.listeners]) listener();
    this.checkAutoClose();
  }

  private entry(id: string): AutomationRunState {
    return this.snapshotValue.jobs.find((e) => e.id === id)!;
  }

  private update(id: string, change: Partial<AutomationRunState>): AutomationRunState {
    this.set({ jobs: this.snapshotValue.jobs.map((e) => (e.id === id ? { ...e, ...change } : e)) });
    return this.entry(id);
  }

  /** A running job's counts: the view hears of them at most every VIEW_UPDATE_MS. */
  private updateProgress(id: string, change: Partial<AutomationRunState>): void {
    this.snapshotValue = { ...this.snapshotValue, jobs: this.snapshotValue.jobs.map((e) => (e.id === id ? { ...e, ...change } : e)) };
    this.viewTimer ??= this.timers.setTimeout(() => {
      this.viewTimer = null;
      for (const listener of [...this.listeners]) listener();
    }, VIEW_UPDATE_MS);
  }

  // ---- Start and end of the window ----

  async start(): Promise<void> {
    try {
      this.unlisten = this.deps.listen("automation-jobs-updated", () => void this.drain());
    } catch (error) {
      log_debug_event("automation.popup.listenFailed", { error: error_text(error) });
    }
    try {
      const { settings } = await read_automation_settings_model(this.deps.call);
      if (!this.disposed) this.set({ settings });
    } catch (error) {
      log_debug_event("automation.popup.settingsLoadFailed", { error: error_text(error) });
    }
    await this.drain();
  }

  dispose(): void {
    this.disposed = true;
    this.unlisten?.();
    this.unlisten = null;
    if (this.runTimer !== null) this.timers.clearTimeout(this.runTimer);
    if (this.closeTimer !== null) this.timers.clearTimeout(this.closeTimer);
    if (this.viewTimer !== null) this.timers.clearTimeout(this.viewTimer);
    this.runTimer = this.closeTimer = this.viewTimer = null;
  }

  async drain(): Promise<void> {
    if (this.disposed || this.deps.holdQueue?.()) return;
    try {
      const raw = await this.deps.call<unknown>("take_automation_jobs");
      const drained = Array.isArray(raw) ? raw : [];
      if (drained.length === 0) return;
      log_debug_event("automation.popup.drained", {
        count: drained.length,
        ids: drained.map((j) => (j && typeof j === "object" ? (j as { id?: unknown }).id : null)),
      });
      this.set({ jobs: merge_automation_jobs(this.snapshotValue.jobs, drained) });
      if (this.runTimer !== null) this.timers.clearTimeout(this.runTimer);
      // The pause lets the file manager's one-launch-per-item jobs join; jobs of the tool never
      // join, so a drain of tool jobs alone (no Explorer job waiting) starts at once.
      const waiting = this.snapshotValue.jobs.some((j) => j.status === "pending" && j.source === "explorer");
      const delay = !waiting && drained.every(is_tool_record) ? 0 : AUTOMATION_RUN_DELAY_MS;
      this.runTimer = this.timers.setTimeout(() => {
        this.runTimer = null;
        void this.runPending();
      }, delay);
    } catch (error) {
      log_debug_event("automation.popup.drainFailed", { error: error_text(error) });
    }
  }

  // ---- Writing for the command-line tool ----

  /** Queues a line of a tool job; lines that queue while an append runs go in the next one together. */
  private write(entry: AutomationRunState, line: AutomationProgressLine): Promise<void> {
    if (entry.source !== "cli") return Promise.resolve();
    let chain = this.chains.get(entry.id);
    if (!chain) {
      chain = { queued: [], running: null };
      this.chains.set(entry.id, chain);
    }
    chain.queued.push(progress_line_text(line));
    chain.running ??= this.flush(entry.id, chain);
    return chain.running;
  }

  private async flush(jobId: string, chain: ProgressChain): Promise<void> {
    while (chain.queued.length > 0) {
      const lines = chain.queued.splice(0);
      try {
        await this.deps.call("append_automation_progress", lines.length === 1 ? { jobId, line: lines[0] } : { jobId, lines });
      } catch (error) {
        log_debug_event("automation.popup.progressWriteFailed", { jobId, error: error_text(error) });
      }
    }
    chain.running = null;
  }

  private async finish(entry: AutomationRunState, ok: boolean): Promise<void> {
    if (entry.source !== "cli") return;
    await this.chains.get(entry.id)?.running;
    try {
      await this.deps.call("finish_automation_job", { jobId: entry.id, ok });
    } catch (error) {
      log_debug_event("automation.popup.finishFailed", { jobId: entry.id, error: error_text(error) });
    }
  }

  private async jobError(id: string, code: string, message: string): Promise<void> {
    log_debug_event("automation.popup.jobError", { jobId: id, code, message });
    const entry = this.update(id, {
      status: code === "cancelled" ? "cancelled" : "done",
      errorCode: code,
      errorMessage: message,
      currentFile: null,
      currentFilePercent: null,
      finishedAt: this.now(),
    });
    await this.write(entry, error_line(code, message));
    await this.finish(entry, false);
  }

  private async emit(event: string): Promise<void> {
    try {
      await this.deps.emit(event);
    } catch (error) {
      log_debug_event("automation.popup.emitFailed", { event, error: error_text(error) });
    }
  }

  // ---- The loop ----

  async runPending(): Promise<void> {
    if (this.running || this.disposed) return;
    this.running = true;
    try {
      for (;;) {
        const next = this.snapshotValue.jobs.find((e) => e.status === "pending");
        if (!next) break;
        await this.runOne(next.id);
      }
    } finally {
      this.running = false;
      this.checkAutoClose();
    }
  }

  private async runOne(id: string): Promise<void> {
    if (this.cancelAll) return this.jobError(id, "cancelled", CANCELLED_BEFORE_START);
    const entry = this.update(id, { status: "running", startedAt: this.now() });
    if (entry.errorCode !== null) return this.jobError(id, entry.errorCode, entry.errorMessage ?? "");
    if (entry.paths.length === 0) {
      return this.jobError(
        id,
        "no-inputs",
        entry.kind === "import" ? "Nothing to import: no files or folders were given." : "No design images were found in the selection.",
      );
    }
    try {
      const { adapter } = this.deps;
      if (!adapter.readSettings || !adapter.readExportFormats) throw new Error("The desktop backend is not available.");
      const [settings, presets] = await Promise.all([adapter.readSettings(), adapter.readExportFormats()]);
      if (entry.kind === "import") {
        await this.runImport(id, settings.libraryRoot);
        this.update(id, { status: this.cancelAll ? "cancelled" : "done", finishedAt: this.now() });
      } else {
        await this.runRender(id, settings, presets);
      }
    } catch (error) {
      const message = error_text(error);
      log_debug_event("automation.popup.jobFailed", { jobId: id, error: message });
      await this.jobError(id, "render-failed", message);
    }
  }

  private async runImport(id: string, libraryRoot: string): Promise<void> {
    const start = this.entry(id);
    const files: AutomationRunFile[] = [];
    const failures: AutomationRunFailure[] = [];
    let total = 0;
    let last = 0;
    let succeeded = 0;
    const onProgress = (event: AutomationImportProgress) => {
      const entry = this.entry(id);
      if (last === 0) {
        total = event.total;
        void this.write(entry, discovered_line(total));
        this.update(id, { total });
      }
      const index = event.index + 1;
      last = index;
      const source = event.item.sourcePath;
      void this.write(entry, import_start_file_line(index, total, source));
      if (event.ok) {
        const outputPath = event.path ?? "";
        void this.write(entry, import_finish_file_line(index, total, source, { ok: true, outputPath }));
        files.push({ inputPath: source, outputPath, ok: true, target: import_section_of(event.item.library) });
        succeeded += 1;
      } else {
        const message = event.error ?? "Import failed.";
        void this.write(entry, import_finish_file_line(index, total, source, { ok: false, errorMessage: message }));
        failures.push({ inputPath: source, message });
      }
      this.update(id, {
        finishedCount: index,
        succeededCount: succeeded,
        failedCount: failures.length,
        currentFile: event.item.name,
        failures: [...failures],
        files: [...files],
        outputPaths: files.map((f) => f.outputPath),
      });
    };
    const result = await run_automation_import(this.deps.adapter, libraryRoot, start.paths, start.libraryTarget, onProgress);
    if (last === 0) await this.write(start, discovered_line(0));
    for (const present of result.presentItems) {
      const file: AutomationRunFile = { inputPath: present.sourcePath, outputPath: present.libraryPath, ok: true };
      if (present.target !== null) file.target = present.target;
      file.skipped = true;
      files.push(file);
    }
    for (const rejected of result.skippedItems) failures.push({ inputPath: rejected.path, message: rejected.error });
    const ignored = result.ignoredItems.map((i) => ({ inputPath: i.path, message: i.error }));
    const count = Math.max(result.imported.length + result.presentItems.length + failures.length, last);
    const entry = this.update(id, {
      total: count,
      finishedCount: count,
      succeededCount: result.imported.length,
      failedCount: failures.length,
      presentCount: result.presentItems.length,
      ignored,
      files: [...files],
      failures: [...failures],
      outputPaths: files.filter((f) => !f.skipped).map((f) => f.outputPath),
      currentFile: null,
      currentFilePercent: null,
    });
    const ok = failures.length === 0;
    await this.write(
      entry,
      result_line({ ok, total: count, succeeded: result.imported.length, failed: failures.length, files, failures, ignored }),
    );
    await this.finish(entry, ok);
    await this.emit("automation-library-changed");
  }

  private async runRender(id: string, settings: WendelarkSettings, presets: ExportFormatPreset[]): Promise<void> {
    const { adapter, call } = this.deps;
    if (!adapter.listTemplateSets) throw new Error("This shell cannot list mockup sets");
    const mockupsRoot = mockups_root_of(settings.libraryRoot);
    // Listed for every render job: an import in this window may have added PSDs or sets.
    const sets: TemplateSet[] = await adapter.listTemplateSets(mockupsRoot);
    const start = this.entry(id);
    const collections =
      start.collection !== null && adapter.readLibraryCollections
        ? (await adapter.readLibraryCollections(settings.libraryRoot)).collections
        : [];
    const { settings: automation } = await read_automation_settings_model(call);
    const resolved = resolve_automation_render_target(start, collections, mockupsRoot, sets, presets, settings, automation.output);
    if (!resolved.ok) return this.jobError(id, resolved.code, resolved.message);
    const target = resolved.target;
    if (target.missing.length > 0) {
      log_debug_event("automation.popup.collectionMissingPsds", {
        jobId: id,
        collection: target.collection?.id ?? null,
        missing: target.missing,
      });
    }
    const renderJobs = automation_render_jobs(start.paths, target);
    const total = renderJobs.reduce((sum, job) => sum + (job.templatePaths?.length ?? 0), 0);
    let entry = this.update(id, { target, total });
    await this.write(entry, discovered_line(total));
    if (total === 0) {
      return this.jobError(id, "no-inputs", `Mockup set ${target.sets.map((s) => `"${s.name}"`).join(", ")} has no PSD files.`);
    }

    let jobCancelled = false;
    let poll: unknown = null;
    if (entry.source === "cli") {
      poll = this.timers.setInterval(() => {
        if (jobCancelled) return;
        call<unknown>("is_automation_job_cancelled", { jobId: id }).then(
          (answer) => {
            if (answer !== true || jobCancelled) return;
            jobCancelled = true;
            log_debug_event("automation.popup.cliCancel", { jobId: id });
            this.deps.cancelRender();
          },
          () => undefined,
        );
      }, CLI_CANCEL_POLL_MS);
    }
    const tracker = new AutomationRenderProgressTracker(renderJobs);
    let results: RenderJobResult[];
    try {
      results = await this.deps.renderJobs(renderJobs, presets, {
        output: target.output,
        onProgress: (event) => {
          const current = this.entry(id);
          for (const line of tracker.apply(event)) void this.write(current, line);
          const s = tracker.snapshot();
          this.updateProgress(id, {
            finishedCount: s.finished,
            succeededCount: s.succeeded,
            failedCount: s.failed,
            currentFile: s.currentFile,
            currentFilePercent: s.currentFilePercent,
          });
        },
      });
    } finally {
      if (poll !== null) this.timers.clearInterval(poll);
    }

    const final = final_render_counts(results, renderJobs, this.entry(id).total);
    entry = this.update(id, { ...final, currentFile: null, currentFilePercent: null });
    if (this.cancelAll || jobCancelled) {
      entry = this.update(id, { status: "cancelled", errorCode: "cancelled", errorMessage: "Cancelled.", finishedAt: this.now() });
      await this.write(entry, error_line("cancelled", "Cancelled."));
      await this.finish(entry, false);
    } else {
      entry = this.update(id, { status: "done", finishedAt: this.now() });
      const ok = final.failedCount === 0 && final.failures.length === 0;
      await this.write(
        entry,
        result_line({
          ok,
          total: final.total,
          succeeded: final.succeededCount,
          failed: final.failedCount,
          files: final.files,
          failures: final.failures,
          missing: target.missing,
        }),
      );
      await this.finish(entry, ok);
    }
    await this.emit("automation-generated-changed");
  }

  // ---- Cancel and auto-close ----

  async cancel(): Promise<void> {
    if (this.snapshotValue.cancelPressed) return;
    this.cancelAll = true;
    this.set({ cancelPressed: true });
    this.deps.cancelRender();
    for (const entry of this.snapshotValue.jobs) {
      if (this.entry(entry.id).status === "pending") await this.jobError(entry.id, "cancelled", CANCELLED_BEFORE_START);
    }
  }

  setSettings(settings: AutomationSettings): void {
    this.set({ settings });
  }

  /** True while the window would close itself: every job over, nothing failed, not cancelled. */
  autoCloseDue(): boolean {
    const { jobs, settings, cancelPressed } = this.snapshotValue;
    if (cancelPressed || jobs.length === 0 || this.running) return false;
    if (!jobs.every((e) => e.status === "done" || e.status === "cancelled")) return false;
    if (!jobs.every((e) => e.source === "cli") && settings?.explorer.autoClose !== true) return false;
    const problems = jobs.reduce((sum, e) => sum + e.failedCount + e.failures.length + (e.errorMessage ? 1 : 0), 0);
    return problems === 0;
  }

  private checkAutoClose(): void {
    if (this.disposed) return;
    const due = this.autoCloseDue();
    if (!due) {
      if (this.closeTimer !== null) this.timers.clearTimeout(this.closeTimer);
      this.closeTimer = null;
      return;
    }
    if (this.closeTimer !== null) return;
    this.closeTimer = this.timers.setTimeout(() => {
      this.closeTimer = null;
      if (!this.autoCloseDue()) return;
      this.deps.call("close_automation_window").catch((error: unknown) =>
        log_debug_event("automation.popup.closeFailed", { error: error_text(error) }),
      );
    }, AUTOMATION_AUTO_CLOSE_DELAY_MS);
  }
}

/**
 * The runner's jobs of an automation render: one per design and set, in design and set order,
 * holding the set's PSDs in play; the runner spreads their PSDs over the render concurrency.
 */
export function automation_render_jobs(paths: readonly string[], target: Pick<AutomationRenderTarget, "sets" | "formatId">): RenderJob[] {
  const jobs: RenderJob[] = [];
  for (const path of paths) {
    for (const set of target.sets) {
      jobs.push({
        designId: `${path}::${set.path}`,
        primaryDesignPath: path,
        selectedTemplateSetPath: set.path,
        templatePaths: set.psdFiles.map((psd) => psd.path),
        placementInputs: {},
        exportFormatId: target.formatId,
      });
    }
  }
  return jobs;
}

function import_section_of(library: string): string {
  if (library === "mockups") return "mockups";
  if (library === "mockup-images") return "mockup-images";
  return "designs";
}

/** The entry's counts and lists from the runner's results. */
export function final_render_counts(
  results: readonly RenderJobResult[],
  renderJobs: readonly RenderJob[],
  entryTotal: number,
): Pick<AutomationRunState, "files" | "failures" | "total" | "finishedCount" | "succeededCount" | "failedCount" | "outputPaths"> {
  const files: AutomationRunFile[] = [];
  const failures: AutomationRunFailure[] = [];
  results.forEach((result, i) => {
    const job = result.job ?? renderJobs[i]!;
    const design = job.primaryDesignPath;
    for (const file of result.files) {
      files.push({ inputPath: design, templatePath: file.templatePath, outputPath: file.outputPath, ok: true });
    }
    const used = new Set<string>();
    const errors = result.fileErrors ?? [];
    for (const error of errors) {
      const psd = (job.templatePaths ?? []).find((p) => !used.has(p) && file_name(p) === error.file);
      const failure: AutomationRunFailure = { inputPath: design, message: error.message };
      if (psd !== undefined) {
        used.add(psd);
        failure.templatePath = psd;
      }
      failures.push(failure);
    }
    if (errors.length === 0 && result.status === "failed") {
      failures.push({ inputPath: design, message: result.error ?? "Render failed." });
    }
  });
  const psdCount = renderJobs.reduce((sum, job) => sum + (job.templatePaths?.length ?? 0), 0);
  const total = Math.max(entryTotal, psdCount, files.length);
  return {
    files,
    failures,
    total,
    finishedCount: total,
    succeededCount: files.length,
    failedCount: Math.max(0, total - files.length),
    outputPaths: files.map((f) => f.outputPath),
  };
}
