// Small pieces both columns of the Generate page share: the view switch, the list-row facts
// and the drag of a tile onto a drop zone.

import { Grid2x2, List, Search } from "lucide-react";
import { useRef, type ReactNode } from "react";
import { log_debug_event } from "../services/debugLog";
import { CardActionCorners, FileActionsMenu, QuickDeleteButton, type ActionsMenuRegistry } from "../library/FileActionsMenu";
import { file_action_list } from "../library/fileKinds";
import { SectionDeleteControl, type SectionDeleteConfig } from "../library/SectionDeleteControl";
import type { SectionItem } from "../library/sectionDelete";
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

/**
 * A column's head: icon, title, count and section delete, then its tools: select or deselect
 * every shown file, the search box, the view switch and the column's own buttons.
 */
export function ColumnHead({
  icon,
  title,
  count,
  countTestId,
  countTooltip,
  titleExtra,
  remove,
  noun,
  selectAll,
  search,
  view,
  children,
}: {
  icon: ReactNode;
  title: string;
  count: ReactNode;
  countTestId: string;
  countTooltip: string;
  /** Shown between the title and the count. */
  titleExtra?: ReactNode;
  /** Section delete of the column's files: what it logs, and what follows a delete. */
  remove: (Omit<SectionDeleteConfig, "compact" | "onDone"> & { debugEvent: string; onRemoved: (removed: SectionItem[]) => void }) | null;
  /** The column's files in the plural and singular ("designs", "design"). */
  noun: [string, string];
  selectAll: { shown: boolean; all: boolean; disabled: boolean; onToggle: () => void };
  search: { value: string; disabled: boolean; onChange: (value: string) => void };
  view: Parameters<typeof ViewSwitch>[0];
  children?: ReactNode;
}) {
  const [plural, singular] = noun;
  return (
    <header className="generate-column-head">
      <div className="generate-column-title">
        <span className="library-section-icon" aria-hidden="true">
          {icon}
        </span>
        <h2>{title}</h2>
        {titleExtra}
        <span className="pipeline-count" data-testid={countTestId} data-tooltip={countTooltip}>
          {count}
        </span>
        {remove ? (
          <SectionDeleteControl
            {...remove}
            compact
            onDone={(removed, failed) => {
              log_debug_event(remove.debugEvent, { removed: removed.length, failed: failed.length });
              remove.onRemoved(removed);
            }}
          />
        ) : null}
      </div>
      <div className="generate-column-tools">
        {selectAll.shown ? (
          <button
            type="button"
            data-tooltip={selectAll.all ? `Clear the selection for the ${plural} shown here.` : `Select every ${singular} shown here.`}
            disabled={selectAll.disabled}
            onClick={selectAll.onToggle}
          >
            {selectAll.all ? "Deselect all" : "Select all"}
          </button>
        ) : null}
        <label className="library-search">
          <Search size={15} aria-hidden="true" />
          <input
            type="search"
            aria-label={`Search ${plural}`}
            placeholder="Search…"
            data-tooltip={`Filter the ${plural} below by file name`}
            value={search.value}
            disabled={search.disabled}
            onChange={(e) => search.onChange(e.target.value)}
          />
        </label>
        <ViewSwitch {...view} />
        {children}
      </div>
    </header>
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
function use_pointer_drag(zone: string, onDrop: (key: string) => void) {
  const run = useRef<{ key: string; x: number; y: number; started: boolean } | null>(null);
  const stop = useRef<(() => void) | null>(null);
  const swallow = useRef(false);
  const dropRef = useRef(onDrop);
  dropRef.current = onDrop;
  const onPointerDown = (key: string, e: React.PointerEvent<HTMLElement>) => {
    if (e.button !== 0 || (e.target as HTMLElement).closest("button, input")) return;
    stop.current?.();
    const el = e.currentTarget;
    run.current = { key, x: e.clientX, y: e.clientY, started: false };
    swallow.current = false;
    try {
      el.setPointerCapture(e.pointerId);
    } catch {
      // not every pointer can be captured; the document listeners below still follow it
    }
    const zones = () => document.querySelectorAll(`[data-generate-drop="${zone}"]`);
    const zoneAt = (ev: PointerEvent) => document.elementFromPoint(ev.clientX, ev.clientY)?.closest(`[data-generate-drop="${zone}"]`);
    const move = (ev: PointerEvent) => {
      const r = run.current;
      if (!r) return;
      if (!r.started && Math.hypot(ev.clientX - r.x, ev.clientY - r.y) > POINTER_DRAG_DISTANCE) {
        r.started = true;
        document.body.classList.add("generate-dragging");
      }
      const target = zoneAt(ev);
      zones().forEach((z) => z.classList.toggle("drag-over", r.started && z === target));
    };
    const end = () => {
      run.current = null;
      stop.current = null;
      document.removeEventListener("pointermove", move, true);
      document.removeEventListener("pointerup", up, true);
      document.removeEventListener("pointercancel", up, true);
      document.body.classList.remove("generate-dragging");
      zones().forEach((z) => z.classList.remove("drag-over"));
    };
    const up = (ev: PointerEvent) => {
      const r = run.current;
      end();
      if (!r?.started) return;
      swallow.current = true;
      if (zoneAt(ev)) dropRef.current(r.key);
    };
    stop.current = end;
    document.addEventListener("pointermove", move, true);
    document.addEventListener("pointerup", up, true);
    document.addEventListener("pointercancel", up, true);
  };
  const consumeClick = () => {
    if (!swallow.current) return false;
    swallow.current = false;
    return true;
  };
  /** Ends a pointer drag without a drop (a native drag took over). */
  const cancel = () => stop.current?.();
  return { onPointerDown, consumeClick, cancel };
}

/**
 * A tile's one drag onto a drop zone: HTML drag and drop with the page's drag type, or, where
 * the web view starts no native drag, the pointer fallback; a native drag that starts ends the
 * pointer one, so a drag never lands twice.
 */
export function use_tile_drag(zone: string, type: string, onDrop: (key: string) => void) {
  const pointer = use_pointer_drag(zone, onDrop);
  const props = (key: string, enabled: boolean) => ({
    draggable: enabled,
    onDragStart: (e: React.DragEvent<HTMLElement>) => {
      pointer.cancel();
      e.dataTransfer.setData(type, key);
      e.dataTransfer.effectAllowed = "copy";
    },
    onPointerDown: enabled ? (e: React.PointerEvent<HTMLElement>) => pointer.onPointerDown(key, e) : undefined,
  });
  return { props, consumeClick: pointer.consumeClick };
}

type CornerProps = Omit<Parameters<typeof CardActionCorners>[0], "menuRef" | "onQuickDelete">;

function quick_delete(registry: ActionsMenuRegistry, menuKey: string): () => void {
  return () => {
    log_debug_event("render.item.quickDelete", { key: menuKey });
    registry.startDelete(menuKey);
  };
}

/** The actions menu and quick delete in a tile's corners, kept in the page's registry under `menuKey`. */
export function FileCorners({ registry, menuKey, ...props }: CornerProps & { registry: ActionsMenuRegistry; menuKey: string }) {
  return <CardActionCorners {...props} menuRef={registry.ref(menuKey)} onQuickDelete={quick_delete(registry, menuKey)} />;
}

/** The same two controls in line, for a chip or a compact row. */
export function InlineFileActions({ registry, menuKey, adapter, root, kind, file, busy, onMutated, onError }: CornerProps & { registry: ActionsMenuRegistry; menuKey: string }) {
  const canDelete = file_action_list(kind, adapter).some((a) => a.id === "delete");
  return (
    <span className="generate-inline-actions" onClick={(e) => e.stopPropagation()}>
      <FileActionsMenu ref={registry.ref(menuKey)} adapter={adapter} root={root} kind={kind} file={file} disabled={busy} onMutated={onMutated} onError={onError} />
      {canDelete ? (
        <QuickDeleteButton name={file.name} busy={busy} size={13} onClick={quick_delete(registry, menuKey)} />
      ) : null}
    </span>
  );
}
