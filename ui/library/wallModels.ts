// What the designs and mockups walls show: entries, matches, folder options, captions, footers.

export const WALL_PAGE_SIZE = 60;

export interface WallFile {
  path: string;
  name: string;
  sizeBytes?: number;
  modifiedMs?: number;
  unreadable?: string;
}

export interface WallScan {
  status: string;
  width: number;
  height: number;
  placements: readonly unknown[];
  unsupportedReason?: string | null;
}

export interface MockupSetLike {
  path: string;
  name: string;
  psdFiles: readonly WallFile[];
}

export interface DesignSetLike {
  path: string;
  name: string;
  designFiles: readonly WallFile[];
}

export interface MockupEntry {
  path: string;
  name: string;
  setPath: string;
  setName: string;
  scan: WallScan | null;
  sizeBytes?: number;
  modifiedMs?: number;
}

export interface DesignEntry {
  path: string;
  name: string;
  setPath: string;
  setName: string;
  sizeBytes: number;
  modifiedMs: number;
  /** Why the file is no readable image, when it is not. */
  unreadable?: string;
}

export interface FolderOption {
  value: string;
  label: string;
}

export function mockup_entries(sets: readonly MockupSetLike[], scans: Readonly<Record<string, WallScan | undefined>>): MockupEntry[] {
  const out: MockupEntry[] = [];
  for (const set of sets) {
    for (const file of set.psdFiles) {
      out.push({
        path: file.path,
        name: file.name,
        setPath: set.path,
        setName: set.name,
        scan: scans[file.path] ?? null,
        sizeBytes: file.sizeBytes,
        modifiedMs: file.modifiedMs,
      });
    }
  }
  return out;
}

export function design_entries(sets: readonly DesignSetLike[]): DesignEntry[] {
  const out: DesignEntry[] = [];
  for (const set of sets) {
    for (const file of set.designFiles) {
      out.push({
        path: file.path,
        name: file.name,
        setPath: set.path,
        setName: set.name,
        sizeBytes: file.sizeBytes ?? 0,
        modifiedMs: file.modifiedMs ?? 0,
        ...(file.unreadable ? { unreadable: file.unreadable } : {}),
      });
    }
  }
  return out;
}

export function folder_options(sets: readonly { path: string; name: string; count: number }[]): FolderOption[] {
  return sets.filter((s) => s.count > 0).map((s) => ({ value: s.path, label: `${s.name} (${s.count})` }));
}

/** A filter naming a folder that no longer has files counts as none. */
export function effective_folder_filter(filter: string | null, options: readonly FolderOption[]): string | null {
  if (!filter) return null;
  return options.some((o) => o.value === filter) ? filter : null;
}

function matches_search(search: string, name: string, setName: string): boolean {
  const text = search.trim().toLowerCase();
  return !text || name.toLowerCase().includes(text) || setName.toLowerCase().includes(text);
}

export function matching_designs(entries: readonly DesignEntry[], search: string, folder: string | null): DesignEntry[] {
  return entries.filter((e) => (!folder || e.setPath === folder) && matches_search(search, e.name, e.setName));
}

export function is_unsupported(scan: WallScan | null | undefined): boolean {
  return scan?.status === "unsupported";
}

export function order_unsupported_last<T>(entries: readonly T[], statusOf: (entry: T) => string | null | undefined): T[] {
  const first: T[] = [];
  const last: T[] = [];
  for (const e of entries) (statusOf(e) === "unsupported" ? last : first).push(e);
  return first.concat(last);
}

export type StatusFilter = "all" | "blocked";

export function matching_mockups(
  entries: readonly MockupEntry[],
  search: string,
  folder: string | null,
  status: StatusFilter,
): MockupEntry[] {
  const matched = entries.filter(
    (e) =>
      (!folder || e.setPath === folder) &&
      (status === "all" || is_unsupported(e.scan)) &&
      matches_search(search, e.name, e.setName),
  );
  return order_unsupported_last(matched, (e) => e.scan?.status);
}

export function mockup_status_caption(scan: WallScan | null | undefined): string {
  if (!scan) return "Checking…";
  if (scan.status === "unsupported") return scan.unsupportedReason || "Unsupported";
  const n = scan.placements.length;
  return `${scan.width} × ${scan.height} · ${n} ${n === 1 ? "spot" : "spots"}`;
}

export function designs_footer(shown: number, matching: number): string {
  const count = Math.min(shown, matching);
  return `Showing ${count} of ${matching}${count >= matching ? "." : ""}`;
}

export function mockups_footer(shown: number, matching: number): string {
  const count = Math.min(shown, matching);
  return `Showing ${count} of ${matching}${count >= matching ? "." : " — more load as you scroll."}`;
}

export const DESIGN_EXTENSION_WORDS = [".png", ".jpg", ".jpeg", ".webp", ".svg"]
  .map((ext) => ext.slice(1).toUpperCase())
  .join(", ");

export function collection_card_label(names: readonly string[]): string {
  return `In ${names.length === 1 ? "collection" : "collections"}: ${names.join(", ")}`;
}

export function collection_drag_label(count: number, target: string | null): string {
  const what = count === 1 ? "1 mockup" : `${count} mockups`;
  return target !== null ? `Add ${what} to "${target}"` : `Drop ${what} on a collection`;
}
