// The Generate page: designs chosen per placement on the left, mockup PSDs (or whole
// collections) on the right, what the batch will make, and Render with its results dialog.

import { FolderOpen, LayoutGrid, Play, Images } from "lucide-react";
import { useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore, type CSSProperties } from "react";
import { createPortal } from "react-dom";
import type { DesktopAdapter } from "../services/adapter";
import { error_text, log_debug_event } from "../services/debugLog";
import { pick_default_export_format_id } from "../services/exportPresets";
import { run_library_import, import_drop_note, type LibraryImportState } from "../services/libraryImport";
import { designs_root_of, mockups_root_of } from "../services/libraryRoots";
import type { LibraryImportTarget } from "../services/libraryTypes";
import { psd_thumbnail_store_for } from "../services/psdThumbnails";
import type { ExportFormatPreset, PsdScanResult, WendelarkSettings } from "../services/types";
import { use_library_collections } from "../services/useLibraryCollections";
import { use_library_store } from "../services/useLibraryStore";
import { ImportReportModal } from "../library/ImportReportModal";
import { use_actions_menu_registry } from "../library/FileActionsMenu";
import { keeps_import_report } from "../library/LibraryPage";
import { use_select_all_shortcut, use_splitter_drag } from "../library/hooks";
import { ColumnSplitter } from "../library/WallKit";
import { clamp_split_percent, SPLIT_DEFAULT, WALL_ZOOM_DEFAULT } from "../library/wallZoom";
import { BatchRun, split_render_job_id, type ResultItem } from "./batchRun";
import { DesignsColumn } from "./DesignsColumn";
import {
  add_designs_to_batch,
  design_item_for_path,
  is_mockup_file,
  is_supported_design_file,
  remove_design,
  unselected_temporary,
  type BatchState,
  type DesignItem,
} from "./designBatch";
import {
  collect_usable_selections,
  count_planned_outputs,
  designs_per_position,
  estimate_render_batch,
  estimate_texts,
  find_render_blocker,
  plan_render_jobs,
  position_count,
  temporary_set_of,
} from "./jobPlanning";
import { MockupsColumn } from "./MockupsColumn";
import { ResultsDialog } from "./ResultsDialog";
import { ExportSettingsButton, ExportSettingsPanel } from "./ExportSettingsPanel";
import { use_export_settings } from "./exportSettings";
import { ResultSkeleton, ResultThumb, ResultsShaderLayer } from "./ResultsAnimation";
import { BeatSpinner } from "./BeatSpinner";
import "./generate.css";

export interface GeneratePageProps {
  adapter: DesktopAdapter;
  settings: WendelarkSettings;
  exportFormats: ExportFormatPreset[];
  onSettingsChange: (settings: WendelarkSettings) => void;
  onExportFormatsChange: (presets: ExportFormatPreset[]) => void;
  toolbarTarget: HTMLElement | null;
}

export type DropZone = "library-designs" | "selected-designs" | "library-mockups" | "selected-mockups";

/** The Results button of the action row; only its badge follows every image of the run. */
function ResultsButton({ run, rendering, attention, onOpen }: { run: BatchRun; rendering: boolean; attention: boolean; onOpen: (items: number) => void }) {
  const count = useSyncExternalStore(run.subscribe, run.getItemCount, run.getItemCount);
  return (
    <button
      type="button"
      className={`generate-results-button${attention ? " attention" : ""}`}
      aria-label="Show render results"
      data-testid="generate-results-button"
      data-tooltip={rendering ? "This batch is still rendering. Reopen the results to watch it." : "Reopen the results of the last batch"}
      onClick={() => onOpen(count)}
    >
      {rendering ? <BeatSpinner onBeat={run.onBeat} size={15} /> : <Images size={15} aria-hidden="true" />}
      Results
      <span className="generate-results-badge">{count}</span>
    </button>
  );
}

const renderResultSkeleton = (_id: string, name: string) => <ResultSkeleton name={name} />;

