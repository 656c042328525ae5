// DesktopAdapter: the one object per page through which every screen reaches the backend, the
// native dialogs, the opener and dropped files. Screens treat each operation as optional and
// offer a feature only when its operation exists. Operations are grouped by area in their own
// modules (adapter*.ts); this module owns the shared page state and puts the object together.

import { error_text, log_debug_event } from "./debugLog";
import type { LibraryCollections } from "./collections";
import type {
  DesignSet,
  LibraryImportItemDto,
  LibraryImportPlan,
  LibraryImportTarget,
  TemplateSet,
} from "./libraryTypes";
import type { LibraryScanCache } from "./scanCache";
import { invoke, listen } from "./transport";
import type {
  ExportFormatPreset,
  GeneratedFilesListing,
  PsdScanResult,
  RenderJob,
  RenderJobResult,
  RenderProgressEvent,
  StagedRenderHandlers,
  WendelarkSettings,
} from "./types";

export type Listener = () => void;

export interface DropEvent {
  type: "over" | "drop" | "leave";
  /** CSS pixels of the page (the native position divided by the UI zoom). */
  x?: number;
  y?: number;
  paths?: string[];
}

export interface PickedDesignFile {
  id: string;
  name: string;
  path: string;
  previewUrl: string;
}

export interface PickedImage {
  path: string;
  previewUrl: string;
}

export interface SavedFileResult {
  path: string;
  message: "Saved to:" | "Exported to:";
  revealPath: string;
}

export interface SavedFileAction {
  id: string;
  label: string;
  title: string;
  icon: string;
}

export interface SaveDestination {
  id: "library" | "folder";
  label: string;
  title: string;
  icon: string;
  primary?: boolean;
  promptName?: boolean;
}

export interface ImageExportSettings {
  presets: ExportFormatPreset[];
  defaultPresetId: string;
  exportDpi: number;
}

export interface StagedRunHandlers extends StagedRenderHandlers {
  append?: boolean;
}

/** Every operation of the adapter; a screen receives them as a `DesktopAdapter` (each optional). */
export interface DesktopAdapterOperations {
  // Dialogs, drops and picked images.
  pickLibraryMockupFiles(): Promise<string[]>;
  pickLibraryImportSources(kind: "files" | "folders" | string): Promise<string[]>;
  pickDesignFiles(options?: { defaultPath?: string }): Promise<PickedDesignFile[]>;
  pickBackgroundImages(options?: { defaultPath?: string }): Promise<PickedImage[]>;
  pickDesignImages(options?: { defaultPath?: string }): Promise<PickedImage[]>;
  pickDirectory(options?: { defaultPath?: string }): Promise<string | null>;
  onDroppedFiles(callback: (event: DropEvent) => void): () => void;
  loadImageFromPath(path: string): Promise<PickedImage>;
  storeBackgroundImages(images: Array<{ path?: string; previewUrl: string; label?: string }>): Promise<PickedImage[]>;

  // Saving from the mockup creator.
  readonly saveDestinations: readonly SaveDestination[];
  suggestSaveName(): Promise<string>;
  savePsd(bytes: Uint8Array | ArrayBuffer, destination?: string, name?: string): Promise<SavedFileResult | null>;
  validateSavedPsd(args: { path: string; name: string }): Promise<PsdScanResult>;
  readImageExportSettings(): Promise<ImageExportSettings>;
  saveExportedImage(
    bytes: Uint8Array | ArrayBuffer,
    options: { name: string; extension: string; width: number; height: number },
  ): Promise<SavedFileResult | null>;
  savedFileActions(args: { path: string; destinationId?: string | null }): Promise<SavedFileAction[]>;
  revealSavedFile(args: { path: string }): Promise<void>;
  runSavedFileAction(actionId: string, args: { path: string }): Promise<void>;

