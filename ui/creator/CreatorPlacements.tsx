// The Placements panel: one entry per placement with its number, name, design, visibility and
// remove buttons; the selected entry shows its design and the Change button.

import { Eye, EyeOff, ImageIcon, Plus, Trash2 } from "lucide-react";
import { useEffect, useLayoutEffect, useRef, useState, type DragEvent, type KeyboardEvent, type MouseEvent } from "react";
import { log_debug_event } from "../services/debugLog";
import { file_name_of } from "../services/localFiles";
import type { CreatorEditor } from "./creatorEditor";
import { effective_alignment, placement_design, type CreatorDocument, type CreatorPlacement } from "./creatorRecords";
import { display_color } from "./geometry";

export const PLACEMENT_DRAG_TYPE = "application/x-wendelark-design";

export function design_name(placement: CreatorPlacement, doc: CreatorDocument): string {
  const design = placement_design(doc, placement);
  if (design.path) return file_name_of(design.path);
  return design.label || "dropped image";
}

/** The note shown when the shown placements do not share one alignment. */
export function mixed_alignment_note(placements: readonly CreatorPlacement[]): string | null {
  const shown = placements.filter((p) => !p.hidden);
  if (shown.length === 0) return null;
  const first = effective_alignment(shown[0]!);
  if (shown.every((p) => effective_alignment(p) === first)) return null;
  return `${shown[0]!.label || "The first placement"} and other placements keep their own alignment.`;
}

export interface RenameRequest {
  id: string;
  counter: number;
}

interface PanelProps {
  editor: CreatorEditor;
  doc: CreatorDocument;
  selectedId: string | null;
  hasPhoto: boolean;
  active: boolean;
  renameRequest: RenameRequest | null;
  dropTargetId: string | null;
  onContextMenu: (event: MouseEvent, placement: CreatorPlacement) => void;
  onPanelContextMenu: (event: MouseEvent) => void;
  onChangeDesign: (id: string) => void;
  onEntryDragStart: (id: string) => void;
  onEntryDragEnd: () => void;
  onEntryDragOver: (id: string | null) => void;
  onEntryDrop: (id: string, transfer: DataTransfer) => void;
}

export function CreatorPlacementsPanel(props: PanelProps) {
  const { editor, doc, selectedId, hasPhoto, active } = props;
  const list = useRef<HTMLDivElement | null>(null);
  const note = mixed_alignment_note(doc.placements);

  // Keep the selected entry in view while this tab is shown, measured in layout pixels.
  useLayoutEffect(() => {
    const container = list.current?.closest<HTMLElement>(".creator-tab-panel");
    if (!active || !selectedId || !container) return;
    const entry = container.querySelector<HTMLElement>(`[data-creator-placement-id="${CSS.escape(selectedId)}"]`);
    if (!entry) return;
    const ratio = container.offsetHeight > 0 ? container.getBoundingClientRect().height / container.offsetHeight : 1;
    const box = container.getBoundingClientRect();
    const item = entry.getBoundingClientRect();
    const above = (box.top - item.top) / (ratio || 1);
    const below = (item.bottom - box.bottom) / (ratio || 1);
    if (above > 0) container.scrollTop -= above;
    else if (below > 0) container.scrollTop += Math.min(below, -above);
  }, [active, selectedId]);

  return (
    <section className="creator-group creator-units-group" aria-label="Placements" onContextMenu={props.onPanelContextMenu}>
      <div className="creator-group-head">
        <h3
          tabIndex={0}
          data-tooltip="Each design owns one placement. A placement defines where its design appears on the mockup. Select a placement to edit it. Use Add to create another placement, Change to replace its image, the eye to show or hide it, and the trash button to remove it."
        >
          Placements
        </h3>
        <span className="creator-group-count" data-testid="creator-placement-count" data-tooltip="Designs placed on this mockup">
          {doc.placements.length}
        </span>
        <button
          type="button"
          className="button button-secondary button-compact"
          aria-label="Add design"
          data-tooltip="Add a new placement with default artwork. Change replaces artwork in an existing placement."
          disabled={!hasPhoto}
          onClick={() => editor.add_placement()}
        >
          <Plus size={14} aria-hidden="true" />
          Add
        </button>
      </div>
      {doc.placements.length === 0 ? (
        <p className="muted">
          {hasPhoto ? "Add a placement, then choose its artwork in Designs." : "Import a mockup image to start placing designs."}
        </p>
      ) : (
        <div className="creator-design-list" ref={list}>
          {doc.placements.map((placement, index) => (
            <CreatorPlacementEntry key={placement.id} {...props} placement={placement} position={index + 1} selected={placement.id === selectedId} />
          ))}
        </div>
      )}
      {note ? (
        <p className="creator-group-note" data-testid="creator-alignment-mixed">
          {note}
        </p>
      ) : null}
    </section>
  );
}

