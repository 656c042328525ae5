// The progress lines of a job from the command-line tool: one compact JSON object per line of
// <id>.progress.ndjson, members in a fixed order, optional members left out. The render
// tracker turns the render runner's progress events into start, progress and finish lines.
import type { RenderJob, RenderProgressEvent } from "../services/types";
import type { AutomationRunFailure, AutomationRunFile } from "./jobIntake";

export interface DiscoveredLine {
  type: "progress";
  phase: "discovered";
  total: number;
}
export interface StartFileLine {
  type: "progress";
  phase: "start-file";
  index: number;
  total: number;
  inputPath: string;
  templatePath?: string;
}
export interface FileProgressLine {
  type: "progress";
  phase: "file-progress";
  index: number;
  total: number;
  inputPath: string;
  templatePath: string;
  percent: number;
}
export interface FinishFileLine {
  type: "progress";
  phase: "finish-file";
  index: number;
  total: number;
  inputPath: string;
  templatePath?: string;
  ok: boolean;
  outputPath?: string;
  errorMessage?: string;
}
export interface ResultLine {
  type: "result";
  ok: boolean;
  total: number;
  succeeded: number;
  failed: number;
  files: AutomationRunFile[];
  failures: AutomationRunFailure[];
  missing?: string[];
  ignored?: { inputPath: string; message: string }[];
}
export interface ErrorLine {
  type: "error";
  ok: false;
  code: string;
  message: string;
}
export type AutomationProgressLine =
  | DiscoveredLine
  | StartFileLine
  | FileProgressLine
  | FinishFileLine
  | ResultLine
  | ErrorLine;

/** The line as written: compact JSON (line breaks inside texts are escaped). */
export function progress_line_text(line: AutomationProgressLine): string {
  return JSON.stringify(line);
}

export function discovered_line(total: number): DiscoveredLine {
  return { type: "progress", phase: "discovered", total };
}

export function import_start_file_line(index: number, total: number, inputPath: string): StartFileLine {
  return { type: "progress", phase: "start-file", index, total, inputPath };
}

export function import_finish_file_line(
  index: number,
  total: number,
  inputPath: string,
  outcome: { ok: true; outputPath: string } | { ok: false; errorMessage: string },
): FinishFileLine {
  const line: FinishFileLine = { type: "progress", phase: "finish-file", index, total, inputPath, ok: outcome.ok };
  if (outcome.ok) line.outputPath = outcome.outputPath;
  else line.errorMessage = outcome.errorMessage;
  return line;
}

/** Result members in order; `missing` and `ignored` only when they hold something. */
export function result_line(result: {
  ok: boolean;
  total: number;
  succeeded: number;
  failed: number;
  files: readonly AutomationRunFile[];
  failures: readonly AutomationRunFailure[];
  missing?: readonly string[];
  ignored?: readonly { inputPath: string; message: string }[];
}): ResultLine {
  const line: ResultLine = {
    type: "result",
    ok: result.ok,
    total: result.total,
    succeeded: result.succeeded,
    failed: result.failed,
    files: result.files.map(file_record),
    failures: result.failures.map(failure_record),
  };
  if (result.missing && result.missing.length > 0) line.missing = [...result.missing];
  if (result.ignored && result.ignored.length > 0) {
    line.ignored = result.ignored.map((i) => ({ inputPath: i.inputPath, message: i.message }));
  }
  return line;
}

export function error_line(code: string, message: string): ErrorLine {
  return { type: "error", ok: false, code, message };
}

// Records in their written member order, whatever order the caller built them in.
function file_record(file: AutomationRunFile): AutomationRunFile {
  const out: AutomationRunFile = { inputPath: file.inputPath } as AutomationRunFile;
  if (file.templatePath !== undefined) out.templatePath = file.templatePath;
  out.outputPath = file.outputPath;
  out.ok = file.ok;
  if (file.target !== undefined) out.target = file.target;
  if (file.skipped !== undefined) out.skipped = file.skipped;
  return out;
}

function failure_record(failure: AutomationRunFailure): AutomationRunFailure {
  const out: AutomationRunFailure = { inputPath: failure.inputPath } as AutomationRunFailure;
  if (failure.templatePath !== undefined) out.templatePath = failure.templatePath;
  out.message = failure.message;
  return out;
}

export interface RenderProgressSnapshot {
  total: number;
  finished: number;
  succeeded: number;
  failed: number;
  currentFile: string | null;
  currentFilePercent: number | null;
}

