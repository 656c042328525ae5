// The rail's sections and the Library's children.

export type SectionId = "render" | "creator" | "library" | "settings";
export type LibrarySectionId = "designs" | "mockups" | "mockup-images" | "generated";

export interface NavSection {
  id: SectionId;
  label: string;
  tooltip: string;
  place: "top" | "bottom";
}

export const NAV_SECTIONS: readonly NavSection[] = [
  { id: "render", label: "Generate", tooltip: "Generate: pick mockups and designs, then render and export them", place: "top" },
  { id: "creator", label: "Create PSD mockup", tooltip: "Create PSD mockup: turn a photo into a reusable smart-object PSD", place: "top" },
  { id: "library", label: "Library", tooltip: "Library: browse designs, mockups, mockup images and generated output", place: "top" },
  {
    id: "settings",
    label: "Settings",
    tooltip: "Settings: folders, rendering defaults, export formats and appearance",
    place: "bottom",
  },
];

export interface LibraryNavSection {
  id: LibrarySectionId;
  label: string;
}

export const LIBRARY_NAV_SECTIONS: readonly LibraryNavSection[] = [
  { id: "designs", label: "Designs" },
  { id: "mockups", label: "Mockups PSDs" },
  { id: "mockup-images", label: "Mockup images" },
  { id: "generated", label: "Results" },
];

export function library_child_tooltip(child: LibraryNavSection): string {
  return `Library: browse ${child.label.toLowerCase()}`;
}

export function library_section_for_path(path: string): LibrarySectionId {
  return path.trim().toLowerCase().endsWith(".psd") ? "mockups" : "designs";
}

/** Arrow, Home and End keys inside the children list: the index to focus, or null. */
export function library_child_focus(index: number, count: number, key: string): number | null {
  if (count === 0) return null;
  if (key === "ArrowDown") return Math.min(count - 1, index + 1);
  if (key === "ArrowUp") return Math.max(0, index - 1);
  if (key === "Home") return 0;
  if (key === "End") return count - 1;
  return null;
}
