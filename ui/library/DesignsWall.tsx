// The designs wall: every image under the library's Designs folder.

import { FolderOpen, FolderPlus, ImagePlus, Images } from "lucide-react";
import { useCallback, useEffect, useMemo, useState } from "react";
import type { DesktopAdapter } from "../services/adapter";
import { error_text, log_debug_event } from "../services/debugLog";
import type { LibraryStore, LibraryStoreState } from "../services/libraryStore";
import { DesignCard } from "./Cards";
import type { FileMutation } from "./fileActions";
import {
  DESIGN_EXTENSION_WORDS,
  WALL_PAGE_SIZE,
  design_entries,
  designs_footer,
  effective_folder_filter,
  folder_options,
  matching_designs,
} from "./wallModels";
import { FolderFilterSelect, ListingProgress, StarterCard, WallZoomControl, WallZoomFooter } from "./WallKit";
import { WallBody, WallGrid } from "./WallBody";
import { use_wall_section, WallHeader, WallPager, WallRefreshButton } from "./wallSection";
import type { WallSelection } from "./wallSelection";
import { use_first_screen } from "./hooks";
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
  const drawn = use_first_screen(Math.min(shown, matching.length));
  const visible = useMemo(() => matching.slice(0, drawn), [matching, drawn]);
  const wall = use_wall_section({ entries, matching, visible, selectionModel, active });
  const { selection, onSelect } = wall;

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

  const relist = useCallback(() => void store.listDesigns(), [store]);
  const onMutated = useCallback(
    (m: FileMutation) => {
      log_debug_event("library.designs.mutation", { action: m.action, path: m.path, nextPath: "nextPath" in m ? m.nextPath : null });
      if (m.action === "delete") selectionModel.remove([m.path]);
      relist();
    },
    [selectionModel, relist],
  );

  return (
    <section ref={wall.setRoot} aria-label="Designs" className="pipeline-column library-column designs-column">
      <WallHeader
        icon={<Images size={18} />}
        title="Designs"
        count={entries.length}
        countTestId="library-designs-count"
        remove={
          designsRoot
            ? {
                adapter,
                kind: "design",
                root: designsRoot,
                wall,
                shownCount: matching.length,
                selectionModel,
                disabled: listing,
                debugEvent: "library.designs.sectionDelete",
                relist,
                onError: setMessage,
              }
            : null
        }
        search={
          designsRoot
            ? { label: "Search designs", tooltip: "Filter this wall by design file name", value: search, onChange: setSearch }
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
        <WallRefreshButton
          label="Refresh designs"
          tooltip="Re-read your Designs folder to pick up new, renamed or deleted files"
          disabled={listing || !designsRoot}
          onClick={() => {
            log_debug_event("library.designs.refresh.clicked", { designRoot: designsRoot });
            relist();
          }}
        />
      </WallHeader>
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
                unreadable={e.unreadable}
                common={{
                  adapter,
                  root: designsRoot,
                  path: e.path,
                  name: e.name,
                  selection: selectionModel,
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
          <WallPager
            text={designs_footer(shown, matching.length)}
            more={shown < matching.length}
            tooltip="Load the next batch of designs onto the wall"
            onMore={() => setShown((n) => n + WALL_PAGE_SIZE)}
          />
        ) : null}
      </WallBody>
      <WallZoomFooter>
        <WallZoomControl label="Designs" testId="library-designs-zoom-value" zoom={zoom} onZoom={setZoom} />
      </WallZoomFooter>
    </section>
  );
}
