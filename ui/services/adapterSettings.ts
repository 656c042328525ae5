// Settings and export formats of the adapter.

import { call_command, refresh_right_click_menus, type AdapterArea, type AdapterState } from "./adapter";
import { log_debug_event } from "./debugLog";
import { DEFAULT_SETTINGS, clamp_export_dpi, export_formats_or_builtin } from "./exportPresets";
import { get_render_core_count, normalize_render_concurrency } from "./renderConcurrency";
import type { ExportFormatPreset, WendelarkSettings } from "./types";

/** The settings the page works with: the defaults overlaid by what is stored, normalised. */
export async function read_effective_settings(state: AdapterState): Promise<WendelarkSettings> {
  log_debug_event("adapter.readSettings.start");
  let stored = await call_command<Partial<WendelarkSettings> | null>("read_settings");
  if (stored === null || stored === undefined) {
    const libraryRoot = await call_command<string>("default_library_root");
    stored = { ...DEFAULT_SETTINGS, libraryRoot };
  }
  const defined = Object.fromEntries(Object.entries(stored).filter(([, value]) => value !== undefined && value !== null));
  const settings: WendelarkSettings = { ...DEFAULT_SETTINGS, ...defined };
  settings.exportDpi = clamp_export_dpi(stored.exportDpi ?? DEFAULT_SETTINGS.exportDpi);
  settings.renderConcurrency = normalize_render_concurrency(stored.renderConcurrency, await get_render_core_count());
  state.lastKnownLibraryRoot = settings.libraryRoot;
  log_debug_event("adapter.readSettings.complete", {
    libraryRoot: settings.libraryRoot,
    outputRoot: settings.outputRoot,
    exportDpi: settings.exportDpi,
    defaultAlignment: settings.defaultAlignment,
    renderConcurrency: settings.renderConcurrency,
  });
  return settings;
}

export async function read_export_formats(): Promise<ExportFormatPreset[]> {
  log_debug_event("adapter.readExportFormats.start");
  const stored = await call_command<unknown>("read_export_formats");
  const presets = export_formats_or_builtin(stored);
  log_debug_event("adapter.readExportFormats.complete", {
    count: presets.length,
    names: presets.map((p) => p.name),
    compression: presets.map((p) => p.compression),
  });
  return presets;
}

export const settingsArea: AdapterArea = (state) => ({
  readSettings: () => read_effective_settings(state),

  async writeSettings(settings) {
    log_debug_event("adapter.writeSettings.start", {
      libraryRoot: settings.libraryRoot,
      outputRoot: settings.outputRoot,
      renderConcurrency: settings.renderConcurrency,
    });
    await call_command("write_settings", { settings });
    log_debug_event("adapter.writeSettings.complete", { libraryRoot: settings.libraryRoot, outputRoot: settings.outputRoot });
    const previous = state.lastKnownLibraryRoot;
    if (previous !== null && previous !== settings.libraryRoot) refresh_right_click_menus("libraryRootChanged");
    state.lastKnownLibraryRoot = settings.libraryRoot;
  },

  detectRenderConcurrency: () => get_render_core_count(),

  readExportFormats: () => read_export_formats(),

  async writeExportFormats(presets) {
    const names = presets.map((p) => p.name);
    log_debug_event("adapter.writeExportFormats.start", { count: presets.length, names });
    await call_command("write_export_formats", { presets });
    log_debug_event("adapter.writeExportFormats.complete", { count: presets.length, names });
  },
});