export const UNSUPPORTED_DROP_MESSAGE = "Drop design images (PNG, JPG, JPEG, WEBP, SVG) or PSD mockups.";

/** Dropped paths by where they go: design images to the batch, PSDs to the temporary mockups. */
export function route_dropped_paths(paths: readonly string[]): { designs: string[]; mockups: string[]; other: string[] } {
  const out = { designs: [] as string[], mockups: [] as string[], other: [] as string[] };
  for (const p of paths) (is_supported_design_file(p) ? out.designs : is_mockup_file(p) ? out.mockups : out.other).push(p);
  return out;
}

export function zone_at(x: number | undefined, y: number | undefined): DropZone | null {
  if (x === undefined || y === undefined) return null;
  const el = document.elementFromPoint(x, y)?.closest<HTMLElement>("[data-generate-drop]");
  return (el?.dataset.generateDrop as DropZone | undefined) ?? null;
}

export function GeneratePage(props: GeneratePageProps) {
  const { toolbarTarget } = props;
  const title = toolbarTarget ? createPortal(<span className="view-toolbar-title">Generate</span>, toolbarTarget) : null;
  if (!mockups_root_of(props.settings.libraryRoot ?? "")) {
    return (
      <>
        {title}
        <SetupCard {...props} />
      </>
    );
  }
  return (
    <>
      {title}
      <Workspace {...props} />
    </>
  );
}

function SetupCard({ adapter, settings, onSettingsChange }: GeneratePageProps) {
  const [message, setMessage] = useState("");
  const [busy, setBusy] = useState(false);
  const choose = async () => {
    log_debug_event("render.chooseLibrary.clicked", {});
    setMessage("");
    let picked: string | null = null;
    try {
      picked = (await adapter.pickDirectory?.()) ?? null;
    } catch (error) {
      setMessage(`Could not save the library folder: ${error_text(error)}`);
      return;
    }
    if (!picked) return;
    setBusy(true);
    try {
      const next = { ...settings, libraryRoot: picked };
      await adapter.writeSettings?.(next);
      onSettingsChange(next);
    } catch (error) {
      // A failed save would otherwise leave the user on this card with no word at all.
      const text = error_text(error);
      log_debug_event("render.chooseLibrary.failed", { error: text });
      setMessage(`Could not save the library folder: ${text}`);
    } finally {
      setBusy(false);
    }
  };
  return (
    <section className="view library-view generate-view generate-setup" data-testid="generate-view" aria-label="Getting started">
      <div className="generate-setup-card">
        <span className="empty-state-icon" aria-hidden="true">
          <LayoutGrid size={28} />
        </span>
        <h2>Set up your mockup library</h2>
        <p>
          Wendelark renders your designs into every PSD mockup you select. Start by choosing the folder that holds your mockup PSDs — each subfolder
          becomes a set.
        </p>
        <button type="button" className="primary" data-tooltip="Pick the folder that holds your mockup PSDs" disabled={busy} onClick={() => void choose()}>
          <FolderOpen size={16} aria-hidden="true" />
          Choose library folder
        </button>
        <p className="generate-setup-note">You can change this later in Settings.</p>
        {message ? (
          <div className="inline-alert" role="alert">
            {message}
          </div>
        ) : null}
      </div>
    </section>
  );
}

