// The mockup creator page: the sources sidebar (Mockups, Designs, Placements), the canvas with
// its toolbar, options bar, quick actions and zoom row, and the save and export actions.
// Every change of the document goes through the page's one CreatorEditor.

import { Copy, Eye, EyeOff, ImagePlus, Maximize, Pencil, Plus, Replace, Trash2, ZoomIn, ZoomOut } from "lucide-react";
import {
  useCallback,
  useEffect,
  useLayoutEffect,
  useMemo,
  useRef,
  useState,
  type DragEvent,
  type KeyboardEvent,
  type MouseEvent,
  type ReactNode,
} from "react";
import { createPortal, flushSync } from "react-dom";
import type { DesktopAdapter } from "../services/adapter";
import { error_text, log_debug_event } from "../services/debugLog";
import { run_library_import } from "../services/libraryImport";
import { file_name_of } from "../services/localFiles";
import { ContextMenu, use_context_menu, type MenuAction } from "../shell/kit/ActionList";
import { is_editable_target } from "../shell/kit/placement";
import type { FileActionsHandle } from "../library/FileActionsMenu";
import {
  INITIAL_VIEW,
  ZOOM_STEP,
  clamp_view,
  detect_platform,
  fit_view,
  pan_view,
  wheel_intent,
  zoom_view_at,
  zoom_shortcut,
  zoom_view_at_centre,
  type CanvasView,
} from "./canvasView";
import { CreatorActions } from "./CreatorActions";
import type { CreatorCanvasCallbacks } from "./CreatorCanvas";
import { CreatorLiveCanvas, PlacementQuickActions } from "./CreatorLiveCanvas";
import { frame_part, frame_times } from "./compositePreview";
import { CreatorEditor, selected_placement, type DecodedImage } from "./creatorEditor";
import { CanvasToolbar, CreatorOptionsBar, options_bar_shown } from "./CreatorOptions";
import { CreatorPlacementsPanel, PLACEMENT_DRAG_TYPE, type RenameRequest } from "./CreatorPlacements";
import { decode_image, use_design_rasters } from "./creatorRasters";
import { use_settled_state } from "./editorStore";
import { ahead_of_frame } from "./frameQueue";
import {
  DEFAULT_DESIGN,
  DEFAULT_DESIGN_TILE,
  current_design,
  document_size,
  fallback_design,
  is_default_design,
  is_default_design_tile,
  type CreatorDesign,
  type CreatorPlacement,
} from "./creatorRecords";
import {
  CreatorLibraryTile,
  CreatorLibraryWall,
  LIBRARY_DESIGN_DRAG_TYPE,
  TileActionsMenu,
  filter_tiles,
  import_status_text,
  is_image_path,
  load_tile,
  use_creator_library,
  type CreatorLibraryTileData,
  type LibrarySource,
  type WallStatus,
} from "./CreatorSources";
import { client_to_document, placement_at_point } from "./geometry";
import "./creator.css";

export interface CreatorPageProps {
  adapter: DesktopAdapter;
  designLibrary: { adapter: DesktopAdapter; libraryRoot: string };
  toolbarTarget: HTMLElement | null;
}

type TabId = "mockups" | "designs" | "placements";

const TABS: Array<{ id: TabId; label: string; tooltip: string }> = [
  { id: "mockups", label: "Mockups", tooltip: "The photo this mockup PSD is built from" },
  { id: "designs", label: "Designs", tooltip: "Browse design images to place on the canvas" },
  { id: "placements", label: "Placements", tooltip: "Manage the placements on this mockup" },
];

interface DropTarget {
  zone: "canvas" | "library";
  placementId: string | null;
}

interface DragState {
  entryId: string | null;
  designTile: CreatorLibraryTileData | null;
  mockupTile: CreatorLibraryTileData | null;
  target: DropTarget | null;
  point: { x: number; y: number } | null;
  /** Files or page drags of other kinds over the canvas (drop hint). */
  foreign: boolean;
}

const NO_DRAG: DragState = { entryId: null, designTile: null, mockupTile: null, target: null, point: null, foreign: false };

/** The decoded photo, kept per address; a failed decode gives none. */
function use_decoded_photo(editor: CreatorEditor, url: string | undefined): DecodedImage | null {
  const [image, setImage] = useState<{ url: string; image: DecodedImage } | null>(null);
  useEffect(() => {
    if (!url) return;
    const known = editor.decoded_image(url);
    if (known) {
      setImage({ url, image: known });
      return;
    }
    let live = true;
    decode_image(url).then(
      (decoded) => live && setImage({ url, image: decoded }),
      () => live && setImage(null),
    );
    return () => {
      live = false;
    };
  }, [editor, url]);
  if (!url) return null;
  if (image?.url === url) return image.image;
  return editor.decoded_image(url);
}

function page_is_shown(element: Element | null): boolean {
  return element !== null && element.isConnected && element.closest("[hidden]") === null;
}

interface LiveHandlers {
  useAsMockup(tile: CreatorLibraryTileData, via: string): Promise<void>;
  tileDrag(tile: CreatorLibraryTileData, kind: "design" | "mockup"): { onDragMove(x: number, y: number): void; onDrop(x: number, y: number): void; onCancel(): void };
  applyOrCreate(tile: CreatorLibraryTileData): void;
  designTileLeading(tile: CreatorLibraryTileData): MenuAction;
  addMockupImages(): Promise<void>;
  addDesigns(): Promise<void>;
  menu: { open(event: MouseEvent, label: string, actions: MenuAction[]): boolean };
}

