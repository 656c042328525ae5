// The processing window's intake: drained AutomationJob records become run entries, Explorer
// jobs that ask for the same action are joined while the earlier one still waits, and records
// that cannot run are marked with their error code for the run loop.

import librarySections from "../../src/automation/library-sections.json";

/** A drained record as the window reads it: any member may be missing or of the wrong type. */
export type AutomationJob = Record<string, unknown>;

export type AutomationJobKind = "render" | "import";
export type AutomationJobSource = "cli" | "explorer";
export type AutomationRunStatus = "pending" | "running" | "done" | "cancelled";
export type LibrarySectionId = "mockup-images" | "mockup-psds" | "design-images";

export interface AutomationRunFile {
  inputPath: string;
  templatePath?: string;
  outputPath: string;
  ok: boolean;
  target?: string;
  skipped?: boolean;
}

export interface AutomationRunFailure {
  inputPath: string;
  templatePath?: string;
  message: string;
}

export interface AutomationRunState {
  id: string;
  request: AutomationJob;
  kind: AutomationJobKind;
  source: AutomationJobSource;
  collection: string | null;
  libraryTarget: LibrarySectionId | null;
  status: AutomationRunStatus;
  paths: string[];
  target: unknown;
  total: number;
  finishedCount: number;
  succeededCount: number;
  failedCount: number;
  presentCount: number;
  ignored: { inputPath: string; message: string }[];
  currentFile: string | null;
  currentFilePercent: number | null;
  failures: AutomationRunFailure[];
  files: AutomationRunFile[];
  outputPaths: string[];
  errorCode: string | null;
  errorMessage: string | null;
  startedAt: number | null;
  finishedAt: number | null;
}

export const NO_COLLECTION_MESSAGE = "No collection or mockup set was selected for this run.";
const LIBRARY_SECTIONS: readonly string[] = librarySections.map((s) => s.id);

/** The texts of a list that are not blank, each exact text once, in order; untrimmed. */
export function read_input_paths(value: unknown): string[] {
  if (!Array.isArray(value)) return [];
  const out: string[] = [];
  for (const item of value) {
    if (typeof item !== "string" || item.trim() === "" || out.includes(item)) continue;
    out.push(item);
  }
  return out;
}

/** The same rule for `sets`; a list that ends up empty is no sets at all. */
export function read_sets(value: unknown): string[] | null {
  const sets = read_input_paths(value);
  return sets.length > 0 ? sets : null;
}

/** Comparison form: trimmed, "/" separators, no trailing slash, drive paths lower-cased. */
export function normalize_automation_path(text: string): string {
  let out = text.trim().replace(/\\/g, "/");
  while (out.endsWith("/")) out = out.slice(0, -1);
  return /^[A-Za-z]:\//.test(out) ? out.toLowerCase() : out;
}

function nonBlankText(value: unknown): string | null {
  return typeof value === "string" && value.trim() !== "" ? value : null;
}

/** kind:collection:libraryTarget:sets:formatId:outputRoot, the parts that make one action. */
export function automation_job_merge_key(entry: AutomationRunState): string {
  const sets = read_sets(entry.request.sets);
  const outputRoot = nonBlankText(entry.request.outputRoot);
  return [
    entry.kind,
    entry.collection ?? "",
    entry.libraryTarget ?? "",
    sets ? sets.map(normalize_automation_path).join("|") : "",
    nonBlankText(entry.request.formatId) ?? "",
    outputRoot !== null ? normalize_automation_path(outputRoot) : "",
  ].join(":");
}

/** The entry of one record with its initial values, or null for a record without an id. */
export function create_run_state(record: unknown): AutomationRunState | null {
  if (typeof record !== "object" || record === null || Array.isArray(record)) return null;
  const job = record as AutomationJob;
  if (typeof job.id !== "string" || job.id === "") return null;
  const collection = typeof job.collection === "string" && job.collection.trim() !== "" ? job.collection.trim() : null;
  const target = typeof job.target === "string" && LIBRARY_SECTIONS.includes(job.target) ? job.target : null;
  return {
    id: job.id,
    request: job,
    kind: job.kind === "import" ? "import" : "render",
    source: job.source === "cli" ? "cli" : "explorer",
    collection,
    libraryTarget: target as LibrarySectionId | null,
    status: "pending",
    paths: read_input_paths(job.inputs),
    target: null,
    total: 0,
    finishedCount: 0,
    succeededCount: 0,
    failedCount: 0,
    presentCount: 0,
    ignored: [],
    currentFile: null,
    currentFilePercent: null,
    failures: [],
    files: [],
    outputPaths: [],
    errorCode: null,
    errorMessage: null,
    startedAt: null,
    finishedAt: null,
  };
}

/** A new list: the current entries (copied) and the drained records joined or appended. */
export function merge_automation_jobs(
  current: readonly AutomationRunState[],
  drained: readonly unknown[],
): AutomationRunState[] {
  const list = current.map((entry) => ({ ...entry, paths: [...entry.paths] }));
  const ids = new Set(list.map((entry) => entry.id));
  for (const record of drained) {
    const entry = create_run_state(record);
    if (!entry || ids.has(entry.id)) continue;
    const error = entry.request.error;
    if (typeof error === "string" && error.trim() !== "") {
      entry.errorCode = "job-unreadable";
      entry.errorMessage = error;
    } else if (entry.kind === "render" && entry.collection === null && read_sets(entry.request.sets) === null) {
      entry.errorCode = "collection-not-found";
      entry.errorMessage = NO_COLLECTION_MESSAGE;
    } else if (entry.source === "explorer") {
      const key = automation_job_merge_key(entry);
      const waiting = list.find(
        (other) =>
          other.status === "pending" &&
          other.source === "explorer" &&
          other.errorCode === null &&
          automation_job_merge_key(other) === key,
      );
      if (waiting) {
        for (const path of entry.paths) if (!waiting.paths.includes(path)) waiting.paths.push(path);
        continue;
      }
    }
    ids.add(entry.id);
    list.push(entry);
  }
  return list;
}
