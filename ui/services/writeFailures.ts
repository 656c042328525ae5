// Why a rendered file could not be written, in words: the backend answers the system's own
// text ("Read-only file system (os error 30)"), which names neither the file nor a way out.

export type WriteFailureKind = "read-only" | "permission" | "no-space" | "missing" | "not-directory";

const KIND_BY_OS_ERROR: Record<number, WriteFailureKind> = {
  1: "permission",
  2: "missing",
  13: "permission",
  20: "not-directory",
  28: "no-space",
  30: "read-only",
  122: "no-space",
};

/** The kind of a backend write error, or null when it is none of the known ones. */
export function write_failure_kind(text: string): WriteFailureKind | null {
  const code = /\(os error (\d+)\)/.exec(text);
  if (code) return KIND_BY_OS_ERROR[Number(code[1])] ?? null;
  if (/not a directory/i.test(text)) return "not-directory";
  if (/no space left/i.test(text)) return "no-space";
  if (/read-only file system/i.test(text)) return "read-only";
  if (/permission denied/i.test(text)) return "permission";
  return null;
}

/** Failures that every later file under the same root would meet too. */
export function is_repeating_write_failure(kind: WriteFailureKind | null): boolean {
  return kind === "read-only" || kind === "permission" || kind === "no-space";
}

const REASONS: Record<WriteFailureKind, string> = {
  "read-only": "it is on a read-only file system",
  permission: "this account is not allowed to write there",
  "no-space": "the disk it is on is full",
  missing: "the folder no longer exists",
  "not-directory": "a file that is not a folder stands in its place",
};

function without_stop(text: string): string {
  return text.trim().replace(/[.\s]+$/, "");
}

/** The one sentence that refuses or stops a run whose output root cannot take files. */
export function output_root_sentence(root: string, kind: WriteFailureKind | null, raw: string): string {
  const reason = kind ? REASONS[kind] : without_stop(raw);
  const hint = kind === "no-space" ? "Free some space or choose another output folder in Settings." : "Choose another output folder in Settings.";
  return `Cannot write into the output folder ${root}: ${reason}. ${hint}`;
}

/** One file's write failure, naming the file and saying why. */
export function write_failure_sentence(relativePath: string, root: string, raw: string): string {
  const kind = write_failure_kind(raw);
  const reason = kind ? REASONS[kind] : without_stop(raw);
  return `Could not write ${relativePath.replace(/\\/g, "/")} into ${root}: ${reason}.`;
}

/** A failed write, with what the run needs to decide whether to go on. */
export class WriteFailure extends Error {
  readonly kind: WriteFailureKind | null;
  constructor(
    readonly root: string,
    relativePath: string,
    readonly raw: string,
  ) {
    super(write_failure_sentence(relativePath, root, raw));
    this.kind = write_failure_kind(raw);
  }

  /** The sentence that stops the run, when every later file would fail the same way. */
  get stopSentence(): string | null {
    return is_repeating_write_failure(this.kind) ? output_root_sentence(this.root, this.kind, this.raw) : null;
  }
}
