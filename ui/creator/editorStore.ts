// How React reads the creator editor: each part of the page subscribes to the slice it shows,
// so a drag's steps re-render only what shows the dragged geometry (the canvas, the preview).
// Whatever acts on the document (save, export, history) reads it from the editor when it
// runs, never from a render.

import { useRef, useSyncExternalStore } from "react";
import type { CreatorEditor, CreatorEditorState } from "./creatorEditor";
import type { CreatorDocument, CreatorPlacement } from "./creatorRecords";

/**
 * The slice `select` takes of the editor's state; a new slice `equal` to the last one keeps
 * the last, so its readers do not re-render.
 */
export function use_editor_slice<T>(editor: CreatorEditor, select: (state: CreatorEditorState) => T, equal: (a: T, b: T) => boolean = Object.is): T {
  const last = useRef<{ editor: CreatorEditor; state: CreatorEditorState; select: unknown; value: T } | null>(null);
  const read = (): T => {
    const state = editor.getSnapshot();
    const kept = last.current;
    if (kept && kept.editor === editor && kept.state === state && kept.select === select) return kept.value;
    const value = select(state);
    const same = kept !== null && kept.editor === editor && equal(kept.value, value);
    last.current = { editor, state, select, value: same ? kept.value : value };
    return last.current.value;
  };
  return useSyncExternalStore(editor.subscribe, read, read);
}

/** Two placements alike but for their quad and warp (what a drag's steps change). */
function same_but_shape(a: CreatorPlacement, b: CreatorPlacement): boolean {
  if (a === b) return true;
  const keys = new Set([...Object.keys(a), ...Object.keys(b)]);
  for (const key of keys) {
    if (key === "targetQuad" || key === "warp") continue;
    if (a[key as keyof CreatorPlacement] !== b[key as keyof CreatorPlacement]) return false;
  }
  return true;
}

function same_but_shapes(a: CreatorDocument, b: CreatorDocument): boolean {
  if (a === b) return true;
  if (a.backgroundSet !== b.backgroundSet || a.designSet !== b.designSet) return false;
  if (Object.keys(a).length !== Object.keys(b).length) return false;
  if (a.placements.length !== b.placements.length) return false;
  return a.placements.every((p, i) => same_but_shape(p, b.placements[i]!));
}

/**
 * Whether `next` is `shown` moved on by a running drag only: the same selection and mode, and
 * its placements alike but for their quads and warps. The history's steps are left out too
 * (a drag's first step adds one): what shows them reads them itself.
 */
export function only_drag_steps(shown: CreatorEditorState, next: CreatorEditorState): boolean {
  if (!next.dragging) return false;
  if (shown.selection !== next.selection || shown.counter !== next.counter || shown.mode !== next.mode || shown.modeBeforePreview !== next.modeBeforePreview) return false;
  return same_but_shapes(shown.history.present, next.history.present);
}

/**
 * The editor's state as the page's frame shows it: everything but a running drag's geometry
 * and history steps, which the canvas, the preview and the undo buttons read themselves. Its
 * document may hold the dragged placement's shape from before the drag: nothing that writes
 * or records reads it.
 */
export function use_settled_state(editor: CreatorEditor): CreatorEditorState {
  return use_editor_slice(editor, whole, only_drag_steps);
}

const whole = (state: CreatorEditorState): CreatorEditorState => state;

/** The editor's whole state, at every change (the canvas, the preview). */
export function use_editor_state(editor: CreatorEditor): CreatorEditorState {
  return useSyncExternalStore(editor.subscribe, editor.getSnapshot, editor.getSnapshot);
}