  // Library files and sets.
  listTemplateSets(root: string): Promise<TemplateSet[]>;
  importTemplateSet(libraryRoot: string, sourcePath: string): Promise<TemplateSet>;
  prepareLibraryImport(
    libraryRoot: string,
    sourcePaths: string[],
    imageDestination?: LibraryImportTarget,
  ): Promise<LibraryImportPlan>;
  importLibraryItem(libraryRoot: string, item: LibraryImportItemDto): Promise<string>;
  renameLibraryMockup(libraryRoot: string, path: string, nextName: string): Promise<string>;
  duplicateLibraryMockup(libraryRoot: string, path: string): Promise<string>;
  deleteLibraryMockup(libraryRoot: string, path: string): Promise<void>;
  listDesignSets(designRoot: string): Promise<DesignSet[]>;
  listMockupImageSets(root: string): Promise<DesignSet[]>;
  /** Why each image is not the image its extension names; null for a readable one. */
  inspectDesignFiles(paths: string[]): Promise<Array<{ path: string; problem: string | null }>>;
  renameDesignFile(root: string, path: string, nextName: string): Promise<string>;
  duplicateDesignFile(root: string, path: string): Promise<string>;
  deleteDesignFile(root: string, path: string): Promise<void>;
  deleteMockupImage(root: string, path: string): Promise<void>;
  subscribeToLibraryChanges(listener: Listener): () => void;

  // Collections.
  readLibraryCollections(libraryRoot: string): Promise<LibraryCollections>;
  writeLibraryCollections(libraryRoot: string, collections: LibraryCollections): Promise<void>;
  subscribeToCollectionChanges(listener: Listener): () => void;

  // Scans, thumbnails and the scan cache.
  scanPsdTemplate(args: { path: string; name: string; sizeBytes?: number; modifiedMs?: number }): Promise<PsdScanResult>;
  getTemplateThumbnail(args: { path: string }): Promise<string>;
  readLibraryScanCache(): Promise<LibraryScanCache | null>;
  writeLibraryScanCache(cache: LibraryScanCache): Promise<void>;

  // Settings and export formats.
  readSettings(): Promise<WendelarkSettings>;
  writeSettings(settings: WendelarkSettings): Promise<void>;
  detectRenderConcurrency(): Promise<number>;
  readExportFormats(): Promise<ExportFormatPreset[]>;
  writeExportFormats(presets: ExportFormatPreset[]): Promise<void>;

  // Rendering and rendered files.
  renderJobs(
    jobs: RenderJob[],
    exportFormats: ExportFormatPreset[],
    onProgress?: (event: RenderProgressEvent) => void,
  ): Promise<RenderJobResult[]>;
  renderJobsStaged(jobs: RenderJob[], exportFormats: ExportFormatPreset[], handlers?: StagedRunHandlers): Promise<RenderJobResult[]>;
  cancelRenderJobs(): void;
  pauseRenderJobs(): void;
  resumeRenderJobs(): void;
  releaseRenderPreviews(ids?: string[]): void;
  previewUrlForPath(path: string): string;
  listGeneratedFiles(outputRoot: string): Promise<GeneratedFilesListing>;
  rememberGeneratedRoot(outputRoot: string): Promise<void>;
  subscribeToGeneratedChanges(listener: Listener): () => void;
  deleteRenderedFile(path: string): Promise<void>;
  deleteGeneratedFile(root: string, path: string): Promise<void>;

  // Files and outside applications.
  fileExists(path: string): Promise<boolean>;
  openPath(path: string): Promise<void>;
  revealPath(path: string): Promise<void>;
  serveFileForExternalApp(path: string): Promise<string>;
  openExternalUrl(url: string): Promise<void>;
}

export type DesktopAdapter = Partial<DesktopAdapterOperations>;

/** The page state that the adapter's areas share. */
export interface AdapterState {
  libraryListeners: Set<Listener>;
  collectionListeners: Set<Listener>;
  generatedListeners: Set<Listener>;
  lastKnownLibraryRoot: string | null;
  libraryViewOpener: ((path: string) => void) | null;
  /** Output root of each file this page wrote, so a delete goes under the root it was written to. */
  writtenRoots: Map<string, string>;
}

export const adapterState: AdapterState = {
  libraryListeners: new Set(),
  collectionListeners: new Set(),
  generatedListeners: new Set(),
  lastKnownLibraryRoot: null,
  libraryViewOpener: null,
  writtenRoots: new Map(),
};

