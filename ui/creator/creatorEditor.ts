// The creator page's editor core, apart from React: the history through which every change of
// the document passes, the selection, the placement counter and the edit mode. Controls call
// its operations; React reads it through `useSyncExternalStore` (subscribe / snapshot).

import { error_text, log_debug_event } from "../services/debugLog";
import {
  CREATOR_HISTORY_LIMIT,
  create_history,
  end_gesture,
  record_change,
  redo_history,
  undo_history,
  type CreatorHistory,
} from "./creatorHistory";
import {
  document_image_urls,
  effective_alignment,
  initial_document,
  type BlendMode,
  type CreatorDesign,
  type CreatorDocument,
  type CreatorPlacement,
  type PlacementAlignment,
} from "./creatorRecords";

/** A chosen id, "none chosen" (the first placement is shown as selected) or "cleared". */
export type CreatorSelection = { kind: "id"; id: string } | { kind: "none" } | { kind: "cleared" };

export const NONE_CHOSEN: CreatorSelection = Object.freeze({ kind: "none" });
export const SELECTION_CLEARED: CreatorSelection = Object.freeze({ kind: "cleared" });

export type EditMode = "resize" | "warp" | "perspective" | "preview";

export interface CreatorEditorState {
  readonly history: CreatorHistory;
  readonly selection: CreatorSelection;
  /** The last placement number handed out; numbers are never reused. */
  readonly counter: number;
  readonly mode: EditMode;
  readonly modeBeforePreview: EditMode | null;
}

export interface CreatorEditorOptions {
  /** Releases an object address (URL.revokeObjectURL by default). */
  releaseUrl?: (url: string) => void;
  log?: (event: string, payload: unknown) => void;
  limit?: number;
}

export function selected_placement(
  placements: readonly CreatorPlacement[],
  selection: CreatorSelection,
): CreatorPlacement | null {
  if (selection.kind === "cleared") return null;
  if (selection.kind === "id") {
    const found = placements.find((p) => p.id === selection.id);
    if (found) return found;
  }
  return placements[0] ?? null;
}

function blobUrls(docs: Iterable<CreatorDocument>): Set<string> {
  const urls = new Set<string>();
  for (const doc of docs) for (const url of document_image_urls(doc)) if (url.startsWith("blob:")) urls.add(url);
  return urls;
}

function historyDocuments(history: CreatorHistory): CreatorDocument[] {
  return [...history.past, history.present, ...history.future];
}

interface CornerTransaction {
  kept: CreatorHistory;
  gone: CreatorDocument[];
}

export class CreatorEditor {
  private state: CreatorEditorState;
  private readonly listeners = new Set<() => void>();
  private readonly releaseUrl: (url: string) => void;
  private readonly log: (event: string, payload: unknown) => void;
  private readonly limit: number;
  private corner: CornerTransaction | null = null;
  private disposed = false;

  constructor(options: CreatorEditorOptions = {}, document: CreatorDocument = initial_document()) {
    this.releaseUrl = options.releaseUrl ?? ((url) => URL.revokeObjectURL(url));
    this.log = options.log ?? log_debug_event;
    this.limit = options.limit ?? CREATOR_HISTORY_LIMIT;
    this.state = {
      history: create_history(document),
      selection: NONE_CHOSEN,
      counter: 0,
      mode: "resize",
      modeBeforePreview: null,
    };
  }

