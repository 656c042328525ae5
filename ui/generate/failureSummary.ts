// What went wrong in a batch, grouped by message: one group per distinct error with the files it hit.

import type { RenderFileError, RenderJobResult } from "../services/types";

export const FAILURE_LABEL_LIMIT = 40;
export const ELLIPSIS = "…";
export const DEFAULT_FAILURE_MESSAGE = "The render failed without a reported reason.";

/** A job that wrote no file, named by its design and set. */
export interface FailedRenderJob {
  design: string;
  set: string;
  error?: string;
  fileErrors?: readonly RenderFileError[];
}

export interface FailureDetail {
  full: string;
  short: string;
}

export interface FailureGroup {
  message: string;
  count: number;
  details: FailureDetail[];
}

/** The one-line form of a job's file errors. */
export function join_file_errors(fileErrors: readonly RenderFileError[]): string {
  return fileErrors.map((error) => `${error.file}: ${error.message}`).join("; ");
}

/** Cuts the middle out of a long text so both ends stay readable. */
export function shorten_middle(text: string, limit: number): string {
  const chars = Array.from(text);
  if (chars.length <= limit) return text;
  if (limit <= 1) return ELLIPSIS;
  const head = Math.ceil((limit - 1) / 2);
  const tail = limit - 1 - head;
  return chars.slice(0, head).join("") + ELLIPSIS + (tail > 0 ? chars.slice(chars.length - tail).join("") : "");
}

function target_label(design: string, set: string, file: string): string {
  const label = [design, set].filter((part) => part !== "").join(" → ");
  return file !== "" ? `${label} · ${file}` : label;
}

export function describe_failure_target(design: string, set: string, file: string | null | undefined, limit: number): FailureDetail {
  const f = file ?? "";
  return {
    full: target_label(design, set, f),
    short: target_label(shorten_middle(design, limit), shorten_middle(set, limit), f === "" ? "" : shorten_middle(f, limit)),
  };
}

export function group_render_failures(jobs: readonly FailedRenderJob[], limit = FAILURE_LABEL_LIMIT): FailureGroup[] {
  const groups: FailureGroup[] = [];
  const byMessage = new Map<string, FailureGroup>();
  for (const job of jobs) {
    const errors: RenderFileError[] =
      job.fileErrors && job.fileErrors.length > 0
        ? [...job.fileErrors]
        : [{ file: "", message: (job.error ?? "").trim() || DEFAULT_FAILURE_MESSAGE }];
    for (const error of errors) {
      const message = (error.message ?? "").trim() || DEFAULT_FAILURE_MESSAGE;
      const detail = describe_failure_target(job.design, job.set, error.file || null, limit);
      const group = byMessage.get(message);
      if (group) {
        group.count += 1;
        group.details.push(detail);
      } else {
        const created = { message, count: 1, details: [detail] };
        byMessage.set(message, created);
        groups.push(created);
      }
    }
  }
  return groups;
}

/** The jobs of a run that wrote no file, named through the page's job-id reader. */
export function failed_render_jobs(
  results: readonly RenderJobResult[],
  splitJobId: (designId: string) => { design: string; set: string },
): FailedRenderJob[] {
  return results
    .filter((result) => result.status !== "success")
    .map((result) => {
      const { design, set } = splitJobId(result.job.designId);
      const job: FailedRenderJob = { design, set };
      if (result.error !== undefined) job.error = result.error;
      if (result.fileErrors !== undefined) job.fileErrors = result.fileErrors;
      return job;
    });
}
