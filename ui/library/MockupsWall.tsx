// The mockups wall: every PSD under the Mockups folder with its scan caption and thumbnail,
// the status filter, paging by sentinel, and the collections shelf with its card drag.

import { FolderOpen, FolderPlus, Layers } from "lucide-react";
import { useCallback, useEffect, useMemo, useRef, useState, type ComponentProps } from "react";
import { collection_color, collection_psd_key, library_path_relativizer, relative_library_path, sort_collections } from "../services/collections";
import { error_text, log_debug_event } from "../services/debugLog";
import { use_psd_thumbnails } from "../services/psdThumbnails";
import type { LibraryCollectionsHook } from "../services/useLibraryCollections";
import { MockupCard, type CardCollectionMark } from "./Cards";
import { CollectionsShelf } from "./CollectionsShelf";
import type { WallPageHooks } from "./DesignsWall";
import type { FileMutation } from "./fileActions";
import {
  WALL_PAGE_SIZE,
  collection_drag_label,
  effective_folder_filter,
  folder_options,
  is_unsupported,
  matching_mockups,
  mockup_entries,
  type MockupEntry,
  mockups_footer,
  type StatusFilter,
} from "./wallModels";
import { FolderFilterSelect, ListingProgress, StarterCard, StatusFilterButton, WallZoomControl, WallZoomFooter } from "./WallKit";
import { WallBody, WallGrid } from "./WallBody";
import { use_wall_section, WallHeader, WallPager, WallRefreshButton } from "./wallSection";
import type { WallSelection } from "./wallSelection";
import { on_screen_keys, use_first_screen, use_selected } from "./hooks";
import { WALL_ZOOM_DEFAULT } from "./wallZoom";

const DRAG_START_DISTANCE = 6;

function relative_paths(mockupsRoot: string, paths: Iterable<string>): string[] {
  const out: string[] = [];
  for (const path of paths) {
    const rel = relative_library_path(mockupsRoot, path);
    if (rel !== null) out.push(rel);
  }
  return out;
}

/** The shelf with the wall's selection, subscribed here so that the wall itself does not re-render. */
function SelectionCollectionsShelf({
  selectionModel,
  mockupsRoot,
  ...shelf
}: Omit<ComponentProps<typeof CollectionsShelf>, "selectedRelative"> & { selectionModel: WallSelection; mockupsRoot: string }) {
  const selected = use_selected(selectionModel);
  const selectedRelative = useMemo(() => relative_paths(mockupsRoot, selected), [mockupsRoot, selected]);
  return <CollectionsShelf {...shelf} selectedRelative={selectedRelative} />;
}
const NO_MARKS: readonly CardCollectionMark[] = [];

interface DragRun {
  path: string;
  x: number;
  y: number;
  started: boolean;
  paths: string[];
}

