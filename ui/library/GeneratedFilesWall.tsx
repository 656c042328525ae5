// The results wall: rendered images under every remembered output folder, with the lightbox.

import { FolderOpen, FolderSearch, ImageDown } from "lucide-react";
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { createPortal } from "react-dom";
import type { DesktopAdapter } from "../services/adapter";
import { error_text, log_debug_event } from "../services/debugLog";
import type { GeneratedFile, GeneratedFilesListing } from "../services/types";
import { GeneratedFileCard } from "./Cards";
import type { FileMutation } from "./fileActions";
import { Lightbox, type LightboxEntry, type LightboxLabels } from "./Lightbox";
import { FolderFilterSelect, StarterCard, WallZoomControl, WallZoomFooter } from "./WallKit";
import { WallBody, WallGrid } from "./WallBody";
import { use_wall_section, WallHeader, WallRefreshButton } from "./wallSection";
import type { WallSelection } from "./wallSelection";
import { WALL_ZOOM_DEFAULT } from "./wallZoom";

export const RESULTS_LIGHTBOX_LABELS: LightboxLabels = {
  dialog: (name) => `Preview ${name}`,
  previous: "Previous image",
  previousTooltip: "Previous image (←)",
  next: "Next image",
  nextTooltip: "Next image (→)",
  positionTooltip: "Where this image sits in the list — use ← and → to move",
  closeTooltip: "Close this preview and go back to the Generated list",
  error: (entry) => `This image could not be displayed: ${entry.tooltip || entry.name}`,
};

const EMPTY: GeneratedFilesListing = { files: [], roots: [], warnings: [] };

export function folder_value(file: Pick<GeneratedFile, "root" | "folder">): string {
  return `${file.root}/${file.folder}`;
}

export function generated_folder_options(files: readonly GeneratedFile[]): string[] {
  const seen = new Set<string>();
  const out: string[] = [];
  for (const f of files) {
    const v = folder_value(f);
    if (!seen.has(v)) {
      seen.add(v);
      out.push(v);
    }
  }
  return out;
}

export function matching_generated(files: readonly GeneratedFile[], search: string, filter: string): GeneratedFile[] {
  const options = new Set(files.map(folder_value));
  const f = options.has(filter) ? filter : "";
  const text = search.toLowerCase();
  return files.filter((file) => (!f || folder_value(file) === f) && `${file.name} ${file.folder} ${file.root}`.toLowerCase().includes(text));
}

export function checked_listing(value: unknown): GeneratedFilesListing {
  const v = value as Partial<GeneratedFilesListing> | null;
  if (!v || !Array.isArray(v.files) || !Array.isArray((v as { roots?: unknown }).roots) || !Array.isArray(v.warnings)) {
    throw new Error("Invalid saved-output listing");
  }
  return v as GeneratedFilesListing;
}