export function CreatorPage({ adapter, designLibrary, toolbarTarget }: CreatorPageProps) {
  const editorRef = useRef<CreatorEditor | null>(null);
  // A drag's steps are told as they come (ahead of the display frame, a frame's time apart at
  // most) or else with the next display frame, and rendered at once, so the composite they ask
  // for is drawn with them.
  editorRef.current ??= new CreatorEditor({
    scheduleDragNotice: (notify) =>
      ahead_of_frame(() => {
        const started = performance.now();
        const moveAt = frame_times()?.moveAt;
        if (moveAt !== undefined) frame_part("wait", started - moveAt);
        flushSync(notify);
        frame_part("page", performance.now() - started);
      }),
  });
  const editor = editorRef.current;
  // The page's frame follows the editor but for a running drag's geometry, which the canvas,
  // the preview and the quick actions read themselves.
  const state = use_settled_state(editor);
  const doc = state.history.present;
  const selected = selected_placement(doc.placements, state.selection);
  const mode = state.mode;
  const docSize = document_size(doc);
  const size = useMemo(() => docSize, [docSize.width, docSize.height]); // eslint-disable-line react-hooks/exhaustive-deps
  const photoEntry = current_design(doc.backgroundSet);
  const photo = use_decoded_photo(editor, photoEntry?.previewUrl);
  const hasPhoto = doc.backgroundSet !== null;
  const rasters = use_design_rasters(doc);

  const [tab, setTab] = useState<TabId>("mockups");
  const [view, setView] = useState<CanvasView>(INITIAL_VIEW);
  const [viewport, setViewport] = useState({ width: 0, height: 0 });
  const [lock, setLock] = useState(true);
  const [renameRequest, setRenameRequest] = useState<RenameRequest | null>(null);
  // Pointer presses on the canvas hide the quick actions until released (their own state).
  const holdQuickActions = useRef<() => void>(() => undefined);
  const [sidebarError, setSidebarError] = useState("");
  const [drag, setDrag] = useState<DragState>(NO_DRAG);
  const [mockupSearch, setMockupSearch] = useState("");
  const [designSearch, setDesignSearch] = useState("");
  const [mockupStatus, setMockupStatus] = useState<WallStatus | null>(null);
  const [designStatus, setDesignStatus] = useState<WallStatus | null>(null);
  const loading = useRef<{ design: string | null; mockup: string | null }>({ design: null, mockup: null });
  const layout = useRef<HTMLElement | null>(null);
  const column = useRef<HTMLDivElement | null>(null);
  const stage = useRef<HTMLElement | null>(null);
  const designPanel = useRef<HTMLDivElement | null>(null);
  const tabButtons = useRef<Record<TabId, HTMLButtonElement | null>>({ mockups: null, designs: null, placements: null });
  const fileMenus = useRef(new Map<string, FileActionsHandle | null>());
  const live = useRef<LiveHandlers>(null!);
  const menu = use_context_menu();
  const library = use_creator_library(designLibrary);
  const lastFit = useRef<{ doc: string; viewport: string; view: CanvasView } | null>(null);

  useEffect(() => () => editor.dispose(), [editor]);

  const fitRef = useRef<() => void>(() => undefined);
  const callbacks = useMemo<CreatorCanvasCallbacks>(
    () => ({
      select: (id) => editor.select(id),
      placement: (id) => editor.placements.find((p) => p.id === id) ?? null,
      move: (id, quad, gestureKey) => editor.move_quad(id, quad, gestureKey),
      pointDrag: (id, corner, x, y) => editor.move_corner(id, corner, x, y, `corner:${id}:${corner}`),
      beginCornerGesture: () => editor.begin_corner_gesture(),
      endGesture: () => editor.finish_gesture(),
      fit: () => fitRef.current(),
      applyStarterMesh: (id) => editor.apply_starter_mesh(id),
      warp: {
        nodeDrag: (id, row, col, x, y) => editor.move_warp_node(id, row, col, x, y),
        addAnchor: (id, edge) => editor.add_warp_anchor(id, edge),
        removeAnchor: (id, edge) => editor.remove_warp_anchor(id, edge),
        releaseKnot: (id, row, col) => editor.unpin_warp_node(id, row, col),
        endGesture: () => editor.finish_gesture(),
      },
    }),
    [editor],
  );

  // ---- viewport and fitting

  useLayoutEffect(() => {
    const element = stage.current;
    if (!element) return;
    const measure = () => setViewport({ width: element.clientWidth, height: element.clientHeight });
    measure();
    const observer = new ResizeObserver(measure);
    observer.observe(element);
    return () => observer.disconnect();
  }, []);

  const fit = useCallback(() => {
    const next = fit_view(size, viewport);
    lastFit.current = { doc: `${size.width}x${size.height}`, viewport: `${viewport.width}x${viewport.height}`, view: next };
    setView(next);
    log_debug_event("creator.canvasFit.applied", { zoom: next.zoom });
  }, [size.width, size.height, viewport.width, viewport.height]); // eslint-disable-line react-hooks/exhaustive-deps
  fitRef.current = fit;

  useEffect(() => {
    if (!(viewport.width > 0 && viewport.height > 0)) return;
    const docKey = `${size.width}x${size.height}`;
    const viewportKey = `${viewport.width}x${viewport.height}`;
    const last = lastFit.current;
    if (last && last.doc === docKey && last.viewport === viewportKey) return;
    if (last && last.doc === docKey && (view.zoom !== last.view.zoom || view.x !== last.view.x || view.y !== last.view.y)) {
      setView((v) => clamp_view(v, size, viewport));
      lastFit.current = { ...last, viewport: viewportKey };
      return;
    }
    fit();
  }, [size.width, size.height, viewport.width, viewport.height]); // eslint-disable-line react-hooks/exhaustive-deps

  const zoomTo = useCallback(
    (zoom: number) => setView((v) => clamp_view(zoom_view_at_centre(v, zoom, viewport), size, viewport)),
    [viewport, size],
  );

  // The whole canvas column takes the wheel: it pans and zooms the canvas, never the interface.
  const viewInputs = useRef({ size, viewport });
  viewInputs.current = { size, viewport };
  useEffect(() => {
    const element = column.current;
    if (!element) return;
    const platform = detect_platform(navigator.platform, navigator.userAgent);
    const onWheel = (event: WheelEvent) => {
      event.preventDefault();
      const intent = wheel_intent(event, platform);
      if (intent.kind === "none") return;
      const { size: docSize, viewport: box } = viewInputs.current;
      setView((v) => {
        if (intent.kind === "pan") return clamp_view(pan_view(v, intent.dx, intent.dy), docSize, box);
        const rect = stage.current?.getBoundingClientRect();
        const k = stage.current && stage.current.offsetWidth > 0 ? rect!.width / stage.current.offsetWidth : 1;
        const px = rect ? (event.clientX - rect.left) / k : box.width / 2;
        const py = rect ? (event.clientY - rect.top) / k : box.height / 2;
        return clamp_view(zoom_view_at(v, v.zoom * intent.factor, px, py), docSize, box);
      });
    };
    element.addEventListener("wheel", onWheel, { passive: false });
    return () => element.removeEventListener("wheel", onWheel);
  }, []);

  // ---- coordinates

  /** Client point → document point, with the interface zoom taken out. */
  const toDocument = useCallback(
    (clientX: number, clientY: number) => {
      const element = stage.current;
      if (!element) return null;
      const rect = element.getBoundingClientRect();
      const k = element.offsetWidth > 0 ? rect.width / element.offsetWidth : 1;
      return client_to_document(rect, { zoom: view.zoom * k, x: view.x * k, y: view.y * k }, clientX, clientY);
    },
    [view],
  );
  const insideStage = (clientX: number, clientY: number): boolean => {
    const rect = stage.current?.getBoundingClientRect();
    return !!rect && clientX >= rect.left && clientX <= rect.right && clientY >= rect.top && clientY <= rect.bottom;
  };
  const placementAt = (clientX: number, clientY: number): CreatorPlacement | null => {
    if (!insideStage(clientX, clientY)) return null;
    const point = toDocument(clientX, clientY);
    if (!point) return null;
    return placement_at_point(
      editor.placements.filter((p) => !p.hidden),
      point.x,
      point.y,
    );
  };

  // ---- keyboard

  // One listener for the page's life; it reads the current view through a ref.
  const keyInputs = useRef({ fit, zoomTo, zoom: view.zoom });
  keyInputs.current = { fit, zoomTo, zoom: view.zoom };
  useEffect(() => {
    const onKey = (event: globalThis.KeyboardEvent) => {
      if (!page_is_shown(layout.current)) return;
      const key = event.key.toLowerCase();
      const command = event.ctrlKey || event.metaKey;
      const shortcut = zoom_shortcut(event, is_editable_target(event.target));
      if (shortcut) {
        event.preventDefault();
        log_debug_event("creator.zoomShortcut.used", { shortcut });
        const { fit: fitNow, zoomTo: zoomNow, zoom } = keyInputs.current;
        if (shortcut === "fit") fitNow();
        else zoomNow(zoom + (shortcut === "in" ? ZOOM_STEP : -ZOOM_STEP));
        return;
      }
      if (command && !event.altKey && (key === "z" || key === "y")) {
        if (key === "y" && event.shiftKey) return;
        if (is_editable_target(event.target)) return;
        event.preventDefault();
        if (key === "z" && !event.shiftKey) editor.undo();
        else editor.redo();
        return;
      }
      if (event.key === "Delete" && !command && !event.altKey) {
        const target = event.target as Element | null;
        const tag = target?.tagName;
        if (tag === "INPUT" || tag === "TEXTAREA" || tag === "SELECT") return;
        const current = editor.selected;
        if (!current) return;
        event.preventDefault();
        editor.delete_placement(current.id, "key");
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [editor]);

  // ---- image sources

  const replaceBackground = useCallback(
    async (images: Array<{ path?: string; previewUrl: string; label?: string }>) => {
      if (!adapter.storeBackgroundImages) {
        setSidebarError("Adding mockup images failed: This app cannot store mockup images.");
        return;
      }
      try {
        const result = await editor.replace_background(images, {
          store: (list) => adapter.storeBackgroundImages!(list),
          decode: decode_image,
        });
        // The sentence of an earlier failed photo is out of date once one is applied.
        if (result === "applied") setSidebarError("");
      } catch (error) {
        setSidebarError(error_text(error));
      }
    },
    [adapter, editor],
  );

  const useAsMockup = async (tile: CreatorLibraryTileData, via: string) => {
    if (photoEntry?.path === tile.path || loading.current.mockup === tile.path) return;
    log_debug_event("creator.mockupImageLibrary.applied", { path: tile.path, via });
    loading.current.mockup = tile.path;
    try {
      await replaceBackground([{ path: tile.path, previewUrl: adapter.previewUrlForPath?.(tile.path) ?? tile.path, label: tile.name }]);
    } finally {
      if (loading.current.mockup === tile.path) loading.current.mockup = null;
    }
  };

  const loadDesignTile = async (tile: CreatorLibraryTileData, fail: (reason: string) => void): Promise<CreatorDesign | null> => {
    loading.current.design = tile.path;
    try {
      const design = await load_tile(adapter, tile);
      if (!design) setSidebarError(`${tile.name} is no longer in the library.`);
      return design;
    } catch (error) {
      const reason = error_text(error);
      setSidebarError(`Loading ${tile.name} failed: ${reason}`);
      fail(reason);
      return null;
    } finally {
      if (loading.current.design === tile.path) loading.current.design = null;
    }
  };

  const applyLibraryDesign = async (tile: CreatorLibraryTileData, placementId: string, via: string) => {
    const design = await loadDesignTile(tile, (error) =>
      log_debug_event("creator.libraryDesign.failed", { path: tile.path, placementId, via, error }),
    );
    if (!design) return;
    if (editor.set_design(placementId, design)) log_debug_event("creator.libraryDesign.applied", { placementId, path: tile.path, via });
  };

  const placeLibraryDesign = async (tile: CreatorLibraryTileData, client?: { x: number; y: number }) => {
    const design = await loadDesignTile(tile, (error) => log_debug_event("creator.libraryDesign.failed", { path: tile.path, via: "drop", error }));
    if (!design) return;
    const point = client ? toDocument(client.x, client.y) : null;
    editor.place_design(design, point);
  };

  const tileApplied = (tile: CreatorLibraryTileData): boolean => {
    if (!selected) return false;
    if (is_default_design_tile(tile)) return is_default_design(selected.design ?? fallback_design(doc));
    return selected.design?.path === tile.path;
  };

  const applyOrCreate = (tile: CreatorLibraryTileData) => {
    if (!hasPhoto || loading.current.design === tile.path || tileApplied(tile)) return;
    if (selected) void applyLibraryDesign(tile, selected.id, "click");
    else void placeLibraryDesign(tile);
  };

  const pickDesign = async (placementId: string) => {
    const placement = editor.placements.find((p) => p.id === placementId);
    log_debug_event("creator.importDesign.clicked", { hasDesign: !!placement?.design, placementId });
    try {
      const picked = (await adapter.pickDesignImages?.()) ?? [];
      log_debug_event("creator.importDesign.selected", { count: picked.length, paths: picked.map((p) => p.path) });
      const first = picked[0];
      if (first) {
        let design: CreatorDesign = { path: first.path, previewUrl: first.previewUrl, label: file_name_of(first.path) };
        try {
          const image = await decode_image(first.previewUrl);
          design = { ...design, width: image.naturalWidth, height: image.naturalHeight };
        } catch (error) {
          URL.revokeObjectURL(first.previewUrl);
          throw error;
        }
        editor.set_design(placementId, design);
      }
    } catch (error) {
      setSidebarError(`Adding the design failed: ${error_text(error)}`);
      log_debug_event("creator.importDesign.failed", { error: error_text(error) });
    }
  };

  const importIntoLibrary = async (
    paths: string[],
    options: { destination?: "mockup-images"; scope: string; nouns: [string, string]; setStatus: (s: WallStatus) => void; refresh: () => Promise<void> },
  ) => {
    if (paths.length === 0) return;
    const end = library.beginWork();
    try {
      const outcome = await run_library_import({
        adapter,
        libraryRoot: designLibrary.libraryRoot,
        sourcePaths: paths,
        imageDestination: options.destination,
        debugScope: options.scope,
        onState: (s) => options.setStatus(import_status_text(s, options.nouns)),
        beforeComplete: () => options.refresh(),
      });
      if (outcome.status === "nothing-to-add") options.setStatus({ tone: "info", text: outcome.message });
    } catch (error) {
      options.setStatus({ tone: "error", text: `Adding to the library failed: ${error_text(error)}` });
      log_debug_event(options.destination ? "creator.mockupImageLibrary.importFailed" : "creator.libraryImport.failed", {
        paths,
        error: error_text(error),
      });
    } finally {
      end();
    }
  };

  const addDesigns = async () => {
    const end = library.beginWork();
    try {
      const picked = (await adapter.pickDesignFiles?.()) ?? [];
      if (picked.length === 0) return;
      await importIntoLibrary(
        picked.map((p) => p.path),
        { scope: "creator.libraryImport", nouns: ["design", "designs"], setStatus: setDesignStatus, refresh: library.designs.refresh },
      );
    } catch (error) {
      setDesignStatus({ tone: "error", text: `Adding to the library failed: ${error_text(error)}` });
      log_debug_event("creator.libraryImport.failed", { error: error_text(error) });
    } finally {
      end();
    }
  };

  const addMockupImages = async () => {
    const end = library.beginWork();
    try {
      const picked = (await adapter.pickBackgroundImages?.()) ?? [];
      log_debug_event("creator.mockupImageLibrary.picked", { count: picked.length, paths: picked.map((p) => p.path) });
      if (picked.length === 0) return;
      if (picked.every((p) => p.path)) {
        for (const p of picked) URL.revokeObjectURL(p.previewUrl);
        await importIntoLibrary(
          picked.map((p) => p.path),
          {
            destination: "mockup-images",
            scope: "creator.mockupImageLibrary.import",
            nouns: ["mockup image", "mockup images"],
            setStatus: setMockupStatus,
            refresh: library.mockupImages.refresh,
          },
        );
      } else {
        await adapter.storeBackgroundImages!(picked);
        await library.mockupImages.refresh();
        const n = picked.length;
        setMockupStatus({ tone: "success", text: `Added ${n} ${n === 1 ? "mockup image" : "mockup images"} to the library.` });
      }
    } catch (error) {
      setMockupStatus({ tone: "error", text: `Adding to the library failed: ${error_text(error)}` });
      log_debug_event("creator.mockupImageLibrary.importFailed", { error: error_text(error) });
    } finally {
      end();
    }
  };

  const applyDroppedImages = (target: DropTarget, images: Array<{ path?: string; previewUrl: string; label?: string }>) => {
    if (images.length === 0) return;
    log_debug_event("creator.dropZone.applied", {
      zone: target.zone,
      placementId: target.placementId,
      count: images.length,
      paths: images.map((i) => i.path ?? null),
    });
    if (target.placementId) {
      const first = images[0]!;
      void decode_image(first.previewUrl).then(
        (image) => editor.set_design(target.placementId!, { ...first, width: image.naturalWidth, height: image.naturalHeight }),
        (error) => setSidebarError(`Loading the dropped image failed: ${error_text(error)}`),
      );
    } else {
      void replaceBackground(images);
    }
  };

  // Files dropped from outside the window (native drops with their paths).
  const dropTargetAt = (x: number, y: number): DropTarget | null => {
    const panel = designPanel.current?.getBoundingClientRect();
    if (tab === "designs" && library.designs.available && panel && x >= panel.left && x <= panel.right && y >= panel.top && y <= panel.bottom) {
      return { zone: "library", placementId: null };
    }
    if (insideStage(x, y)) return { zone: "canvas", placementId: placementAt(x, y)?.id ?? null };
    return null;
  };
  const dropRef = useRef({ dropTargetAt, applyDroppedImages, importIntoLibrary });
  dropRef.current = { dropTargetAt, applyDroppedImages, importIntoLibrary };

  useEffect(() => {
    if (!adapter.onDroppedFiles) return;
    return adapter.onDroppedFiles((event) => {
      if (!page_is_shown(layout.current)) return;
      if (event.type === "leave") {
        setDrag(NO_DRAG);
        return;
      }
      const target = dropRef.current.dropTargetAt(event.x ?? 0, event.y ?? 0);
      if (event.type === "over") {
        setDrag({ ...NO_DRAG, target, foreign: target?.zone === "canvas" });
        return;
      }
      setDrag(NO_DRAG);
      if (!target) return;
      const paths = (event.paths ?? []).filter(is_image_path);
      if (paths.length === 0) return;
      if (target.zone === "library") {
        void dropRef.current.importIntoLibrary(paths, {
          scope: "creator.libraryImport",
          nouns: ["design", "designs"],
          setStatus: setDesignStatus,
          refresh: library.designs.refresh,
        });
        return;
      }
      const wanted = target.placementId ? paths.slice(0, 1) : paths;
      Promise.all(wanted.map((path) => adapter.loadImageFromPath!(path))).then(
        (images) =>
          dropRef.current.applyDroppedImages(
            target,
            images.map((image) => ({ ...image, label: file_name_of(image.path) })),
          ),
        (error: unknown) => {
          setSidebarError(`Loading the dropped image failed: ${error_text(error)}`);
          log_debug_event("creator.dropZone.failed", { zone: target.zone, paths: wanted, error: error_text(error) });
        },
      );
    });
  }, [adapter]); // eslint-disable-line react-hooks/exhaustive-deps

  // Tile drags with the pointer.
  const tileDrag = (tile: CreatorLibraryTileData, kind: "design" | "mockup") => ({
    onDragMove: (x: number, y: number) => {
      const inside = insideStage(x, y);
      const target: DropTarget | null = inside ? { zone: "canvas", placementId: kind === "design" ? (placementAt(x, y)?.id ?? null) : null } : null;
      setDrag({ ...NO_DRAG, designTile: kind === "design" ? tile : null, mockupTile: kind === "mockup" ? tile : null, target, point: { x, y } });
    },
    onDrop: (x: number, y: number) => {
      setDrag(NO_DRAG);
      if (!insideStage(x, y)) return;
      if (kind === "mockup") {
        void useAsMockup(tile, "pointer-drop:canvas");
        return;
      }
      const over = placementAt(x, y);
      if (over) void applyLibraryDesign(tile, over.id, "pointer-drop");
      else void placeLibraryDesign(tile, { x, y });
    },
    onCancel: () => setDrag(NO_DRAG),
  });

  const handleTransfer = (target: DropTarget, transfer: DataTransfer, client: { x: number; y: number }) => {
    const libraryPath = transfer.getData(LIBRARY_DESIGN_DRAG_TYPE);
    if (libraryPath) {
      const tile = is_default_design_tile({ path: libraryPath })
        ? DEFAULT_DESIGN_TILE
        : library.designs.tiles.find((t) => t.path === libraryPath);
      if (!tile) return;
      if (target.placementId) void applyLibraryDesign(tile, target.placementId, "drop");
      else void placeLibraryDesign(tile, client);
      return;
    }
    if ([...transfer.types].includes(PLACEMENT_DRAG_TYPE)) return;
    let files = [...transfer.files].filter((f) => is_image_path(f.name));
    if (target.placementId) files = files.slice(0, 1);
    applyDroppedImages(
      target,
      files.map((f) => ({ previewUrl: URL.createObjectURL(f), label: f.name })),
    );
  };

  // Page drags over the stage viewport.
  const onStageDragOver = (event: DragEvent) => {
    event.preventDefault();
    const types = [...event.dataTransfer.types];
    if (types.includes(PLACEMENT_DRAG_TYPE)) {
      event.dataTransfer.dropEffect = "move";
      return;
    }
    const placement = placementAt(event.clientX, event.clientY);
    const libraryDrag = types.includes(LIBRARY_DESIGN_DRAG_TYPE);
    if (libraryDrag) event.dataTransfer.dropEffect = "copy";
    setDrag((d) => ({
      ...d,
      target: { zone: "canvas", placementId: placement?.id ?? null },
      point: libraryDrag ? { x: event.clientX, y: event.clientY } : d.point,
      foreign: !libraryDrag,
    }));
  };
  const onStageDragLeave = (event: DragEvent) => {
    const next = event.relatedTarget as Node | null;
    if (next && stage.current?.contains(next)) return;
    setDrag((d) => ({ ...d, point: null, target: d.target?.zone === "canvas" ? null : d.target, foreign: false }));
  };
  const onStageDrop = (event: DragEvent) => {
    event.preventDefault();
    const id = event.dataTransfer.getData(PLACEMENT_DRAG_TYPE);
    if (id) {
      const point = toDocument(event.clientX, event.clientY);
      if (point) editor.drop_placement_on_canvas(id, point);
      setDrag(NO_DRAG);
      return;
    }
    const placement = placementAt(event.clientX, event.clientY);
    setDrag(NO_DRAG);
    handleTransfer({ zone: "canvas", placementId: placement?.id ?? null }, event.dataTransfer, { x: event.clientX, y: event.clientY });
  };

  // ---- context menus

  const placementMenu = (event: MouseEvent, placement: CreatorPlacement) => {
    const hidden = placement.hidden === true;
    const actions: MenuAction[] = [
      {
        id: "rename",
        label: "Rename",
        hint: "Edits the name. It becomes the smart-object layer name in the PSD.",
        icon: <Pencil size={16} aria-hidden="true" />,
        onSelect: () => setRenameRequest((r) => ({ id: placement.id, counter: (r?.counter ?? 0) + 1 })),
      },
      {
        id: "visibility",
        label: hidden ? "Show" : "Hide",
        hint: hidden ? "Shows it on the canvas and in the saved PSD again." : "Hides it from the canvas and from the saved PSD.",
        icon: hidden ? <Eye size={16} aria-hidden="true" /> : <EyeOff size={16} aria-hidden="true" />,
        onSelect: () => editor.set_hidden(placement.id, !hidden),
      },
      {
        id: "change-design",
        label: "Change design…",
        hint: "Picks an image file to replace its artwork.",
        icon: <Replace size={16} aria-hidden="true" />,
        onSelect: () => void pickDesign(placement.id),
      },
      {
        id: "duplicate",
        label: "Duplicate placement",
        hint: "Adds a copy with the same artwork, shape and settings.",
        icon: <Copy size={16} aria-hidden="true" />,
        onSelect: () => editor.duplicate(placement.id),
      },
      {
        id: "delete",
        label: "Delete",
        hint: "Removes this placement from the mockup. Undo brings it back.",
        icon: <Trash2 size={16} aria-hidden="true" />,
        destructive: true,
        onSelect: () => editor.delete_placement(placement.id),
      },
    ];
    if (menu.open(event, `Actions for ${placement.label}`, actions)) editor.select(placement.id);
  };

  const panelMenu = (event: MouseEvent, title: string, actions: MenuAction[]) => {
    const target = event.target as Element;
    if (target.closest(".creator-design-library-tile, .creator-design-entry, .mockup-actions-menu")) return;
    menu.open(event, title, actions);
  };

  const designTileLeading = (tile: CreatorLibraryTileData) => {
    const applied = tileApplied(tile);
    const hint = !hasPhoto
      ? "Add a mockup image first."
      : !selected
        ? "Select a placement first."
        : applied
          ? `${selected.label} already uses this design.`
          : `Replaces the artwork on ${selected.label}.`;
    return {
      id: "apply",
      label: "Apply to selected placement",
      hint,
      icon: <ImagePlus size={16} aria-hidden="true" />,
      disabled: !hasPhoto || !selected || applied,
      onSelect: () => live.current.applyOrCreate(tile),
    };
  };

  // ---- walls

  // The walls are made again only when what they show changes, not at every step of a drag;
  // their handlers reach the page's newest ones through `live`.
  live.current = { useAsMockup, tileDrag, applyOrCreate, designTileLeading, addMockupImages, addDesigns, menu };
  const liveTileDrag = (tile: CreatorLibraryTileData, kind: "design" | "mockup") => ({
    onDragMove: (x: number, y: number) => live.current.tileDrag(tile, kind).onDragMove(x, y),
    onDrop: (x: number, y: number) => live.current.tileDrag(tile, kind).onDrop(x, y),
    onCancel: () => live.current.tileDrag(tile, kind).onCancel(),
  });

  const mockupWall = (source: LibrarySource) => {
    const shown = filter_tiles(source.tiles, mockupSearch);
    const query = mockupSearch.trim();
    return (
      <CreatorLibraryWall
        className="creator-mockup-image-library"
        testId="creator-mockup-image-library"
        label="Mockup image library"
        heading="Mockup images"
        headingTooltip="Click a tile to use it as the mockup image, or drag it onto the canvas. A file already in your library is reused, never copied."
        countTooltip="Images in the Mockup images folder of your library"
        addLabel="Add images to mockup image library"
        addTooltip="Import image files into the Mockup images folder of your library"
        onAdd={() => void live.current.addMockupImages()}
        refreshLabel="Refresh mockup image library"
        refreshTooltip="Re-read the Mockup images folder of your library"
        onRefresh={() => void source.refresh()}
        searchLabel="Search mockup images"
        searchTooltip="Filter the library by file or folder name"
        search={mockupSearch}
        onSearch={setMockupSearch}
        busy={source.busy}
        error={source.error}
        status={mockupStatus}
        emptyText={source.busy ? "Loading…" : "No mockup images in the library yet. Use Add to import some."}
        noMatchText={`No mockup images match “${query}”.`}
        totalCount={source.tiles.length}
        dropActive={false}
        tiles={shown.map((tile) => {
          const index = source.tiles.indexOf(tile);
          const applied = photoEntry?.path === tile.path;
          const key = `mockup:${tile.path}`;
          return (
            <CreatorLibraryTile
              key={key}
              tile={tile}
              testId={`creator-library-mockup-image-${index}`}
              pinned={false}
              previewUrl={adapter.previewUrlForPath?.(tile.path) ?? null}
              applied={applied}
              mayUse={!applied}
              onUse={() => void live.current.useAsMockup(tile, "click")}
              drag={liveTileDrag(tile, "mockup")}
              onContextMenu={(event) => fileMenus.current.get(key)?.openContextMenu(event)}
              menu={
                <TileActionsMenu
                  adapter={adapter}
                  root={source.root}
                  kind="mockup-image"
                  tile={tile}
                  disabled={source.busy}
                  handle={(h) => fileMenus.current.set(key, h)}
                  leadingActions={[
                    {
                      id: "use-as-mockup",
                      label: "Use as mockup",
                      hint: applied ? "Already the mockup image." : "Makes this image the mockup image.",
                      icon: <ImagePlus size={16} aria-hidden="true" />,
                      disabled: applied,
                      onSelect: () => {
                        if (!applied) void live.current.useAsMockup(tile, "context-menu");
                      },
                    },
                  ]}
                  onMutated={(mutation) => {
                    void source.refresh();
                    log_debug_event("creator.mockupImageLibrary.mutated", { action: mutation.action, path: mutation.path });
                  }}
                  onError={setSidebarError}
                />
              }
            />
          );
        })}
      />
    );
  };

  const designWall = (source: LibrarySource) => {
    const shown = filter_tiles(source.tiles, designSearch);
    const query = designSearch.trim();
    const defaultTile = DEFAULT_DESIGN_TILE;
    const defaultApplied = tileApplied(defaultTile);
    const pinned = (
      <CreatorLibraryTile
        key="default"
        tile={defaultTile}
        testId="creator-library-default-design"
        pinned
        previewUrl={DEFAULT_DESIGN.previewUrl}
        applied={defaultApplied}
        mayUse={hasPhoto}
        onUse={() => live.current.applyOrCreate(defaultTile)}
        drag={liveTileDrag(defaultTile, "design")}
        onContextMenu={(event) => {
          event.stopPropagation();
          const lead = live.current.designTileLeading(defaultTile);
          live.current.menu.open(event, `Actions for ${defaultTile.name}`, [lead]);
        }}
      />
    );
    return (
      <CreatorLibraryWall
        className="creator-design-library"
        testId="creator-design-library"
        label="Design library"
        heading="Design images"
        headingTooltip="Click a tile to replace the selected placement artwork or create a centered placement when none is selected. Drag onto a placement to replace it or onto empty canvas to create there. Drop image files here to add them to the library."
        countTooltip="Designs in the Designs folder of your library"
        addLabel="Add images to design library"
        addTooltip="Import image files into your design library"
        onAdd={() => void live.current.addDesigns()}
        refreshLabel="Refresh design library"
        refreshTooltip="Re-read the Designs folder of your library"
        onRefresh={() => void source.refresh()}
        searchLabel="Search designs"
        searchTooltip="Filter the library by file or folder name"
        search={designSearch}
        onSearch={setDesignSearch}
        busy={source.busy}
        error={source.error}
        status={designStatus}
        emptyText={source.busy ? "Loading…" : "No designs in the library yet. Drop image files here to add them."}
        noMatchText={`No designs match “${query}”.`}
        totalCount={source.tiles.length}
        dropActive={drag.target?.zone === "library"}
        pinnedTile={pinned}
        tiles={shown.map((tile) => {
          const index = source.tiles.indexOf(tile);
          const key = `design:${tile.path}`;
          const applied = tileApplied(tile);
          return (
            <CreatorLibraryTile
              key={key}
              tile={tile}
              testId={`creator-library-design-${index}`}
              pinned={false}
              previewUrl={adapter.previewUrlForPath?.(tile.path) ?? null}
              applied={applied}
              mayUse={hasPhoto}
              onUse={() => live.current.applyOrCreate(tile)}
              drag={liveTileDrag(tile, "design")}
              onContextMenu={(event) => fileMenus.current.get(key)?.openContextMenu(event)}
              menu={
                <TileActionsMenu
                  adapter={adapter}
                  root={source.root}
                  kind="design"
                  tile={tile}
                  disabled={source.busy}
                  handle={(h) => fileMenus.current.set(key, h)}
                  leadingActions={[designTileLeading(tile)].map((a) => ({
                    ...a,
                    onSelect: () => {
                      if (!a.disabled) live.current.applyOrCreate(tile);
                    },
                  }))}
                  onMutated={(mutation) => {
                    void source.refresh();
                    log_debug_event("creator.designLibrary.mutated", {
                      action: mutation.action,
                      path: mutation.path,
                      nextPath: mutation.nextPath ?? null,
                    });
                  }}
                  onError={setSidebarError}
                />
              }
            />
          );
        })}
      />
    );
  };

  const appliedDesign = selected ? (is_default_design(selected.design ?? fallback_design(doc)) ? DEFAULT_DESIGN_TILE.path : (selected.design?.path ?? "")) : null;
  const libraryDropActive = drag.target?.zone === "library";
  const mockupWallView = useMemo(
    () => (library.mockupImages.available ? mockupWall(library.mockupImages) : null),
    // What mockupWall shows; its handlers go through `live`.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [library.mockupImages, mockupSearch, mockupStatus, photoEntry?.path, adapter],
  );
  const designWallView = useMemo(
    () => (library.designs.available ? designWall(library.designs) : null),
    // What designWall shows (of the selected placement: its label and design); its handlers go through `live`.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [library.designs, designSearch, designStatus, hasPhoto, selected?.id, selected?.label, appliedDesign, libraryDropActive, adapter],
  );

  // ---- tabs

  const selectTab = (id: TabId, focus = false) => {
    setTab(id);
    log_debug_event("creator.tab.selected", { tab: id });
    if (focus) tabButtons.current[id]?.focus();
  };
  const onTabKey = (event: KeyboardEvent<HTMLButtonElement>, index: number) => {
    let next: number | null = null;
    if (event.key === "Home") next = 0;
    else if (event.key === "End") next = TABS.length - 1;
    else if (event.key === "ArrowRight") next = (index + 1) % TABS.length;
    else if (event.key === "ArrowLeft") next = (index - 1 + TABS.length) % TABS.length;
    if (next === null) return;
    event.preventDefault();
    selectTab(TABS[next]!.id, true);
  };

  // ---- drag feedback

  const feedback = (): ReactNode => {
    if (!drag.point || !(drag.designTile || drag.mockupTile || drag.target) || !drag.target || drag.target.zone !== "canvas" || drag.foreign) return null;
    const element = stage.current;
    if (!element) return null;
    const rect = element.getBoundingClientRect();
    const k = element.offsetWidth > 0 ? rect.width / element.offsetWidth : 1;
    const x = (drag.point.x - rect.left) / k;
    const y = (drag.point.y - rect.top) / k;
    const over = drag.target.placementId ? doc.placements.find((p) => p.id === drag.target!.placementId) : null;
    const action = drag.mockupTile ? "background" : over ? "replace" : "create";
    const text = action === "background" ? "Set as mockup image" : action === "replace" ? `Replace image in ${over!.label}` : "Create placement";
    const Icon = action === "background" ? ImagePlus : action === "replace" ? Replace : Plus;
    const flipX = x > viewport.width / 2;
    const flipY = y > viewport.height / 2;
    return (
      <div
        className="creator-library-drag-feedback"
        data-testid="creator-library-drag-feedback"
        data-action={action}
        style={{
          left: x + 16,
          top: y + 16,
          transform: `translate(${flipX ? "calc(-100% - 32px)" : "0"}, ${flipY ? "calc(-100% - 32px)" : "0"})`,
        }}
      >
        <Icon size={14} aria-hidden="true" /> {text}
      </div>
    );
  };

  const dropHint = (): ReactNode => {
    if (!drag.foreign || drag.target?.zone !== "canvas") return null;
    const over = drag.target.placementId ? doc.placements.find((p) => p.id === drag.target!.placementId) : null;
    const text = over ? `Drop the design into ${over.label}` : hasPhoto ? "Drop to replace the mockup image" : "Drop to set the mockup image";
    return (
      <p className={over ? "creator-stage-drop-hint on-placement" : "creator-stage-drop-hint"} data-testid="creator-stage-drop-hint">
        {text}
      </p>
    );
  };

  // ---- layout

  const showOptions = options_bar_shown(hasPhoto && photo !== null, mode, selected);
  const toolbar = (
    <CanvasToolbar
      editor={editor}
      mode={mode}
      modeBeforePreview={state.modeBeforePreview}
      selected={selected}
      hasPhoto={hasPhoto}
    />
  );
  const dragging = drag.entryId !== null || drag.designTile !== null || drag.mockupTile !== null;
  const stageClasses = ["creator-stage-viewport"];
  if (drag.target?.zone === "canvas" && !drag.target.placementId && (drag.foreign || dragging)) stageClasses.push("drop-active");
  if (dragging) stageClasses.push("placing-design");

  return (
    <section className="view creator-layout" aria-label="Mockup creator" ref={layout} data-testid="creator-view">
      <aside className="creator-sidebar" aria-label="Create PSD mockup">
        <div className="creator-tabs" role="tablist" aria-label="Creator sources">
          {TABS.map((t, index) => (
            <button
              key={t.id}
              ref={(el) => {
                tabButtons.current[t.id] = el;
              }}
              type="button"
              role="tab"
              id={`creator-tab-${t.id}`}
              data-testid={`creator-tab-${t.id}`}
              className={tab === t.id ? "creator-tab active" : "creator-tab"}
              aria-selected={tab === t.id}
              aria-controls={`creator-panel-${t.id}`}
              tabIndex={tab === t.id ? 0 : -1}
              data-tooltip={t.tooltip}
              onClick={() => tab !== t.id && selectTab(t.id)}
              onKeyDown={(event) => onTabKey(event, index)}
            >
              {t.label}
            </button>
          ))}
        </div>
        <div
          className="creator-tab-panel creator-tab-panel-split"
          role="tabpanel"
          id="creator-panel-mockups"
          aria-labelledby="creator-tab-mockups"
          hidden={tab !== "mockups"}
          onContextMenu={(event) =>
            library.mockupImages.available &&
            panelMenu(event, "Mockup images actions", [
              {
                id: "add",
                label: "Add mockup images…",
                hint: "Imports image files into the Mockup images folder of your library.",
                disabled: library.mockupImages.busy,
                onSelect: () => void addMockupImages(),
              },
              {
                id: "refresh",
                label: "Refresh",
                hint: "Re-reads the Mockup images folder of your library.",
                disabled: library.mockupImages.busy,
                onSelect: () => void library.mockupImages.refresh(),
              },
            ])
          }
        >
          {mockupWallView}
        </div>
        <div
          ref={designPanel}
          className="creator-tab-panel creator-tab-panel-split"
          role="tabpanel"
          id="creator-panel-designs"
          aria-labelledby="creator-tab-designs"
          hidden={tab !== "designs"}
          onContextMenu={(event) =>
            library.designs.available &&
            panelMenu(event, "Design images actions", [
              {
                id: "add",
                label: "Add designs…",
                hint: "Imports image files into the Designs folder of your library.",
                disabled: library.designs.busy,
                onSelect: () => void addDesigns(),
              },
              {
                id: "refresh",
                label: "Refresh",
                hint: "Re-reads the Designs folder of your library.",
                disabled: library.designs.busy,
                onSelect: () => void library.designs.refresh(),
              },
            ])
          }
        >
          {designWallView}
        </div>
        <div
          className="creator-tab-panel creator-tab-panel-split"
          role="tabpanel"
          id="creator-panel-placements"
          aria-labelledby="creator-tab-placements"
          hidden={tab !== "placements"}
        >
          <CreatorPlacementsPanel
            editor={editor}
            doc={doc}
            selectedId={selected?.id ?? null}
            hasPhoto={hasPhoto}
            active={tab === "placements"}
            renameRequest={renameRequest}
            dropTargetId={drag.target?.placementId ?? null}
            onContextMenu={placementMenu}
            onPanelContextMenu={(event) =>
              panelMenu(event, "Placements actions", [
                {
                  id: "add",
                  label: "Add placement",
                  hint: hasPhoto ? "Adds a new placement with the default design." : "Add a mockup image first.",
                  icon: <Plus size={16} aria-hidden="true" />,
                  disabled: !hasPhoto,
                  onSelect: () => editor.add_placement(),
                },
              ])
            }
            onChangeDesign={(id) => void pickDesign(id)}
            onEntryDragStart={(id) => setDrag({ ...NO_DRAG, entryId: id })}
            onEntryDragEnd={() => setDrag(NO_DRAG)}
            onEntryDragOver={(id) => setDrag((d) => ({ ...d, target: id ? { zone: "canvas", placementId: id } : null }))}
            onEntryDrop={(id, transfer) => {
              setDrag(NO_DRAG);
              handleTransfer({ zone: "canvas", placementId: id }, transfer, { x: 0, y: 0 });
            }}
          />
        </div>
        {sidebarError ? <p className="inline-alert creator-sidebar-error">{sidebarError}</p> : null}
        <ContextMenu state={menu.state} onClose={menu.close} />
      </aside>
      <div className="creator-canvas-wrap" ref={column}>
        {!toolbarTarget || showOptions ? (
          <div className="creator-toolbar-row">
            {!toolbarTarget ? toolbar : null}
            <div className="creator-toolbar-end">
              {showOptions ? (
                <CreatorOptionsBar
                  editor={editor}
                  mode={mode}
                  selected={selected}
                  size={size}
                  lock={lock}
                  onLockChange={setLock}
                  onResampleError={(text) => setSidebarError(text ?? "")}
                />
              ) : null}
            </div>
          </div>
        ) : null}
        {toolbarTarget ? createPortal(toolbar, toolbarTarget) : null}
        <section
          className={stageClasses.join(" ")}
          aria-label="Mockup canvas"
          data-testid="creator-stage-viewport"
          ref={stage}
          onPointerDown={() => holdQuickActions.current()}
          onDragOver={onStageDragOver}
          onDragLeave={onStageDragLeave}
          onDrop={onStageDrop}
        >
          <div
            className="creator-page-backdrop"
            data-testid="creator-page-backdrop"
            aria-hidden="true"
            style={{ left: view.x, top: view.y, width: size.width * view.zoom, height: size.height * view.zoom }}
          />
          <CreatorLiveCanvas
            editor={editor}
            photo={photo}
            size={size}
            rasters={rasters}
            view={view}
            viewport={viewport}
            dropTargetId={drag.target?.zone === "canvas" ? drag.target.placementId : null}
            callbacks={callbacks}
          />
          <PlacementQuickActions editor={editor} view={view} viewport={viewport} hold={holdQuickActions} />
          {!hasPhoto && !drag.foreign ? (
            <p className="creator-stage-empty" data-testid="creator-stage-empty">
              Import a mockup image
            </p>
          ) : null}
          {dropHint()}
          {feedback()}
        </section>
        <div className="creator-zoom-row">
          <div className="zoom-toolbar" role="toolbar" aria-label="Zoom">
            <button
              type="button"
              className="icon-button"
              aria-label="Zoom out"
              data-tooltip="Zoom the canvas out (Ctrl/Cmd + −)"
              onClick={() => zoomTo(view.zoom - ZOOM_STEP)}
            >
              <ZoomOut size={16} aria-hidden="true" />
            </button>
            <input
              type="range"
              className="range"
              min={5}
              max={400}
              step={5}
              aria-label="Zoom level"
              data-tooltip="Drag to zoom the canvas"
              value={Math.round(view.zoom * 100)}
              style={{ ["--zoom-fill" as string]: `${((Math.round(view.zoom * 100) - 5) / 395) * 100}%` }}
              onChange={(event) => zoomTo(Number(event.target.value) / 100)}
            />
            <button type="button" className="icon-button" aria-label="Zoom in" data-tooltip="Zoom the canvas in (Ctrl/Cmd + +)" onClick={() => zoomTo(view.zoom + ZOOM_STEP)}>
              <ZoomIn size={16} aria-hidden="true" />
            </button>
            <span className="creator-zoom-value tabular" data-testid="creator-zoom-value" data-tooltip="Current canvas zoom — Ctrl/Cmd + 0 resets it">
              {Math.round(view.zoom * 100)}%
            </span>
            <button
              type="button"
              className="icon-button"
              aria-label="Fit to view"
              data-tooltip="Reset the canvas view — fit the page (double-click the canvas)"
              onClick={fit}
            >
              <Maximize size={16} aria-hidden="true" />
            </button>
          </div>
          <CreatorActions adapter={adapter} editor={editor} photo={photo} rasters={rasters} />
        </div>
      </div>
    </section>
  );
}

