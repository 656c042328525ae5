// The left column of the Generate page: the design library shelf, the placement tabs and the
// selected-designs strip of the current placement.

import { ImagePlus, Images, Loader2, Plus, RefreshCw, Trash2, X } from "lucide-react";
import { useEffect, useMemo, useRef, useState, type CSSProperties } from "react";
import type { DesktopAdapter } from "../services/adapter";
import { error_text, log_debug_event } from "../services/debugLog";
import type { LibraryStore, LibraryStoreState } from "../services/libraryStore";
import { use_marquee_selection, use_wheel_zoom } from "../library/hooks";
import { WallZoomControl } from "../library/WallKit";
import { library_zoom_style } from "../library/wallZoom";
import {
  DESIGN_WITHOUT_FILE_MESSAGE,
  UNSUPPORTED_DESIGN_MESSAGE,
  clean_pasted_path,
  design_item_for_path,
  is_supported_design_file,
  toggle_design,
  type BatchState,
  type DesignItem,
} from "./designBatch";
import { DesignThumb, FailedThumb } from "../shell/kit/DesignThumb";
import { use_item_window, use_prefix_window } from "./windowing";
import { describe_library_item } from "./jobPlanning";
import { ColumnHead, FileCorners, InlineFileActions, ItemDetails, use_tile_drag } from "./parts";
import { PlacementTabs } from "./PlacementTabs";
import type { ActionsMenuRegistry } from "../library/FileActionsMenu";
import type { FileMutation } from "../library/fileActions";
import { design_entries, type DesignEntry } from "../library/wallModels";

