// The designs wall: every image under the library's Designs folder.

import { FolderOpen, FolderPlus, ImagePlus, Images, RefreshCw } from "lucide-react";
import { useCallback, useEffect, useMemo, useState } from "react";
import type { DesktopAdapter } from "../services/adapter";
import { error_text, log_debug_event } from "../services/debugLog";
import type { LibraryStore, LibraryStoreState } from "../services/libraryStore";
import { DesignCard, type CardClick } from "./Cards";
import type { FileMutation } from "./fileActions";
import { use_select_all_shortcut, use_wall_selection } from "./hooks";
import { SectionDeleteControl } from "./SectionDeleteControl";
import type { SectionItem } from "./sectionDelete";
import {
  DESIGN_EXTENSION_WORDS,
  WALL_PAGE_SIZE,
  design_entries,
  designs_footer,
  effective_folder_filter,
  folder_options,
  matching_designs,
} from "./wallModels";
import { FolderFilterSelect, LibrarySectionHeader, ListingProgress, StarterCard, WallZoomControl, WallZoomFooter } from "./WallKit";
import { WallBody, WallGrid } from "./WallBody";
import type { WallSelection } from "./wallSelection";
import { WALL_ZOOM_DEFAULT } from "./wallZoom";

export interface WallPageHooks {
  adapter: DesktopAdapter;
  library: LibraryStoreState;
  store: LibraryStore;
  libraryRoot: string;
  active: boolean;
  mockupsBusy: boolean;
  setMessage: (text: string) => void;
  importIntoLibrary: (paths: string[], destination?: "designs" | "mockup-images") => Promise<void>;
  onChooseFolder: () => void;
}

