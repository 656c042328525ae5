// The right column of the Generate page: the mockup gallery, the collections bar and the
// selected-mockups list (with PSDs added for this batch only).

import { Check, Layers, Plus, RefreshCw, Trash2, X } from "lucide-react";
import { useEffect, useMemo, useRef, useState, useSyncExternalStore, type CSSProperties, type ReactNode } from "react";
import type { DesktopAdapter } from "../services/adapter";
import { collection_color, resolve_collection_psds, sort_collections } from "../services/collections";
import { error_text, log_debug_event } from "../services/debugLog";
import { mockups_root_of } from "../services/libraryRoots";
import type { LibraryStore, LibraryStoreState } from "../services/libraryStore";
import type { PsdThumbnailStore } from "../services/psdThumbnails";
import type { PsdScanResult } from "../services/types";
import type { LibraryCollectionsHook } from "../services/useLibraryCollections";
import { use_marquee_selection, use_wheel_zoom } from "../library/hooks";
import { use_item_window, use_prefix_window } from "./windowing";
import { ListingProgress, PsdThumbnail, WallZoomControl } from "../library/WallKit";
import { order_unsupported_last } from "../library/wallModels";
import { library_zoom_style } from "../library/wallZoom";
import { describe_library_item } from "./jobPlanning";
import { ColumnHead, FileCorners, InlineFileActions, ItemDetails, use_tile_drag } from "./parts";
import type { ActionsMenuRegistry } from "../library/FileActionsMenu";
import type { FileMutation } from "../library/fileActions";

interface GalleryRow {
  path: string;
  name: string;
  setName: string;
  sizeBytes: number;
  modifiedMs: number;
  scan: PsdScanResult | undefined;
}

function caption_of(row: GalleryRow): string {
  if (!row.scan) return "Scanning…";
  if (row.scan.status !== "usable") return row.scan.unsupportedReason || "Unsupported";
  const n = row.scan.placements.length;
  return `${row.setName} · ${n}${n === 1 ? " smart object" : " smart objects"}`;
}

