// Files and folders named from outside ("Open in …", "Add to library", the command-line tool's
// import) copied into the library: files the library already holds are told apart, and files
// of the wrong kind found inside a given folder are set aside rather than failed.

import type { DesktopAdapter } from "../services/adapter";
import { error_text, log_debug_event } from "../services/debugLog";
import { import_rejection_line } from "../services/libraryImport";
import { designs_root_of, mockup_images_root_of, mockups_root_of } from "../services/libraryRoots";
import type { LibraryFile, LibraryImportItemDto, LibraryImportPlan, RejectedImportSource } from "../services/libraryTypes";
import type { LibrarySectionId } from "./jobIntake";

export const NO_LIBRARY_ROOT_MESSAGE = "Choose a library root in Settings › Folders first.";
export const NOT_A_PSD_MOCKUP_MESSAGE = "Not a PSD mockup: Mockup PSDs only takes .psd files";
export const INSIDE_LIBRARY_MESSAGE = "Import source is already inside the library root";

export type ImportSection = "mockups" | "mockup-images" | "designs";

export interface AutomationImportProgress {
  index: number;
  total: number;
  item: LibraryImportItemDto;
  ok: boolean;
  path?: string;
  error?: string;
}

export interface PresentImportItem {
  sourcePath: string;
  libraryPath: string;
  target: ImportSection | null;
}

export interface AutomationImportResult {
  imported: string[];
  present: string[];
  presentItems: PresentImportItem[];
  errors: string[];
  skipped: string[];
  skippedItems: RejectedImportSource[];
  ignoredItems: RejectedImportSource[];
  focusPath: string | null;
}

export function import_item_section(item: Pick<LibraryImportItemDto, "library">): ImportSection {
  if (item.library === "mockups") return "mockups";
  if (item.library === "mockup-images") return "mockup-images";
  return "designs";
}

/** Comparison form of an input path: no verbatim prefix, "/" separators, no trailing slash, lower case. */
export function import_path_key(path: string): string {
  let out = path.trim();
  if (out.startsWith("\\\\?\\")) out = out.slice(4);
  out = out.replace(/\\/g, "/");
  while (out.endsWith("/")) out = out.slice(0, -1);
  return out.toLowerCase();
}

async function prepare_plan(
  adapter: DesktopAdapter,
  libraryRoot: string,
  paths: string[],
  target: LibrarySectionId | null,
): Promise<LibraryImportPlan> {
  const prepare = adapter.prepareLibraryImport;
  if (!prepare) throw new Error("This shell cannot add files to the library");
  if (target === "design-images") return prepare(libraryRoot, paths, "designs");
  if (target === "mockup-images") return prepare(libraryRoot, paths, "mockup-images");
  const plan = await prepare(libraryRoot, paths);
  if (target !== "mockup-psds") return plan;
  const items = plan.items.filter((item) => item.library === "mockups");
  const turned = plan.items
    .filter((item) => item.library !== "mockups")
    .map((item) => ({ path: item.sourcePath, error: NOT_A_PSD_MOCKUP_MESSAGE }));
  return { items, rejected: [...plan.rejected, ...turned] };
}

export async function run_automation_import(
  adapter: DesktopAdapter,
  libraryRoot: string,
  inputPaths: string[],
  target: LibrarySectionId | null,
  onProgress?: (event: AutomationImportProgress) => void,
): Promise<AutomationImportResult> {
  if (libraryRoot.trim() === "") throw new Error(NO_LIBRARY_ROOT_MESSAGE);
  const importItem = adapter.importLibraryItem;
  if (!adapter.listDesignSets || !adapter.listTemplateSets || !importItem) {
    throw new Error("This shell cannot add files to the library");
  }
  const [designSets, mockupSets, imageSets, plan] = await Promise.all([
    adapter.listDesignSets(designs_root_of(libraryRoot)),
    adapter.listTemplateSets(mockups_root_of(libraryRoot)),
    target === "mockup-images" && adapter.listMockupImageSets
      ? adapter.listMockupImageSets(mockup_images_root_of(libraryRoot))
      : Promise.resolve([]),
    prepare_plan(adapter, libraryRoot, inputPaths, target),
  ]);
  const held: Record<ImportSection, LibraryFile[]> = {
    mockups: mockupSets.flatMap((set) => set.psdFiles),
    "mockup-images": imageSets.flatMap((set) => set.designFiles),
    designs: designSets.flatMap((set) => set.designFiles),
  };

  const toCopy: LibraryImportItemDto[] = [];
  const presentItems: PresentImportItem[] = [];
  for (const item of plan.items) {
    const section = import_item_section(item);
    const name = item.name.toLowerCase();
    const found = held[section].find(
      (file) => typeof file.sizeBytes === "number" && file.sizeBytes === item.sizeBytes && file.name.toLowerCase() === name,
    );
    if (found) presentItems.push({ sourcePath: item.sourcePath, libraryPath: found.path, target: section });
    else toCopy.push(item);
  }

  const inputKeys = new Set(inputPaths.map(import_path_key));
  const skippedItems: RejectedImportSource[] = [];
  const ignoredItems: RejectedImportSource[] = [];
  for (const rejection of plan.rejected) {
    if (rejection.error === INSIDE_LIBRARY_MESSAGE) {
      presentItems.push({ sourcePath: rejection.path, libraryPath: rejection.path, target: null });
      continue;
    }
    const wrongKind = rejection.error === NOT_A_PSD_MOCKUP_MESSAGE || rejection.error.startsWith("Unsupported file type");
    if (target !== null && wrongKind && !inputKeys.has(import_path_key(rejection.path))) ignoredItems.push(rejection);
    else skippedItems.push(rejection);
  }
  log_debug_event("automation.import.planned", {
    sourceCount: inputPaths.length,
    target,
    toCopy: toCopy.length,
    present: presentItems.length,
    skipped: skippedItems.length,
    ignored: ignoredItems.length,
  });

  const imported: string[] = [];
  const errors: string[] = [];
  for (let index = 0; index < toCopy.length; index++) {
    const item = toCopy[index]!;
    try {
      const path = await importItem(libraryRoot, item);
      imported.push(path);
      onProgress?.({ index, total: toCopy.length, item, ok: true, path });
    } catch (error) {
      const message = error_text(error);
      errors.push(`${item.name}: ${message}`);
      onProgress?.({ index, total: toCopy.length, item, ok: false, error: message });
    }
  }
  const present = presentItems.map((p) => p.libraryPath);
  const result: AutomationImportResult = {
    imported,
    present,
    presentItems,
    errors,
    skipped: skippedItems.map(import_rejection_line),
    skippedItems,
    ignoredItems,
    focusPath: imported[0] ?? present[0] ?? null,
  };
  log_debug_event("automation.import.complete", {
    imported: imported.length,
    present: present.length,
    errors: errors.length,
    skipped: skippedItems.length,
    ignored: ignoredItems.length,
    focusPath: result.focusPath,
  });
  return result;
}
