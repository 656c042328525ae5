// Which pasting mode and alignment each render uses: the preset's (when it overrides), the
// template's saved alignment, then the app's default. The saved alignments themselves are
// read from the PSD's XMP by the engine (READ_PLACEMENT_ALIGNMENTS).

import type { ExportFormatPreset, PlacementMode } from "./types";

export const PASTING_MODES = ["contentFit"] as const;
export const DEFAULT_PASTING_MODE = "contentFit";
export const ALIGNMENTS = ["center", "top", "bottom", "left", "right"] as const;
export type Alignment = (typeof ALIGNMENTS)[number];
export const DEFAULT_ALIGNMENT: Alignment = "center";

/** The alignment choices the editors show; icons are lucide names. */
export const ALIGNMENT_OPTIONS: ReadonlyArray<{ alignment: Alignment; label: string; icon: string }> = [
  { alignment: "center", label: "Center", icon: "square-square" },
  { alignment: "top", label: "Top", icon: "align-vertical-justify-start" },
  { alignment: "bottom", label: "Bottom", icon: "align-vertical-justify-end" },
  { alignment: "left", label: "Left", icon: "align-horizontal-justify-start" },
  { alignment: "right", label: "Right", icon: "align-horizontal-justify-end" },
];

export const INVALID_SAVED_ALIGNMENTS_MESSAGE =
  "Saved PSD placement alignment metadata is invalid. Re-save this mockup in Creator.";

export function is_alignment(value: unknown): value is Alignment {
  return typeof value === "string" && (ALIGNMENTS as readonly string[]).includes(value);
}

type AlignmentPreset = Pick<ExportFormatPreset, "alignment" | "alignmentOverride" | "pastingMode">;

export function resolve_alignment(
  preset: AlignmentPreset | null | undefined,
  templateAlignment: unknown,
  defaultAlignment: unknown,
): Alignment {
  if (preset?.alignmentOverride === true && is_alignment(preset.alignment)) return preset.alignment;
  if (is_alignment(templateAlignment)) return templateAlignment;
  if (is_alignment(defaultAlignment)) return defaultAlignment;
  return DEFAULT_ALIGNMENT;
}

export function resolve_placement_mode(
  preset: AlignmentPreset | null | undefined,
  templateAlignment: unknown,
  defaultAlignment: unknown,
): PlacementMode {
  const pastingMode =
    preset && (PASTING_MODES as readonly string[]).includes(preset.pastingMode) ? preset.pastingMode : DEFAULT_PASTING_MODE;
  return { pastingMode, alignment: resolve_alignment(preset, templateAlignment, defaultAlignment) };
}

/** What the engine read of a template's saved alignment metadata. */
export interface SavedAlignments {
  templateAlignment: string | null;
  /** Linked-file id -> alignment; null when the template saved none. */
  placementAlignments: Record<string, string> | null;
  /** True when the per-file alignments are damaged. */
  invalid: boolean;
}

/** The per-linked-file modes of a template; throws the re-save message for damaged metadata. */
export function resolve_saved_placement_modes(
  saved: SavedAlignments,
  preset: AlignmentPreset | null | undefined,
  defaultAlignment: unknown,
): Record<string, PlacementMode> | null {
  if (saved.invalid) throw new Error(INVALID_SAVED_ALIGNMENTS_MESSAGE);
  if (!saved.placementAlignments) return null;
  const modes: Record<string, PlacementMode> = {};
  for (const [id, alignment] of Object.entries(saved.placementAlignments)) {
    modes[id] = resolve_placement_mode(preset, alignment, defaultAlignment);
  }
  return modes;
}
