// The canvas toolbar (undo, redo, edit modes, automatic displacement) and the options bar
// (canvas size, alignment, warp anchors, displacement strength, opacity, blend mode).

import {
  AlignCenter,
  AlignEndHorizontal,
  AlignEndVertical,
  AlignStartHorizontal,
  AlignStartVertical,
  Eye,
  EyeOff,
  Grid3x3,
  Lock,
  LockOpen,
  Minus,
  Plus,
  Redo2,
  Scaling,
  Spline,
  Undo2,
  Waves,
  type LucideIcon,
} from "lucide-react";
import { useEffect, useState, type KeyboardEvent } from "react";
import { log_debug_event } from "../services/debugLog";
import { EDIT_MODES, edit_mode_row, next_edit_mode } from "./canvasView";
import type { CreatorEditor, EditMode } from "./creatorEditor";
import { use_editor_slice } from "./editorStore";
import { can_redo, can_undo } from "./creatorHistory";
import { ALIGNMENTS, BLEND_MODES, effective_alignment, type BlendMode, type CreatorPlacement, type PlacementAlignment } from "./creatorRecords";
import { parse_size_text } from "./geometry";
import { identity_warp_grid, is_identity_warp, warp_anchor_count, warp_segments, type WarpAxis } from "./warpGrid";

const MODE_ICONS: Record<EditMode, LucideIcon> = { resize: Scaling, warp: Spline, perspective: Grid3x3, preview: EyeOff };
const ALIGNMENT_ICONS: Record<PlacementAlignment, LucideIcon> = {
  center: AlignCenter,
  top: AlignStartHorizontal,
  bottom: AlignEndHorizontal,
  left: AlignStartVertical,
  right: AlignEndVertical,
};

export function CanvasToolbar({
  editor,
  mode,
  modeBeforePreview,
  selected,
  hasPhoto,
}: {
  editor: CreatorEditor;
  mode: EditMode;
  modeBeforePreview: EditMode | null;
  selected: CreatorPlacement | null;
  hasPhoto: boolean;
}) {
  const displacementOn = selected?.displacement === true;
  // The history's steps change at a drag's first step, which the page around does not render.
  const undoable = use_editor_slice(editor, (state) => can_undo(state.history));
  const redoable = use_editor_slice(editor, (state) => can_redo(state.history));
  return (
    <div className="canvas-toolbar" role="toolbar" aria-label="Canvas">
      {[
        { label: "Undo", tooltip: "Undo (Ctrl+Z or Cmd+Z)", testId: "creator-undo", Icon: Undo2, able: undoable, run: () => editor.undo() },
        { label: "Redo", tooltip: "Redo (Ctrl+Shift+Z or Cmd+Shift+Z)", testId: "creator-redo", Icon: Redo2, able: redoable, run: () => editor.redo() },
      ].map(({ label, tooltip, testId, Icon, able, run }) => (
        <button key={testId} type="button" className="icon-button history-button" aria-label={label} data-tooltip={tooltip} data-testid={testId} disabled={!able} onClick={run}>
          <Icon size={16} aria-hidden="true" />
        </button>
      ))}
      <div className="mode-switch" data-testid="creator-mode-switch">
        {EDIT_MODES.map((row) => {
          const Icon = MODE_ICONS[row.mode];
          const active = row.mode === mode;
          const text = active && row.activeLabel ? row.activeLabel : row.label;
          return (
            <button
              key={row.mode}
              type="button"
              className={active ? "control-pill active" : "control-pill"}
              aria-pressed={active}
              data-tooltip={row.title}
              data-testid={row.testId}
              disabled={row.needsSelection && !selected}
              onClick={() => {
                const next = next_edit_mode(mode, row.mode, modeBeforePreview, selected !== null);
                if (next === mode) return;
                editor.set_mode(next);
                log_debug_event("creator.mode.selected", { mode: next, previous: mode, placementId: selected?.id ?? null });
              }}
            >
              {row.mode === "preview" && active ? <Eye size={15} aria-hidden="true" /> : <Icon size={15} aria-hidden="true" />}
              <span className="creator-mode-label">{text}</span>
            </button>
          );
        })}
      </div>
      <button
        type="button"
        className={displacementOn ? "control-pill active" : "control-pill"}
        aria-pressed={displacementOn}
        data-testid="creator-displacement"
        data-tooltip={
          selected
            ? `Turn automatic displacement ${displacementOn ? "off" : "on"} for the selected placement`
            : "Select a placement to apply automatic displacement"
        }
        disabled={!selected || !hasPhoto}
        onClick={() => selected && editor.toggle_displacement(selected.id)}
      >
        <Waves size={15} aria-hidden="true" />
        <span className="creator-displacement-label">Auto displacement{selected ? (displacementOn ? " On" : " Off") : ""}</span>
      </button>
    </div>
  );
}