interface PsdState {
  index: number;
  lastPercent: number;
}

interface TrackedJob {
  designPath: string;
  psdPaths: string[];
  started: Map<string, PsdState>;
  finished: Set<string>;
}

function file_name(path: string): string {
  const cut = Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\"));
  return cut >= 0 ? path.slice(cut + 1) : path;
}

const ENDING_STAGES = new Set(["rendered", "failed", "cancelled"]);
const SILENT_STAGES = new Set(["starting", "paused"]);

/** Numbers a render job's (design, PSD) pairs as they start and writes their lines. */
export class AutomationRenderProgressTracker {
  private readonly jobs = new Map<string, TrackedJob>();
  private readonly total: number;
  private nextIndex = 1;
  private finished = 0;
  private succeeded = 0;
  private failed = 0;
  private currentFile: string | null = null;
  private currentPercent: number | null = null;

  constructor(renderJobs: readonly RenderJob[]) {
    let total = 0;
    for (const job of renderJobs) {
      const psdPaths = [...(job.templatePaths ?? [])];
      total += psdPaths.length;
      // Jobs that share a design id are tracked as one.
      const known = this.jobs.get(job.designId);
      if (known) {
        known.psdPaths.push(...psdPaths);
        continue;
      }
      this.jobs.set(job.designId, {
        designPath: job.primaryDesignPath,
        psdPaths,
        started: new Map(),
        finished: new Set(),
      });
    }
    this.total = total;
  }

  apply(event: RenderProgressEvent): (StartFileLine | FileProgressLine | FinishFileLine)[] {
    const job = this.jobs.get(event.designId);
    if (!job || SILENT_STAGES.has(event.stage) || !event.currentFile) return [];
    const psd = event.templatePath !== undefined && job.psdPaths.includes(event.templatePath) ? event.templatePath : this.resolvePsd(job, event.currentFile);
    if (ENDING_STAGES.has(event.stage)) {
      if (job.finished.has(psd)) return [];
      const index = job.started.get(psd)?.index ?? this.nextIndex++;
      job.finished.add(psd);
      this.finished += 1;
      if (event.stage === "rendered") this.succeeded += 1;
      else this.failed += 1;
      this.currentFile = null;
      this.currentPercent = null;
      const line: FinishFileLine = {
        type: "progress",
        phase: "finish-file",
        index,
        total: this.total,
        inputPath: job.designPath,
        templatePath: psd,
        ok: event.stage === "rendered",
      };
      if (event.stage === "cancelled") line.errorMessage = "cancelled";
      return [line];
    }
    if (job.finished.has(psd)) return [];
    const lines: (StartFileLine | FileProgressLine)[] = [];
    let state = job.started.get(psd);
    if (!state) {
      state = { index: this.nextIndex++, lastPercent: -1 };
      job.started.set(psd, state);
      lines.push({
        type: "progress",
        phase: "start-file",
        index: state.index,
        total: this.total,
        inputPath: job.designPath,
        templatePath: psd,
      });
    }
    const raw = (event.percent / 100) * Math.max(1, event.totalFiles) - event.completedFiles;
    const percent = Number.isFinite(raw) ? Math.min(100, Math.max(0, Math.round(raw * 100))) : 0;
    this.currentFile = event.currentFile;
    this.currentPercent = percent;
    if (percent !== state.lastPercent) {
      state.lastPercent = percent;
      lines.push({
        type: "progress",
        phase: "file-progress",
        index: state.index,
        total: this.total,
        inputPath: job.designPath,
        templatePath: psd,
        percent,
      });
    }
    return lines;
  }

  snapshot(): RenderProgressSnapshot {
    return {
      total: this.total,
      finished: this.finished,
      succeeded: this.succeeded,
      failed: this.failed,
      currentFile: this.currentFile,
      currentFilePercent: this.currentPercent,
    };
  }

  // The started, unfinished PSD of that name; else the first one of that name not yet in play;
  // else one already finished (a late event for it then gives nothing, rather than a line for
  // a pair that does not exist); else the name itself.
  private resolvePsd(job: TrackedJob, name: string): string {
    for (const [path] of job.started) {
      if (!job.finished.has(path) && file_name(path) === name) return path;
    }
    const fresh = job.psdPaths.find((p) => file_name(p) === name && !job.started.has(p) && !job.finished.has(p));
    if (fresh !== undefined) return fresh;
    const done = job.psdPaths.find((p) => file_name(p) === name && job.finished.has(p));
    return done ?? name;
  }
}
