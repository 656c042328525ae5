// The texts and numbers of the processing window's job blocks, worked out from one entry.

import librarySections from "../../src/automation/library-sections.json";
import type { AutomationRunState } from "./jobIntake";
import type { AutomationRenderTarget } from "./renderTarget";

export type PillTone = "allowed" | "blocked" | "unknown";

const SECTION_LABELS: Record<string, string> = Object.fromEntries(librarySections.map((s) => [s.id, s.label]));

const plural = (n: number, word: string) => `${n} ${word}${n === 1 ? "" : "s"}`;

export function file_name_of(path: string): string {
  const trimmed = path.replace(/[/\\]+$/, "");
  const cut = Math.max(trimmed.lastIndexOf("/"), trimmed.lastIndexOf("\\"));
  return cut >= 0 ? trimmed.slice(cut + 1) : trimmed;
}

export function folder_of(path: string): string {
  const cut = Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\"));
  return cut > 0 ? path.slice(0, cut) : cut === 0 ? path.slice(0, 1) : "";
}

export function render_target_of(entry: AutomationRunState): AutomationRenderTarget | null {
  return (entry.target as AutomationRenderTarget | null) ?? null;
}

export function job_title(entry: AutomationRunState): string {
  if (entry.kind === "import") {
    const section = entry.libraryTarget ? SECTION_LABELS[entry.libraryTarget] : undefined;
    return section ? `Add to library › ${section}` : "Import into library";
  }
  const target = render_target_of(entry);
  if (!target) return "Render";
  if (target.collection) return `Render with ${target.collection.name} · ${target.formatName}`;
  return ["Render", target.sets.map((s) => s.name).join(", "), target.formatName].join(" · ");
}

export function inputs_line(entry: AutomationRunState): string {
  const n = entry.paths.length;
  let text = n === 0 ? "No files" : n === 1 ? file_name_of(entry.paths[0]!) : `${n} selected items`;
  if (entry.total > 0) text += ` · ${plural(entry.total, entry.kind === "import" ? "file" : "image")}`;
  return text;
}

export function has_errors(entry: AutomationRunState): boolean {
  return entry.errorMessage !== null || entry.failedCount > 0 || entry.failures.length > 0;
}

export function state_pill(entry: AutomationRunState): { label: string; tone: PillTone } {
  switch (entry.status) {
    case "pending":
      return { label: "Waiting", tone: "unknown" };
    case "running":
      return { label: "Rendering", tone: "unknown" };
    case "cancelled":
      return { label: "Cancelled", tone: "blocked" };
    default:
      return has_errors(entry) ? { label: "Finished with errors", tone: "blocked" } : { label: "Finished", tone: "allowed" };
  }
}

export function job_percent(entry: AutomationRunState): number {
  if (entry.status === "done" && entry.errorCode === null && entry.failedCount === 0) return 100;
  if (entry.total <= 0) return 0;
  let done = entry.finishedCount;
  if (entry.status === "running" && entry.currentFilePercent !== null) done += entry.currentFilePercent / 100;
  return Math.round((Math.min(done, entry.total) / entry.total) * 100);
}

export function elapsed_text(startedAt: number, endedAt: number): string {
  const seconds = Math.max(0, Math.round((endedAt - startedAt) / 1000));
  if (seconds < 60) return `${seconds}s`;
  return `${Math.floor(seconds / 60)}m ${String(seconds % 60).padStart(2, "0")}s`;
}

export function current_file_caption(entry: AutomationRunState): string {
  if (entry.status !== "running" || !entry.currentFile) return " ";
  const percent = entry.currentFilePercent ?? 0;
  return percent > 0 ? `${entry.currentFile} — ${Math.round(percent)}%` : entry.currentFile;
}

export function count_caption(entry: AutomationRunState): string {
  let text = "";
  if (entry.finishedCount > 0 || entry.total > 0) text = `${entry.finishedCount} of ${entry.total}`;
  else if (entry.status === "running") text = "Preparing…";
  if (entry.failedCount > 0) text += ` · ${entry.failedCount} failed`;
  if (entry.presentCount > 0) text += ` · ${entry.presentCount} already in library`;
  if (entry.ignored.length > 0) text += ` · ${entry.ignored.length} ignored`;
  return text;
}

export function missing_summary(count: number): string {
  return `${plural(count, "PSD")} of this collection ${count === 1 ? "is" : "are"} no longer in the library (skipped)`;
}

export function ignored_summary(count: number): string {
  return `${plural(count, "file")} in the selected folders ${count === 1 ? "does" : "do"} not belong in this section (ignored)`;
}

export function failures_summary(count: number): string {
  return `${plural(count, "file")} failed`;
}

export function failure_line(failure: { inputPath: string; templatePath?: string; message: string }): string {
  return `${failure.inputPath}${failure.templatePath ? ` → ${failure.templatePath}` : ""} — ${failure.message}`;
}

/** The folder that "Show output folder" opens, or null. */
export function output_folder(entry: AutomationRunState): string | null {
  if (entry.status !== "done" || entry.outputPaths.length === 0) return null;
  const folder = folder_of(entry.outputPaths[0]!);
  return folder === "" ? null : folder;
}

export type PopupState = "running" | "waiting" | "finished";

export function popup_state(jobs: readonly AutomationRunState[]): PopupState {
  if (jobs.some((e) => e.status === "running")) return "running";
  if (jobs.length === 0 || jobs.some((e) => e.status === "pending")) return "waiting";
  return "finished";
}

/** The window's wanted inner height: the content, held between 360 and the monitor's limit. */
export function wanted_window_height(contentHeight: number, maxHeight: number): number {
  return Math.min(Math.max(Math.ceil(contentHeight), 360), maxHeight);
}

export function monitor_max_height(monitorLogicalHeight: number | null): number {
  if (monitorLogicalHeight === null || !Number.isFinite(monitorLogicalHeight)) return 2000;
  return Math.min(Math.max(Math.floor(monitorLogicalHeight - 96), 360), 2000);
}