/** Whether the options bar shows: a photo, and a selection or a mode with options that needs none. */
export function options_bar_shown(hasPhoto: boolean, mode: EditMode, selected: CreatorPlacement | null): boolean {
  const row = edit_mode_row(mode);
  return hasPhoto && (selected !== null || (row.hasOptions && !row.needsSelection));
}

export function CreatorOptionsBar({
  editor,
  mode,
  selected,
  size,
  lock,
  onLockChange,
  onResampleError,
}: {
  editor: CreatorEditor;
  mode: EditMode;
  selected: CreatorPlacement | null;
  size: { width: number; height: number };
  lock: boolean;
  onLockChange: (locked: boolean) => void;
  onResampleError: (text: string | null) => void;
}) {
  const row = edit_mode_row(mode);
  const optionsLabel = row.hasOptions ? row.optionsLabel : "Canvas";
  return (
    <div className="creator-options-bar" role="toolbar" aria-label={`${optionsLabel} options`} data-testid="creator-options-bar" data-mode={mode}>
      {mode !== "resize" ? (
        <span className="creator-options-mode">{row.optionsLabel}</span>
      ) : (
        <>
          <CanvasSizeFields editor={editor} size={size} lock={lock} onLockChange={onLockChange} onResampleError={onResampleError} />
          {selected ? (
            <>
              <span className="creator-options-separator" aria-hidden="true" />
              <span className="creator-options-text">Alignment:</span>
              <div className="segmented creator-options-alignment" role="group" data-testid="creator-options-alignment">
                {ALIGNMENTS.map(({ value, label }) => {
                  const Icon = ALIGNMENT_ICONS[value];
                  const pressed = effective_alignment(selected) === value;
                  return (
                    <button
                      key={value}
                      type="button"
                      className={pressed ? "segment active" : "segment"}
                      aria-pressed={pressed}
                      aria-label={`Align ${label.toLowerCase()} in ${selected.label}`}
                      data-tooltip={`Place the design ${label.toLowerCase()} inside ${selected.label}`}
                      data-testid={`creator-options-alignment-${value}`}
                      onClick={() => editor.set_alignment(selected.id, value)}
                    >
                      <Icon size={15} aria-hidden="true" />
                    </button>
                  );
                })}
              </div>
              <span className="creator-options-separator" aria-hidden="true" />
            </>
          ) : null}
        </>
      )}
      {mode === "warp" && selected ? <WarpAnchorSteppers editor={editor} placement={selected} /> : null}
      {selected ? <PlacementSliders editor={editor} placement={selected} /> : null}
    </div>
  );
}

