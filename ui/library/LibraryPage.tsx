// The Library page: the toolbar with the current folder, adding outside files by dialog or drop,
// the import report, the message line and the four sections (designs, mockups, mockup images,
// results), all mounted at once so that each keeps its state while hidden.

import { ChevronDown, FilePlus2, FolderInput, FolderOpen, Plus } from "lucide-react";
import { memo, useCallback, useDeferredValue, useEffect, useMemo, useRef, useState } from "react";
import { createPortal } from "react-dom";
import type { DesktopAdapter } from "../services/adapter";
import { error_text, log_debug_event } from "../services/debugLog";
import { run_library_import, type LibraryImportState } from "../services/libraryImport";
import { designs_root_of, mockup_images_root_of, mockups_root_of } from "../services/libraryRoots";
import type { LibraryImportTarget } from "../services/libraryTypes";
import { psd_thumbnail_store_for } from "../services/psdThumbnails";
import type { WendelarkSettings } from "../services/types";
import { use_library_collections } from "../services/useLibraryCollections";
import { use_library_store } from "../services/useLibraryStore";
import { ActionList, move_action_list_focus } from "../shell/kit/ActionList";
import { DesignsWall, type WallPageHooks } from "./DesignsWall";
import { platform_file_manager_name } from "./fileKinds";
import { GeneratedFilesWall } from "./GeneratedFilesWall";
import { ImportReportModal } from "./ImportReportModal";
import { MockupImagesWall } from "./MockupImagesWall";
import { MockupsWall } from "./MockupsWall";
import { WallSelection } from "./wallSelection";
import { use_painted } from "./hooks";
import "./library.css";

export type LibrarySection = "designs" | "mockups" | "mockup-images" | "generated";

// The walls redraw only for their own props: the shown wall follows the store at once, the
// hidden ones follow it at low priority, after the shown wall has painted.
const DesignsWallView = memo(DesignsWall);
const MockupsWallView = memo(MockupsWall);
const MockupImagesWallView = memo(MockupImagesWall);
const GeneratedFilesWallView = memo(GeneratedFilesWall);

export const NO_ROOT_MESSAGE = "Choose a library folder before adding files.";

/** Which import report states keep the modal open: a clean import of images only closes it. */
export function keeps_import_report(state: LibraryImportState): boolean {
  return !(
    state.phase === "complete" &&
    state.skipped.length === 0 &&
    state.unreadable.length === 0 &&
    !state.added.some((i) => i.library === "mockups")
  );
}

function is_over_page(page: HTMLElement | null, x: number | undefined, y: number | undefined): boolean {
  if (!page) return false;
  if (page.closest("[hidden]")) return false;
  if (x === undefined || y === undefined) return true;
  const top = document.elementFromPoint(x, y);
  return top !== null && page.contains(top);
}

function inside(el: Element | null, x: number | undefined, y: number | undefined): boolean {
  if (!el || x === undefined || y === undefined) return false;
  const r = el.getBoundingClientRect();
  return x >= r.left && x <= r.right && y >= r.top && y <= r.bottom;
}

function AddSourcesMenu({ disabled, onPick }: { disabled: boolean; onPick: (kind: "files" | "folders") => void }) {
  const [open, setOpen] = useState(false);
  const button = useRef<HTMLButtonElement | null>(null);
  const menu = useRef<HTMLDivElement | null>(null);
  useEffect(() => {
    if (disabled) setOpen(false);
  }, [disabled]);
  useEffect(() => {
    if (!open) return;
    menu.current?.querySelector<HTMLElement>("[role=menuitem]")?.focus();
    const press = (e: PointerEvent) => {
      const t = e.target as Node;
      if (!menu.current?.contains(t) && !button.current?.contains(t)) setOpen(false);
    };
    const key = (e: KeyboardEvent) => {
      if (e.key === "Escape") {
        e.preventDefault();
        setOpen(false);
        button.current?.focus();
      }
    };
    document.addEventListener("pointerdown", press, true);
    document.addEventListener("keydown", key, true);
    return () => {
      document.removeEventListener("pointerdown", press, true);
      document.removeEventListener("keydown", key, true);
    };
  }, [open]);
  const choose = (kind: "files" | "folders") => {
    setOpen(false);
    onPick(kind);
  };
  return (
    <span className="library-add-sources">
      <button
        ref={button}
        type="button"
        className="primary"
        data-tooltip="Add files or folders to your library: PSDs go to Mockups, images to Designs"
        aria-haspopup="menu"
        aria-expanded={open}
        disabled={disabled}
        onClick={() => setOpen((v) => !v)}
      >
        <Plus size={16} aria-hidden="true" />
        Add files / folders
        <ChevronDown size={14} aria-hidden="true" />
      </button>
      {open ? (
        <div
          ref={menu}
          className="library-add-menu"
          role="menu"
          aria-label="Add to library"
          onKeyDown={(e) => {
            if (move_action_list_focus(menu.current, e.key)) e.preventDefault();
          }}
        >
          <ActionList
            itemRole="menuitem"
            actions={[
              { id: "files", label: "Files…", hint: "One or more PSDs or images", icon: <FilePlus2 size={16} aria-hidden="true" />, onSelect: () => choose("files") },
              {
                id: "folders",
                label: "Folders…",
                hint: "One or more folders, subfolders included",
                icon: <FolderInput size={16} aria-hidden="true" />,
                onSelect: () => choose("folders"),
              },
            ]}
          />
        </div>
      ) : null}
    </span>
  );
}