export function DesignsWall({ hooks, selectionModel }: { hooks: WallPageHooks; selectionModel: WallSelection }) {
  const { adapter, library, store, libraryRoot, active, mockupsBusy, setMessage, importIntoLibrary, onChooseFolder } = hooks;
  const designsRoot = library.designsRoot;
  const [search, setSearch] = useState("");
  const [folder, setFolder] = useState<string | null>(null);
  const [shown, setShown] = useState(WALL_PAGE_SIZE);
  const [zoom, setZoom] = useState(WALL_ZOOM_DEFAULT);
  const [pickerBusy, setPickerBusy] = useState(false);

  useEffect(() => {
    setSearch("");
    setFolder(null);
  }, [libraryRoot]);

  const entries = useMemo(() => design_entries(library.designSets), [library.designSets]);
  const options = useMemo(
    () => folder_options(library.designSets.map((s) => ({ path: s.path, name: s.name, count: s.designFiles.length }))),
    [library.designSets],
  );
  const filter = effective_folder_filter(folder, options);
  const matching = useMemo(() => matching_designs(entries, search, filter), [entries, search, filter]);
  useEffect(() => setShown(WALL_PAGE_SIZE), [search, filter, library.designSets]);
  const visible = matching.slice(0, shown);
  const visibleKeys = useMemo(() => visible.map((e) => e.path), [visible]);
  const validKeys = useMemo(() => entries.map((e) => e.path), [entries]);
  const selection = use_wall_selection(visibleKeys, validKeys, selectionModel);
  const [root, setRoot] = useState<HTMLElement | null>(null);
  const getRoot = useCallback(() => root, [root]);
  use_select_all_shortcut(getRoot, active, () => selection.selectAll(matching.map((e) => e.path)));

  const listing = library.designBusy;
  const addDisabled = mockupsBusy || listing || pickerBusy || !designsRoot;

  const pick = async (how: "files" | "folder") => {
    setPickerBusy(true);
    setMessage("");
    try {
      if (how === "files") {
        const files = (await adapter.pickDesignFiles?.()) ?? [];
        if (files.length) await importIntoLibrary(files.map((f) => f.path), "designs");
      } else {
        const dir = (await adapter.pickDirectory?.()) ?? null;
        if (dir) await importIntoLibrary([dir], "designs");
      }
    } catch (error) {
      const text = error_text(error);
      log_debug_event("library.designs.picker.failed", { error: text });
      setMessage(`Adding designs failed: ${text}`);
    } finally {
      setPickerBusy(false);
    }
  };

  const onMutated = useCallback(
    (m: FileMutation) => {
      log_debug_event("library.designs.mutation", { action: m.action, path: m.path, nextPath: "nextPath" in m ? m.nextPath : null });
      if (m.action === "delete") selectionModel.remove([m.path]);
      void store.listDesigns();
    },
    [selectionModel, store],
  );
  const onSelect = useCallback((path: string, e: CardClick) => selectionModel.select(path, { shift: e.shiftKey, ctrl: e.ctrlKey, meta: e.metaKey }), [selectionModel]);

  const items: SectionItem[] = useMemo(() => entries.map((e) => ({ id: e.path, name: e.name, path: e.path })), [entries]);
  const selectedItems = useMemo(() => items.filter((i) => selection.selected.has(i.path)), [items, selection.selected]);

  return (
    <section ref={setRoot} aria-label="Designs" className="pipeline-column library-column designs-column">
      <LibrarySectionHeader
        icon={<Images size={18} />}
        title="Designs"
        count={entries.length}
        countTestId="library-designs-count"
        deleteControl={
          designsRoot ? (
            <SectionDeleteControl
              adapter={adapter}
              kind="design"
              root={designsRoot}
              items={items}
              shownCount={matching.length}
              selected={selectedItems}
              disabled={listing}
              onDone={(removed, failed) => {
                selectionModel.remove(removed.map((r) => r.path));
                log_debug_event("library.designs.sectionDelete", { removed: removed.length, failed: failed.length });
                void store.listDesigns();
              }}
              onError={setMessage}
            />
          ) : null
        }
        search={
          designsRoot
            ? { label: "Search designs", placeholder: "Search designs", tooltip: "Filter this wall by design file name", value: search, onChange: setSearch }
            : null
        }
      >
        {options.length ? <FolderFilterSelect id="library-designs-folder" value={filter} options={options} onChange={setFolder} /> : null}
        <button type="button" aria-label="Add design images" data-tooltip="Choose images to copy into Designs" disabled={addDisabled} onClick={() => void pick("files")}>
          <ImagePlus size={16} aria-hidden="true" />
          Add images
        </button>
        <button
          type="button"
          aria-label="Add design folder"
          data-tooltip="Copy a folder's images into Designs, including nested folders"
          disabled={addDisabled}
          onClick={() => void pick("folder")}
        >
          <FolderPlus size={16} aria-hidden="true" />
          Add folder
        </button>
        <button
          type="button"
          className="icon-button"
          aria-label="Refresh designs"
          data-tooltip="Re-read your Designs folder to pick up new, renamed or deleted files"
          disabled={listing || !designsRoot}
          onClick={() => {
            log_debug_event("library.designs.refresh.clicked", { designRoot: designsRoot });
            void store.listDesigns();
          }}
        >
          <RefreshCw size={16} aria-hidden="true" />
        </button>
      </LibrarySectionHeader>
      <WallBody className="designs-wall" selection={selection} setZoom={setZoom}>
        {listing ? (
          <ListingProgress ariaLabel="Design listing progress" testId="library-design-progress" label="Reading your designs folder…" />
        ) : null}
        {!designsRoot ? (
          <StarterCard
            icon={<FolderOpen size={28} />}
            heading="No designs folder yet"
            text="Pick your library folder. Design images live in its Designs subfolder, mockup PSDs in its Mockups subfolder — the app creates both."
          >
            <button type="button" className="primary" data-tooltip="Pick your library folder; designs live in its Designs subfolder" onClick={onChooseFolder}>
              Choose folder
            </button>
          </StarterCard>
        ) : !listing && entries.length === 0 ? (
          <StarterCard
            icon={<Images size={28} />}
            heading="No images in this folder"
            text={`We looked through every subfolder and found no ${DESIGN_EXTENSION_WORDS} files. Drop design images (or PSD mockups) anywhere in this window to add them.`}
          />
        ) : entries.length > 0 && matching.length === 0 ? (
          <StarterCard heading="No designs match" text="Nothing here matches your search and filters.">
            <button
              type="button"
              data-tooltip="Clear the design search and every folder filter"
              onClick={() => {
                setSearch("");
                setFolder(null);
              }}
            >
              Clear filters
            </button>
          </StarterCard>
        ) : null}
        {visible.length ? (
          <WallGrid zoom={zoom} className="design-library-grid">
            {visible.map((e) => (
              <DesignCard
                key={`${e.path}:${e.modifiedMs}:${e.sizeBytes}`}
                sizeBytes={e.sizeBytes}
                common={{
                  adapter,
                  root: designsRoot,
                  path: e.path,
                  name: e.name,
                  selected: selection.selected.has(e.path),
                  busy: listing,
                  onSelect,
                  onMutated,
                  onError: setMessage,
                }}
              />
            ))}
          </WallGrid>
        ) : null}
        {matching.length ? (
          <div className="library-wall-pager">
            <span>{designs_footer(shown, matching.length)}</span>
            {shown < matching.length ? (
              <button type="button" data-tooltip="Load the next batch of designs onto the wall" onClick={() => setShown((n) => n + WALL_PAGE_SIZE)}>
                Show more
              </button>
            ) : null}
          </div>
        ) : null}
      </WallBody>
      <WallZoomFooter>
        <WallZoomControl label="Designs" testId="library-designs-zoom-value" zoom={zoom} onZoom={setZoom} />
      </WallZoomFooter>
    </section>
  );
}
