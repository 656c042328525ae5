// Records that cross between the backend, the services and the pages.

export type RenderConcurrencySetting = "auto" | number;

/** The user's settings as the page holds them (`settings.json`). */
export interface WendelarkSettings {
  libraryRoot: string;
  settingsVersion?: number;
  outputRoot: string;
  defaultExportFormatId: string;
  exportDpi: number;
  defaultAlignment: string;
  renderConcurrency: RenderConcurrencySetting;
  previewQuality: string;
  mockupViewMode: string;
  designViewMode: string;
}

export interface CustomSize {
  width: number;
  height: number;
  fit: "contain" | "cover";
}

export interface ExportFormatPreset {
  id: string;
  name: string;
  extension: string;
  dpi: number;
  sizeMode: string;
  customSize?: CustomSize;
  compression: string;
  pastingMode: string;
  alignment: string;
  alignmentOverride: boolean;
  dpiOverride: boolean;
}

export interface PlacementMode {
  pastingMode: string;
  alignment: string;
}

export interface Point {
  x: number;
  y: number;
}

export type Quad = [Point, Point, Point, Point];

export interface PsdPlacement {
  id: string;
  name: string;
  quad?: Quad;
  contentLinkedFileId?: string | null;
  [key: string]: unknown;
}

/** What a PSD scan reports (the engine's SCAN_PSD_RESULT). */
export interface PsdScanResult {
  path: string;
  name: string;
  status: "usable" | "unsupported" | string;
  width: number;
  height: number;
  placements: PsdPlacement[];
  unsupportedReason?: string | null;
  [key: string]: unknown;
}

export interface GeneratedFile {
  path: string;
  name: string;
  folder: string;
  root: string;
  sizeBytes: number;
  modifiedMs: number;
  [key: string]: unknown;
}

export interface GeneratedFilesListing {
  files: GeneratedFile[];
  warnings: string[];
  [key: string]: unknown;
}

/** One design choice on one mockup set (or one multi-placement PSD). */
export interface RenderJob {
  designId: string;
  primaryDesignPath: string;
  selectedTemplateSetPath: string;
  templatePaths?: string[];
  placementInputs: Record<string, string>;
  exportFormatId: string;
}

export interface RenderedFileRecord {
  jobId: string;
  designId: string;
  templateSetPath: string;
  templatePath: string;
  outputPath: string;
  width: number;
  height: number;
}

export interface RenderFileError {
  file: string;
  message: string;
}

export interface RenderJobResult {
  job: RenderJob;
  status: "success" | "failed";
  files: RenderedFileRecord[];
  error?: string;
  fileErrors?: RenderFileError[];
}

export type RenderStage =
  | "starting"
  | "scan"
  | "decode"
  | "render"
  | "encode"
  | "compress"
  | "paused"
  | "cancelled"
  | "rendered"
  | "failed"
  | "deleted"
  | "writing"
  | "written";

export interface RenderProgressEvent {
  designId: string;
  completedFiles: number;
  totalFiles: number;
  currentFile?: string;
  /** The PSD of the pair the event is about, when it is about one. */
  templatePath?: string;
  percent: number;
  stage: RenderStage | string;
}

export interface RenderPreviewItem {
  id: string;
  designId: string;
  templateSetPath: string;
  templatePath: string;
  templateName: string;
  outputName: string;
  /** The small preview the tiles show. */
  previewUrl: string;
  /** The recompressed output itself, served by the backend until it is written or let go. */
  outputUrl?: string;
  width: number;
  height: number;
}

export interface StagedRenderHandlers {
  onProgress?: (event: RenderProgressEvent) => void;
  onStage?: (stage: "preview" | "write") => void;
  onPreview?: (item: RenderPreviewItem) => void;
  onItemFailed?: (pairId: string, message: string) => void;
  onWriteStart?: (pairId: string) => void;
  onWritten?: (record: RenderedFileRecord) => void;
  isDropped?: (pairId: string) => boolean;
  /** The run stopped writing: every later file would fail as this one did (read-only, no permission, no space). */
  onStopped?: (sentence: string) => void;
}

export type RenderOutputTarget = { kind: "root"; root: string } | { kind: "beside-design"; subfolder: string | null };
