// The library's listing and import records as the backend answers them.

export interface LibraryFile {
  path: string;
  name: string;
  sizeBytes: number;
  modifiedMs: number;
  /** A design whose bytes are not the image its extension names: why. */
  unreadable?: string;
}

export interface TemplateSet {
  path: string;
  name: string;
  psdFiles: LibraryFile[];
}

export interface DesignSet {
  path: string;
  name: string;
  designFiles: LibraryFile[];
}

export type LibraryImportTarget = "mockups" | "designs" | "mockup-images";

export interface LibraryImportItemDto {
  sourcePath: string;
  name: string;
  library: LibraryImportTarget;
  destinationSetName: string;
  destinationSubfolder: string;
  sizeBytes: number;
}

export interface RejectedImportSource {
  path: string;
  error: string;
}

export interface LibraryImportPlan {
  items: LibraryImportItemDto[];
  rejected: RejectedImportSource[];
}