export function MockupsWall({
  hooks,
  selectionModel,
  collections,
  busy,
  onAddMockups,
  onDragActive,
  highlightedId,
  setHighlightedId,
}: {
  hooks: WallPageHooks;
  selectionModel: WallSelection;
  collections: LibraryCollectionsHook;
  busy: boolean;
  onAddMockups: () => void;
  onDragActive: (active: boolean) => void;
  highlightedId: string;
  setHighlightedId: (id: string) => void;
}) {
  const { adapter, library, store, libraryRoot, active, setMessage, onChooseFolder } = hooks;
  const mockupsRoot = library.mockupsRoot;
  const thumbnails = use_psd_thumbnails(adapter);
  const [search, setSearch] = useState("");
  const [folder, setFolder] = useState<string | null>(null);
  const [status, setStatus] = useState<StatusFilter>("all");
  const [shown, setShown] = useState(WALL_PAGE_SIZE);
  const [zoom, setZoom] = useState(WALL_ZOOM_DEFAULT);

  useEffect(() => {
    setSearch("");
    setFolder(null);
    setStatus("all");
  }, [libraryRoot]);

  const entries = useMemo(() => mockup_entries(library.sets, library.scans), [library.sets, library.scans]);
  const options = useMemo(() => folder_options(library.sets.map((s) => ({ path: s.path, name: s.name, count: s.psdFiles.length }))), [library.sets]);
  const filter = effective_folder_filter(folder, options);
  const matching = useMemo(() => matching_mockups(entries, search, filter, status), [entries, search, filter, status]);
  useEffect(() => setShown(WALL_PAGE_SIZE), [search, status, filter, library.sets]);
  const drawn = use_first_screen(Math.min(shown, matching.length));
  const visible = useMemo(() => matching.slice(0, drawn), [matching, drawn]);
  // what does not change when scans arrive is keyed on the listing only
  const files = useMemo(() => library.sets.flatMap((s) => s.psdFiles), [library.sets]);
  const wall = use_wall_section({ entries: files, matching, visible, selectionModel, active });
  const { selection, onSelect } = wall;
  const [root, setRoot] = useState<HTMLElement | null>(null);
  const unsupportedCount = useMemo(() => entries.filter((e) => is_unsupported(e.scan)).length, [entries]);

  // Thumbnails: shown usable PSDs, and usable PSDs that a collection holds (for the shelf).
  const keyed = useMemo(() => {
    const map = new Map<string, { path: string; name: string; sizeBytes?: number; modifiedMs?: number }>();
    const relative = library_path_relativizer(mockupsRoot);
    for (const f of files) {
      const rel = relative(f.path);
      if (rel === null) continue;
      const key = collection_psd_key(rel);
      if (!map.has(key)) map.set(key, { path: f.path, name: f.name, sizeBytes: f.sizeBytes, modifiedMs: f.modifiedMs });
    }
    return map;
  }, [files, mockupsRoot]);
  // Every card of the shown list asks at once, the ones on screen first: the engine makes
  // thumbnails one at a time in the order asked, so the rest of the page is ready before it is
  // scrolled to. Cards not drawn yet (the first frame draws a screenful) ask too.
  const body = useRef<HTMLDivElement | null>(null);
  const shownEntries = useMemo(() => matching.slice(0, shown), [matching, shown]);
  useEffect(() => {
    if (!adapter.getTemplateThumbnail) return;
    const wanted = shownEntries.filter((e) => e.scan?.status === "usable" && !thumbnails.stateFor(e.path));
    if (!wanted.length) return;
    const onScreen = on_screen_keys(body.current);
    const ask = (e: MockupEntry) => thumbnails.request({ path: e.path, name: e.name, sizeBytes: e.sizeBytes, modifiedMs: e.modifiedMs });
    for (const e of wanted) if (onScreen.has(e.path)) ask(e);
    for (const e of wanted) if (!onScreen.has(e.path)) ask(e);
  }, [adapter, shownEntries, thumbnails]);
  const file = collections.file;
  useEffect(() => {
    if (!adapter.getTemplateThumbnail || !file) return;
    const scans = library.scans;
    for (const c of file.collections) {
      for (const stored of c.psds) {
        const found = keyed.get(collection_psd_key(stored));
        if (found && scans[found.path]?.status === "usable") thumbnails.request(found);
      }
    }
  }, [adapter, file, keyed, library.scans, thumbnails]);

  // Sentinel paging.
  const sentinel = useRef<HTMLDivElement | null>(null);
  const more = shown < matching.length;
  useEffect(() => {
    if (!more || !sentinel.current || typeof IntersectionObserver === "undefined") return;
    const observer = new IntersectionObserver((list) => {
      if (list.some((e) => e.isIntersecting)) setShown((n) => n + WALL_PAGE_SIZE);
    });
    observer.observe(sentinel.current);
    return () => observer.disconnect();
  }, [more, shown]);

  const marks = useMemo(() => {
    const byKey = new Map<string, CardCollectionMark[]>();
    if (!file) return byKey;
    for (const c of sort_collections(file.collections)) {
      for (const stored of c.psds) {
        const key = collection_psd_key(stored);
        const list = byKey.get(key) ?? [];
        list.push({ id: c.id, name: c.name, color: collection_color(c.id) });
        byKey.set(key, list);
      }
    }
    return byKey;
  }, [file]);
  const highlighted = file?.collections.find((c) => c.id === highlightedId) ?? null;
  const highlightedKeys = useMemo(() => new Set(highlighted?.psds.map(collection_psd_key) ?? []), [highlighted]);
  const keyOf = useMemo(() => {
    const relative = library_path_relativizer(mockupsRoot);
    return (path: string) => {
      const rel = relative(path);
      return rel === null ? null : collection_psd_key(rel);
    };
  }, [mockupsRoot]);

  const shelfShown = collections.supported && !!mockupsRoot;

  // Collection drag.
  const dragRun = useRef<DragRun | null>(null);
  const swallowClick = useRef(false);
  const [feedback, setFeedback] = useState<{ x: number; y: number; count: number; targetId: string; targetName: string | null; flip: boolean } | null>(null);
  const pageScale = () => {
    const view = root?.closest(".library-view") as HTMLElement | null;
    if (!view) return 1;
    const drawn = view.getBoundingClientRect().width;
    return drawn > 0 && view.offsetWidth > 0 ? drawn / view.offsetWidth : 1;
  };
  const endDrag = useCallback(() => {
    dragRun.current = null;
    setFeedback(null);
    onDragActive(false);
  }, [onDragActive]);
  useEffect(() => {
    const move = (e: PointerEvent) => {
      const run = dragRun.current;
      if (!run) return;
      if (!run.started) {
        if (Math.hypot(e.clientX - run.x, e.clientY - run.y) <= DRAG_START_DISTANCE) return;
        run.started = true;
        const rel = relative_library_path(mockupsRoot, run.path);
        run.paths = selectionModel.selected.has(run.path) ? relative_paths(mockupsRoot, selectionModel.selected) : rel !== null ? [rel] : [];
        window.getSelection()?.removeAllRanges();
        log_debug_event("library.collections.drag.start", { count: run.paths.length });
        onDragActive(true);
      }
      const zone = document.elementFromPoint(e.clientX, e.clientY)?.closest<HTMLElement>("[data-collection-drop]") ?? null;
      const targetId = zone?.dataset.collectionDrop ?? "";
      const targetName = targetId ? (file?.collections.find((c) => c.id === targetId)?.name ?? null) : null;
      const s = pageScale();
      setFeedback({ x: e.clientX / s, y: e.clientY / s, count: run.paths.length, targetId, targetName, flip: e.clientX > window.innerWidth / 2 });
    };
    const up = (e: PointerEvent) => {
      const run = dragRun.current;
      if (!run) return;
      if (run.started) {
        swallowClick.current = true;
        setTimeout(() => (swallowClick.current = false), 0);
        const zone = document.elementFromPoint(e.clientX, e.clientY)?.closest<HTMLElement>("[data-collection-drop]") ?? null;
        const targetId = zone?.dataset.collectionDrop ?? "";
        if (targetId && run.paths.length) {
          log_debug_event("library.collections.drag.drop", { target: targetId, count: run.paths.length });
          void collections.addPsds(targetId, run.paths);
        }
      }
      endDrag();
    };
    const cancel = () => dragRun.current && endDrag();
    const key = (e: KeyboardEvent) => e.key === "Escape" && cancel();
    window.addEventListener("pointermove", move);
    window.addEventListener("pointerup", up);
    window.addEventListener("pointercancel", cancel);
    window.addEventListener("blur", cancel);
    window.addEventListener("keydown", key);
    return () => {
      window.removeEventListener("pointermove", move);
      window.removeEventListener("pointerup", up);
      window.removeEventListener("pointercancel", cancel);
      window.removeEventListener("blur", cancel);
      window.removeEventListener("keydown", key);
    };
  });
  const onCardPointerDown = useCallback(
    (path: string, e: React.PointerEvent<HTMLElement>) => {
      if (e.button !== 0 || !shelfShown || busy) return;
      if ((e.target as Element).closest("button, input, textarea, select, a")) return;
      dragRun.current = { path, x: e.clientX, y: e.clientY, started: false, paths: [] };
    },
    [shelfShown, busy],
  );
  const consumeClick = useCallback(() => swallowClick.current, []);

  const relist = useCallback(() => store.requestRefresh(), [store]);
  const onMutated = useCallback(
    (m: FileMutation) => {
      if (m.action === "delete") selectionModel.remove([m.path]);
      relist();
    },
    [selectionModel, relist],
  );
  const progress = library.phase === "scanning" && library.scanProgress && library.scanProgress.total > 0 ? library.scanProgress : null;

  return (
    <section
      ref={(el) => {
        setRoot(el);
        wall.setRoot(el);
      }}
      aria-label="Mockups"
      className="pipeline-column library-column mockups-column"
    >
      <WallHeader
        icon={<Layers size={18} />}
        title="Mockups PSDs"
        count={entries.length}
        countTestId="library-mockups-count"
        remove={
          mockupsRoot
            ? {
                adapter,
                kind: "mockup",
                root: mockupsRoot,
                wall,
                shownCount: matching.length,
                selectionModel,
                disabled: busy,
                debugEvent: "library.mockups.sectionDelete",
                relist,
                onError: setMessage,
              }
            : null
        }
        search={
          mockupsRoot
            ? { label: "Search mockups", tooltip: "Filter this wall by mockup file name", value: search, onChange: setSearch }
            : null
        }
      >
        {mockupsRoot && options.length ? <FolderFilterSelect id="library-mockups-folder" value={filter} options={options} onChange={setFolder} /> : null}
        {mockupsRoot ? (
          <div className="library-status-filters" role="group" aria-label="Filter mockups by status">
            <StatusFilterButton label="All mockups" count={entries.length} tooltip="Show every mockup in this folder" selected={status === "all"} onSelect={() => setStatus("all")} />
            <StatusFilterButton
              label="Unsupported"
              count={unsupportedCount}
              tooltip="Show only the PSDs this app cannot render"
              selected={status === "blocked"}
              onSelect={() => setStatus("blocked")}
            />
          </div>
        ) : null}
        <button
          type="button"
          className="primary"
          data-tooltip="Add a folder to your library: PSDs go to Mockups, images to Designs"
          disabled={busy || !mockupsRoot}
          onClick={onAddMockups}
        >
          <FolderPlus size={16} aria-hidden="true" />
          Add mockups
        </button>
        <WallRefreshButton
          label="Refresh mockups"
          tooltip="Re-read your Mockups folder to pick up new, renamed or deleted files"
          disabled={busy || !mockupsRoot}
          onClick={() => {
            setMessage("");
            log_debug_event("library.rescan.clicked", { libraryRoot });
            void store.scanMockups().catch((error: unknown) => setMessage(error_text(error)));
          }}
        />
      </WallHeader>
      <div className={`library-mockups-row${shelfShown ? " with-shelf" : ""}`}>
        <WallBody className="mockups-wall" selection={selection} setZoom={setZoom} bodyRef={body}>
          {busy ? (
            <ListingProgress
              ariaLabel="Scan progress"
              testId="library-scan-progress"
              label={progress ? "Checking your mockups…" : "Reading your mockup folder…"}
              progress={progress}
              detail={progress?.currentFile || null}
            />
          ) : null}
          {!mockupsRoot ? (
            <StarterCard
              icon={<FolderOpen size={28} />}
              heading="No folder chosen yet"
              text="Pick your library folder. Mockup PSDs live in its Mockups subfolder, design images in its Designs subfolder — the app creates both."
            >
              <button type="button" className="primary" data-tooltip="Pick your library folder; mockup PSDs live in its Mockups subfolder" onClick={onChooseFolder}>
                Choose folder
              </button>
            </StarterCard>
          ) : !busy && entries.length === 0 ? (
            <StarterCard
              icon={<Layers size={28} />}
              heading="No PSD files in this folder"
              text="We looked through every subfolder and found no PSD files. Drop PSD mockups (or design images) anywhere in this window, or add them from another folder."
            >
              <button type="button" className="primary" data-tooltip="Add a folder to your library: PSDs go to Mockups, images to Designs" onClick={onAddMockups}>
                Add mockups
              </button>
            </StarterCard>
          ) : entries.length > 0 && matching.length === 0 ? (
            <StarterCard heading="No mockups match" text="Nothing here matches your search and filters.">
              <button
                type="button"
                data-tooltip="Clear the mockup search and every folder or status filter"
                onClick={() => {
                  setSearch("");
                  setStatus("all");
                  setFolder(null);
                }}
              >
                Clear filters
              </button>
            </StarterCard>
          ) : null}
          {visible.length ? (
            <WallGrid zoom={zoom}>
              {visible.map((e) => {
                const key = keyOf(e.path);
                return (
                  <MockupCard
                    key={e.path}
                    scan={e.scan}
                    thumbnail={thumbnails.stateFor(e.path)}
                    collections={(key && marks.get(key)) || NO_MARKS}
                    highlightColor={highlighted && key && highlightedKeys.has(key) ? collection_color(highlighted.id) : null}
                    onCollectionPointerDown={onCardPointerDown}
                    consumeClick={consumeClick}
                    common={{
                      adapter,
                      root: mockupsRoot,
                      path: e.path,
                      name: e.name,
                      selection: selectionModel,
                      busy,
                      onSelect,
                      onMutated,
                      onError: setMessage,
                    }}
                  />
                );
              })}
            </WallGrid>
          ) : null}
          <div ref={sentinel} className="library-grid-sentinel" style={{ height: 1 }} />
          {matching.length ? (
            <WallPager
              text={mockups_footer(shown, matching.length)}
              more={more}
              tooltip="Load the next batch of mockups onto the wall"
              onMore={() => setShown((n) => n + WALL_PAGE_SIZE)}
            />
          ) : null}
        </WallBody>
        {shelfShown ? (
          <SelectionCollectionsShelf
            selectionModel={selectionModel}
            mockupsRoot={mockupsRoot}
            hook={collections}
            entries={keyed}
            settled={library.phase === "idle"}
            thumbnails={thumbnails}
            highlightedId={highlightedId}
            setHighlightedId={setHighlightedId}
            drag={{ count: feedback ? feedback.count : 0, targetId: feedback?.targetId ?? "" }}
            disabled={busy}
          />
        ) : null}
      </div>
      <WallZoomFooter>
        <WallZoomControl label="Mockups" testId="library-mockups-zoom-value" zoom={zoom} onZoom={setZoom} />
      </WallZoomFooter>
      {feedback ? (
        <div
          className="library-collection-drag-feedback"
          data-testid="library-collection-drag-feedback"
          data-over={feedback.targetId ? "true" : "false"}
          data-flip={feedback.flip ? "true" : "false"}
          aria-hidden="true"
          style={{
            position: "fixed",
            top: feedback.y + 14,
            left: feedback.flip ? undefined : feedback.x + 14,
            right: feedback.flip ? `calc(100% - ${feedback.x - 14}px)` : undefined,
          }}
        >
          {collection_drag_label(feedback.count, feedback.targetId ? (feedback.targetName ?? "") : null)}
        </div>
      ) : null}
    </section>
  );
}