export function LibraryPage({
  adapter,
  settings,
  onSettingsChange,
  toolbarTarget = null,
  section = "designs",
}: {
  adapter: DesktopAdapter;
  settings: WendelarkSettings;
  onSettingsChange?: (settings: WendelarkSettings) => void;
  toolbarTarget?: Element | null;
  section?: LibrarySection;
}) {
  const libraryRoot = settings.libraryRoot ?? "";
  const outputRoot = settings.outputRoot ?? "";
  const { library, store } = use_library_store(adapter, libraryRoot);
  const collections = use_library_collections(adapter, libraryRoot);
  const [message, setMessage] = useState("");
  const [dropActive, setDropActive] = useState(false);
  const [importState, setImportState] = useState<LibraryImportState | null>(null);
  const [changingFolder, setChangingFolder] = useState(false);
  const [addBusy, setAddBusy] = useState(false);
  const [collectionDragging, setCollectionDragging] = useState(false);
  const [highlightedId, setHighlightedId] = useState("");
  const page = useRef<HTMLElement | null>(null);
  const imagesSection = useRef<HTMLDivElement | null>(null);
  const selections = useMemo(
    () => ({ designs: new WallSelection(), mockups: new WallSelection(), images: new WallSelection(), generated: new WallSelection() }),
    [],
  );
  const sectionRef = useRef(section);
  sectionRef.current = section;
  // The shown section's wall is drawn first; the hidden ones follow once it has painted.
  const allWalls = use_painted();
  const [visited] = useState(() => new Set<LibrarySection>());
  visited.add(section);
  const drawn = (id: LibrarySection) => allWalls || visited.has(id);

  const hasImages = typeof adapter.listMockupImageSets === "function";
  const hasResults = typeof adapter.listGeneratedFiles === "function";
  const busy = library.phase !== "idle" || changingFolder;
  const designsBusy = library.designBusy;
  const sectionFolder =
    section === "designs" ? designs_root_of(libraryRoot) : section === "mockup-images" ? mockup_images_root_of(libraryRoot) : mockups_root_of(libraryRoot);

  const importIntoLibrary = useCallback(
    async (paths: string[], destination?: LibraryImportTarget) => {
      setMessage("");
      if (!libraryRoot) {
        setMessage(NO_ROOT_MESSAGE);
        return;
      }
      const release = store.beginWork();
      try {
        const outcome = await run_library_import({
          adapter,
          libraryRoot,
          sourcePaths: paths,
          ...(destination ? { imageDestination: destination } : {}),
          debugScope: "library.import",
          onState: (state) => setImportState(keeps_import_report(state) ? state : null),
          beforeComplete: async (copied) => {
            if (copied.some((c) => c.item.library === "mockups")) await store.refreshMockups();
            if (copied.some((c) => c.item.library === "designs")) await store.listDesigns();
            if (copied.some((c) => c.item.library === "mockup-images")) await store.listMockupImages();
          },
        });
        if (outcome.status === "nothing-to-add") setMessage(outcome.message);
      } catch (error) {
        const text = error_text(error);
        setImportState(null);
        setMessage(`Import failed: ${text}`);
        log_debug_event("library.import.failed", { error: text });
      } finally {
        release();
      }
    },
    [adapter, libraryRoot, store],
  );

  const changeFolder = useCallback(async () => {
    log_debug_event("library.changeFolder.clicked", { defaultPath: libraryRoot || null });
    let picked: string | null;
    try {
      picked = (await adapter.pickDirectory?.(libraryRoot ? { defaultPath: libraryRoot } : undefined)) ?? null;
    } catch (error) {
      setMessage(`Could not change the mockup folder: ${error_text(error)}`);
      return;
    }
    if (!picked) return;
    log_debug_event("library.changeFolder.selected", { path: picked });
    setChangingFolder(true);
    setMessage("");
    try {
      const next = { ...settings, libraryRoot: picked };
      await adapter.writeSettings?.(next);
      onSettingsChange?.(next);
      setHighlightedId("");
      psd_thumbnail_store_for(adapter).reset();
    } catch (error) {
      const text = error_text(error);
      log_debug_event("library.changeFolder.failed", { error: text });
      setMessage(`Could not change the mockup folder: ${text}`);
    } finally {
      setChangingFolder(false);
    }
  }, [adapter, libraryRoot, onSettingsChange, settings]);

  const addSources = async (kind: "files" | "folders") => {
    setAddBusy(true);
    setMessage("");
    try {
      const paths = (await adapter.pickLibraryImportSources?.(kind)) ?? [];
      log_debug_event("library.addSources.picked", { kind, section, count: paths.length });
      if (paths.length) await importIntoLibrary(paths, section === "mockup-images" ? "mockup-images" : undefined);
    } catch (error) {
      const text = error_text(error);
      log_debug_event("library.addSources.failed", { kind, error: text });
      setMessage(`Adding files failed: ${text}`);
    } finally {
      setAddBusy(false);
    }
  };

  const addMockups = useCallback(async () => {
    setMessage("");
    if (!libraryRoot) {
      setMessage(NO_ROOT_MESSAGE);
      return;
    }
    log_debug_event("library.importMockups.clicked", { libraryRoot });
    try {
      const dir = (await adapter.pickDirectory?.()) ?? null;
      if (dir) await importIntoLibrary([dir]);
    } catch (error) {
      setMessage(`Adding files failed: ${error_text(error)}`);
    }
  }, [adapter, importIntoLibrary, libraryRoot]);
  const onAddMockups = useCallback(() => void addMockups(), [addMockups]);

  const openFolder = async () => {
    if (!sectionFolder) return;
    setMessage("");
    try {
      await adapter.openPath?.(sectionFolder);
      log_debug_event("library.openFolder.complete", { path: sectionFolder });
    } catch (error) {
      const text = error_text(error);
      log_debug_event("library.openFolder.failed", { error: text });
      setMessage(`Could not open library folder: ${text}`);
    }
  };

  // Native drops: the only route that carries paths in this web view.
  const importRef = useRef(importIntoLibrary);
  importRef.current = importIntoLibrary;
  useEffect(() => {
    if (!adapter.onDroppedFiles) return;
    return adapter.onDroppedFiles((event) => {
      if (sectionRef.current === "generated" || !is_over_page(page.current, event.x, event.y)) {
        if (event.type !== "over") setDropActive(false);
        return;
      }
      if (event.type === "over") {
        setDropActive(true);
        return;
      }
      setDropActive(false);
      if (event.type === "drop" && event.paths?.length) {
        const toImages = inside(imagesSection.current, event.x, event.y) && !imagesSection.current?.closest("[hidden]") && imagesSection.current?.hidden !== true;
        void importRef.current(event.paths, toImages ? "mockup-images" : undefined);
      }
    });
  }, [adapter]);

  const onChooseFolder = useCallback(() => void changeFolder(), [changeFolder]);
  const deferredLibrary = useDeferredValue(library);
  const base = useMemo(
    () => ({ adapter, store, libraryRoot, mockupsBusy: busy, setMessage, importIntoLibrary, onChooseFolder }),
    [adapter, store, libraryRoot, busy, importIntoLibrary, onChooseFolder],
  );
  const designsLibrary = section === "designs" ? library : deferredLibrary;
  const mockupsLibrary = section === "mockups" ? library : deferredLibrary;
  const imagesLibrary = section === "mockup-images" ? library : deferredLibrary;
  const designsHooks = useMemo<WallPageHooks>(() => ({ ...base, library: designsLibrary, active: section === "designs" }), [base, designsLibrary, section]);
  const mockupsHooks = useMemo<WallPageHooks>(() => ({ ...base, library: mockupsLibrary, active: section === "mockups" }), [base, mockupsLibrary, section]);
  const imagesHooks = useMemo<WallPageHooks>(() => ({ ...base, library: imagesLibrary, active: section === "mockup-images" }), [base, imagesLibrary, section]);

  const fileManager = platform_file_manager_name();
  const toolbar =
    section === "generated" ? null : (
      <div className="library-toolbar-path" role="region" aria-label="Current library folder">
        <AddSourcesMenu disabled={busy || designsBusy || addBusy || !libraryRoot} onPick={(kind) => void addSources(kind)} />
        <span className="library-folder-path" data-tooltip={sectionFolder || "No library folder selected yet"}>
          {sectionFolder || "Not selected"}
        </span>
        <button
          type="button"
          data-tooltip="Pick the parent library folder containing Designs, Mockups and Mockup images"
          disabled={busy || designsBusy}
          onClick={() => void changeFolder()}
        >
          Change…
        </button>
        <button
          type="button"
          data-tooltip="Show this section folder in your file manager"
          disabled={busy || designsBusy || !libraryRoot}
          onClick={() => void openFolder()}
        >
          <FolderOpen size={16} aria-hidden="true" />
          Open in {fileManager}
        </button>
      </div>
    );

  const alert = message || library.error;
  const sectionProps = (id: LibrarySection) => ({
    "data-library-section": id,
    "data-active": section === id ? "true" : "false",
    hidden: section !== id,
    className: "library-section",
  });

  return (
    <section
      ref={page}
      className={`view library-view${dropActive ? " drop-active" : ""}${collectionDragging ? " collection-dragging" : ""}`}
      aria-label="Mockup library"
      onDragOver={(e) => {
        e.preventDefault();
        if (sectionRef.current !== "generated") setDropActive(true);
      }}
      onDragLeave={() => setDropActive(false)}
      onDrop={(e) => {
        e.preventDefault();
        setDropActive(false);
        if (sectionRef.current === "generated") return;
        const paths = [...e.dataTransfer.files].map((f) => (f as File & { path?: string }).path ?? "").filter(Boolean);
        if (paths.length) void importIntoLibrary(paths, sectionRef.current === "mockup-images" ? "mockup-images" : undefined);
      }}
    >
      {toolbar ? (toolbarTarget ? createPortal(toolbar, toolbarTarget) : <header className="view-header library-header">{toolbar}</header>) : null}
      {alert ? <div className="inline-alert library-message">{alert}</div> : null}
      <div className="library-pipeline" data-active-section={section}>
        <div {...sectionProps("designs")}>
          {drawn("designs") ? <DesignsWallView hooks={designsHooks} selectionModel={selections.designs} /> : null}
        </div>
        <div {...sectionProps("mockups")}>
          {drawn("mockups") ? (
            <MockupsWallView
              hooks={mockupsHooks}
              selectionModel={selections.mockups}
              collections={collections}
              busy={busy}
              onAddMockups={onAddMockups}
              onDragActive={setCollectionDragging}
              highlightedId={highlightedId}
              setHighlightedId={setHighlightedId}
            />
          ) : null}
        </div>
        {hasImages ? (
          <div {...sectionProps("mockup-images")} ref={imagesSection}>
            {drawn("mockup-images") ? <MockupImagesWallView hooks={imagesHooks} selectionModel={selections.images} /> : null}
          </div>
        ) : null}
        {hasResults ? (
          <div {...sectionProps("generated")}>
            {drawn("generated") ? (
              <GeneratedFilesWallView
                adapter={adapter}
                outputRoot={outputRoot}
                toolbarTarget={section === "generated" ? toolbarTarget : null}
                active={section === "generated"}
                selectionModel={selections.generated}
              />
            ) : null}
          </div>
        ) : null}
      </div>
      {importState ? <ImportReportModal state={importState} onClose={() => setImportState(null)} /> : null}
    </section>
  );
}