function Workspace(props: GeneratePageProps) {
  const { adapter, settings, exportFormats, onSettingsChange, toolbarTarget } = props;
  const libraryRoot = settings.libraryRoot ?? "";
  const designsRoot = designs_root_of(libraryRoot);
  const { library, store } = use_library_store(adapter, libraryRoot);
  const collections = use_library_collections(adapter, libraryRoot);
  const thumbnails = psd_thumbnail_store_for(adapter);
  const run = useMemo(() => new BatchRun(adapter), [adapter]);
  // Every file row of both columns keeps its actions menu here, under its own key.
  const menus = use_actions_menu_registry();
  // The dots keep their own timer-then-frame cadence (about 12 a second), not the run's beat.
  const renderResultsGrid = useCallback(
    (active: boolean, grid: React.ReactNode) => <ResultsShaderLayer active={active}>{grid}</ResultsShaderLayer>,
    [],
  );
  // The page redraws for the run's few facts it shows; the results dialog follows the rest.
  const snap = useSyncExternalStore(run.subscribe, run.getSummary, run.getSummary);

  const [message, setMessage] = useState("");
  const [batch, setBatch] = useState<BatchState>({ batch: [], selections: [new Set()] });
  const [current, setCurrent] = useState(0);
  const [selectedMockups, setSelectedMockups] = useState<Set<string>>(new Set());
  const [temporaryPsds, setTemporaryPsds] = useState<PsdScanResult[]>([]);
  const releaseActions = useRef(new Map<string, () => void>());
  const [designView, setDesignView] = useState<"grid" | "list">(settings.designViewMode === "list" ? "list" : "grid");
  const [mockupView, setMockupView] = useState<"grid" | "list">(settings.mockupViewMode === "list" ? "list" : "grid");
  const [split, setSplit] = useState(SPLIT_DEFAULT);
  const [splitting, setSplitting] = useState(false);
  const [designZoom, setDesignZoom] = useState(WALL_ZOOM_DEFAULT);
  const [mockupZoom, setMockupZoom] = useState(WALL_ZOOM_DEFAULT);
  const [resultsZoom, setResultsZoom] = useState(1.5);
  const [resultsOpen, setResultsOpen] = useState(false);
  const [attention, setAttention] = useState(false);
  const [exportOpen, setExportOpen] = useState(false);
  const [importState, setImportState] = useState<LibraryImportState | null>(null);
  const [importNote, setImportNote] = useState("");
  const [hover, setHover] = useState<{ strip: boolean; zone: "designs" | "mockups" | null }>({ strip: false, zone: null });
  const lastColumn = useRef<"designs" | "mockups">("designs");
  const page = useRef<HTMLElement | null>(null);
  const columns = useRef<HTMLDivElement | null>(null);
  const exportButton = useRef<HTMLButtonElement | null>(null);
  const mounted = useRef(true);
  const arrived = useRef(new Set<string>());

  // The batch's export preset: chosen once at mount, edits kept unsaved until the panel saves them.
  const exportState = use_export_settings(settings, exportFormats);
  const presetsSeen = useRef(exportFormats.length > 0);
  useEffect(() => {
    // The shell may hand the presets over after the first draw.
    if (presetsSeen.current || exportFormats.length === 0) return;
    presetsSeen.current = true;
    if (exportState.chosenId === "") exportState.choose(pick_default_export_format_id(exportFormats, settings.defaultExportFormatId));
  }, [exportFormats, exportState, settings.defaultExportFormatId]);
  const preset = exportState.effectivePreset;

  const busy = library.phase !== "idle" || snap.running;
  const canPause = typeof adapter.pauseRenderJobs === "function" && typeof adapter.resumeRenderJobs === "function";
  const canImport = typeof adapter.prepareLibraryImport === "function" && typeof adapter.importLibraryItem === "function" && libraryRoot !== "";

  // Sets and scans as planning sees them: the library's, then one set per temporary PSD.
  const temporarySets = useMemo(() => temporaryPsds.map(temporary_set_of), [temporaryPsds]);
  const allSets = useMemo(() => [...library.sets, ...temporarySets], [library.sets, temporarySets]);
  const scans = useMemo(() => {
    const out: Record<string, PsdScanResult> = { ...library.scans };
    for (const t of temporaryPsds) out[t.path] = t;
    return out;
  }, [library.scans, temporaryPsds]);
  const entries = useMemo(() => collect_usable_selections(allSets, scans, selectedMockups), [allSets, scans, selectedMockups]);
  const positions = position_count(entries);
  const perPosition = useMemo(() => designs_per_position(batch.batch, batch.selections, positions), [batch, positions]);
  const outputCount = useMemo(() => count_planned_outputs(entries, perPosition), [entries, perPosition]);
  const estimate = estimate_render_batch(preset, selectedMockups, scans, outputCount);
  const currentCount = batch.selections[Math.min(current, Math.max(0, positions - 1))]?.size ?? 0;
  const texts = estimate_texts({
    perPosition,
    currentPlacementCount: currentCount,
    selectedMockupCount: selectedMockups.size,
    outputCount,
    estimate,
    preset,
  });

  useEffect(() => {
    if (current > positions - 1) setCurrent(Math.max(0, positions - 1));
  }, [current, positions]);

  // A run that failed or stopped says why on the page, where it is seen even when the
  // results dialog has nothing to show and closes.
  useEffect(() => {
    if (snap.notice) setMessage(snap.notice);
  }, [snap.notice]);

  // Temporary designs live only while some placement selects them.
  const runningRef = useRef(false);
  runningRef.current = snap.running;
  useEffect(() => {
    if (snap.running) return;
    const gone = unselected_temporary(batch);
    if (gone.length === 0) return;
    for (const d of gone) {
      const key = d.path ?? d.id;
      releaseActions.current.get(key)?.();
      releaseActions.current.delete(key);
    }
    const ids = new Set(gone.map((d) => d.id));
    setBatch((b) => ({ batch: b.batch.filter((d) => !ids.has(d.id)), selections: b.selections }));
  }, [batch, snap.running]);

  // The first listing run that yields usable scans selects every PSD as its scan turns usable.
  const autoRun = useRef<number | null>(null);
  const autoSelected = useRef(new Set<string>());
  useEffect(() => {
    const usable = Object.values(library.scans).filter((s) => s.status === "usable");
    if (autoRun.current === null && usable.length > 0 && library.phase !== "idle") autoRun.current = library.listingRun;
    if (autoRun.current === null && usable.length > 0 && library.phase === "idle" && library.listingRun > 0) autoRun.current = library.listingRun;
    if (autoRun.current !== library.listingRun) return;
    const fresh = usable.map((s) => s.path).filter((p) => !autoSelected.current.has(p));
    if (fresh.length === 0) return;
    for (const p of fresh) autoSelected.current.add(p);
    setSelectedMockups((s) => new Set([...s, ...fresh]));
  }, [library.scans, library.listingRun, library.phase]);

  // Selected paths that no set holds any more go.
  useEffect(() => {
    const known = new Set(allSets.flatMap((s) => s.psdFiles.map((f) => f.path)));
    setSelectedMockups((s) => {
      const kept = [...s].filter((p) => known.has(p));
      return kept.length === s.size ? s : new Set(kept);
    });
  }, [allSets]);

  // Unmounting: a running batch is stopped; temporary items are let go once nothing renders.
  useEffect(() => {
    mounted.current = true;
    const actions = releaseActions.current;
    return () => {
      mounted.current = false;
      const releaseAll = () => {
        for (const a of actions.values()) a();
        actions.clear();
      };
      if (run.getSnapshot().running) {
        const off = run.subscribe(() => {
          if (!run.getSnapshot().running) {
            off();
            releaseAll();
          }
        });
        run.abandon();
      } else releaseAll();
    };
  }, [run]);

  const addDesigns = useCallback(
    (items: DesignItem[]) => {
      if (items.length === 0) return;
      setBatch((b) => add_designs_to_batch(b, items, current, positions));
    },
    [current, positions],
  );

  const libraryDesignPaths = useMemo(() => new Set(library.designSets.flatMap((s) => s.designFiles.map((f) => f.path))), [library.designSets]);

  const importIntoLibrary = useCallback(
    async (paths: string[], section: "designs" | "mockups", destination?: LibraryImportTarget) => {
      if (runningRef.current) {
        setMessage("Wait for the render to finish before adding to the library.");
        log_debug_event("render.libraryImport.blockedByRender", { section, count: paths.length });
        return;
      }
      setMessage("");
      setImportNote("");
      const release = store.beginWork();
      try {
        const outcome = await run_library_import({
          adapter,
          libraryRoot,
          sourcePaths: paths,
          ...(destination ? { imageDestination: destination } : {}),
          debugScope: "render.libraryImport",
          onState: (state) => setImportState(section === "designs" && !keeps_import_report(state) ? null : state),
          beforeComplete: async (copied) => {
            const note = import_drop_note(copied.map((c) => c.item), section);
            if (note) setImportNote(note);
            const designs = copied.filter((c) => c.item.library === "designs");
            if (designs.length) {
              addDesigns(designs.map((c) => design_item_for_path(c.path, false, adapter.previewUrlForPath?.(c.path))));
              await store.listDesigns();
            }
            if (copied.some((c) => c.item.library === "mockups")) await store.refreshMockups();
          },
        });
        if (outcome.status === "nothing-to-add") setMessage(outcome.message);
      } catch (error) {
        const text = error_text(error);
        setImportState(null);
        setMessage(`Import failed: ${text}`);
        log_debug_event("render.libraryImport.failed", { error: text });
      } finally {
        release();
      }
    },
    [adapter, addDesigns, libraryRoot, store],
  );

  const addTemporaryPsds = useCallback(
    async (paths: string[]) => {
      for (const path of paths) {
        const name = path.replace(/\\/g, "/").split("/").pop() ?? path;
        if (!is_mockup_file(path)) {
          setMessage("Drop PSD files into selected mockups.");
          continue;
        }
        const known = allSets.some((s) => s.psdFiles.some((f) => f.path === path));
        if (known) {
          // A library PSD is selected only when its scan can be rendered; otherwise its reason shows.
          const scan = scans[path];
          if (scan && scan.status !== "usable") {
            setMessage(`Adding ${name} failed: ${scan.unsupportedReason || "Unsupported PSD"}`);
            continue;
          }
          if (!scan) {
            setMessage(`Adding ${name} failed: its scan has not finished yet.`);
            continue;
          }
          setSelectedMockups((s) => new Set([...s, path]));
          continue;
        }
        try {
          if (!adapter.scanPsdTemplate) throw new Error("This shell cannot read PSD files.");
          const scan = await adapter.scanPsdTemplate({ path, name });
          if (scan.status !== "usable") throw new Error(scan.unsupportedReason || "Unsupported PSD");
          setTemporaryPsds((list) => (list.some((t) => t.path === path) ? list : [...list, scan]));
          setSelectedMockups((s) => new Set([...s, path]));
        } catch (error) {
          releaseActions.current.get(path)?.();
          releaseActions.current.delete(path);
          setMessage(`Adding ${name} failed: ${error_text(error)}`);
        }
      }
    },
    [adapter, allSets, scans],
  );

  const addDroppedDesignPaths = useCallback(
    (paths: string[]) => {
      const supported = paths.filter(is_supported_design_file);
      log_debug_event("render.addDesigns.dropped", { total: paths.length, supported: supported.length });
      addDesigns(supported.map((p) => design_item_for_path(p, !libraryDesignPaths.has(p), adapter.previewUrlForPath?.(p))));
    },
    [adapter, addDesigns, libraryDesignPaths],
  );

  // Native drops carry the paths; a hidden page only lets go of its hover marks.
  const dropRefs = useRef({ addDroppedDesignPaths, addTemporaryPsds, importIntoLibrary, canImport });
  dropRefs.current = { addDroppedDesignPaths, addTemporaryPsds, importIntoLibrary, canImport };
  useEffect(() => {
    if (!adapter.onDroppedFiles) return;
    return adapter.onDroppedFiles((event) => {
      const el = page.current;
      if (!el || !el.isConnected || el.closest("[hidden]")) {
        setHover({ strip: false, zone: null });
        return;
      }
      const zone = zone_at(event.x, event.y);
      if (event.type === "over") {
        const refs = dropRefs.current;
        setHover({
          strip: zone === "selected-designs",
          zone: refs.canImport && zone === "library-designs" ? "designs" : refs.canImport && zone === "library-mockups" ? "mockups" : null,
        });
        return;
      }
      setHover({ strip: false, zone: null });
      if (event.type !== "drop" || !event.paths?.length) return;
      if (runningRef.current) {
        setMessage("Wait for the render to finish before adding files.");
        return;
      }
      const refs = dropRefs.current;
      if ((zone === "library-designs" || zone === "library-mockups") && refs.canImport) {
        log_debug_event("render.libraryImport.dropped", { section: zone === "library-designs" ? "designs" : "mockups", count: event.paths.length });
        void refs.importIntoLibrary(event.paths, zone === "library-designs" ? "designs" : "mockups", zone === "library-designs" ? "designs" : undefined);
        return;
      }
      // Images and PSDs dropped together (or beside the zones) each go where they belong.
      const route = route_dropped_paths(event.paths);
      log_debug_event("render.drop.routed", { zone, designs: route.designs.length, mockups: route.mockups.length, other: route.other.length });
      if (route.designs.length) refs.addDroppedDesignPaths(route.designs);
      if (route.mockups.length) void refs.addTemporaryPsds(route.mockups);
      if (route.other.length) setMessage(route.designs.length || route.mockups.length ? `${route.other.length === 1 ? "One file was" : `${route.other.length} files were`} skipped: ${UNSUPPORTED_DROP_MESSAGE}` : UNSUPPORTED_DROP_MESSAGE);
    });
  }, [adapter]);

  // The press that opened a context menu never also toggles what it was on: some input paths
  // (the automation driver among them) end a right press with a click of the left button.
  useEffect(() => {
    const el = page.current;
    if (!el) return;
    let menuPress = false;
    const onMenu = () => (menuPress = true);
    const onDown = (e: MouseEvent) => {
      if (e.button !== 2) menuPress = false;
    };
    const onClick = (e: MouseEvent) => {
      if (!menuPress) return;
      menuPress = false;
      e.stopPropagation();
      e.preventDefault();
    };
    el.addEventListener("contextmenu", onMenu, true);
    el.addEventListener("mousedown", onDown, true);
    el.addEventListener("click", onClick, true);
    return () => {
      el.removeEventListener("contextmenu", onMenu, true);
      el.removeEventListener("mousedown", onDown, true);
      el.removeEventListener("click", onClick, true);
    };
  }, []);

  use_splitter_drag(columns, splitting, (p) => setSplit(clamp_split_percent(p)), () => setSplitting(false));

  const saveViewMode = async (field: "designViewMode" | "mockupViewMode", value: "grid" | "list") => {
    const event = field === "designViewMode" ? "render.designViewMode" : "render.mockupViewMode";
    log_debug_event(`${event}.changed`, { [field]: value });
    try {
      const next = { ...settings, [field]: value };
      await adapter.writeSettings?.(next);
      onSettingsChange(next);
    } catch (error) {
      log_debug_event(`${event}.persistFailed`, { error: error_text(error) });
    }
  };

  const designNames = useMemo(() => batch.batch.map((d) => ({ id: d.id, name: d.name })), [batch.batch]);
  const namedSets = useMemo(() => allSets.map((s) => ({ path: s.path, name: s.name })), [allSets]);
  const splitJob = useCallback((designId: string) => split_render_job_id(designId, designNames, namedSets), [designNames, namedSets]);

  const renderAll = () => {
    log_debug_event("render.renderAll.clicked", {
      designCount: batch.batch.length,
      selectedDesignCount: currentCount,
      selectedCount: selectedMockups.size,
      exportFormatId: preset?.id ?? "",
    });
    const blocker = find_render_blocker({
      batchSize: batch.batch.length,
      perPosition,
      entries,
      outputCount,
      selectedMockupCount: selectedMockups.size,
      preset,
      outputRoot: settings.outputRoot ?? "",
    });
    if (blocker || !preset) {
      setMessage(blocker ?? "Select an export format.");
      log_debug_event("render.renderAll.blocked", { reason: blocker });
      return;
    }
    setMessage("");
    setResultsOpen(true);
    setAttention(false);
    arrived.current = new Set();
    const names = new Map(designNames.map((d) => [d.id, d.name]));
    const frozenEntries = [...entries];
    const frozenPositions = perPosition.map((l) => [...l]);
    void run.run({
      jobs: plan_render_jobs(frozenEntries, frozenPositions, preset.id),
      preset: { ...preset },
      designNameOf: (designId) => {
        const id = designId.slice(0, designId.indexOf("::") >= 0 ? designId.indexOf("::") : undefined);
        return names.get(id) ?? id;
      },
    });
  };

  const renderResultThumb = useCallback(
    (item: ResultItem) => <ResultThumb id={item.id} name={item.name} src={item.thumbUrl} arrivedIds={arrived.current} className="generate-result-img" draggable={false} />,
    [],
  );

  const closeResults = () => {
    setResultsOpen(false);
    log_debug_event("render.results.closed", { rendering: snap.rendering, items: run.getSnapshot().previews.length, stage: snap.stage });
    setAttention(true);
    window.setTimeout(() => setAttention(false), 2000);
  };
  const hasResults = snap.running || snap.hasResults;
  useEffect(() => {
    if (!hasResults && resultsOpen) setResultsOpen(false);
  }, [hasResults, resultsOpen]);

  use_select_all_shortcut(
    useCallback(() => page.current, []),
    !busy,
    () => {
      log_debug_event("render.selection.selectAllShortcut", { column: lastColumn.current });
      selectAllRef.current[lastColumn.current]?.();
    },
  );
  const selectAllRef = useRef<{ designs?: () => void; mockups?: () => void }>({});
  const registerDesignsSelectAll = useCallback((fn: () => void) => {
    selectAllRef.current.designs = fn;
  }, []);
  const registerMockupsSelectAll = useCallback((fn: () => void) => {
    selectAllRef.current.mockups = fn;
  }, []);

  const alert = message || library.error;

  const estimateBlock = toolbarTarget ? null : (
    <div className="generate-estimate" data-testid="generate-estimate" data-tooltip="What the next Render will produce with these settings">
      <span>{texts.designs}</span> <span>{texts.mockups}</span> <strong>{texts.images}</strong>
      <span className="generate-estimate-format">{texts.format}</span>
    </div>
  );

  return (
    <section
      ref={page}
      className={`view library-view generate-view${splitting ? " splitting" : ""}`}
      data-testid="generate-view"
      aria-label="Render workflow"
      data-busy={busy ? "true" : "false"}
    >
      {estimateBlock}
      <div
        ref={columns}
        className="generate-columns"
        style={{ gridTemplateColumns: `minmax(0, ${split}fr) 10px minmax(0, ${100 - split}fr)` } as CSSProperties}
      >
        <DesignsColumn
          adapter={adapter}
          library={library}
          store={store}
          designsRoot={designsRoot}
          batch={batch}
          setBatch={setBatch}
          current={Math.min(current, positions - 1)}
          setCurrent={setCurrent}
          positions={positions}
          showTabs={entries.length > 0}
          busy={busy}
          view={designView}
          setView={(v) => {
            setDesignView(v);
            void saveViewMode("designViewMode", v);
          }}
          zoom={designZoom}
          setZoom={setDesignZoom}
          setMessage={setMessage}
          stripHover={hover.strip}
          libraryHover={hover.zone === "designs"}
          canImport={canImport}
          libraryDesignPaths={libraryDesignPaths}
          importIntoLibrary={(paths) => importIntoLibrary(paths, "designs", "designs")}
          onActive={() => (lastColumn.current = "designs")}
          registerSelectAll={registerDesignsSelectAll}
          menus={menus}
          addDesigns={addDesigns}
          removeDesign={(id) => {
            const d = batch.batch.find((x) => x.id === id);
            if (d?.temporary) {
              const key = d.path ?? d.id;
              releaseActions.current.get(key)?.();
              releaseActions.current.delete(key);
            }
            setBatch((b) => remove_design(b, id));
          }}
        />
        <ColumnSplitter
          percent={split}
          dragging={splitting}
          ariaLabel="Resize designs and mockups"
          testId="generate-splitter"
          onDragStart={() => setSplitting(true)}
          onSplit={(p) => setSplit(clamp_split_percent(p))}
        />
        <MockupsColumn
          adapter={adapter}
          library={library}
          store={store}
          libraryRoot={libraryRoot}
          collections={collections}
          thumbnails={thumbnails}
          selected={selectedMockups}
          setSelected={setSelectedMockups}
          temporaryPsds={temporaryPsds}
          removeTemporary={(paths) => {
            for (const p of paths) {
              releaseActions.current.get(p)?.();
              releaseActions.current.delete(p);
            }
            const gone = new Set(paths);
            setTemporaryPsds((list) => list.filter((t) => !gone.has(t.path)));
          }}
          busy={busy}
          view={mockupView}
          setView={(v) => {
            setMockupView(v);
            void saveViewMode("mockupViewMode", v);
          }}
          zoom={mockupZoom}
          setZoom={setMockupZoom}
          setMessage={setMessage}
          libraryHover={hover.zone === "mockups"}
          canImport={canImport}
          importIntoLibrary={(paths) => importIntoLibrary(paths, "mockups")}
          onActive={() => (lastColumn.current = "mockups")}
          registerSelectAll={registerMockupsSelectAll}
          menus={menus}
          actionRow={
            <div className="generate-action-row">
              {hasResults ? (
                <ResultsButton
                  run={run}
                  rendering={snap.rendering}
                  attention={attention}
                  onOpen={(items) => {
                    setResultsOpen(true);
                    setAttention(false);
                    log_debug_event("render.results.opened", { rendering: snap.rendering, items, stage: snap.stage });
                  }}
                />
              ) : null}
              <ExportSettingsButton open={exportOpen} onToggle={setExportOpen} buttonRef={exportButton} className="" />
              <button
                type="button"
                className="primary generate-render-button"
                data-testid="generate-render-button"
                data-tooltip={texts.tooltip}
                data-tooltip-delay="0"
                disabled={busy}
                onClick={renderAll}
              >
                {snap.running ? <BeatSpinner onBeat={run.onBeat} size={16} /> : <Play size={16} aria-hidden="true" />}
                {snap.running ? "Rendering…" : "Render"}
              </button>
            </div>
          }
        />
      </div>
      {alert || importNote ? (
        <div className="generate-message-line">
          {alert ? (
            <div className="inline-alert" role="alert" data-testid="generate-message">
              {alert}
            </div>
          ) : null}
          {importNote ? <div className="generate-import-note">{importNote}</div> : null}
        </div>
      ) : null}
      <ExportSettingsPanel
        adapter={adapter}
        settings={settings}
        exportFormats={exportFormats}
        onSettingsChange={onSettingsChange}
        onExportFormatsChange={props.onExportFormatsChange}
        state={exportState}
        open={exportOpen}
        onClose={() => setExportOpen(false)}
        anchorRef={exportButton}
        onMessage={setMessage}
      />
      {resultsOpen && hasResults ? (
        <ResultsDialog
          adapter={adapter}
          run={run}
          outputRoot={settings.outputRoot ?? ""}
          canPause={canPause}
          splitJob={splitJob}
          zoom={resultsZoom}
          setZoom={setResultsZoom}
          onClose={closeResults}
          renderGrid={renderResultsGrid}
          renderSkeleton={renderResultSkeleton}
          renderThumb={renderResultThumb}
        />
      ) : null}
      {importState ? <ImportReportModal state={importState} onClose={() => setImportState(null)} /> : null}
    </section>
  );
}