function CanvasSizeFields({
  editor,
  size,
  lock,
  onLockChange,
  onResampleError,
}: {
  editor: CreatorEditor;
  size: { width: number; height: number };
  lock: boolean;
  onLockChange: (locked: boolean) => void;
  onResampleError: (text: string | null) => void;
}) {
  const shown = { width: String(Math.round(size.width)), height: String(Math.round(size.height)) };
  const [text, setText] = useState(shown);
  useEffect(() => setText(shown), [shown.width, shown.height]); // eslint-disable-line react-hooks/exhaustive-deps

  const commit = (axis: "width" | "height") => {
    const value = parse_size_text(text[axis]);
    if (value === null || String(value) === shown[axis]) {
      setText(shown);
      return;
    }
    editor.resample_canvas(axis, value, lock).then(
      (outcome) => {
        if (outcome === "applied") onResampleError(null);
        else setText(shown);
      },
      (error: unknown) => {
        setText(shown);
        onResampleError(error instanceof Error ? error.message : String(error));
      },
    );
  };
  const field = (axis: "width" | "height") => {
    const name = axis === "width" ? "Width" : "Height";
    const onKey = (event: KeyboardEvent<HTMLInputElement>) => {
      if (event.key === "Enter") {
        event.preventDefault();
        commit(axis);
      } else if (event.key === "Escape") {
        event.preventDefault();
        event.stopPropagation();
        setText(shown);
      }
    };
    return (
      <label className="creator-size-field">
        <span aria-hidden="true">{axis === "width" ? "W" : "H"}</span>
        <input
          className="text-input"
          inputMode="decimal"
          data-testid={axis === "width" ? "creator-size-width" : "creator-size-height"}
          aria-label={`Mockup image ${axis}`}
          data-tooltip={`${name} of the mockup image (the canvas) in pixels — press Enter to resample the photo to it. This does not resize the container`}
          value={text[axis]}
          onChange={(event) => setText({ ...text, [axis]: event.target.value })}
          onKeyDown={onKey}
          onBlur={() => commit(axis)}
        />
      </label>
    );
  };
  return (
    <div className="creator-canvas-size">
      <span
        className="creator-options-text"
        data-testid="creator-canvas-size-label"
        data-tooltip="The size of the mockup image — the canvas the PSD is written at. Containers are resized with their corner handles"
      >
        Canvas size:
      </span>
      {field("width")}
      {field("height")}
      <button
        type="button"
        className="icon-button size-lock"
        aria-label="Lock the mockup image aspect ratio"
        aria-pressed={lock}
        data-testid="creator-size-lock"
        data-tooltip={
          lock
            ? "Mockup image aspect ratio locked — typing one size scales the other with it"
            : "Mockup image aspect ratio unlocked — width and height are set independently"
        }
        onClick={() => {
          onLockChange(!lock);
          log_debug_event("creator.canvasSize.lockAspect", { locked: !lock });
        }}
      >
        {lock ? <Lock size={15} aria-hidden="true" /> : <LockOpen size={15} aria-hidden="true" />}
      </button>
    </div>
  );
}

/** Whether the placement's warp is the starter mesh, which "Reset warp" would give again. */
function is_starter_mesh(placement: CreatorPlacement | undefined): boolean {
  const grid = placement?.warp ?? identity_warp_grid(1, 1);
  const segments = warp_segments(grid);
  return is_identity_warp(grid) && segments.u === 2 && segments.v === 2;
}