export function DesignsColumn({
  adapter,
  library,
  store,
  designsRoot,
  batch,
  setBatch,
  current,
  setCurrent,
  positions,
  showTabs,
  busy,
  view,
  setView,
  zoom,
  setZoom,
  setMessage,
  stripHover,
  libraryHover,
  canImport,
  libraryDesignPaths,
  importIntoLibrary,
  onActive,
  registerSelectAll,
  addDesigns,
  removeDesign,
  menus,
}: {
  adapter: DesktopAdapter;
  library: LibraryStoreState;
  store: LibraryStore;
  designsRoot: string;
  batch: BatchState;
  setBatch: (update: (b: BatchState) => BatchState) => void;
  current: number;
  setCurrent: (n: number) => void;
  positions: number;
  showTabs: boolean;
  busy: boolean;
  view: "grid" | "list";
  setView: (v: "grid" | "list") => void;
  zoom: number;
  setZoom: (update: number | ((z: number) => number)) => void;
  setMessage: (text: string) => void;
  stripHover: boolean;
  libraryHover: boolean;
  canImport: boolean;
  libraryDesignPaths: ReadonlySet<string>;
  importIntoLibrary: (paths: string[]) => Promise<void>;
  onActive: () => void;
  registerSelectAll: (fn: () => void) => void;
  addDesigns: (items: DesignItem[]) => void;
  removeDesign: (id: string) => void;
  menus: ActionsMenuRegistry;
}) {
  const [search, setSearch] = useState("");
  const [shelfShown, setShelfShown] = useState(true);
  const [pixelSizes, setPixelSizes] = useState<Record<string, { width: number; height: number }>>({});
  const [picking, setPicking] = useState(false);
  const [domHover, setDomHover] = useState(false);
  const shelfAvailable = typeof adapter.listDesignSets === "function" && designsRoot !== "";
  const needle = search.trim().toLowerCase();
  const shelf = useMemo(() => design_entries(library.designSets), [library.designSets]);
  const shelfShownList = shelf.filter((d) => !needle || d.name.toLowerCase().includes(needle));
  const here = batch.selections[current] ?? new Set<string>();
  const stripDesigns = batch.batch.filter((d) => here.has(d.id) && (!needle || d.name.toLowerCase().includes(needle)));
  const batchInCurrent = batch.batch.filter((d) => here.has(d.id));
  const total = shelf.length + batch.batch.filter((d) => !d.path || !libraryDesignPaths.has(d.path)).length;
  const shownIds = [...shelfShownList.map((d) => `path:${d.path}`), ...batch.batch.filter((d) => !needle || d.name.toLowerCase().includes(needle)).map((d) => d.id)];
  const allShownSelected = shownIds.length > 0 && shownIds.every((id) => here.has(id));

  const libraryItem = (d: DesignEntry): DesignItem => design_item_for_path(d.path, false, adapter.previewUrlForPath?.(d.path));
  const selectAllShown = () => {
    log_debug_event("render.selection.selectAllDesigns", { library: shelfShownList.length, batch: batch.batch.length });
    addDesigns([...batch.batch.filter((d) => !needle || d.name.toLowerCase().includes(needle)), ...shelfShownList.map(libraryItem)]);
  };
  const selectAllRef = useRef(selectAllShown);
  selectAllRef.current = selectAllShown;
  useEffect(() => {
    registerSelectAll(() => selectAllRef.current());
  }, [registerSelectAll]);

  const setAll = (on: boolean) => {
    log_debug_event("render.selection.setAllDesigns", { count: shownIds.length, selected: on });
    if (on) selectAllShown();
    else {
      const ids = new Set(shownIds);
      setBatch((b) => ({ ...b, selections: b.selections.map((s, i) => (i === current ? new Set([...s].filter((x) => !ids.has(x))) : s)) }));
    }
  };

  const toggle = (item: DesignItem) => {
    log_debug_event("render.selection.toggleDesign", { designId: item.id, selected: !here.has(item.id) });
    setBatch((b) => toggle_design(b, b.batch.find((d) => d.id === item.id) ?? item, current, positions));
  };

  const drag = use_tile_drag("selected-designs", "application/x-generate-design", (path) => {
    const d = shelf.find((x) => x.path === path);
    if (d) addDesigns([libraryItem(d)]);
  });

  const pickImages = async () => {
    log_debug_event("render.addDesigns.clicked", { currentCount: batch.batch.length });
    setPicking(true);
    setMessage("");
    try {
      const files = (await adapter.pickDesignFiles?.()) ?? [];
      log_debug_event("render.addDesigns.selected", { count: files.length, names: files.map((f) => f.name), paths: files.map((f) => f.path) });
      if (files.length === 0) return;
      if (canImport) await importIntoLibrary(files.map((f) => f.path));
      else {
        addDesigns(files.map((f) => design_item_for_path(f.path, !libraryDesignPaths.has(f.path), f.previewUrl)));
        log_debug_event("render.addDesigns.applied", { addedCount: files.length, names: files.map((f) => f.name) });
      }
    } catch (error) {
      const text = error_text(error);
      log_debug_event("render.addDesigns.failed", { error: text });
      setMessage(`Adding designs failed: ${text}`);
    } finally {
      setPicking(false);
    }
  };

  // A design's file changed from a chip or a library tile: the batch design on it follows, the
  // design library is read again.
  const followDesignFile = (d: DesignItem | undefined, m: FileMutation) => {
    if (d && m.action === "delete") removeDesign(d.id);
    else if (d && m.action === "rename") {
      const name = m.nextPath.replace(/\\/g, "/").split("/").pop() ?? d.name;
      setBatch((b) => ({
        ...b,
        batch: b.batch.map((x) => (x.id === d.id ? { ...x, name, path: m.nextPath, previewUrl: adapter.previewUrlForPath?.(m.nextPath) ?? "" } : x)),
      }));
    }
    setMessage("");
    void store.listDesigns();
  };
  const onDesignMutated = (d: DesignItem, m: FileMutation) => {
    log_debug_event("render.designAction.applied", { action: m.action, designId: d.id, path: m.path, nextPath: "nextPath" in m ? m.nextPath : null });
    followDesignFile(d, m);
  };

  const strip = useRef<HTMLDivElement | null>(null);
  // a placement can hold thousands of designs: only the chips near the screen are in the page
  const stripWindow = use_prefix_window(strip, stripDesigns.length);
  const stripOver = useRef(false);
  const pastePath = async (text: string) => {
    const path = clean_pasted_path(text);
    if (!path) return;
    if (!is_supported_design_file(path)) {
      log_debug_event("render.addDesigns.pastedPathUnsupported", { pastedPath: path });
      setMessage(UNSUPPORTED_DESIGN_MESSAGE);
      return;
    }
    try {
      if (adapter.fileExists && !(await adapter.fileExists(path))) {
        log_debug_event("render.addDesigns.typedPathMissing", { typedPath: path });
        setMessage(`File not found: ${path}`);
        return;
      }
      setMessage("");
      addDesigns([design_item_for_path(path, !libraryDesignPaths.has(path), adapter.previewUrlForPath?.(path))]);
      log_debug_event("render.addDesigns.typedPathAdded", { typedPath: path });
    } catch (error) {
      const text = error_text(error);
      log_debug_event("render.addDesigns.typedPathFailed", { typedPath: path, error: text });
      setMessage(`Adding designs failed: ${text}`);
    }
  };
  const pasteRef = useRef(pastePath);
  pasteRef.current = pastePath;
  const busyRef = useRef(busy);
  busyRef.current = busy;
  useEffect(() => {
    const onPaste = (e: ClipboardEvent) => {
      const el = strip.current;
      if (!el || busyRef.current || el.closest("[hidden]")) return;
      const focused = document.activeElement && el.contains(document.activeElement);
      if (!focused && !stripOver.current) return;
      const text = e.clipboardData?.getData("text/plain") ?? "";
      if (!text.trim()) return;
      e.preventDefault();
      void pasteRef.current(text);
    };
    document.addEventListener("paste", onPaste);
    return () => document.removeEventListener("paste", onPaste);
  }, []);

  const shelfRef = useRef<HTMLDivElement | null>(null);
  use_wheel_zoom(shelfRef, (u) => setZoom(u));
  use_marquee_selection(shelfRef, {
    getSelection: () => new Set(shelf.filter((d) => here.has(`path:${d.path}`)).map((d) => d.path)),
    onChange: (next) => {
      const before = new Set(shelf.filter((d) => here.has(`path:${d.path}`)).map((d) => d.path));
      const added = shelf.filter((d) => next.has(d.path) && !before.has(d.path)).map(libraryItem);
      const left = new Set([...before].filter((p) => !next.has(p)).map((p) => `path:${p}`));
      if (added.length) addDesigns(added);
      if (left.size) setBatch((b) => ({ ...b, selections: b.selections.map((s, i) => (i === current ? new Set([...s].filter((x) => !left.has(x))) : s)) }));
    },
    enabled: !busy,
    scoped: true,
  });
  use_marquee_selection(strip, {
    getSelection: () => new Set(stripDesigns.map((d) => d.id)),
    onChange: (next) => {
      const left = new Set(stripDesigns.filter((d) => !next.has(d.id)).map((d) => d.id));
      if (left.size) setBatch((b) => ({ ...b, selections: b.selections.map((s, i) => (i === current ? new Set([...s].filter((x) => !left.has(x))) : s)) }));
    },
    enabled: !busy,
    scoped: true,
    commit: "release",
    clearOnEmptyClick: false,
  });

  const designItems = batch.batch.filter((d) => !d.temporary && d.path).map((d) => ({ id: d.id, name: d.name, path: d.path! }));
  const designSelected = designItems.filter((d) => here.has(d.id));
  const shelfVisible = shelfAvailable && shelfShown;
  const shelfList = useRef<HTMLDivElement | null>(null);
  const shelfWindow = use_item_window(
    shelfRef,
    shelfList,
    shelfShownList.length,
    `${view}:${zoom}:${shelfVisible ? "shown" : "hidden"}:${shelfShownList.length > 0 ? shelfShownList[0]!.path : ""}`,
  );
  const addTile = (
    <button
      type="button"
      className="generate-add-tile"
      data-generate-drop="library-designs"
      data-tooltip="Add design images from your computer"
      disabled={busy || picking}
      onClick={() => void pickImages()}
    >
      <Plus size={22} aria-hidden="true" />
      Add designs or drop PNGs
    </button>
  );

  return (
    <section
      className={`pipeline-column generate-column generate-designs${libraryHover ? " drop-hover" : ""}`}
      aria-label="Designs"
      onPointerDownCapture={onActive}
      onFocusCapture={onActive}
    >
      <ColumnHead
        icon={<Images size={18} />}
        title="Designs"
        count={`${here.size} of ${total}`}
        countTestId="generate-designs-count"
        countTooltip="Designs selected for this batch, out of your design library and the designs added here"
        remove={
          designsRoot
            ? {
                adapter,
                kind: "design",
                root: designsRoot,
                items: designItems,
                shownCount: designItems.length,
                selected: designSelected,
                disabled: busy,
                onError: setMessage,
                debugEvent: "render.designs.sectionDelete",
                onRemoved: (removed) => {
                  for (const r of removed) removeDesign(r.id);
                  if (removed.length) void store.listDesigns();
                },
              }
            : null
        }
        noun={["designs", "design"]}
        selectAll={{ shown: total > 0, all: allShownSelected, disabled: busy || shownIds.length === 0, onToggle: () => setAll(!allShownSelected) }}
        search={{ value: search, disabled: busy, onChange: setSearch }}
        view={{ legend: "Design list layout", gridLabel: "Designs grid view", listLabel: "Designs list view", value: view, onChange: setView, disabled: busy }}
      >
          <button type="button" data-tooltip="Add design images from your computer" disabled={busy || picking} onClick={() => void pickImages()}>
            <ImagePlus size={16} aria-hidden="true" />
            Add images
          </button>
          {shelfAvailable ? (
            <button type="button" data-tooltip={shelfShown ? "Hide the design library shelf" : "Show the design library shelf"} onClick={() => setShelfShown((v) => !v)}>
              {shelfShown ? "Hide library" : "Show library"}
            </button>
          ) : null}
          {library.designBusy ? <Loader2 className="spin" size={15} aria-label="Reading your designs folder" /> : null}
          <button
            type="button"
            className="icon-button"
            aria-label="Refresh design library"
            data-tooltip="Re-read your designs folder to pick up new or renamed files"
            disabled={busy || library.designBusy}
            onClick={() => void store.listDesigns()}
          >
            <RefreshCw size={15} aria-hidden="true" />
          </button>
      </ColumnHead>
      <div className="generate-designs-body">
        {shelfVisible && shelf.length > 0 ? (
          <div
            ref={shelfRef}
            className={`pipeline-body generate-shelf view-${view}`}
            role="region"
            aria-label="Design library"
            data-generate-drop="library-designs"
            style={library_zoom_style(zoom) as CSSProperties}
            onDragOver={(e) => e.preventDefault()}
            onDrop={(e) => {
              e.preventDefault();
              const files = [...e.dataTransfer.files];
              if (files.length === 0) return;
              setMessage(
                `Import failed: ${files.some((f) => is_supported_design_file(f.name)) ? "This shell accepts library paths through native file drops." : "Drop supported image files into the design library."}`,
              );
            }}
          >
            {libraryHover ? <div className="generate-drop-hint">Drop images to add them to your design library</div> : null}
            <div ref={shelfList} className={view === "grid" ? "library-grid generate-shelf-grid" : "generate-gallery-list"} style={shelfWindow.style}>
              {shelfShownList.slice(shelfWindow.start, shelfWindow.end).map((d) => {
                const id = `path:${d.path}`;
                const on = here.has(id);
                const src = adapter.previewUrlForPath?.(d.path) ?? "";
                return (
                  <article
                    key={d.path}
                    className={`mockup-card generate-row generate-design-tile${on ? " selected" : ""}`}
                    data-marquee-key={d.path}
                    data-testid="generate-design-tile"
                    data-path={d.path}
                    data-selected={on ? "true" : "false"}
                    aria-label={d.name}
                    tabIndex={0}
                    data-tooltip={d.unreadable ? `${d.name} — ${d.unreadable}` : `${d.name} — ${d.path}`}
                    onContextMenu={menus.contextMenu(`library-design:${d.path}`)}
                    {...drag.props(d.path, !busy)}
                    onClick={(e) => {
                      if (drag.consumeClick()) return;
                      // the web view also sends a click for the right button: that press is the context menu's
                      if (e.button !== 0 || (e.target as HTMLElement).closest("button")) return;
                      if (busy) return;
                      log_debug_event("render.designLibrary.add.clicked", { path: d.path });
                      toggle(libraryItem(d));
                    }}
                    onKeyDown={(e) => {
                      if ((e.key === " " || e.key === "Enter") && !busy && e.target === e.currentTarget) {
                        e.preventDefault();
                        toggle(libraryItem(d));
                      }
                    }}
                  >
                    <div className="mockup-card-thumb">
                      {d.unreadable ? (
                        <FailedThumb label={`${d.name} is not a readable image`} testId="generate-design-unreadable" />
                      ) : (
                        <DesignThumb src={src} name={d.name} onSize={(width, height) => setPixelSizes((p) => (p[d.path] ? p : { ...p, [d.path]: { width, height } }))} />
                      )}
                    </div>
                    {view === "grid" ? (
                      <div className="mockup-card-body">
                        <strong className="mockup-card-name">{d.name}</strong>
                      </div>
                    ) : (
                      <ItemDetails
                        description={describe_library_item({
                          name: d.name,
                          path: d.path,
                          folder: d.setName,
                          sizeBytes: d.sizeBytes,
                          modifiedMs: d.modifiedMs,
                          ...(pixelSizes[d.path] ? { pixelSize: pixelSizes[d.path]! } : {}),
                        })}
                      />
                    )}
                    <FileCorners
                      registry={menus}
                      menuKey={`library-design:${d.path}`}
                      adapter={adapter}
                      root={designsRoot}
                      kind="design"
                      file={{ path: d.path, name: d.name }}
                      busy={busy}
                      onMutated={(m) => {
                        log_debug_event("render.designLibraryAction.applied", { action: m.action, path: m.path, nextPath: "nextPath" in m ? m.nextPath : null });
                        followDesignFile(batch.batch.find((x) => x.path === m.path), m);
                      }}
                      onError={setMessage}
                    />
                  </article>
                );
              })}
            </div>
            {shelfShownList.length === 0 ? <p className="generate-empty-text">No designs match “{search.trim()}”.</p> : null}
          </div>
        ) : (
          <div className="generate-shelf-empty" data-generate-drop="library-designs">
            {addTile}
          </div>
        )}
        {showTabs ? <PlacementTabs positions={positions} current={current} counts={batch.selections.map((s) => s.size)} busy={busy} onSelect={setCurrent} /> : null}
        <section
          id="generate-placement-panel"
          role={showTabs ? "tabpanel" : undefined}
          aria-labelledby={showTabs ? `generate-placement-${current}` : undefined}
          aria-label="Design drop zone"
          className={`generate-strip${stripHover || domHover ? " drop-hover" : ""}`}
          data-generate-drop="selected-designs"
          data-testid="generate-design-strip"
          tabIndex={-1}
          onMouseEnter={() => (stripOver.current = true)}
          onMouseLeave={() => (stripOver.current = false)}
          onDragOver={(e) => {
            e.preventDefault();
            setDomHover(true);
          }}
          onDragLeave={() => setDomHover(false)}
          onDrop={(e) => {
            e.preventDefault();
            setDomHover(false);
            if (busy) return;
            const path = e.dataTransfer.getData("application/x-generate-design");
            const d = path ? shelf.find((x) => x.path === path) : undefined;
            if (d) {
              addDesigns([libraryItem(d)]);
              return;
            }
            const files = [...e.dataTransfer.files];
            if (!files.some((f) => is_supported_design_file(f.name))) {
              setMessage("Drop image files into selected designs.");
              return;
            }
            // The page only sees the bytes here; a job needs a file, so such images are refused.
            log_debug_event("render.addDesigns.dropped", { total: files.length, supported: 0 });
            setMessage(DESIGN_WITHOUT_FILE_MESSAGE);
          }}
        >
          <div className="generate-strip-head">
            <h3>Selected designs · Placement {current + 1}</h3>
            {batch.batch.length > 0 ? (
              <button
                type="button"
                data-tooltip="Remove every design from this batch (the files are not deleted)"
                disabled={busy}
                onClick={() => {
                  log_debug_event("render.clearDesigns.clicked", { count: batch.batch.length });
                  for (const d of batch.batch) if (d.temporary) removeDesign(d.id);
                  setBatch(() => ({ batch: [], selections: [new Set()] }));
                  setCurrent(0);
                }}
              >
                <Trash2 size={14} aria-hidden="true" />
                Delete all
              </button>
            ) : null}
          </div>
          {(stripHover || domHover) && batch.batch.length > 0 ? <div className="generate-drop-hint">Drop temporary images into this placement</div> : null}
          <div ref={strip} className="generate-strip-list">
            {batchInCurrent.length === 0 ? <p className="generate-empty-text">Click designs above, drop images here, or paste a file path.</p> : null}
            {batchInCurrent.length > 0 && stripDesigns.length === 0 ? <p className="generate-empty-text">No designs match “{search.trim()}”.</p> : null}
            {stripDesigns.slice(0, stripWindow.end).map((d) => (
              <div
                key={d.id}
                className="generate-chip"
                data-marquee-key={d.id}
                data-testid="generate-design-chip"
                data-design-id={d.id}
                data-tooltip={d.path ? `${d.name} — ${d.path}` : d.name}
                onContextMenu={d.path && !d.temporary ? menus.contextMenu(`design:${d.id}`) : undefined}
              >
                <span className="generate-chip-thumb">
                  <DesignThumb src={d.previewUrl ?? (d.path ? adapter.previewUrlForPath?.(d.path) ?? "" : "")} name={d.name} />
                </span>
                <span className="generate-chip-name">{d.name}</span>
                {d.temporary ? <span className="generate-badge">Temporary</span> : null}
                {d.path && !d.temporary ? (
                  <InlineFileActions
                    registry={menus}
                    menuKey={`design:${d.id}`}
                    adapter={adapter}
                    root={designsRoot}
                    kind="design"
                    file={{ path: d.path, name: d.name }}
                    busy={busy}
                    onMutated={(m) => onDesignMutated(d, m)}
                    onError={setMessage}
                  />
                ) : null}
                <button
                  type="button"
                  className="icon-button"
                  aria-label={`Remove ${d.name}`}
                  data-tooltip="Take this design out of the batch (the file stays)"
                  disabled={busy}
                  onClick={() => {
                    log_debug_event("render.removeDesign.clicked", { designId: d.id });
                    removeDesign(d.id);
                  }}
                >
                  <X size={13} aria-hidden="true" />
                </button>
              </div>
            ))}
            {stripWindow.rest > 0 ? <div aria-hidden="true" style={{ flex: "0 0 100%", height: stripWindow.rest }} /> : null}
          </div>
        </section>
      </div>
      <footer className="library-wall-foot">
        <WallZoomControl label="Designs" testId="generate-designs-zoom-value" zoom={zoom} onZoom={(z) => setZoom(z)} />
      </footer>
    </section>
  );
}
