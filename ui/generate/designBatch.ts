// The design batch and its per-placement selections: pure helpers the Generate page keeps its
// choosing state with.

import { file_name_of } from "../services/localFiles";

export interface DesignItem {
  id: string;
  name: string;
  path?: string;
  previewUrl?: string;
  temporary: boolean;
}

export const DESIGN_EXTENSIONS = ["png", "jpg", "jpeg", "webp", "svg"] as const;
export const UNSUPPORTED_DESIGN_MESSAGE = `Unsupported design file. Use ${DESIGN_EXTENSIONS.map((e) => e.toUpperCase()).join(", ")}.`;
/** A dropped image the web view hands over without a file behind it. */
export const DESIGN_WITHOUT_FILE_MESSAGE =
  "This image has no file on disk. Drop it from your file manager or add it with Add images.";

export function is_supported_design_file(path: string): boolean {
  const name = file_name_of(path);
  const dot = name.lastIndexOf(".");
  if (dot < 0) return false;
  return (DESIGN_EXTENSIONS as readonly string[]).includes(name.slice(dot + 1).toLowerCase());
}

export function is_mockup_file(path: string): boolean {
  return path.toLowerCase().endsWith(".psd");
}

export function design_name_of(path: string): string {
  return path === "" ? "Default design" : file_name_of(path.replace(/\\/g, "/"));
}

export function design_item_for_path(path: string, temporary: boolean, previewUrl?: string): DesignItem {
  const item: DesignItem = { id: `path:${path}`, name: design_name_of(path), path, temporary };
  if (previewUrl) item.previewUrl = previewUrl;
  return item;
}

const key_of = (item: DesignItem) => (item.path !== undefined ? `path:${item.path}` : item.id);

export function extend_placement_selections(
  selections: readonly ReadonlySet<string>[],
  current: number,
  positions: number,
  ids: readonly string[],
): Set<string>[] {
  const size = Math.max(positions, selections.length, current + 1);
  const out: Set<string>[] = [];
  for (let i = 0; i < size; i++) {
    const base = new Set(selections[i] ?? []);
    if (i === current || (i < positions && base.size === 0)) for (const id of ids) base.add(id);
    out.push(base);
  }
  return out;
}

export interface BatchState {
  batch: DesignItem[];
  selections: Set<string>[];
}

/** Adds items (an item whose path is already there stays as it was) and selects them. */
export function add_designs_to_batch(state: BatchState, incoming: readonly DesignItem[], current: number, positions: number): BatchState {
  if (incoming.length === 0) return state;
  const byKey = new Map(state.batch.map((d) => [key_of(d), d]));
  const resolved = incoming.map((d) => byKey.get(key_of(d)) ?? d);
  const seen = new Set<string>();
  const batch: DesignItem[] = [];
  for (const d of [...state.batch, ...resolved]) {
    const k = key_of(d);
    if (seen.has(k)) continue;
    seen.add(k);
    batch.push(d);
  }
  const ids = new Set(batch.map((d) => d.id));
  const cleaned = state.selections.map((s) => new Set([...s].filter((id) => ids.has(id))));
  return { batch, selections: extend_placement_selections(cleaned, current, positions, resolved.map((d) => d.id)) };
}

export function remove_design(state: BatchState, id: string): BatchState {
  return { batch: state.batch.filter((d) => d.id !== id), selections: state.selections.map((s) => new Set([...s].filter((x) => x !== id))) };
}

/** A click on a design in the current placement: select it (and fill empty placements) or let it go. */
export function toggle_design(state: BatchState, item: DesignItem, current: number, positions: number): BatchState {
  const here = state.selections[current]?.has(item.id) ?? false;
  if (item.temporary && here && !state.selections.some((s, i) => i !== current && s.has(item.id))) return remove_design(state, item.id);
  if (!here) return add_designs_to_batch(state, [item], current, positions);
  return { ...state, selections: state.selections.map((s, i) => (i === current ? new Set([...s].filter((x) => x !== item.id)) : s)) };
}

/** Temporary designs that no placement selects any more. */
export function unselected_temporary(state: BatchState): DesignItem[] {
  return state.batch.filter((d) => d.temporary && !state.selections.some((s) => s.has(d.id)));
}

/** Text pasted into the strip: quotes and surrounding blanks go. */
export function clean_pasted_path(text: string): string {
  let t = text.trim();
  if (t.length >= 2 && ((t.startsWith('"') && t.endsWith('"')) || (t.startsWith("'") && t.endsWith("'")))) t = t.slice(1, -1);
  return t.trim();
}
