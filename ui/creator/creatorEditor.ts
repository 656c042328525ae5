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
  create_placement,
  duplicate_placement,
  fit_quad_into_document,
  move_placement_to,
  document_to_unit,
  rescale_placements,
  resample_background,
  resample_size,
  set_quad_corner,
  type Quad,
} from "./geometry";
import {
  current_design,
  document_image_urls,
  document_size,
  effective_alignment,
  fill_design_size,
  initial_document,
  make_design_set,
  replace_current_design,
  DEFAULT_DESIGN,
  type BlendMode,
  type CreatorDesign,
  type CreatorDocument,
  type CreatorPlacement,
  type PlacementAlignment,
} from "./creatorRecords";
import {
  add_warp_anchor,
  identity_warp_grid,
  move_warp_node,
  remove_warp_anchor,
  set_warp_segments,
  unpin_warp_node,
  type WarpAxis,
  type WarpGrid,
} from "./warpGrid";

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
  /** A pointer drag on the canvas is changing the document, until its gesture ends. */
  readonly dragging: boolean;
}

/** The longest side the PSD writer takes. */
export const MAX_PHOTO_SIDE = 30000;

/** A decoded image the page can draw (an <img>, a bitmap). */
export type DecodedImage = CanvasImageSource & { readonly width: number; readonly height: number };

export interface CreatorEditorOptions {
  /** Releases an object address (URL.revokeObjectURL by default). */
  releaseUrl?: (url: string) => void;
  log?: (event: string, payload: unknown) => void;
  limit?: number;
  /**
   * Delivers the change notices of pointer drags (moves, corners, warp nodes) later, e.g. once
   * per display frame: `notify` tells the listeners. Any other change tells them at once, with
   * what was held back. Absent: every change tells them at once.
   */
  scheduleDragNotice?: (notify: () => void) => void;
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
  private readonly scheduleDragNotice: ((notify: () => void) => void) | null;
  /** A pointer drag step is changing the state. */
  private dragStep = false;
  private noticePending = false;
  /** Shared by photo replacement and resampling: only the latest request started is applied. */
  private generation = 0;
  /** Decoded photos by address, for drawing and resampling. */
  private readonly decoded = new Map<string, DecodedImage>();

