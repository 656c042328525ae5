// The parts of the creator that show the document's geometry as it is at each step of a drag:
// the canvas with its live composite, and the selected placement's quick actions. Each reads
// the editor itself, so a drag's steps re-render these and not the page around them.

import { Copy, Eye, EyeOff, Trash2 } from "lucide-react";
import { memo, useEffect, useState, type MutableRefObject } from "react";
import { place_quick_actions, type CanvasView, type QuickActionObstacle, type ViewSize } from "./canvasView";
import { CreatorCanvas, type CreatorCanvasCallbacks } from "./CreatorCanvas";
import { use_composite_preview } from "./compositePreview";
import { selected_placement, type CreatorEditor, type DecodedImage } from "./creatorEditor";
import type { DesignRasters } from "./creatorRasters";
import { use_editor_state } from "./editorStore";
import { hold_frames } from "./frameQueue";
import { placement_outline, rotation_handle_point, unit_to_document, type Size } from "./geometry";
import { identity_warp_grid, warp_edge_nodes } from "./warpGrid";

export interface CreatorLiveCanvasProps {
  editor: CreatorEditor;
  photo: DecodedImage | null;
  size: Size;
  rasters: DesignRasters;
  view: CanvasView;
  viewport: ViewSize;
  dropTargetId: string | null;
  callbacks: CreatorCanvasCallbacks;
}

/** The canvas over the live composite; its props stay the same objects while a drag runs. */
export const CreatorLiveCanvas = memo(function CreatorLiveCanvas({ editor, photo, size, rasters, view, viewport, dropTargetId, callbacks }: CreatorLiveCanvasProps) {
  const state = use_editor_state(editor);
  const doc = state.history.present;
  const selected = selected_placement(doc.placements, state.selection);
  const preview = use_composite_preview(photo, size, doc.placements, rasters, state.dragging);
  // A drag's moves are drawn in the frame after each: the frames keep coming while it runs.
  useEffect(() => (state.dragging ? hold_frames() : undefined), [state.dragging]);
  return (
    <CreatorCanvas
      placements={doc.placements}
      selectedId={selected?.id ?? null}
      mode={state.mode}
      docSize={size}
      image={preview?.canvas ?? photo}
      imageVersion={preview?.version ?? 0}
      view={view}
      viewport={viewport}
      dropTargetId={dropTargetId}
      callbacks={callbacks}
    />
  );
});

/**
 * The selected placement's hide, duplicate and delete buttons beside it; none from a press on
 * the canvas (`hold` is set to what the press calls) until the pointer is released.
 */
export function PlacementQuickActions({ editor, view, viewport, hold }: { editor: CreatorEditor; view: CanvasView; viewport: ViewSize; hold: MutableRefObject<() => void> }) {
  const state = use_editor_state(editor);
  const [pointerHeld, setPointerHeld] = useState(false);
  useEffect(() => {
    hold.current = () => setPointerHeld(true);
    return () => {
      hold.current = () => undefined;
    };
  }, [hold]);
  useEffect(() => {
    if (!pointerHeld) return;
    const release = () => setPointerHeld(false);
    window.addEventListener("pointerup", release);
    window.addEventListener("pointercancel", release);
    window.addEventListener("blur", release);
    return () => {
      window.removeEventListener("pointerup", release);
      window.removeEventListener("pointercancel", release);
      window.removeEventListener("blur", release);
    };
  }, [pointerHeld]);
  const selected = selected_placement(state.history.present.placements, state.selection);
  const mode = state.mode;
  if (!selected || mode === "preview" || pointerHeld || viewport.width <= 0) return null;
  const toScreen = (p: { x: number; y: number }) => ({ x: view.x + p.x * view.zoom, y: view.y + p.y * view.zoom });
  const outline: number[] = [];
  const flat = placement_outline(selected);
  for (let i = 0; i + 1 < flat.length; i += 2) {
    const s = toScreen({ x: flat[i]!, y: flat[i + 1]! });
    outline.push(s.x, s.y);
  }
  const obstacles: QuickActionObstacle[] = [];
  if (!selected.hidden) for (const c of selected.targetQuad) obstacles.push({ ...toScreen(c), reach: 24 });
  if (mode === "warp") {
    const grid = selected.warp ?? identity_warp_grid(1, 1);
    for (const node of warp_edge_nodes(grid)) {
      try {
        obstacles.push({ ...toScreen(unit_to_document(selected.targetQuad, node.point)), reach: 16 });
      } catch {
        // A quad without a mapping has no nodes to avoid.
      }
    }
  } else {
    obstacles.push({ ...toScreen(rotation_handle_point(selected.targetQuad, 34 / (view.zoom || 1))), reach: 24 });
  }
  const place = place_quick_actions(viewport, outline, obstacles);
  if (!place) return null;
  const { left, top } = place;
  const fits = place.side === "right";
  const hidden = selected.hidden === true;
  return (
    <div
      className="creator-placement-quick-actions"
      data-testid="creator-placement-quick-actions"
      role="toolbar"
      aria-orientation="vertical"
      aria-label={`${selected.label} actions`}
      data-side={fits ? "right" : "left"}
      style={{ left, top }}
      onPointerDown={(event) => event.stopPropagation()}
    >
      <button
        type="button"
        className="icon-button"
        aria-pressed={hidden}
        aria-label={hidden ? "Show placement" : "Hide placement"}
        data-tooltip={hidden ? `Show ${selected.label} on the canvas and in the saved PSD` : `Hide ${selected.label} from the canvas and from the saved PSD`}
        data-testid="creator-placement-quick-actions-hide"
        onClick={() => editor.set_hidden(selected.id, !hidden)}
      >
        {hidden ? <EyeOff size={15} aria-hidden="true" /> : <Eye size={15} aria-hidden="true" />}
      </button>
      <button
        type="button"
        className="icon-button"
        aria-label="Duplicate placement"
        data-tooltip={`Duplicate ${selected.label} with the same artwork, shape and settings`}
        data-testid="creator-placement-quick-actions-duplicate"
        onClick={() => editor.duplicate(selected.id)}
      >
        <Copy size={15} aria-hidden="true" />
      </button>
      <button
        type="button"
        className="icon-button"
        aria-label="Delete placement"
        data-tooltip={`Delete ${selected.label} from this mockup. Undo brings it back.`}
        data-testid="creator-placement-quick-actions-delete"
        onClick={() => editor.delete_placement(selected.id)}
      >
        <Trash2 size={15} aria-hidden="true" />
      </button>
    </div>
  );
}
