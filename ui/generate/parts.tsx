// Small pieces both columns of the Generate page share: the view switch, the list-row facts
// and the pointer drag onto a drop zone.

import { Grid2x2, List } from "lucide-react";
import { useRef } from "react";
import { CardActionCorners, type FileActionsHandle } from "../library/FileActionsMenu";
import type { LibraryItemDescription } from "./jobPlanning";

export const POINTER_DRAG_DISTANCE = 6;

export function ViewSwitch({
  legend,
  gridLabel,
  listLabel,
  value,
  onChange,
  disabled,
}: {
  legend: string;
  gridLabel: string;
  listLabel: string;
  value: "grid" | "list";
  onChange: (v: "grid" | "list") => void;
  disabled?: boolean;
}) {
  return (
    <fieldset className="generate-view-switch">
      <legend className="visually-hidden">{legend}</legend>
      <button type="button" className="icon-button" aria-label={gridLabel} aria-pressed={value === "grid"} data-tooltip={gridLabel} disabled={disabled} onClick={() => value !== "grid" && onChange("grid")}>
        <Grid2x2 size={15} aria-hidden="true" />
      </button>
      <button type="button" className="icon-button" aria-label={listLabel} aria-pressed={value === "list"} data-tooltip={listLabel} disabled={disabled} onClick={() => value !== "list" && onChange("list")}>
        <List size={15} aria-hidden="true" />
      </button>
    </fieldset>
  );
}

export function ItemDetails({ description }: { description: LibraryItemDescription }) {
  return (
    <div className="generate-item-details">
      <strong className="mockup-card-name">{description.name}</strong>
      {description.facts.length ? <span className="generate-item-facts">{description.facts.join(" · ")}</span> : null}
      {description.status ? (
        <span className={`generate-item-status${description.status.unsupported ? " unsupported" : ""}`}>{description.status.text}</span>
      ) : null}
      {description.path ? <span className="generate-item-path">{description.path}</span> : null}
    </div>
  );
}

/** A pointer drag from a tile onto a drop zone; the click that ends a drag is swallowed. */
export function use_pointer_drag(zone: string, onDrop: (key: string) => void) {
  const run = useRef<{ key: string; x: number; y: number; started: boolean; ghost: HTMLElement | null } | null>(null);
  const swallow = useRef(false);
  const dropRef = useRef(onDrop);
  dropRef.current = onDrop;
  const onPointerDown = (key: string, e: React.PointerEvent<HTMLElement>) => {
    if (e.button !== 0 || (e.target as HTMLElement).closest("button, input")) return;
    const el = e.currentTarget;
    run.current = { key, x: e.clientX, y: e.clientY, started: false, ghost: null };
    swallow.current = false;
    try {
      el.setPointerCapture(e.pointerId);
    } catch {
      // not every pointer can be captured; the document listeners below still follow it
    }
    const move = (ev: PointerEvent) => {
      const r = run.current;
      if (!r) return;
      if (!r.started && Math.hypot(ev.clientX - r.x, ev.clientY - r.y) > POINTER_DRAG_DISTANCE) {
        r.started = true;
        document.body.classList.add("generate-dragging");
      }
      const target = document.elementFromPoint(ev.clientX, ev.clientY)?.closest(`[data-generate-drop="${zone}"]`);
      document.querySelectorAll(`[data-generate-drop="${zone}"]`).forEach((z) => z.classList.toggle("drag-over", r.started && z === target));
    };
    const up = (ev: PointerEvent) => {
      const r = run.current;
      run.current = null;
      document.removeEventListener("pointermove", move, true);
      document.removeEventListener("pointerup", up, true);
      document.removeEventListener("pointercancel", up, true);
      document.body.classList.remove("generate-dragging");
      document.querySelectorAll(`[data-generate-drop="${zone}"]`).forEach((z) => z.classList.remove("drag-over"));
      if (!r?.started) return;
      swallow.current = true;
      const target = document.elementFromPoint(ev.clientX, ev.clientY)?.closest(`[data-generate-drop="${zone}"]`);
      if (target) dropRef.current(r.key);
    };
    document.addEventListener("pointermove", move, true);
    document.addEventListener("pointerup", up, true);
    document.addEventListener("pointercancel", up, true);
  };
  const consumeClick = () => {
    if (!swallow.current) return false;
    swallow.current = false;
    return true;
  };
  return { onPointerDown, consumeClick };
}

/** The actions menu corner of a tile, with the ref its context menu is opened through. */
export function FileCorners(props: Omit<Parameters<typeof CardActionCorners>[0], "menuRef"> & { menuRef?: React.RefObject<FileActionsHandle | null> }) {
  const own = useRef<FileActionsHandle | null>(null);
  return <CardActionCorners {...props} menuRef={props.menuRef ?? own} />;
}