/** Calls a backend command; a failure rejects with the backend's sentence, unchanged. */
export function call_command<T = unknown>(name: string, args?: Record<string, unknown>): Promise<T> {
  return invoke<T>(name, args);
}

function subscribe(set: Set<Listener>, listener: Listener): () => void {
  // Wrapped so that one listener subscribed twice is removed once per subscription.
  const entry: Listener = () => listener();
  set.add(entry);
  return () => {
    set.delete(entry);
  };
}

function fanOut(set: Set<Listener>): void {
  for (const listener of [...set]) {
    try {
      listener();
    } catch (error) {
      console.error("Change listener failed", error);
    }
  }
}

export function subscribe_to_library_changes(listener: Listener): () => void {
  return subscribe(adapterState.libraryListeners, listener);
}

/** The app event that carries a collections change to the other windows. */
export const COLLECTIONS_CHANGED_EVENT = "library-collections-changed";
// Tells this page's own broadcasts from those of other windows.
const pageOrigin = Math.random().toString(36).slice(2, 10);
let crossWindowCollections = false;

export function subscribe_to_collection_changes(listener: Listener): () => void {
  if (!crossWindowCollections) {
    crossWindowCollections = true;
    try {
      listen<{ origin?: unknown } | null>(COLLECTIONS_CHANGED_EVENT, (event) => {
        if (event.payload?.origin === pageOrigin) return;
        log_debug_event("adapter.collectionsChanged", { source: "other-window", listenerCount: adapterState.collectionListeners.size });
        fanOut(adapterState.collectionListeners);
      });
    } catch (error) {
      log_debug_event("adapter.collectionsListenFailed", { error: error_text(error) });
    }
  }
  return subscribe(adapterState.collectionListeners, listener);
}

export function subscribe_to_generated_changes(listener: Listener): () => void {
  return subscribe(adapterState.generatedListeners, listener);
}

export function notify_library_changed(source: string, path: string): void {
  log_debug_event("adapter.libraryChanged", { source, path, listenerCount: adapterState.libraryListeners.size });
  fanOut(adapterState.libraryListeners);
}

export function notify_collections_changed(source: string): void {
  log_debug_event("adapter.collectionsChanged", { source, listenerCount: adapterState.collectionListeners.size });
  fanOut(adapterState.collectionListeners);
  invoke("plugin:event|emit", { event: COLLECTIONS_CHANGED_EVENT, payload: { origin: pageOrigin } }).catch((error: unknown) =>
    log_debug_event("adapter.collectionsBroadcastFailed", { error: error_text(error) }),
  );
}

/** Rendered files changed: after every render run and delete (no debug event). */
export function call_generated_listeners(): void {
  fanOut(adapterState.generatedListeners);
}

/** Another window reported rendered-file changes. */
export function notify_generated_changed(): void {
  log_debug_event("adapter.generatedChanged", { source: "external", listenerCount: adapterState.generatedListeners.size });
  fanOut(adapterState.generatedListeners);
}

export function register_library_view_opener(opener: (path: string) => void): () => void {
  adapterState.libraryViewOpener = opener;
  return () => {
    if (adapterState.libraryViewOpener === opener) adapterState.libraryViewOpener = null;
  };
}

/** Keeps the file manager's menu in step; its outcome is only logged. */
export function refresh_right_click_menus(reason: string): void {
  call_command<unknown>("ensure_right_click_menus").then(
    (outcome) => log_debug_event("adapter.rightClickMenus.refreshed", { reason, outcome }),
    (error: unknown) => log_debug_event("adapter.rightClickMenus.refreshFailed", { reason, error: error_text(error) }),
  );
}

/** Runs one backend call between ".start" and ".complete" debug events. */
export async function logged<T>(
  operation: string,
  startPayload: unknown,
  call: () => Promise<T>,
  completePayload?: (result: T) => unknown,
): Promise<T> {
  log_debug_event(`adapter.${operation}.start`, startPayload);
  const result = await call();
  log_debug_event(`adapter.${operation}.complete`, completePayload ? completePayload(result) : startPayload);
  return result;
}

/** The operations one area of the adapter provides, given the shared page state. */
export type AdapterArea = (state: AdapterState) => Partial<DesktopAdapterOperations>;
