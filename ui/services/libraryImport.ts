// Bringing outside files into the library: the backend's plan, then one item at a time, with
// a progress state after each step and a summary sentence at the end.

import type { DesktopAdapter } from "./adapter";
import { error_text, log_debug_event } from "./debugLog";
import { library_target_folder_name } from "./libraryRoots";
import type { LibraryImportItemDto, LibraryImportTarget, RejectedImportSource } from "./libraryTypes";

export interface LibraryImportState {
  phase: "importing" | "complete" | "error";
  items: LibraryImportItemDto[];
  currentIndex: number | null;
  processed: number;
  added: LibraryImportItemDto[];
  errors: string[];
  skipped: string[];
  /** Added items whose bytes are not the image their extension names, with the reason. */
  unreadable: UnreadableImportItem[];
}

export interface UnreadableImportItem {
  name: string;
  library: LibraryImportItemDto["library"];
  reason: string;
}

export interface CopiedImportItem {
  item: LibraryImportItemDto;
  path: string;
}

export type LibraryImportOutcome =
  | { status: "nothing-to-add"; skipped: string[]; message: string }
  | { status: "finished"; copied: CopiedImportItem[]; errors: string[]; skipped: string[] };

export interface LibraryImportOptions {
  adapter: DesktopAdapter;
  libraryRoot: string;
  sourcePaths: string[];
  imageDestination?: LibraryImportTarget;
  onState?: (state: LibraryImportState) => void;
  beforeComplete?: (copied: CopiedImportItem[]) => Promise<void> | void;
  debugScope: string;
}

const plural = (count: number, noun: string): string => `${count} ${noun}${count === 1 ? "" : "s"}`;

export function import_summary_text({
  added,
  failed,
  skipped,
  unreadable = [],
}: {
  added: readonly Pick<LibraryImportItemDto, "library">[];
  failed: number;
  skipped: number;
  /** Among the added items: those that are no readable image, counted apart. */
  unreadable?: readonly Pick<LibraryImportItemDto, "library">[];
}): string {
  const count = (library: LibraryImportItemDto["library"]) =>
    added.filter((i) => i.library === library).length - unreadable.filter((i) => i.library === library).length;
  const counts: Array<[string, number]> = [
    ["mockup image", count("mockup-images")],
    ["mockup", count("mockups")],
    ["design", count("designs")],
  ];
  const parts = counts.filter(([, n]) => n > 0).map(([noun, n]) => plural(n, noun));
  const sentences = [parts.length > 0 ? `${parts.join(" and ")} added.` : unreadable.length > 0 ? "" : "Nothing added."].filter(Boolean);
  if (unreadable.length > 0) sentences.push(`${plural(unreadable.length, "unreadable file")} added.`);
  if (failed > 0) sentences.push(`${failed} failed.`);
  if (skipped > 0) sentences.push(`${plural(skipped, "file")} skipped.`);
  return sentences.join(" ");
}

export function import_rejection_line(rejection: RejectedImportSource): string {
  const parts = rejection.path.split(/[/\\]/).filter((part) => part !== "");
  const name = parts.length > 0 ? parts[parts.length - 1]! : rejection.path;
  return `${name}: ${rejection.error}`;
}

export function split_import_items<T extends Pick<LibraryImportItemDto, "library">>(
  items: readonly T[],
): { mockups: T[]; designs: T[] } {
  return {
    mockups: items.filter((i) => i.library === "mockups"),
    designs: items.filter((i) => i.library === "designs"),
  };
}

export function import_drop_note(
  items: readonly Pick<LibraryImportItemDto, "library">[],
  section: "designs" | "mockups" | string,
): string | null {
  const other = section === "designs" ? "mockups" : "designs";
  const count = items.filter((i) => i.library === other).length;
  if (count === 0) return null;
  const noun = other === "mockups" ? "mockup" : "design";
  return (
    `Dropped on ${library_target_folder_name(section)}: ${plural(count, noun)} filed under ` +
    `${library_target_folder_name(other)}.`
  );
}

