// Running the file actions through the adapter: rename, duplicate, delete, and their sentences.

import type { DesktopAdapter } from "../services/adapter";
import { error_text, log_debug_event } from "../services/debugLog";
import { file_kind_info, validate_new_file_name, type FileKind } from "./fileKinds";

export interface LibraryFileRef {
  path: string;
  name: string;
}

export type FileMutation =
  | { action: "rename"; path: string; nextPath: string; nextName: string }
  | { action: "duplicate"; path: string; nextPath: string }
  | { action: "delete"; path: string };

export type ActionOutcome = { status: "ok"; mutation: FileMutation } | { status: "invalid"; error: string } | { status: "failed"; error: string };

export async function rename_library_file(
  adapter: DesktopAdapter,
  root: string,
  kind: FileKind,
  file: LibraryFileRef,
  typed: string,
): Promise<ActionOutcome> {
  const check = validate_new_file_name(file.name, typed, kind);
  if (!check.ok) return { status: "invalid", error: check.error };
  const op = kind === "design" ? adapter.renameDesignFile : adapter.renameLibraryMockup;
  try {
    if (!op) throw new Error("Renaming is not available here");
    const nextPath = await op(root, file.path, check.name);
    log_debug_event("mockupActions.renamed", { path: file.path, nextName: check.name, nextPath });
    return { status: "ok", mutation: { action: "rename", path: file.path, nextPath, nextName: check.name } };
  } catch (error) {
    const text = error_text(error);
    log_debug_event("mockupActions.failed", { action: "rename", path: file.path, error: text });
    return { status: "failed", error: `Could not rename ${file.name}: ${text}` };
  }
}

export async function delete_library_file(
  adapter: DesktopAdapter,
  root: string,
  kind: FileKind,
  file: LibraryFileRef,
): Promise<ActionOutcome> {
  const op =
    kind === "design"
      ? adapter.deleteDesignFile
      : kind === "generated"
        ? adapter.deleteGeneratedFile
        : kind === "mockup-image"
          ? adapter.deleteMockupImage
          : adapter.deleteLibraryMockup;
  try {
    if (!op) throw new Error("Deleting is not available here");
    await op(root, file.path);
    log_debug_event("mockupActions.deleted", { path: file.path });
    return { status: "ok", mutation: { action: "delete", path: file.path } };
  } catch (error) {
    const text = error_text(error);
    log_debug_event("mockupActions.failed", { action: "delete", path: file.path, error: text });
    return { status: "failed", error: `Could not delete ${file.name}: ${text}` };
  }
}

export async function duplicate_library_file(
  adapter: DesktopAdapter,
  root: string,
  kind: FileKind,
  file: LibraryFileRef,
): Promise<ActionOutcome> {
  const op = kind === "design" ? adapter.duplicateDesignFile : adapter.duplicateLibraryMockup;
  try {
    if (!op) throw new Error("Duplicating is not available here");
    const nextPath = await op(root, file.path);
    log_debug_event("mockupActions.duplicated", { path: file.path, nextPath });
    return { status: "ok", mutation: { action: "duplicate", path: file.path, nextPath } };
  } catch (error) {
    return { status: "failed", error: `Could not duplicate the ${file_kind_info(kind).noun}: ${error_text(error)}` };
  }
}

export { can_hand_to_external_editor, open_in_photopea } from "../services/adapterCreatorSave";
