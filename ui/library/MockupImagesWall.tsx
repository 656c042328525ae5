// The mockup images wall: background photos under the library's "Mockup images" folder.

import { FolderPlus, ImagePlus, Image as ImageIcon } from "lucide-react";
import { useCallback, useEffect, useMemo, useState } from "react";
import type { PickedImage } from "../services/adapter";
import { error_text, log_debug_event } from "../services/debugLog";
import { mockup_images_root_of } from "../services/libraryRoots";
import { MockupImageCard } from "./Cards";
import type { WallPageHooks } from "./DesignsWall";
import type { FileMutation } from "./fileActions";
import { FolderFilterSelect, ListingProgress, StarterCard, WallZoomControl, WallZoomFooter } from "./WallKit";
import { WallBody, WallGrid } from "./WallBody";
import { use_wall_section, WallHeader, WallRefreshButton } from "./wallSection";
import type { WallSelection } from "./wallSelection";
import { WALL_ZOOM_DEFAULT } from "./wallZoom";

export interface MockupImageEntry {
  path: string;
  name: string;
  sizeBytes: number;
  modifiedMs: number;
  folder: string;
  setPath: string;
}

export function mockup_image_entries(sets: readonly { path: string; name: string; designFiles: readonly { path: string; name: string; sizeBytes?: number; modifiedMs?: number }[] }[]): MockupImageEntry[] {
  const out: MockupImageEntry[] = [];
  for (const set of sets) {
    for (const f of set.designFiles) {
      out.push({ path: f.path, name: f.name, sizeBytes: f.sizeBytes ?? 0, modifiedMs: f.modifiedMs ?? 0, folder: set.name, setPath: set.path });
    }
  }
  return out;
}

/** The search is not trimmed; a filter naming a set that is gone shows every set. */
export function matching_mockup_images(entries: readonly MockupImageEntry[], search: string, filter: string): MockupImageEntry[] {
  const sets = new Set(entries.map((e) => e.setPath));
  const f = filter && sets.has(filter) ? filter : "";
  const text = search.toLowerCase();
  return entries.filter((e) => (!f || e.setPath === f) && `${e.name} ${e.folder}`.toLowerCase().includes(text));
}

/** Picked images carry object URLs of their bytes; once stored, the wall shows the files instead. */
export function release_picked_previews(images: readonly Pick<PickedImage, "previewUrl">[]): void {
  for (const image of images) if (image.previewUrl.startsWith("blob:")) URL.revokeObjectURL(image.previewUrl);
}