/** The copied images whose bytes are not the image their extension names. */
async function unreadable_images(adapter: DesktopAdapter, copied: readonly CopiedImportItem[]): Promise<UnreadableImportItem[]> {
  const images = copied.filter((c) => c.item.library === "designs" || c.item.library === "mockup-images");
  if (images.length === 0 || !adapter.inspectDesignFiles) return [];
  try {
    const found = await adapter.inspectDesignFiles(images.map((c) => c.path));
    const reasons = new Map(found.filter((f) => f.problem).map((f) => [f.path, f.problem!]));
    return images.flatMap((c) => {
      const reason = reasons.get(c.path);
      return reason ? [{ name: c.item.name, library: c.item.library, reason }] : [];
    });
  } catch {
    // The copies stand; their cards tell what is wrong with them.
    return [];
  }
}

export async function run_library_import(options: LibraryImportOptions): Promise<LibraryImportOutcome> {
  const { adapter, libraryRoot, sourcePaths, imageDestination, onState, beforeComplete, debugScope } = options;
  const prepare = adapter.prepareLibraryImport;
  const importItem = adapter.importLibraryItem;
  if (!prepare || !importItem) throw new Error("This shell cannot add files to the library");

  const plan =
    imageDestination === undefined
      ? await prepare(libraryRoot, sourcePaths)
      : await prepare(libraryRoot, sourcePaths, imageDestination);
  const skipped = plan.rejected.map(import_rejection_line);

  if (plan.items.length === 0) {
    log_debug_event(`${debugScope}.nothingToAdd`, { sourceCount: sourcePaths.length, skipped });
    const summary = import_summary_text({ added: [], failed: 0, skipped: plan.rejected.length });
    return { status: "nothing-to-add", skipped, message: `${summary} ${skipped.join("; ")}`.trim() };
  }

  const items = [...plan.items];
  let state: LibraryImportState = {
    phase: "importing",
    items,
    currentIndex: 0,
    processed: 0,
    added: [],
    errors: [],
    skipped,
    unreadable: [],
  };
  const report = (change: Partial<LibraryImportState>): void => {
    state = { ...state, ...change };
    onState?.({
      ...state,
      items: [...state.items],
      added: [...state.added],
      errors: [...state.errors],
      skipped: [...state.skipped],
      unreadable: [...state.unreadable],
    });
  };
  report({});

  const split = split_import_items(items);
  log_debug_event(`${debugScope}.started`, {
    sourceCount: sourcePaths.length,
    fileCount: items.length,
    mockupCount: split.mockups.length,
    designCount: split.designs.length,
    skippedCount: skipped.length,
  });

  const copied: CopiedImportItem[] = [];
  const added: LibraryImportItemDto[] = [];
  const errors: string[] = [];
  for (let i = 0; i < items.length; i++) {
    const item = items[i]!;
    report({ currentIndex: i });
    try {
      const path = await importItem(libraryRoot, item);
      copied.push({ item, path });
      added.push(item);
      log_debug_event(`${debugScope}.fileComplete`, { name: item.name, library: item.library, index: i });
    } catch (error) {
      const message = error_text(error);
      errors.push(`${item.name}: ${message}`);
      log_debug_event(`${debugScope}.fileFailed`, { name: item.name, error: message });
    }
    report({
      processed: i + 1,
      currentIndex: i + 1 < items.length ? i + 1 : null,
      added: [...added],
      errors: [...errors],
    });
  }

  const unreadable = await unreadable_images(adapter, copied);
  if (unreadable.length > 0) {
    log_debug_event(`${debugScope}.unreadable`, { files: unreadable.map((u) => u.name) });
    report({ unreadable });
  }
  if (beforeComplete) await beforeComplete(copied);
  report({ phase: errors.length > 0 ? "error" : "complete", currentIndex: null, processed: items.length });
  log_debug_event(`${debugScope}.complete`, {
    importedCount: copied.length,
    errorCount: errors.length,
    skippedCount: skipped.length,
    unreadableCount: unreadable.length,
  });
  return { status: "finished", copied, errors, skipped };
}