export function MockupsColumn({
  adapter,
  library,
  store,
  libraryRoot,
  collections,
  thumbnails,
  selected,
  setSelected,
  temporaryPsds,
  removeTemporary,
  busy,
  view,
  setView,
  zoom,
  setZoom,
  setMessage,
  libraryHover,
  canImport,
  importIntoLibrary,
  onActive,
  registerSelectAll,
  actionRow,
  menus,
}: {
  adapter: DesktopAdapter;
  library: LibraryStoreState;
  store: LibraryStore;
  libraryRoot: string;
  collections: LibraryCollectionsHook;
  thumbnails: PsdThumbnailStore;
  selected: Set<string>;
  setSelected: (update: (s: Set<string>) => Set<string>) => void;
  temporaryPsds: PsdScanResult[];
  removeTemporary: (paths: string[]) => void;
  busy: boolean;
  view: "grid" | "list";
  setView: (v: "grid" | "list") => void;
  zoom: number;
  setZoom: (update: number | ((z: number) => number)) => void;
  setMessage: (text: string) => void;
  libraryHover: boolean;
  canImport: boolean;
  importIntoLibrary: (paths: string[]) => Promise<void>;
  onActive: () => void;
  registerSelectAll: (fn: () => void) => void;
  actionRow: ReactNode;
  menus: ActionsMenuRegistry;
}) {
  const [search, setSearch] = useState("");
  useSyncExternalStore(thumbnails.subscribe, thumbnails.getVersion, thumbnails.getVersion);
  const mockupsRoot = mockups_root_of(libraryRoot);
  const rows = useMemo(() => {
    const all: GalleryRow[] = [];
    for (const set of library.sets)
      for (const f of set.psdFiles) all.push({ path: f.path, name: f.name, setName: set.name, sizeBytes: f.sizeBytes, modifiedMs: f.modifiedMs, scan: library.scans[f.path] });
    return all;
  }, [library.sets, library.scans]);
  const needle = search.trim().toLowerCase();
  const shown = useMemo(
    () =>
      order_unsupported_last(
        rows.filter((r) => !needle || r.name.toLowerCase().includes(needle) || r.setName.toLowerCase().includes(needle)),
        (r) => r.scan?.status,
      ),
    [rows, needle],
  );
  const usableShown = shown.filter((r) => r.scan?.status === "usable").map((r) => r.path);
  const usableCount = rows.filter((r) => r.scan?.status === "usable").length;
  const allShownSelected = usableShown.length > 0 && usableShown.every((p) => selected.has(p));
  const libraryBusy = library.phase !== "idle";
  const psdTotal = rows.length;
  const scannedCount = rows.filter((r) => r.scan).length;

  const toggle = (path: string) => {
    const on = !selected.has(path);
    log_debug_event("render.selection.toggleTemplate", { path, selected: on });
    setSelected((s) => {
      const n = new Set(s);
      if (on) n.add(path);
      else n.delete(path);
      return n;
    });
  };
  const setAll = (on: boolean) => {
    log_debug_event("render.selection.setAll", { count: usableShown.length, selected: on });
    setSelected((s) => {
      const n = new Set(s);
      for (const p of usableShown) on ? n.add(p) : n.delete(p);
      return n;
    });
  };
  const setAllRef = useRef(setAll);
  setAllRef.current = setAll;
  useEffect(() => {
    registerSelectAll(() => setAllRef.current(true));
  }, [registerSelectAll]);

  const drag = use_tile_drag("selected-mockups", "application/x-generate-mockup", (path) => {
    if (library.scans[path]?.status === "usable") setSelected((s) => new Set([...s, path]));
  });

  const gallery = useRef<HTMLDivElement | null>(null);
  const galleryList = useRef<HTMLDivElement | null>(null);
  const shownWindow = use_item_window(gallery, galleryList, shown.length, `${view}:${zoom}:${shown.length > 0 ? shown[0]!.path : ""}`);
  use_wheel_zoom(gallery, (u) => setZoom(u));
  // A PSD's thumbnail is a composite of the whole document: made only for rows on screen.
  const rowsByPath = useMemo(() => new Map(rows.map((r) => [r.path, r])), [rows]);
  useEffect(() => {
    const root = gallery.current;
    if (!root || !adapter.getTemplateThumbnail) return;
    const request = (path: string | undefined) => {
      const row = path ? rowsByPath.get(path) : undefined;
      if (row?.scan?.status === "usable") thumbnails.request({ path: row.path, name: row.name, sizeBytes: row.sizeBytes, modifiedMs: row.modifiedMs });
    };
    const cards = root.querySelectorAll<HTMLElement>('[data-testid="generate-mockup-row"]');
    if (typeof IntersectionObserver === "undefined") {
      cards.forEach((el) => request(el.dataset.path));
      return;
    }
    const observer = new IntersectionObserver(
      (seen) => {
        for (const entry of seen) if (entry.isIntersecting) request((entry.target as HTMLElement).dataset.path);
      },
      { root, rootMargin: "200px" },
    );
    cards.forEach((el) => observer.observe(el));
    return () => observer.disconnect();
  }, [adapter, rowsByPath, shown, view, thumbnails, shownWindow.start, shownWindow.end]);
  use_marquee_selection(gallery, {
    getSelection: () => new Set([...selected].filter((p) => rows.some((r) => r.path === p))),
    onChange: (next) => {
      const usable = new Set(usableShown);
      setSelected((s) => {
        const n = new Set([...s].filter((p) => !usable.has(p)));
        for (const p of next) if (usable.has(p)) n.add(p);
        return n;
      });
    },
    enabled: !busy,
    scoped: true,
  });

  // Selected rows in set order: the library's sets, then the temporary ones.
  const tempPaths = new Set(temporaryPsds.map((t) => t.path));
  const selectedRows: Array<GalleryRow & { temporary: boolean }> = [
    ...rows.filter((r) => selected.has(r.path)).map((r) => ({ ...r, temporary: false })),
    ...temporaryPsds
      .filter((t) => selected.has(t.path))
      .map((t) => ({ path: t.path, name: t.name, setName: "Temporary batch", sizeBytes: 0, modifiedMs: 0, scan: t, temporary: true })),
  ];
  const selectedList = useRef<HTMLDivElement | null>(null);
  // thousands of chosen PSDs would otherwise be thousands of chips in the page
  const selectedWindow = use_prefix_window(selectedList, selectedRows.length);
  use_marquee_selection(selectedList, {
    getSelection: () => selected,
    onChange: (next) => {
      const gone = [...selected].filter((p) => !next.has(p));
      if (gone.length) removeSelected(gone);
    },
    enabled: !busy,
    scoped: true,
    commit: "release",
    clearOnEmptyClick: false,
  });
  const removeSelected = (paths: string[]) => {
    const temps = paths.filter((p) => tempPaths.has(p));
    if (temps.length) removeTemporary(temps);
    setSelected((s) => new Set([...s].filter((p) => !paths.includes(p))));
  };

  const onMockupMutated = (m: FileMutation) => {
    log_debug_event("render.mockupAction.applied", { action: m.action, path: m.path, nextPath: "nextPath" in m ? m.nextPath : null });
    if (m.action !== "duplicate") setSelected((s) => new Set([...s].filter((p) => p !== m.path)));
    setMessage("");
    store.requestRefresh();
  };

  // A mockup's actions menu and quick delete, in a gallery tile's corners or a selected row.
  const file_actions = (menuKey: string, row: { path: string; name: string }) => ({
    registry: menus,
    menuKey,
    adapter,
    root: mockupsRoot,
    kind: "mockup" as const,
    file: { path: row.path, name: row.name },
    busy,
    onMutated: onMockupMutated,
    onError: setMessage,
  });

  const pickMockups = async () => {
    try {
      const paths = (await adapter.pickLibraryMockupFiles?.()) ?? [];
      if (paths.length) await importIntoLibrary(paths);
    } catch (error) {
      setMessage(`Adding mockups failed: ${error_text(error)}`);
    }
  };

  const folder = mockupsRoot;
  const collectionList = collections.supported && collections.file ? sort_collections(collections.file.collections) : [];

  const sectionItems = rows.map((r) => ({ id: r.path, name: r.name, path: r.path }));
  const sectionSelected = sectionItems.filter((i) => selected.has(i.path));

  return (
    <section
      className={`pipeline-column generate-column generate-mockups${libraryHover ? " drop-hover" : ""}`}
      aria-label="Mockup gallery"
      onPointerDownCapture={onActive}
      onFocusCapture={onActive}
    >
      <ColumnHead
        icon={<Layers size={18} />}
        title="Mockup PSDs"
        titleExtra={
          libraryBusy ? (
            <span className="spin-wrap" aria-hidden="true">
              <RefreshCw className="spin" size={14} />
            </span>
          ) : null
        }
        count={libraryBusy ? `Scanning ${scannedCount}/${psdTotal}…` : `${selected.size} of ${usableCount}`}
        countTestId="generate-mockups-count"
        countTooltip="Mockups selected for this batch, out of the ones this app can render"
        remove={{
          adapter,
          kind: "mockup",
          root: mockupsRoot,
          items: sectionItems,
          shownCount: shown.length,
          selected: sectionSelected,
          disabled: busy,
          onError: setMessage,
          debugEvent: "render.mockups.sectionDelete",
          onRemoved: (removed) => {
            const gone = new Set(removed.map((r) => r.path));
            setSelected((s) => new Set([...s].filter((p) => !gone.has(p))));
            setMessage("");
            store.requestRefresh();
          },
        }}
        noun={["mockups", "mockup"]}
        selectAll={{ shown: usableCount > 0, all: allShownSelected, disabled: busy || usableShown.length === 0, onToggle: () => setAll(!allShownSelected) }}
        search={{ value: search, disabled: busy, onChange: setSearch }}
        view={{ legend: "Mockup list layout", gridLabel: "Grid view", listLabel: "List view", value: view, onChange: setView, disabled: busy }}
      >
          {adapter.pickLibraryMockupFiles ? (
            <button
              type="button"
              data-tooltip="Add PSD mockups from your computer (or drop PSD files onto the library)"
              disabled={busy || !canImport}
              onClick={() => void pickMockups()}
            >
              <Plus size={16} aria-hidden="true" />
              Add mockups
            </button>
          ) : null}
          <button
            type="button"
            data-tooltip="Re-read your library folder to pick up new, renamed or deleted mockups"
            disabled={busy}
            onClick={() => {
              setMessage("");
              void store.scanMockups();
            }}
          >
            <RefreshCw size={15} aria-hidden="true" />
            Rescan
          </button>
      </ColumnHead>
      {collectionList.length > 0 ? (
        <fieldset className="generate-collections" data-testid="generate-collections">
          <legend>Collections</legend>
          {collectionList.map((c) => {
            const resolved = resolve_collection_psds(c, folder, library.sets);
            const selectable = resolved.present.filter((f) => library.scans[f.path]?.status === "usable").map((f) => f.path);
            const unsupported = resolved.present.length - selectable.length;
            const pressed = selectable.length > 0 && selectable.every((p) => selected.has(p));
            const n = selectable.length;
            const label =
              n === 0
                ? `“${c.name}” has no mockups to select`
                : `${pressed ? "Deselect" : "Select"} the ${n} ${n === 1 ? "mockup" : "mockups"} of “${c.name}”`;
            const notes: string[] = [];
            if (unsupported > 0) notes.push(`${unsupported} unsupported PSD${unsupported === 1 ? "" : "s"} skipped`);
            if (resolved.missing.length > 0) notes.push(`${resolved.missing.length} missing`);
            return (
              <button
                key={c.id}
                type="button"
                className="generate-collection-chip"
                data-testid="generate-collection-chip"
                data-collection-id={c.id}
                aria-pressed={pressed}
                aria-label={label}
                data-tooltip={notes.length ? `${label} (${notes.join(", ")})` : label}
                disabled={busy || n === 0}
                onClick={() =>
                  setSelected((s) => {
                    const next = new Set(s);
                    for (const p of selectable) pressed ? next.delete(p) : next.add(p);
                    return next;
                  })
                }
              >
                <span className="generate-collection-dot" style={{ background: collection_color(c.id) }} />
                <span className="generate-collection-name">{c.name}</span>
                <span className="generate-collection-count">{n}</span>
              </button>
            );
          })}
        </fieldset>
      ) : null}
      <div
        ref={gallery}
        className={`pipeline-body generate-gallery view-${view}`}
        aria-label="Mockup PSD library"
        role="region"
        data-generate-drop="library-mockups"
        style={library_zoom_style(zoom) as CSSProperties}
      >
        {libraryHover ? <div className="generate-drop-hint">Drop mockups to add them to your library</div> : null}
        {libraryBusy ? (
          <ListingProgress
            ariaLabel="Mockup scan progress"
            testId="generate-scan-progress"
            label={psdTotal > 0 ? "Checking your mockups…" : "Reading your mockup folder…"}
            progress={psdTotal > 0 ? { scanned: scannedCount, total: psdTotal } : null}
          />
        ) : null}
        {!libraryBusy && rows.length === 0 ? (
          <button type="button" className="generate-add-tile" disabled={busy || !canImport} onClick={() => void pickMockups()}>
            <Plus size={22} aria-hidden="true" />
            Add mockups or drop PSDs
          </button>
        ) : null}
        {rows.length > 0 && shown.length === 0 ? (
          <p className="generate-empty-text">{needle ? `No mockups match “${search.trim()}”.` : "No mockups found in this library."}</p>
        ) : null}
        <div ref={galleryList} className={view === "grid" ? "library-grid generate-gallery-grid" : "generate-gallery-list"} style={shownWindow.style}>
          {shown.slice(shownWindow.start, shownWindow.end).map((row) => {
            const usable = row.scan?.status === "usable";
            const isSelected = selected.has(row.path);
            const facts = describe_library_item({
              name: row.name,
              path: row.path,
              folder: row.setName,
              sizeBytes: row.sizeBytes,
              modifiedMs: row.modifiedMs,
              scan: row.scan ?? "scanning",
            });
            return (
              <article
                key={row.path}
                className={`mockup-card generate-row${isSelected ? " selected" : ""}${usable ? "" : " unsupported disabled"}`}
                data-marquee-key={row.path}
                data-testid="generate-mockup-row"
                data-path={row.path}
                data-selected={isSelected ? "true" : "false"}
                aria-label={row.name}
                aria-disabled={!usable || busy}
                tabIndex={0}
                data-tooltip={`${row.name} — ${row.path}`}
                onContextMenu={menus.contextMenu(`mockup:${row.path}`)}
                {...drag.props(row.path, usable && !busy)}
                onClick={(e) => {
                  if (drag.consumeClick()) return;
                  if (e.button !== 0 || (e.target as HTMLElement).closest("button")) return;
                  if (usable && !busy) toggle(row.path);
                }}
                onKeyDown={(e) => {
                  if ((e.key === " " || e.key === "Enter") && usable && !busy && e.target === e.currentTarget) {
                    e.preventDefault();
                    toggle(row.path);
                  }
                }}
              >
                <span className={`generate-check${isSelected ? " on" : ""}`} aria-hidden="true">
                  {isSelected ? <Check size={13} /> : null}
                </span>
                <div className="mockup-card-thumb">
                  <PsdThumbnail state={thumbnails.stateFor(row.path)} name={row.name} />
                </div>
                {view === "grid" ? (
                  <div className="mockup-card-body">
                    <strong className="mockup-card-name">{row.name}</strong>
                    <span className={`mockup-card-caption${row.scan && !usable ? " unsupported" : ""}`}>{caption_of(row)}</span>
                  </div>
                ) : (
                  <ItemDetails description={facts} />
                )}
                <FileCorners {...file_actions(`mockup:${row.path}`, row)} />
              </article>
            );
          })}
        </div>
      </div>
      <section className="generate-selected-mockups" aria-label="Selected mockup PSDs" data-generate-drop="selected-mockups" data-testid="generate-selected-mockups">
        <div className="generate-strip-head">
          <h3>Selected mockup PSDs · {selected.size}</h3>
          {selected.size > 0 ? (
            <button
              type="button"
              data-tooltip="Remove every mockup PSD from this batch (the files are not deleted)"
              disabled={busy}
              onClick={() => {
                log_debug_event("render.clearSelectedMockups.clicked", { count: selected.size });
                removeSelected([...selected]);
              }}
            >
              <Trash2 size={14} aria-hidden="true" />
              Delete all
            </button>
          ) : null}
        </div>
        <div
          ref={selectedList}
          className={`generate-selected-list view-${view}`}
          onDragOver={(e) => e.preventDefault()}
          onDrop={(e) => {
            e.preventDefault();
            const path = e.dataTransfer.getData("application/x-generate-mockup");
            if (path && library.scans[path]?.status === "usable") {
              setSelected((s) => new Set([...s, path]));
              return;
            }
            const files = [...e.dataTransfer.files];
            setMessage(files.some((f) => f.name.toLowerCase().endsWith(".psd")) ? "This shell accepts PSD paths through native file drops." : "Drop PSD files into selected mockups.");
          }}
        >
          {selectedRows.length === 0 ? <p className="generate-empty-text">Click mockups above, pick a collection, or drop PSD files here.</p> : null}
          {selectedRows.slice(0, selectedWindow.end).map((row) => {
            const remove = () => {
              if (busy) return;
              log_debug_event("render.selectedMockup.tileRemove", { path: row.path });
              removeSelected([row.path]);
            };
            const key = `selected-mockup:${row.path}`;
            return (
              <div
                key={row.path}
                role="button"
                tabIndex={busy ? -1 : 0}
                aria-disabled={busy}
                aria-label={`Remove ${row.name} from this batch`}
                className={`generate-selected-row${row.temporary ? " temporary" : ""}`}
                data-marquee-key={row.path}
                data-testid="generate-selected-mockup"
                data-path={row.path}
                data-tooltip={`Remove ${row.name} from this batch`}
                onClick={(e) => {
                  if (e.button !== 0 || (e.target as HTMLElement).closest("button")) return;
                  remove();
                }}
                onKeyDown={(e) => {
                  if ((e.key === "Enter" || e.key === " ") && e.target === e.currentTarget) {
                    e.preventDefault();
                    remove();
                  }
                }}
                onContextMenu={row.temporary ? undefined : menus.contextMenu(key)}
              >
                {view === "grid" ? (
                  <span className="generate-selected-thumb">
                    <PsdThumbnail state={thumbnails.stateFor(row.path)} name={row.name} />
                  </span>
                ) : null}
                <span className="generate-selected-text">
                  <span className="generate-selected-name">{row.name}</span>
                  <span className="generate-selected-set">{row.setName}</span>
                </span>
                {row.temporary && view === "grid" ? <span className="generate-badge">Temporary</span> : null}
                {row.temporary ? null : (
                  <InlineFileActions {...file_actions(key, row)} />
                )}
                <X className="generate-selected-remove" size={14} aria-hidden="true" />
              </div>
            );
          })}
          {selectedWindow.rest > 0 ? <div aria-hidden="true" style={{ flex: "0 0 100%", height: selectedWindow.rest }} /> : null}
        </div>
      </section>
      <footer className="library-wall-foot generate-foot" aria-label="Mockups library status bar">
        <WallZoomControl label="Mockups" testId="generate-mockups-zoom-value" zoom={zoom} onZoom={(z) => setZoom(z)} />
        {actionRow}
      </footer>
    </section>
  );
}

