// Where the creator's images come from: the library's "Mockup images" and "Designs" walls
// (searchable tiles that are clicked, dragged onto the canvas or imported into), files dropped
// on the window or the canvas, and picked files.

import { Check, ImageIcon, Pin, Plus, RefreshCw, Search } from "lucide-react";
import { useEffect, useMemo, useRef, useState, useSyncExternalStore, type MouseEvent, type PointerEvent, type ReactNode } from "react";
import type { DesktopAdapter } from "../services/adapter";
import { library_store_for, type LibraryStore, type LibraryStoreState } from "../services/libraryStore";
import { mockup_images_root_of } from "../services/libraryRoots";
import type { LibraryImportState } from "../services/libraryImport";
import type { DesignSet } from "../services/libraryTypes";
import { FileActionsMenu, type FileActionsHandle, type LeadingAction } from "../library/FileActionsMenu";
import { file_tooltip_text } from "../shell/kit/placement";
import { DEFAULT_DESIGN, is_default_design_tile, type CreatorDesign } from "./creatorRecords";
import { decode_image, natural_size } from "./creatorRasters";

export const LIBRARY_DESIGN_DRAG_TYPE = "application/x-wendelark-library-design";
const IMAGE_NAME = /\.(png|jpe?g|webp)$/i;

export interface CreatorLibraryTileData {
  path: string;
  name: string;
  setName: string;
}

export interface WallStatus {
  tone: "success" | "error" | "info";
  text: string;
}

export interface LibrarySource {
  available: boolean;
  tiles: CreatorLibraryTileData[];
  busy: boolean;
  error: string;
  root: string;
  refresh: () => Promise<void>;
}

export function is_image_path(name: string): boolean {
  return IMAGE_NAME.test(name);
}

export function tiles_of(sets: readonly DesignSet[]): CreatorLibraryTileData[] {
  return sets.flatMap((set) => set.designFiles.map((file) => ({ path: file.path, name: file.name, setName: set.name })));
}

export function filter_tiles(tiles: readonly CreatorLibraryTileData[], query: string): CreatorLibraryTileData[] {
  const q = query.trim().toLowerCase();
  if (q === "") return [...tiles];
  return tiles.filter((t) => t.name.toLowerCase().includes(q) || t.setName.toLowerCase().includes(q));
}

export function import_status_text(state: LibraryImportState, nouns: [string, string]): WallStatus {
  const total = state.items.length;
  if (state.phase === "importing") {
    const k = Math.min(state.processed + 1, total);
    const current = state.currentIndex !== null ? state.items[state.currentIndex] : undefined;
    return { tone: "info", text: `Adding ${k} of ${total}${current ? ` — ${current.name}` : ""}…` };
  }
  const added = state.added.length;
  let text = `Added ${added} ${added === 1 ? nouns[0] : nouns[1]} to the library.`;
  if (state.errors.length > 0) text += ` ${state.errors.length} failed: ${state.errors.join("; ")}`;
  if (state.skipped.length > 0) text += ` Skipped: ${state.skipped.join("; ")}`;
  if (state.unreadable.length > 0) text += ` Not readable images: ${state.unreadable.map((u) => `${u.name}: ${u.reason}`).join("; ")}`;
  return { tone: state.errors.length > 0 ? "error" : "success", text };
}

/** The library store of the page's adapter, pointed at the creator's library root. */
export function use_creator_library(designLibrary: { adapter: DesktopAdapter; libraryRoot: string }) {
  const { adapter, libraryRoot } = designLibrary;
  const store: LibraryStore = library_store_for(adapter);
  const state: LibraryStoreState = useSyncExternalStore(store.subscribe, store.getState, store.getState);
  useEffect(() => store.connect(), [store]);
  useEffect(() => store.setRoots(libraryRoot), [store, libraryRoot]);
  const mockupRoot = libraryRoot.trim() === "" ? "" : mockup_images_root_of(libraryRoot);
  // The same objects while the store's state stays: the page's walls are kept between its renders.
  const hasDesigns = typeof adapter.listDesignSets === "function";
  const designs = useMemo<LibrarySource>(
    () => ({
      available: hasDesigns && state.designsRoot !== "",
      tiles: tiles_of(state.designSets),
      busy: state.designBusy,
      error: state.error,
      root: state.designsRoot,
      refresh: () => store.listDesigns(),
    }),
    [hasDesigns, state.designsRoot, state.designSets, state.designBusy, state.error, store],
  );
  const hasMockupImages = typeof adapter.listMockupImageSets === "function";
  const mockupImages = useMemo<LibrarySource>(
    () => ({
      available: hasMockupImages && mockupRoot !== "",
      tiles: tiles_of(state.mockupImageSets),
      busy: state.mockupImageBusy,
      error: state.mockupImageError,
      root: mockupRoot,
      refresh: () => store.listMockupImages(),
    }),
    [hasMockupImages, mockupRoot, state.mockupImageSets, state.mockupImageBusy, state.mockupImageError, store],
  );
  return { designs, mockupImages, beginWork: () => store.beginWork() };
}