function CreatorPlacementEntry(props: PanelProps & { placement: CreatorPlacement; position: number; selected: boolean }) {
  const { editor, doc, placement, position: n, selected, renameRequest } = props;
  const label = placement.label;
  const [renaming, setRenaming] = useState(false);
  const [dropActive, setDropActive] = useState(false);
  const input = useRef<HTMLInputElement | null>(null);
  const design = placement_design(doc, placement);
  const name = design_name(placement, doc);
  const hidden = placement.hidden === true;

  useEffect(() => {
    if (renameRequest && renameRequest.id === placement.id) setRenaming(true);
  }, [renameRequest, placement.id]);

  useEffect(() => {
    if (!renaming) return;
    input.current?.focus();
    input.current?.select();
  }, [renaming]);

  const select = () => {
    log_debug_event("creator.placementSelection.clicked", { id: placement.id, label });
    editor.select(placement.id);
    log_debug_event("creator.placementSelection.complete", { id: placement.id, label });
  };
  const closeRename = () => {
    setRenaming(false);
    editor.finish_gesture();
  };
  const onNameKey = (event: KeyboardEvent<HTMLInputElement>) => {
    if (event.key === "Enter" || event.key === "Escape") {
      event.preventDefault();
      event.stopPropagation();
      closeRename();
    }
  };
  const onSelectKey = (event: KeyboardEvent<HTMLButtonElement>) => {
    if (event.key === "F2") {
      event.preventDefault();
      select();
      setRenaming(true);
    }
  };
  const classes = ["creator-design-entry"];
  if (selected) classes.push("selected");
  if (hidden) classes.push("hidden-unit");
  if (dropActive) classes.push("drop-active");
  const badge = (
    <span className="placement-number" style={{ background: display_color(n - 1), color: "#ffffff" }}>
      {n}
    </span>
  );

  const onDragOver = (event: DragEvent) => {
    event.preventDefault();
    event.stopPropagation();
    if (!dropActive) setDropActive(true);
    props.onEntryDragOver(placement.id);
  };

  return (
    <section
      className={classes.join(" ")}
      aria-label={`Design ${n}: ${label}`}
      data-testid={`creator-design-entry-${placement.id}`}
      data-creator-placement-id={placement.id}
      onContextMenu={(event) => props.onContextMenu(event, placement)}
      onDragOver={onDragOver}
      onDragLeave={() => {
        setDropActive(false);
        props.onEntryDragOver(null);
      }}
      onDrop={(event) => {
        event.preventDefault();
        event.stopPropagation();
        setDropActive(false);
        props.onEntryDrop(placement.id, event.dataTransfer);
      }}
    >
      <div
        className="creator-design-entry-head"
        draggable={!renaming}
        onDragStart={(event) => {
          event.dataTransfer.setData(PLACEMENT_DRAG_TYPE, placement.id);
          event.dataTransfer.effectAllowed = "move";
          editor.select(placement.id);
          props.onEntryDragStart(placement.id);
          log_debug_event("creator.designUnit.dragStart", { id: placement.id });
        }}
        onDragEnd={() => props.onEntryDragEnd()}
      >
        {renaming ? (
          <div className="creator-design-entry-select editing">
            {badge}
            <input
              ref={input}
              className="creator-design-entry-label-input text-input"
              aria-label="Label"
              data-tooltip="Name of this placement — it becomes the smart-object layer name in the PSD"
              value={label}
              onChange={(event) => editor.rename(placement.id, event.target.value)}
              onKeyDown={onNameKey}
              onBlur={closeRename}
            />
          </div>
        ) : (
          <button
            type="button"
            className="creator-design-entry-select"
            data-tooltip={`Select ${label}, or drag it onto the canvas to place it`}
            onClick={(event) => {
              const onLabel = (event.target as Element).closest(".creator-design-entry-label");
              if (selected && onLabel) {
                setRenaming(true);
                return;
              }
              select();
            }}
            onKeyDown={onSelectKey}
          >
            {badge}
            <span className="creator-design-entry-text">
              <span
                className="creator-design-entry-label"
                data-tooltip={selected ? `Click to rename ${label} (F2)` : "Select this design, then click the name to rename it (F2)"}
              >
                {label}
              </span>
              <span className="creator-design-entry-name" data-tooltip={name}>
                {name}
              </span>
            </span>
          </button>
        )}
        <button
          type="button"
          className="icon-button icon-button-compact"
          aria-pressed={hidden}
          aria-label={hidden ? `Show ${label}` : `Hide ${label}`}
          data-tooltip={hidden ? `Show ${label} on the canvas and in the saved PSD` : `Hide ${label} from the canvas and from the saved PSD`}
          data-testid={`creator-placement-visibility-${placement.id}`}
          onClick={() => editor.set_hidden(placement.id, !hidden)}
        >
          {hidden ? <EyeOff size={15} aria-hidden="true" /> : <Eye size={15} aria-hidden="true" />}
        </button>
        <button
          type="button"
          className="icon-button icon-button-compact creator-design-entry-remove"
          aria-label={`Remove design ${n}`}
          data-tooltip={`Remove ${label} and its placement from this mockup`}
          onClick={() => editor.delete_placement(placement.id)}
        >
          <Trash2 size={15} aria-hidden="true" />
        </button>
      </div>
      {selected ? (
        <div className="creator-design-entry-settings">
          <div className="creator-design-entry-preview" data-testid={`creator-design-preview-${placement.id}`} data-tooltip={name}>
            {design ? (
              <img src={design.previewUrl} alt="" draggable={false} />
            ) : (
              <span className="creator-design-entry-empty" data-tooltip="No design on this placement yet — use Change to pick one">
                <ImageIcon size={16} aria-hidden="true" /> No design yet
              </span>
            )}
          </div>
          <button
            type="button"
            className="button button-secondary button-compact"
            aria-label={`Change design ${n}`}
            data-tooltip={`Change the artwork on ${label}`}
            onClick={() => props.onChangeDesign(placement.id)}
          >
            <ImageIcon size={14} aria-hidden="true" />
            Change
          </button>
        </div>
      ) : null}
    </section>
  );
}