export function GeneratedFilesWall({
  adapter,
  outputRoot,
  toolbarTarget,
  active,
  selectionModel,
}: {
  adapter: DesktopAdapter;
  outputRoot: string;
  toolbarTarget: Element | null;
  active: boolean;
  selectionModel: WallSelection;
}) {
  const [listing, setListing] = useState<GeneratedFilesListing>(EMPTY);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState("");
  const [search, setSearch] = useState("");
  const [folder, setFolder] = useState("");
  const [zoom, setZoom] = useState(WALL_ZOOM_DEFAULT);
  const [previewId, setPreviewId] = useState<string | null>(null);
  const counter = useRef(0);
  const mounted = useRef(true);

  const load = useCallback(async () => {
    if (!adapter.listGeneratedFiles) return;
    const mine = ++counter.current;
    setLoading(true);
    setError("");
    let next = EMPTY;
    let failure = "";
    try {
      next = checked_listing(await adapter.listGeneratedFiles(outputRoot));
    } catch (e) {
      failure = error_text(e);
    }
    if (!mounted.current || mine !== counter.current) return;
    setListing(next);
    setError(failure);
    setLoading(false);
  }, [adapter, outputRoot]);

  useEffect(() => {
    mounted.current = true;
    void load();
    const stop = adapter.subscribeToGeneratedChanges?.(() => void load());
    const onFocus = () => void load();
    window.addEventListener("focus", onFocus);
    return () => {
      mounted.current = false;
      counter.current++;
      stop?.();
      window.removeEventListener("focus", onFocus);
    };
  }, [adapter, load]);

  const files = listing.files;
  const options = useMemo(() => generated_folder_options(files), [files]);
  const filter = options.includes(folder) ? folder : "";
  const matching = useMemo(() => matching_generated(files, search, filter), [files, search, filter]);
  const wall = use_wall_section({ entries: files, matching, visible: matching, selectionModel, active });
  const { selection, onSelect } = wall;
  const relist = useCallback(() => void load(), [load]);

  const browse = async () => {
    try {
      const dir = (await adapter.pickDirectory?.()) ?? null;
      if (!dir) return;
      await adapter.rememberGeneratedRoot?.(dir);
      await load();
    } catch (e) {
      setError(error_text(e));
    }
  };

  const onMutated = useCallback(
    (m: FileMutation) => {
      if (m.action === "delete") {
        log_debug_event("library.generated.deleted", { path: m.path });
        selectionModel.remove([m.path]);
      }
      relist();
    },
    [relist, selectionModel],
  );
  const onPreview = useCallback((path: string) => {
    log_debug_event("library.generated.preview.opened", { path });
    setPreviewId(path);
  }, []);
  const lightboxEntries: LightboxEntry[] = useMemo(
    () => matching.map((f) => ({ id: f.path, name: f.name, src: adapter.previewUrlForPath?.(f.path) ?? "", tooltip: f.path })),
    [adapter, matching],
  );
  const previewed = previewId ? matching.find((f) => f.path === previewId) : undefined;

  const toolbar = toolbarTarget
    ? createPortal(
        <div className="library-toolbar-path" role="region" aria-label="Current generated folder">
          <span className="library-toolbar-title">Results</span>
          <span className="library-folder-path" data-tooltip={filter || "All saved output folders"}>
            {filter || "All saved output folders"}
          </span>
          {filter ? (
            <button
              type="button"
              data-tooltip="Open this output folder"
              onClick={() => void adapter.openPath?.(filter).catch((e: unknown) => setError(error_text(e)))}
            >
              <FolderOpen size={16} aria-hidden="true" />
              Open folder
            </button>
          ) : null}
        </div>,
        toolbarTarget,
      )
    : null;

  return (
    <section ref={wall.setRoot} aria-label="Generated" className="pipeline-column library-column generated-column" data-state={loading ? "loading" : "ready"}>
      {toolbar}
      <WallHeader
        icon={<ImageDown size={18} />}
        title="Results"
        count={files.length}
        countTestId="library-generated-count"
        remove={{
          adapter,
          kind: "generated",
          root: outputRoot,
          wall,
          shownCount: matching.length,
          selectionModel,
          disabled: loading,
          debugEvent: "library.generated.sectionDelete",
          relist,
          onError: setError,
        }}
        search={{ label: "Search generated", placeholder: "Search results", tooltip: "Filter this wall by result file name or folder", value: search, onChange: setSearch }}
      >
        {options.length ? (
          <FolderFilterSelect id="library-generated-folder" value={filter || null} options={options.map((o) => ({ value: o, label: o }))} onChange={(v) => setFolder(v ?? "")} />
        ) : null}
        <button type="button" data-tooltip="Add an existing output folder to this list without changing your export settings" onClick={() => void browse()}>
          <FolderSearch size={16} aria-hidden="true" />
          Browse output folder
        </button>
        <WallRefreshButton
          label="Refresh generated"
          tooltip="Re-read every output folder to pick up new or deleted results"
          disabled={loading}
          onClick={relist}
        />
      </WallHeader>
      <WallBody className="generated-wall" selection={selection} setZoom={setZoom}>
        {loading ? (
          <p className="library-status-line" role="status">
            Reading saved output…
          </p>
        ) : null}
        {error ? (
          <div role="alert" className="inline-alert">
            {error}
          </div>
        ) : null}
        {listing.warnings.map((w, i) => (
          <p key={i} className="library-status-line warning" role="status">
            {w}
          </p>
        ))}
        {!loading && !error && files.length === 0 ? (
          <StarterCard icon={<ImageDown size={28} />} heading="No saved results found" text="Generate and save results or browse an existing output folder." />
        ) : null}
        {matching.length ? (
          <WallGrid zoom={zoom}>
            {matching.map((f) => (
              <GeneratedFileCard
                key={`${f.path}:${f.modifiedMs}:${f.sizeBytes}`}
                folder={f.folder}
                onPreview={onPreview}
                common={{
                  adapter,
                  root: f.root,
                  path: f.path,
                  name: f.name,
                  selection: selectionModel,
                  busy: loading,
                  onSelect,
                  onMutated,
                  onError: setError,
                }}
              />
            ))}
          </WallGrid>
        ) : files.length ? (
          <p className="library-wall-empty">No generated files match.</p>
        ) : null}
      </WallBody>
      <WallZoomFooter>
        <WallZoomControl label="Generated" testId="library-generated-zoom-value" zoom={zoom} onZoom={setZoom} />
      </WallZoomFooter>
      {previewed ? (
        <Lightbox
          entries={lightboxEntries}
          currentId={previewed.path}
          onSelect={setPreviewId}
          onClose={() => setPreviewId(null)}
          labels={RESULTS_LIGHTBOX_LABELS}
          debugScope="library.generated.preview"
          actions={
            <button
              type="button"
              data-tooltip="Show this file in your file manager"
              onClick={() => void adapter.revealPath?.(previewed.path).catch((e: unknown) => setError(error_text(e)))}
            >
              <FolderSearch size={16} aria-hidden="true" />
              Reveal in folder
            </button>
          }
        />
      ) : null}
    </section>
  );
}