  constructor(options: CreatorEditorOptions = {}, document: CreatorDocument = initial_document()) {
    this.releaseUrl = options.releaseUrl ?? ((url) => URL.revokeObjectURL(url));
    this.log = options.log ?? log_debug_event;
    this.limit = options.limit ?? CREATOR_HISTORY_LIMIT;
    this.scheduleDragNotice = options.scheduleDragNotice ?? null;
    this.state = {
      history: create_history(document),
      selection: NONE_CHOSEN,
      counter: 0,
      mode: "resize",
      modeBeforePreview: null,
      dragging: false,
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
    if (this.dragStep && this.scheduleDragNotice) {
      // Pointer moves can come faster than the page draws them: the page hears of the newest.
      if (this.noticePending) return;
      this.noticePending = true;
      this.scheduleDragNotice(() => {
        if (this.noticePending) this.notify();
      });
      return;
    }
    this.notify();
  }

  private notify(): void {
    this.noticePending = false;
    if (this.disposed) return;
    for (const listener of [...this.listeners]) listener();
  }

  private dragged<T>(step: () => T): T {
    // Told with the step's own notice.
    if (!this.state.dragging) this.state = { ...this.state, dragging: true };
    this.dragStep = true;
    try {
      return step();
    } finally {
      this.dragStep = false;
    }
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
    if (history !== this.state.history || this.state.dragging) this.set({ history, dragging: false });
    else if (this.noticePending) this.notify();
    if (transaction) this.releaseGone(transaction.gone, this.state.history);
  }

  /** Opens a corner-drag transaction; the answer puts the history back exactly as it was. */
  begin_corner_gesture(): () => void {
    const transaction: CornerTransaction = { kept: this.state.history, gone: [] };
    this.corner = transaction;
    return () => {
      if (this.corner !== transaction) return;
      this.corner = null;
      this.set({ history: transaction.kept, dragging: false });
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

  // ---- operations that use the placement geometry

  get size(): { width: number; height: number } {
    return document_size(this.document);
  }

  /** The decoded image of an address, once the editor has decoded it. */
  decoded_image(url: string | undefined): DecodedImage | null {
    return url === undefined ? null : (this.decoded.get(url) ?? null);
  }

  add_placement(): void {
    const { width, height } = this.size;
    const n = this.take_placement_number();
    const placement: CreatorPlacement = { ...create_placement(n, width, height, DEFAULT_DESIGN), design: DEFAULT_DESIGN };
    this.change_placements((list) => [...list, placement]);
    this.select(placement.id);
    this.leave_preview("creator.mode.shownForNewPlacement");
    this.log("creator.addPlacement.clicked", { id: placement.id, label: placement.label, nextCount: this.placements.length });
  }

  /** A new placement sized for the design, centred on the document point (or the centre). */
  place_design(design: CreatorDesign, point?: { x: number; y: number } | null): CreatorPlacement {
    const { width, height } = this.size;
    const n = this.take_placement_number();
    const created = create_placement(n, width, height, design);
    const at = point ?? { x: width / 2, y: height / 2 };
    const moved = move_placement_to(created, at.x, at.y);
    const placement: CreatorPlacement = { ...moved, targetQuad: fit_quad_into_document(moved.targetQuad, width, height), design };
    this.change_placements((list) => [...list, placement]);
    this.select(placement.id);
    this.leave_preview("creator.mode.shownForNewPlacement");
    this.log("creator.libraryDesign.placed", { id: placement.id, path: design.path ?? null, x: at.x, y: at.y });
    return placement;
  }

  duplicate(id: string): void {
    const source = this.placements.find((p) => p.id === id);
    if (!source) return;
    const n = this.take_placement_number();
    const copy = duplicate_placement(source, n, this.size);
    this.change_placements((list) => {
      const index = list.findIndex((p) => p.id === id);
      if (index < 0) return list;
      return [...list.slice(0, index + 1), copy, ...list.slice(index + 1)];
    });
    this.select(copy.id);
    this.log("creator.placement.duplicated", { from: id, id: copy.id, label: copy.label });
  }

  /** Stores the quad fitted into the document and answers the fitted quad. */
  move_quad(id: string, quad: Quad, gestureKey: string): Quad {
    const { width, height } = this.size;
    const fitted = fit_quad_into_document(quad, width, height);
    this.dragged(() => this.change_placement(id, (p) => (p.targetQuad === fitted ? p : { ...p, targetQuad: fitted }), gestureKey));
    return fitted;
  }

  /** Moves one corner to the point clamped into the document; answers the clamped point. */
  move_corner(id: string, corner: number, x: number, y: number, gestureKey: string): { x: number; y: number } {
    const { width, height } = this.size;
    const point = { x: Math.min(width, Math.max(0, x)), y: Math.min(height, Math.max(0, y)) };
    this.dragged(() =>
      this.change_placement(
        id,
        (p) => {
          const moved = set_quad_corner(p, corner, point.x, point.y);
          return { ...moved, targetQuad: fit_quad_into_document(moved.targetQuad, width, height) };
        },
        gestureKey,
      ),
    );
    return point;
  }

  /** A placement dragged from the list onto the canvas: centred on the point and shown. */
  drop_placement_on_canvas(id: string, point: { x: number; y: number }): void {
    const { width, height } = this.size;
    const changed = this.placements.some((p) => p.id === id);
    if (!changed) return;
    this.change_placement(id, (p) => {
      const moved = move_placement_to(p, point.x, point.y);
      const next: CreatorPlacement = { ...moved, targetQuad: fit_quad_into_document(moved.targetQuad, width, height) };
      delete next.hidden;
      return next;
    });
    this.select(id);
    this.log("creator.designUnit.placed", { id, x: point.x, y: point.y });
  }

  // ---- warp

  private changeWarp(id: string, edit: (grid: WarpGrid) => WarpGrid, gestureKey?: string): boolean {
    return this.change_placement(
      id,
      (p) => {
        const grid = p.warp ?? identity_warp_grid(1, 1);
        let next: WarpGrid;
        try {
          next = edit(grid);
        } catch {
          return p;
        }
        return next === grid ? p : { ...p, warp: next };
      },
      gestureKey,
    );
  }

  /** Only for a placement without a warp: two segments each way. */
  apply_starter_mesh(id: string): void {
    const changed = this.change_placement(id, (p) => (p.warp ? p : { ...p, warp: identity_warp_grid(2, 2) }));
    if (changed) this.log("creator.warpMode.meshApplied", { id, subdivisions: 1 });
  }

  /** Moves a warp node to the point clamped into the document; answers the clamped point. */
  move_warp_node(id: string, row: number, col: number, x: number, y: number): { x: number; y: number } {
    const { width, height } = this.size;
    const point = { x: Math.min(width, Math.max(0, x)), y: Math.min(height, Math.max(0, y)) };
    const placement = this.placements.find((p) => p.id === id);
    if (!placement) return point;
    const unit = document_to_unit(placement.targetQuad, point.x, point.y);
    if (!unit) return point;
    this.dragged(() => this.changeWarp(id, (grid) => move_warp_node(grid, row, col, unit.x, unit.y), `warp-node:${id}:${row}:${col}`));
    return point;
  }

  add_warp_anchor(id: string, edgeIndex: number): void {
    if (this.changeWarp(id, (grid) => add_warp_anchor(grid, edgeIndex))) this.log("creator.warpAnchor.added", { id, edgeIndex });
  }

  remove_warp_anchor(id: string, edgeIndex: number): void {
    if (this.changeWarp(id, (grid) => remove_warp_anchor(grid, edgeIndex))) this.log("creator.warpAnchor.removed", { id, edgeIndex });
  }

  set_anchor_count(id: string, axis: WarpAxis, anchors: number): void {
    if (this.changeWarp(id, (grid) => set_warp_segments(grid, axis, anchors + 1))) {
      this.log("creator.warpAnchors.set", { id, axis, anchors });
    }
  }

  unpin_warp_node(id: string, row: number, col: number): void {
    if (this.changeWarp(id, (grid) => unpin_warp_node(grid, row, col))) this.log("creator.warpInterior.reset", { id, row, col });
  }

  reset_warp(id: string): void {
    this.change_placement(id, (p) => ({ ...p, warp: identity_warp_grid(2, 2) }));
    if (this.placements.some((p) => p.id === id)) this.log("creator.warpReset.clicked", { id });
  }

  // ---- the mockup photo

  /**
   * Stores the images in the library's "Mockup images" folder and makes them the photo set;
   * an empty document gets a first placement. Failures throw "Adding mockup images failed: …"
   * and leave the document as it was; a request overtaken by a newer one is dropped.
   */
  async replace_background(
    images: Array<{ path?: string; previewUrl: string; label?: string }>,
    deps: {
      store: (images: Array<{ path?: string; previewUrl: string; label?: string }>) => Promise<CreatorDesign[]>;
      decode: (url: string) => Promise<DecodedImage>;
    },
  ): Promise<"applied" | "dropped" | "empty"> {
    if (images.length === 0) return "empty";
    const generation = ++this.generation;
    let set;
    try {
      // The photo is checked before anything is copied: a file that does not decode, or that a
      // mockup cannot hold, must not land in the library on its way to being refused.
      let image: DecodedImage;
      try {
        image = await deps.decode(images[0]!.previewUrl);
      } catch {
        throw new Error("Image could not be decoded.");
      }
      const natural = image as { naturalWidth?: number; naturalHeight?: number };
      const width = natural.naturalWidth || image.width;
      const height = natural.naturalHeight || image.height;
      // A photo the PSD writer cannot hold would only fail at the first save, after the work.
      if (width > MAX_PHOTO_SIDE || height > MAX_PHOTO_SIDE) {
        throw new Error(`The photo is ${width} x ${height} pixels; a mockup holds at most ${MAX_PHOTO_SIDE} x ${MAX_PHOTO_SIDE}.`);
      }
      const stored = await deps.store(images);
      set = make_design_set(stored.map((item, i) => ({ ...item, label: item.label ?? images[i]?.label })));
      if (!set) throw new Error("No background image to import");
      const photo = current_design(set)!;
      if (!(photo.width! > 0 && photo.height! > 0)) {
        this.decoded.set(photo.previewUrl, image);
        if (width > 0 && height > 0) set = fill_design_size(set, photo.previewUrl, width, height);
      }
    } catch (error) {
      throw new Error(`Adding mockup images failed: ${error_text(error)}`);
    }
    if (generation !== this.generation) return "dropped";
    const backgroundSet = set;
    const oldSize = this.size;
    let created: CreatorPlacement | null = null;
    this.change_document((doc) => {
      const newSize = document_size({ ...doc, backgroundSet });
      let placements = rescale_placements(doc.placements, oldSize, newSize);
      if (placements.length === 0) {
        const n = this.take_placement_number();
        created = create_placement(n, newSize.width, newSize.height, current_design(doc.designSet));
        placements = [created];
      }
      return { ...doc, backgroundSet, placements };
    });
    const first = created as CreatorPlacement | null;
    if (first) {
      this.select(first.id);
      this.leave_preview("creator.mode.shownForNewPlacement");
      this.log("creator.importBackground.initialPlacementCreated", { id: first.id, label: first.label });
    }
    return "applied";
  }

  /**
   * Redraws the photo at a typed size (one axis, with or without the aspect lock). Resolves
   * "applied" when a step was recorded; failures throw the drawing's sentence.
   */
  async resample_canvas(
    axis: "width" | "height",
    value: number,
    lock: boolean,
    resample: typeof resample_background = resample_background,
  ): Promise<"applied" | "dropped" | "unchanged"> {
    const doc = this.document;
    const set = doc.backgroundSet;
    const entry = current_design(set);
    const image = this.decoded_image(entry?.previewUrl);
    if (!set || !entry || !image) return "unchanged";
    const from = this.size;
    const to = resample_size(from, axis, value, lock);
    this.log("creator.canvasSize.typed", { axis, value, lockAspect: lock, from, to });
    if (!to) return "unchanged";
    const generation = ++this.generation;
    let next: CreatorDesign;
    try {
      next = await resample(entry, image, to);
    } catch (error) {
      this.log("creator.canvasSize.failed", { axis, value, to, error: error_text(error) });
      throw error;
    }
    if (generation !== this.generation) {
      if (next.previewUrl.startsWith("blob:")) this.safeRelease(next.previewUrl);
      return "dropped";
    }
    if (this.document.backgroundSet !== set) return "dropped";
    this.decoded.set(next.previewUrl, image);
    this.change_document((current) => ({
      ...current,
      backgroundSet: replace_current_design(set, next),
      placements: rescale_placements(current.placements, from, to),
    }));
    this.log("creator.canvasSize.applied", { width: to.width, height: to.height });
    return "applied";
  }
}