/** A library tile as a design: the default tile gives the built-in design, any other the file's pixels. */
export async function load_tile(adapter: DesktopAdapter, tile: CreatorLibraryTileData): Promise<CreatorDesign | null> {
  if (is_default_design_tile(tile)) return DEFAULT_DESIGN;
  if (!adapter.loadImageFromPath) return null;
  const loaded = await adapter.loadImageFromPath(tile.path);
  if (!loaded) return null;
  let image;
  try {
    image = await decode_image(loaded.previewUrl);
  } catch (error) {
    URL.revokeObjectURL(loaded.previewUrl);
    throw error;
  }
  const { width, height } = natural_size(image);
  return { path: tile.path, previewUrl: loaded.previewUrl, label: tile.name, width, height };
}

// ---- the wall and its tiles

export interface TileDragHandlers {
  onDragMove: (x: number, y: number) => void;
  onDrop: (x: number, y: number) => void;
  onCancel: () => void;
}

export function CreatorLibraryTile({
  tile,
  testId,
  pinned,
  previewUrl,
  applied,
  mayUse,
  onUse,
  drag,
  onContextMenu,
  menu,
}: {
  tile: CreatorLibraryTileData;
  testId: string;
  pinned: boolean;
  previewUrl: string | null;
  applied: boolean;
  mayUse: boolean;
  onUse: () => void;
  drag: TileDragHandlers;
  onContextMenu: (event: MouseEvent) => void;
  menu?: ReactNode;
}) {
  const press = useRef<{ id: number; x: number; y: number; dragging: boolean } | null>(null);
  const suppressClick = useRef(false);
  const [failedPreview, setFailedPreview] = useState<string | null>(null);

  useEffect(() => {
    const onBlur = () => {
      if (press.current) {
        press.current = null;
        drag.onCancel();
      }
    };
    window.addEventListener("blur", onBlur);
    return () => window.removeEventListener("blur", onBlur);
  }, [drag]);

  const cancel = () => {
    if (!press.current) return;
    press.current = null;
    drag.onCancel();
  };
  const onPointerDown = (event: PointerEvent<HTMLButtonElement>) => {
    if (event.button !== 0) return;
    event.preventDefault();
    event.currentTarget.focus({ preventScroll: true });
    try {
      event.currentTarget.setPointerCapture(event.pointerId);
    } catch {
      // A synthetic pointer cannot be captured; the drag still works within the button.
    }
    press.current = { id: event.pointerId, x: event.clientX, y: event.clientY, dragging: false };
  };
  const onPointerMove = (event: PointerEvent<HTMLButtonElement>) => {
    const p = press.current;
    if (!p || p.id !== event.pointerId) return;
    if (!p.dragging && Math.hypot(event.clientX - p.x, event.clientY - p.y) >= 6) p.dragging = true;
    if (p.dragging) drag.onDragMove(event.clientX, event.clientY);
  };
  const onPointerUp = (event: PointerEvent<HTMLButtonElement>) => {
    const p = press.current;
    if (!p || p.id !== event.pointerId) return;
    press.current = null;
    if (p.dragging) {
      suppressClick.current = true;
      drag.onDrop(event.clientX, event.clientY);
    }
  };
  const classes = ["creator-design-library-tile"];
  if (pinned) classes.push("pinned");
  if (applied) classes.push("applied");
  return (
    <div
      className={classes.join(" ")}
      data-path={tile.path}
      data-pinned={pinned ? "true" : "false"}
      data-applied={applied ? "true" : "false"}
      data-testid={testId}
      onContextMenu={onContextMenu}
    >
      <button
        type="button"
        className="creator-design-library-pick"
        draggable={false}
        style={{ touchAction: "none" }}
        aria-pressed={applied}
        aria-label={tile.name}
        data-tooltip={file_tooltip_text(tile.name, tile.path)}
        onPointerDown={onPointerDown}
        onPointerMove={onPointerMove}
        onPointerUp={onPointerUp}
        onPointerCancel={cancel}
        onLostPointerCapture={() => {
          if (press.current && !press.current.dragging) return;
          cancel();
        }}
        onKeyDown={(event) => {
          if (event.key === "Escape") cancel();
        }}
        onClick={(event) => {
          if (suppressClick.current) {
            suppressClick.current = false;
            return;
          }
          if (event.detail > 1) return;
          if (mayUse) onUse();
        }}
      >
        <span className="creator-design-library-thumb">
          {previewUrl && failedPreview !== previewUrl ? (
            <img src={previewUrl} alt="" draggable={false} loading="lazy" onError={() => setFailedPreview(previewUrl)} />
          ) : (
            <ImageIcon size={22} aria-hidden="true" />
          )}
        </span>
        <span className="creator-design-library-caption">{tile.name}</span>
        {pinned ? (
          <span className="creator-design-library-pinned" aria-hidden="true">
            <Pin size={12} />
          </span>
        ) : null}
        {applied ? (
          <span className="creator-design-library-applied" aria-hidden="true">
            <Check size={12} />
          </span>
        ) : null}
      </button>
      {menu}
    </div>
  );
}