function WarpAnchorSteppers({ editor, placement }: { editor: CreatorEditor; placement: CreatorPlacement }) {
  const grid = placement.warp ?? identity_warp_grid(1, 1);
  // The mesh's nodes move while a drag runs, and this bar is not rendered at its steps.
  const id = placement.id;
  const resetDisabled = use_editor_slice(editor, (state) => is_starter_mesh(state.history.present.placements.find((p) => p.id === id)));
  const axes: Array<{ axis: WarpAxis; label: string; remove: string; add: string }> = [
    { axis: "u", label: "Horizontal", remove: "Remove a horizontal warp anchor", add: "Add a horizontal warp anchor" },
    { axis: "v", label: "Vertical", remove: "Remove a vertical warp anchor", add: "Add a vertical warp anchor" },
  ];
  return (
    <div className="creator-warp-steppers">
      {axes.map(({ axis, label, remove, add }) => {
        const count = warp_anchor_count(grid, axis);
        return (
          <div key={axis} className="warp-stepper" role="group" aria-label={label}>
            <span className="creator-options-text">{label}</span>
            <button
              type="button"
              className="icon-button icon-button-compact"
              aria-label={remove}
              data-tooltip={`${remove} — fewer grid lines, a smoother warp`}
              disabled={count <= 0}
              onClick={() => editor.set_anchor_count(placement.id, axis, count - 1)}
            >
              <Minus size={14} aria-hidden="true" />
            </button>
            <span className="warp-stepper-count tabular" data-testid={`creator-warp-anchors-${axis}`} data-tooltip={`${label} warp anchors`}>
              {count}
            </span>
            <button
              type="button"
              className="icon-button icon-button-compact"
              aria-label={add}
              data-tooltip={`${add} — more grid lines, finer control`}
              disabled={count + 1 >= 6}
              onClick={() => editor.set_anchor_count(placement.id, axis, count + 1)}
            >
              <Plus size={14} aria-hidden="true" />
            </button>
          </div>
        );
      })}
      <button
        type="button"
        className="button button-secondary button-compact"
        data-tooltip="Flatten the warp mesh back to the grid it started on"
        disabled={resetDisabled}
        onClick={() => editor.reset_warp(placement.id)}
      >
        Reset warp
      </button>
      <span className="creator-options-separator" aria-hidden="true" />
    </div>
  );
}

function PlacementSliders({ editor, placement }: { editor: CreatorEditor; placement: CreatorPlacement }) {
  const { id, label } = placement;
  const strength = placement.displacementStrength ?? 100;
  const end = () => editor.finish_gesture();
  return (
    <>
      <label className="creator-options-displacement creator-options-slider">
        <span>Displacement strength</span>
        <input
          type="range"
          className="range"
          min={0}
          max={200}
          step={1}
          aria-label="Auto displacement strength"
          aria-valuetext={`${strength}%`}
          data-tooltip="Strength of automatic displacement. 100% is the original effect; 0% removes it."
          value={strength}
          disabled={!placement.displacement}
          style={{ ["--zoom-fill" as string]: `${(strength / 200) * 100}%` }}
          onChange={(event) => editor.set_displacement_strength(id, Number(event.target.value))}
          onPointerUp={end}
          onPointerCancel={end}
          onKeyUp={end}
          onBlur={end}
        />
        <output className="tabular">{strength}%</output>
      </label>
      <label className="creator-options-opacity creator-options-slider" data-testid="creator-options-opacity-group">
        <span>Opacity</span>
        <input
          type="range"
          className="range"
          min={0}
          max={1}
          step={0.01}
          aria-label={`Opacity of ${label}`}
          data-testid="creator-options-opacity"
          data-tooltip={`How opaque ${label}'s design is over the mockup photo`}
          value={placement.opacity}
          style={{ ["--zoom-fill" as string]: `${placement.opacity * 100}%` }}
          onChange={(event) => editor.set_opacity(id, Number(event.target.value))}
          onPointerUp={end}
          onBlur={end}
        />
        <output className="tabular" data-testid="creator-options-opacity-value" data-tooltip={`Current opacity of ${label}`}>
          {Math.round(placement.opacity * 100)}%
        </output>
      </label>
      <span className="creator-options-separator" aria-hidden="true" />
      <label className="creator-options-blend">
        <span>Blend</span>
        <select
          className="select"
          aria-label={`Blend mode of ${label}`}
          data-testid="creator-options-blend"
          data-tooltip={`How ${label}'s design blends into the mockup photo — Multiply keeps the fabric texture`}
          value={placement.blendMode}
          onChange={(event) => editor.set_blend_mode(id, event.target.value as BlendMode)}
        >
          {BLEND_MODES.map((mode) => (
            <option key={mode.value} value={mode.value}>
              {mode.label}
            </option>
          ))}
        </select>
      </label>
    </>
  );
}
