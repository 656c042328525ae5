// The export preset in force on the Generate page: the chosen preset, the unsaved edits on top of
// it, and the small rules of the export settings panel.

import { useCallback, useMemo, useState } from "react";
import { log_debug_event } from "../services/debugLog";
import { copy_preset, pick_default_export_format_id, presets_equal } from "../services/exportPresets";
import type { ExportFormatPreset, WendelarkSettings } from "../services/types";
import type { PopupPlacement } from "../shell/kit/placement";

export interface ExportSettingsState {
  /** The preset id the next batch renders with ("" when none). */
  chosenId: string;
  /** The stored preset with the chosen id, when there is one. */
  savedPreset: ExportFormatPreset | null;
  /** Unsaved edits, or null. */
  editedPreset: ExportFormatPreset | null;
  /** What planning and the batch run use: the edits, else the saved preset. */
  effectivePreset: ExportFormatPreset | null;
  /** The edits differ from the saved preset ("Update preset" is offered). */
  editedDiffers: boolean;
  /** Chooses a preset; drops the edits. */
  choose: (id: string) => void;
  /** Replaces the edits (null drops them). */
  setEditedPreset: (preset: ExportFormatPreset | null) => void;
}

/** The page's export state; the chosen id is read from the settings once, when the page mounts. */
export function use_export_settings(settings: WendelarkSettings, exportFormats: readonly ExportFormatPreset[]): ExportSettingsState {
  const [chosenId, setChosenId] = useState(() => pick_default_export_format_id(exportFormats, settings.defaultExportFormatId));
  const [editedPreset, setEditedPreset] = useState<ExportFormatPreset | null>(null);
  const savedPreset = useMemo(() => exportFormats.find((preset) => preset.id === chosenId) ?? null, [exportFormats, chosenId]);
  const effectivePreset = editedPreset ?? savedPreset;
  const editedDiffers = editedPreset !== null && savedPreset !== null && !presets_equal(editedPreset, savedPreset);
  const choose = useCallback((id: string) => {
    setChosenId(id);
    setEditedPreset(null);
    log_debug_event("render.exportPreset.selected", { exportFormatId: id });
  }, []);
  return { chosenId, savedPreset, editedPreset, effectivePreset, editedDiffers, choose, setEditedPreset };
}

/** The edits after one patch; none without a preset in force. */
export function apply_preset_patch(
  effective: ExportFormatPreset | null,
  patch: Partial<ExportFormatPreset>,
): ExportFormatPreset | null {
  if (!effective) return null;
  const next: ExportFormatPreset = { ...copy_preset(effective), ...patch };
  if ("customSize" in patch && patch.customSize === undefined) delete next.customSize;
  return next;
}

/** The output root cut before its last component, so the folder name stays visible. */
export function split_output_path(path: string): [string, string] {
  const trimmed = path.replace(/[\\/]+$/, "");
  if (trimmed === "") return ["", path];
  const cut = Math.max(trimmed.lastIndexOf("/"), trimmed.lastIndexOf("\\"));
  if (cut < 0) return ["", trimmed];
  return [trimmed.slice(0, cut), trimmed.slice(cut)];
}

export const PANEL_MAX_WIDTH = 380;
export const PANEL_MAX_HEIGHT = 560;
const ROOM_MARGIN = 14;

export interface PanelLayout {
  /** Height available above or below the button, whichever is larger ("--export-settings-room"). */
  room: number;
  maxWidth: number;
}

export function panel_layout(anchor: { top: number; bottom: number }, viewport: { width: number; height: number }): PanelLayout {
  const above = anchor.top - ROOM_MARGIN;
  const below = viewport.height - anchor.bottom - ROOM_MARGIN;
  return {
    room: Math.floor(Math.max(0, above, below)),
    maxWidth: Math.max(0, Math.min(PANEL_MAX_WIDTH, viewport.width - 16)),
  };
}

/** Root zoom of the page ("--ui-zoom"), 1 when absent or unreadable. */
export function read_ui_zoom(root: Element = document.documentElement): number {
  const value = Number.parseFloat(getComputedStyle(root).getPropertyValue("--ui-zoom"));
  return Number.isFinite(value) && value > 0 ? value : 1;
}

export type { PopupPlacement };