export interface WallProps {
  className: string;
  testId: string;
  label: string;
  heading: string;
  headingTooltip: string;
  countTooltip: string;
  addLabel: string;
  addTooltip: string;
  onAdd: () => void;
  refreshLabel: string;
  refreshTooltip: string;
  onRefresh: () => void;
  searchLabel: string;
  searchTooltip: string;
  search: string;
  onSearch: (text: string) => void;
  busy: boolean;
  error: string;
  status: WallStatus | null;
  emptyText: string;
  noMatchText: string;
  totalCount: number;
  dropActive: boolean;
  pinnedTile?: ReactNode;
  tiles: ReactNode[];
}

export function CreatorLibraryWall(props: WallProps) {
  const classes = ["creator-group", "creator-design-library", props.className];
  if (props.dropActive) classes.push("drop-active");
  const statusClass =
    props.status?.tone === "success" ? "creator-library-announcement" : props.status?.tone === "error" ? "inline-alert" : "muted";
  return (
    <section className={classes.join(" ")} data-testid={props.testId} aria-label={props.label}>
      <div className="creator-group-head">
        <h3 tabIndex={0} data-tooltip={props.headingTooltip}>
          {props.heading}
        </h3>
        <span className="creator-group-count" data-testid={`${props.testId}-count`} data-tooltip={props.countTooltip}>
          {props.totalCount}
        </span>
        <button
          type="button"
          className="button button-secondary button-compact"
          aria-label={props.addLabel}
          data-tooltip={props.addTooltip}
          disabled={props.busy}
          onClick={props.onAdd}
        >
          <Plus size={14} aria-hidden="true" /> Add
        </button>
        <button
          type="button"
          className="icon-button icon-button-compact"
          aria-label={props.refreshLabel}
          data-tooltip={props.refreshTooltip}
          disabled={props.busy}
          onClick={props.onRefresh}
        >
          <RefreshCw size={14} aria-hidden="true" className={props.busy ? "import-spinner" : undefined} />
        </button>
      </div>
      <label className="creator-design-library-search">
        <Search size={14} aria-hidden="true" />
        <input
          type="search"
          className="text-input"
          placeholder="Search…"
          aria-label={props.searchLabel}
          data-tooltip={props.searchTooltip}
          value={props.search}
          onChange={(event) => props.onSearch(event.target.value)}
        />
      </label>
      {props.error ? <p className="inline-alert">{props.error}</p> : null}
      {props.status ? (
        <p role="status" className={statusClass} data-testid={`${props.testId}-status`}>
          {props.status.text}
        </p>
      ) : null}
      {props.pinnedTile || props.tiles.length > 0 ? (
        <div className="creator-design-library-items">
          {props.pinnedTile}
          {props.tiles}
        </div>
      ) : null}
      {props.totalCount === 0 ? <p className="muted">{props.emptyText}</p> : props.tiles.length === 0 ? <p className="muted">{props.noMatchText}</p> : null}
    </section>
  );
}

/** The file-actions menu of one tile, opened from its right-click. */
export function TileActionsMenu({
  adapter,
  root,
  kind,
  tile,
  disabled,
  leadingActions,
  onMutated,
  onError,
  handle,
}: {
  adapter: DesktopAdapter;
  root: string;
  kind: "design" | "mockup-image";
  tile: CreatorLibraryTileData;
  disabled: boolean;
  leadingActions: LeadingAction[];
  onMutated: (mutation: { action: string; path: string; nextPath?: string }) => void;
  onError: (text: string) => void;
  handle: (ref: FileActionsHandle | null) => void;
}) {
  return (
    <FileActionsMenu
      ref={handle}
      adapter={adapter}
      root={root}
      kind={kind}
      file={{ path: tile.path, name: tile.name }}
      disabled={disabled}
      showTrigger={false}
      leadingActions={leadingActions}
      onMutated={(mutation) => onMutated(mutation as unknown as { action: string; path: string; nextPath?: string })}
      onError={onError}
    />
  );
}