  // ---- store

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  };

  getSnapshot = (): CreatorEditorState => this.state;

  get history(): CreatorHistory {
    return this.state.history;
  }

  get document(): CreatorDocument {
    return this.state.history.present;
  }

  get placements(): readonly CreatorPlacement[] {
    return this.state.history.present.placements;
  }

  get selected(): CreatorPlacement | null {
    return selected_placement(this.placements, this.state.selection);
  }

  private set(patch: Partial<CreatorEditorState>): void {
    this.state = { ...this.state, ...patch };
    for (const listener of [...this.listeners]) listener();
  }

  // ---- history

  /** Applies `change` to the present document; the same document back records nothing. */
  change_document(change: (doc: CreatorDocument) => CreatorDocument, gestureKey?: string): boolean {
    const before = this.state.history;
    const next = change(before.present);
    if (next === before.present) return false;
    const { history } = record_change(before, next, { gestureKey, limit: this.limit });
    this.replaceHistory(history);
    return true;
  }

  change_placements(
    change: (placements: readonly CreatorPlacement[]) => readonly CreatorPlacement[],
    gestureKey?: string,
  ): boolean {
    return this.change_document((doc) => {
      const placements = change(doc.placements);
      return placements === doc.placements ? doc : { ...doc, placements };
    }, gestureKey);
  }

  /** Changes the one placement with `id`; an unknown id or the same placement back changes nothing. */
  change_placement(id: string, change: (p: CreatorPlacement) => CreatorPlacement, gestureKey?: string): boolean {
    return this.change_placements((list) => {
      const index = list.findIndex((p) => p.id === id);
      if (index < 0) return list;
      const next = change(list[index]!);
      if (next === list[index]) return list;
      const copy = list.slice();
      copy[index] = next;
      return copy;
    }, gestureKey);
  }

  finish_gesture(): void {
    const transaction = this.corner;
    this.corner = null;
    const history = end_gesture(this.state.history);
    if (history !== this.state.history) this.set({ history });
    if (transaction) this.releaseGone(transaction.gone, this.state.history);
  }

  /** Opens a corner-drag transaction; the answer puts the history back exactly as it was. */
  begin_corner_gesture(): () => void {
    const transaction: CornerTransaction = { kept: this.state.history, gone: [] };
    this.corner = transaction;
    return () => {
      if (this.corner !== transaction) return;
      this.corner = null;
      this.set({ history: transaction.kept });
    };
  }

  undo(): void {
    this.move(undo_history, "creator.history.undo");
  }

  redo(): void {
    this.move(redo_history, "creator.history.redo");
  }

  private move(step: (h: CreatorHistory) => CreatorHistory, event: string): void {
    const before = this.state.history;
    const moved = step(before);
    if (moved === before) return;
    this.corner = null;
    this.set({ history: moved });
    this.afterPlacementsChanged();
    this.log(event, { undoDepth: moved.past.length, redoDepth: moved.future.length });
  }

  private replaceHistory(history: CreatorHistory): void {
    const before = this.state.history;
    const next = new Set(historyDocuments(history));
    const gone = historyDocuments(before).filter((doc) => !next.has(doc));
    this.set({ history });
    if (this.corner) this.corner.gone.push(...gone);
    else this.releaseGone(gone, history);
    this.afterPlacementsChanged();
  }

  /** Releases the "blob:" addresses of documents that left the history, unless still used. */
  private releaseGone(gone: CreatorDocument[], history: CreatorHistory): void {
    if (gone.length === 0) return;
    const kept = blobUrls(historyDocuments(history));
    for (const url of blobUrls(gone)) {
      if (!kept.has(url)) this.safeRelease(url);
    }
  }

  private safeRelease(url: string): void {
    try {
      this.releaseUrl(url);
    } catch (error) {
      console.warn("Releasing an image address failed", error_text(error));
    }
  }

  /** Releases every "blob:" address of the whole history (the page is going away). */
  dispose(): void {
    if (this.disposed) return;
    this.disposed = true;
    const docs = historyDocuments(this.state.history);
    if (this.corner) docs.push(...this.corner.gone, ...historyDocuments(this.corner.kept));
    this.corner = null;
    for (const url of blobUrls(docs)) this.safeRelease(url);
    this.listeners.clear();
  }

  // ---- selection, counter, mode

  select(id: string | null): void {
    const selection: CreatorSelection = id === null ? SELECTION_CLEARED : { kind: "id", id };
    const s = this.state.selection;
    if (s.kind === selection.kind && (s.kind !== "id" || s.id === (selection as { id: string }).id)) return;
    this.set({ selection });
    this.afterPlacementsChanged();
  }

  /** Takes the next placement number (counter + 1) and keeps it. */
  take_placement_number(): number {
    const n = this.state.counter + 1;
    this.set({ counter: n });
    return n;
  }

  set_mode(mode: EditMode): void {
    const { mode: current, modeBeforePreview } = this.state;
    if (mode === current) return;
    this.set({ mode, modeBeforePreview: mode === "preview" ? current : modeBeforePreview });
  }

  /** Leaves preview for the mode before it (or "resize" when that one needs a selection it lacks). */
  leave_preview(event?: string): void {
    if (this.state.mode !== "preview") return;
    const before = this.state.modeBeforePreview;
    const allowed = before !== null && before !== "preview" && (before !== "warp" || this.selected !== null);
    const mode: EditMode = allowed ? before : "resize";
    this.set({ mode });
    if (event) this.log(event, { mode, previous: "preview" });
  }

  /** A mode that needs a selection falls back to "resize" when the selection goes. */
  private afterPlacementsChanged(): void {
    if (this.state.mode === "warp" && this.selected === null) this.set({ mode: "resize" });
  }

  // ---- operations on one placement that need no geometry

  rename(id: string, label: string): void {
    if (this.change_placement(id, (p) => (p.label === label ? p : { ...p, label }), `label:${id}`)) {
      this.log("creator.placementLabel.changed", { id, nextLabel: label });
    }
  }

  set_hidden(id: string, hidden: boolean): void {
    const changed = this.change_placement(id, (p) => {
      if ((p.hidden === true) === hidden) return p;
      const next = { ...p };
      if (hidden) next.hidden = true;
      else delete next.hidden;
      return next;
    });
    if (changed) this.log("creator.placementVisibility.changed", { id, hidden });
  }

  set_opacity(id: string, opacity: number): void {
    this.change_placement(id, (p) => (p.opacity === opacity ? p : { ...p, opacity }), `opacity:${id}`);
  }

  set_blend_mode(id: string, blendMode: BlendMode): void {
    this.change_placement(id, (p) => (p.blendMode === blendMode ? p : { ...p, blendMode }));
  }

  set_displacement_strength(id: string, value: number): void {
    this.change_placement(
      id,
      (p) => ((p.displacementStrength ?? 100) === value ? p : { ...p, displacementStrength: value }),
      `displacementStrength:${id}`,
    );
  }

  toggle_displacement(id: string): void {
    this.change_placement(id, (p) => ({ ...p, displacement: !p.displacement }));
  }

  set_alignment(id: string, alignment: PlacementAlignment): void {
    const changed = this.change_placement(id, (p) => (effective_alignment(p) === alignment ? p : { ...p, alignment }));
    if (changed) this.log("creator.alignment.changed", { id, alignment });
  }

  /** The placement's own design; selects the id (also when nothing changed). */
  set_design(id: string, design: CreatorDesign): boolean {
    if (!this.placements.some((p) => p.id === id)) return false;
    const changed = this.change_placement(id, (p) => (p.design === design ? p : { ...p, design }));
    this.select(id);
    return changed;
  }

  delete_placement(id: string, via: "button" | "key" = "button"): void {
    const wasSelected = this.state.selection.kind === "id" && this.state.selection.id === id;
    const changed = this.change_placements((list) => {
      const next = list.filter((p) => p.id !== id);
      return next.length === list.length ? list : next;
    });
    if (!changed) return;
    if (wasSelected) this.set({ selection: NONE_CHOSEN });
    this.afterPlacementsChanged();
    this.log(via === "key" ? "creator.placementDelete.key" : "creator.placementDelete.button", { id });
  }
}
