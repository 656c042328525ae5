import { reveal_action_label } from "../services/fileManagerName";
// File kinds of the library walls, their actions and the rename rules.

export type FileKind = "mockup" | "design" | "generated" | "mockup-image";

export interface FileKindInfo {
  kind: FileKind;
  extensions: readonly string[];
  noun: string;
  openHint: string;
}

const IMAGE_OPEN_HINT = "Opens the image in whichever app your system uses for it.";

const KINDS: Record<FileKind, FileKindInfo> = {
  mockup: {
    kind: "mockup",
    extensions: [".psd"],
    noun: "mockup",
    openHint: "Opens the PSD in whichever app your system uses for it.",
  },
  design: {
    kind: "design",
    extensions: [".png", ".jpg", ".jpeg", ".webp", ".svg"],
    noun: "design",
    openHint: IMAGE_OPEN_HINT,
  },
  generated: {
    kind: "generated",
    extensions: [".png", ".jpg", ".jpeg", ".webp"],
    noun: "image",
    openHint: IMAGE_OPEN_HINT,
  },
  "mockup-image": {
    kind: "mockup-image",
    extensions: [".png", ".jpg", ".jpeg", ".webp", ".svg"],
    noun: "mockup image",
    openHint: IMAGE_OPEN_HINT,
  },
};

export function file_kind_info(kind: string): FileKindInfo {
  return KINDS[kind as FileKind] ?? KINDS.mockup;
}

export function plural_noun(kind: string): string {
  return `${file_kind_info(kind).noun}s`;
}

export { platform_file_manager_name, reveal_action_label } from "../services/fileManagerName";

export type FileActionId = "open" | "reveal" | "photopea" | "rename" | "duplicate" | "delete";

export interface FileAction {
  id: FileActionId;
  label: string;
  hint: string;
  step: "run" | "rename" | "confirm-delete";
  destructive: boolean;
}

/** Which operations of the adapter each action needs, by kind. */
const REQUIRED: Record<FileKind, Partial<Record<FileActionId, readonly string[]>>> = {
  mockup: {
    open: ["openPath"],
    reveal: ["revealPath"],
    photopea: ["serveFileForExternalApp", "openExternalUrl"],
    rename: ["renameLibraryMockup"],
    duplicate: ["duplicateLibraryMockup"],
    delete: ["deleteLibraryMockup"],
  },
  design: {
    open: ["openPath"],
    reveal: ["revealPath"],
    rename: ["renameDesignFile"],
    duplicate: ["duplicateDesignFile"],
    delete: ["deleteDesignFile"],
  },
  generated: { open: ["openPath"], reveal: ["revealPath"], delete: ["deleteGeneratedFile"] },
  "mockup-image": { open: ["openPath"], reveal: ["revealPath"], delete: ["deleteMockupImage"] },
};

const ORDER: readonly FileActionId[] = ["open", "reveal", "photopea", "rename", "duplicate", "delete"];

export function file_action_availability(kind: string, adapter: object | null | undefined): Set<FileActionId> {
  const info = file_kind_info(kind);
  const offered = new Set<FileActionId>();
  const ops = (adapter ?? {}) as Record<string, unknown>;
  for (const id of ORDER) {
    const needs = REQUIRED[info.kind][id];
    if (needs && needs.every((op) => typeof ops[op] === "function")) offered.add(id);
  }
  return offered;
}

export function file_action_list(kind: string, adapter: object | null | undefined, userAgent?: string): FileAction[] {
  const info = file_kind_info(kind);
  const offered = file_action_availability(kind, adapter);
  const all: FileAction[] = [
    { id: "open", label: "Open", hint: info.openHint, step: "run", destructive: false },
    {
      id: "reveal",
      label: reveal_action_label(userAgent),
      hint: "Selects the file inside the folder it lives in.",
      step: "run",
      destructive: false,
    },
    {
      id: "photopea",
      label: "Open in Photopea",
      hint: "Opens the PSD in the Photopea web editor in your browser.",
      step: "run",
      destructive: false,
    },
    {
      id: "rename",
      label: "Rename",
      hint: `Renames the file on disk. The ${info.kind === "design" ? "image ending" : ".psd ending"} stays.`,
      step: "rename",
      destructive: false,
    },
    {
      id: "duplicate",
      label: "Duplicate",
      hint: "Copies the file next to itself with a free name.",
      step: "run",
      destructive: false,
    },
    {
      id: "delete",
      label: "Delete",
      hint: "Removes the file from your computer. This cannot be undone.",
      step: "confirm-delete",
      destructive: true,
    },
  ];
  return all.filter((action) => offered.has(action.id));
}

export function file_name_extension(name: string, kind: string): string {
  const info = file_kind_info(kind);
  const lower = name.toLowerCase();
  for (const ext of info.extensions) {
    if (lower.endsWith(ext)) return name.slice(name.length - ext.length);
  }
  return info.extensions[0] ?? "";
}

export function file_name_stem(name: string, kind: string): string {
  const info = file_kind_info(kind);
  const lower = name.toLowerCase();
  for (const ext of info.extensions) {
    if (lower.endsWith(ext)) return name.slice(0, name.length - ext.length);
  }
  return name;
}

const FORBIDDEN = ["\\", "/", ":", "*", "?", '"', "<", ">", "|"];

export type NameCheck = { ok: true; name: string } | { ok: false; error: string };

export function validate_new_file_name(currentName: string, typed: string, kind: string): NameCheck {
  const text = typed;
  const trimmed = text.trim();
  if (!trimmed) return { ok: false, error: "Enter a name." };
  if (FORBIDDEN.some((ch) => text.includes(ch))) {
    return { ok: false, error: `A name cannot contain ${FORBIDDEN.join(" ")}` };
  }
  if (trimmed === "." || trimmed === "..") return { ok: false, error: "Enter a real name." };
  const ending = file_name_extension(currentName, kind);
  const lower = text.toLowerCase();
  let stem: string;
  if (lower.endsWith(ending.toLowerCase())) {
    stem = text.slice(0, text.length - ending.length);
  } else if (file_kind_info(kind).extensions.some((ext) => lower.endsWith(ext))) {
    return { ok: false, error: `Keep the ${ending} ending.` };
  } else {
    stem = text;
  }
  if (!stem.trim()) return { ok: false, error: "Enter a name." };
  const name = stem + ending;
  if (name === currentName) return { ok: false, error: "That is already the name." };
  return { ok: true, name };
}

/** Byte counts as the cards show them. */
export function format_file_size(bytes: number | null | undefined): string {
  if (typeof bytes !== "number" || !Number.isFinite(bytes) || bytes < 0) return "";
  if (bytes < 1024) return `${Math.round(bytes)} B`;
  const units = ["KB", "MB", "GB", "TB"];
  let value = bytes / 1024;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return `${value >= 10 ? Math.round(value) : Math.round(value * 10) / 10} ${units[unit]}`;
}

/** The name plus a line with its folder. */
export function file_tooltip_text(text: string, path: string): string {
  const cut = Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\"));
  if (cut > 0) return `${text}\nfolder : ${path.slice(0, cut)}`;
  return text;
}