export function MockupImagesWall({ hooks, selectionModel }: { hooks: WallPageHooks; selectionModel: WallSelection }) {
  const { adapter, library, store, libraryRoot, active, setMessage, importIntoLibrary } = hooks;
  const root = mockup_images_root_of(libraryRoot);
  const [search, setSearch] = useState("");
  const [folder, setFolder] = useState("");
  const [zoom, setZoom] = useState(WALL_ZOOM_DEFAULT);
  const [adding, setAdding] = useState(false);
  const busy = adding || library.mockupImageBusy;
  useEffect(() => {
    setSearch("");
    setFolder("");
  }, [libraryRoot]);

  const entries = useMemo(() => mockup_image_entries(library.mockupImageSets), [library.mockupImageSets]);
  const matching = useMemo(() => matching_mockup_images(entries, search, folder), [entries, search, folder]);
  const options = useMemo(() => library.mockupImageSets.map((s) => ({ value: s.path, label: s.name })), [library.mockupImageSets]);
  const wall = use_wall_section({ entries, matching, visible: matching, selectionModel, active });
  const { selection, onSelect } = wall;
  const relist = useCallback(() => void store.listMockupImages(), [store]);

  const guarded = async (work: () => Promise<void>) => {
    setAdding(true);
    try {
      await work();
      await store.listMockupImages();
    } catch (error) {
      setMessage(`Adding mockup images failed: ${error_text(error)}`);
    } finally {
      setAdding(false);
    }
  };
  const addImages = () =>
    guarded(async () => {
      const picked = (await adapter.pickBackgroundImages?.()) ?? [];
      if (!picked.length) return;
      try {
        const stored = (await adapter.storeBackgroundImages?.(picked)) ?? [];
        release_picked_previews(stored.filter((s) => !picked.some((p) => p.previewUrl === s.previewUrl)));
      } finally {
        release_picked_previews(picked);
      }
    });
  const addFolder = () =>
    guarded(async () => {
      const dir = (await adapter.pickDirectory?.()) ?? null;
      if (dir) await importIntoLibrary([dir], "mockup-images");
    });

  const onMutated = useCallback(
    (m: FileMutation) => {
      if (m.action === "delete") {
        log_debug_event("library.mockupImages.deleted", { path: m.path });
        selectionModel.remove([m.path]);
      }
      relist();
    },
    [selectionModel, relist],
  );

  return (
    <section
      ref={wall.setRoot}
      aria-label="Mockup images"
      className="pipeline-column library-column mockup-images-column"
      onDragOver={(e) => {
        e.preventDefault();
        e.stopPropagation();
      }}
      onDrop={(e) => {
        e.preventDefault();
        e.stopPropagation();
        const paths = [...e.dataTransfer.files].map((f) => (f as File & { path?: string }).path ?? "").filter(Boolean);
        if (paths.length) void importIntoLibrary(paths, "mockup-images");
      }}
    >
      <WallHeader
        icon={<ImageIcon size={18} />}
        title="Mockup images"
        count={entries.length}
        countTestId="library-mockup-images-count"
        remove={
          root
            ? {
                adapter,
                kind: "mockup-image",
                root,
                wall,
                shownCount: matching.length,
                selectionModel,
                disabled: busy,
                debugEvent: "library.mockupImages.sectionDelete",
                relist,
                onError: setMessage,
              }
            : null
        }
        search={{
          label: "Search mockup images",
          tooltip: "Filter this wall by mockup image file name or folder",
          value: search,
          onChange: setSearch,
        }}
      >
        {options.length ? <FolderFilterSelect id="library-mockup-images-folder" value={folder || null} options={options} onChange={(v) => setFolder(v ?? "")} /> : null}
        <button type="button" aria-label="Add mockup images" data-tooltip="Choose images to copy into Mockup images" disabled={busy} onClick={() => void addImages()}>
          <ImagePlus size={16} aria-hidden="true" />
          Add images
        </button>
        <button
          type="button"
          aria-label="Add mockup images folder"
          data-tooltip="Copy a folder's images into Mockup images, including nested folders"
          disabled={busy}
          onClick={() => void addFolder()}
        >
          <FolderPlus size={16} aria-hidden="true" />
          Add folder
        </button>
        <WallRefreshButton
          label="Refresh mockup images"
          tooltip="Re-read your Mockup images folder to pick up new, renamed or deleted files"
          disabled={busy}
          onClick={relist}
        />
      </WallHeader>
      <WallBody className="mockup-images-wall" selection={selection} setZoom={setZoom}>
        {busy ? <ListingProgress ariaLabel="Mockup image listing progress" testId="library-mockup-image-progress" label="Reading mockup images…" /> : null}
        {library.mockupImageError ? (
          <div role="alert" className="inline-alert">
            {library.mockupImageError}
          </div>
        ) : null}
        {!busy && !entries.length && !library.mockupImageError ? (
          <StarterCard icon={<ImageIcon size={28} />} heading="No mockup images yet" text="Add background images without placements. Drop image files or folders here." />
        ) : null}
        {matching.length ? (
          <WallGrid zoom={zoom}>
            {matching.map((e) => (
              <MockupImageCard
                key={`${e.path}:${e.modifiedMs}:${e.sizeBytes}`}
                folder={e.folder}
                common={{
                  adapter,
                  root,
                  path: e.path,
                  name: e.name,
                  selection: selectionModel,
                  busy,
                  onSelect,
                  onMutated,
                  onError: setMessage,
                }}
              />
            ))}
          </WallGrid>
        ) : entries.length ? (
          <p className="library-wall-empty">No mockup images match.</p>
        ) : null}
      </WallBody>
      <WallZoomFooter>
        <WallZoomControl label="Mockup images" testId="library-mockup-images-zoom-value" zoom={zoom} onZoom={setZoom} />
      </WallZoomFooter>
    </section>
  );
}
