// The library's three working folders, derived from the root by text alone.

import type { LibraryImportTarget } from "./libraryTypes";

export const MOCKUPS_FOLDER = "Mockups";
export const DESIGNS_FOLDER = "Designs";
export const MOCKUP_IMAGES_FOLDER = "Mockup images";

export interface LibraryRoots {
  mockupsRoot: string;
  designsRoot: string;
}

export function library_subfolder(root: string, name: string): string {
  const trimmed = root.trim();
  if (trimmed === "") return "";
  const separator = trimmed.includes("\\") && !trimmed.includes("/") ? "\\" : "/";
  const rest = trimmed.replace(/[/\\]+$/, "");
  if (rest === "") return trimmed + name;
  return rest + separator + name;
}

export const mockups_root_of = (root: string): string => library_subfolder(root, MOCKUPS_FOLDER);
export const designs_root_of = (root: string): string => library_subfolder(root, DESIGNS_FOLDER);
export const mockup_images_root_of = (root: string): string => library_subfolder(root, MOCKUP_IMAGES_FOLDER);

export function library_roots_of(root: string): LibraryRoots {
  return { mockupsRoot: mockups_root_of(root), designsRoot: designs_root_of(root) };
}

export function library_target_folder_name(target: LibraryImportTarget | string): string {
  if (target === "mockup-images") return MOCKUP_IMAGES_FOLDER;
  if (target === "mockups") return MOCKUPS_FOLDER;
  return DESIGNS_FOLDER;
}
