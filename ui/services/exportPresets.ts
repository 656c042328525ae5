// Export-format presets as the page holds them: defaults, lenient reading of what is stored
// (with the migration of the two retired presets), validation, ids, saving, and DPI rules.

import builtin from "../../src/stores/export-formats-builtin.json";
import { ALIGNMENTS, PASTING_MODES } from "./placementModes";
import type { CustomSize, ExportFormatPreset, WendelarkSettings } from "./types";

export const EXPORT_DPI_PRESETS = [72, 150, 300] as const;
export const DEFAULT_EXPORT_DPI = 72;
export const DPI_MIN = 1;
export const DPI_MAX = 2400;

export const COMPRESSION_LEVELS = ["none", "low", "medium", "high", "very-high"] as const;
export type CompressionLevel = (typeof COMPRESSION_LEVELS)[number];
export const COMPRESSION_LABELS: Record<CompressionLevel, string> = {
  none: "Off",
  low: "Low",
  medium: "Medium",
  high: "High",
  "very-high": "Very High",
};

export const DEFAULT_CUSTOM_SIZE: CustomSize = { width: 2000, height: 2000, fit: "contain" };

export const EXPORT_FORMAT_CHOICES = [
  { extension: "jpg", label: "JPG" },
  { extension: "png", label: "PNG" },
  { extension: "webp", label: "WEBP" },
] as const;

export const PNG_COMPRESSION_NOTE =
  "PNG compression is lossy: colours are quantized (imagequant), the pixel dimensions are unchanged.";

export function export_dpi_note(dpi: number, suffix = "Change it under App defaults below."): string {
  return `Every render uses the app's Export DPI (${dpi}). ${suffix}`;
}

// The built-in and retired presets, the image extensions and the default format live in one
// data file that the command-line tool compiles in as well.
const EXTENSIONS: readonly string[] = builtin.extensions;

export const DEFAULT_EXPORT_PRESETS: readonly ExportFormatPreset[] = builtin.presets;

export const LEGACY_EXPORT_PRESETS: readonly ExportFormatPreset[] = builtin.retired;

export const DEFAULT_SETTINGS: WendelarkSettings = {
  libraryRoot: "",
  outputRoot: "",
  defaultExportFormatId: builtin.defaultFormatId,
  exportDpi: 72,
  defaultAlignment: "center",
  renderConcurrency: "auto",
  previewQuality: "fast",
  mockupViewMode: "grid",
  designViewMode: "grid",
};

export function copy_preset(preset: ExportFormatPreset): ExportFormatPreset {
  const copy = { ...preset };
  if (preset.customSize) copy.customSize = { ...preset.customSize };
  return copy;
}

function textOf(value: unknown): string {
  if (typeof value === "number") return String(value);
  return typeof value === "string" ? value : "";
}

export function validate_dpi_text(value: unknown): string | null {
  const text = textOf(value).trim();
  if (text === "") return "Enter a DPI value.";
  const number = Number(text);
  if (!Number.isFinite(number)) return "DPI must be a number.";
  if (!Number.isInteger(number)) return "DPI must be a whole number.";
  if (number < DPI_MIN) return `DPI must be at least ${DPI_MIN}.`;
  if (number > DPI_MAX) return `DPI must be ${DPI_MAX} or less.`;
  return null;
}

function numberOf(value: unknown): number {
  if (typeof value === "number") return value;
  if (typeof value === "string" && value.trim() !== "") return Number(value);
  return Number.NaN;
}

export function clamp_export_dpi(value: unknown): number {
  const number = numberOf(value);
  if (!Number.isFinite(number)) return DEFAULT_EXPORT_DPI;
  return Math.min(DPI_MAX, Math.max(DPI_MIN, Math.floor(number + 0.5)));
}

export function effective_preset_dpi(preset: ExportFormatPreset, exportDpi: number): number {
  return preset.dpiOverride === true ? preset.dpi : exportDpi;
}

export function apply_export_dpi(presets: readonly ExportFormatPreset[], exportDpi: number): ExportFormatPreset[] {
  return presets.map((preset) => ({ ...copy_preset(preset), dpi: effective_preset_dpi(preset, exportDpi) }));
}

export function pick_default_export_format_id(presets: readonly { id: string }[], id: unknown): string {
  const wanted = textOf(id).trim();
  if (presets.some((preset) => preset.id === wanted)) return wanted;
  return presets[0]?.id ?? "";
}

export function make_preset_id(name: string, takenIds: Iterable<string>): string {
  const taken = new Set(takenIds);
  let id = name
    .trim()
    .toLowerCase()
    .replace(/[^a-z0-9]+/g, "-")
    .replace(/^-+|-+$/g, "")
    .slice(0, 48);
  if (id === "") id = "preset";
  if (!taken.has(id)) return id;
  for (let n = 2; ; n++) {
    const candidate = `${id}-${n}`;
    if (!taken.has(candidate)) return candidate;
  }
}

export function new_export_preset(name: string, takenIds: Iterable<string>, base?: ExportFormatPreset): ExportFormatPreset {
  const preset: ExportFormatPreset = {
    id: make_preset_id(name, takenIds),
    name: name.trim(),
    extension: base?.extension ?? "jpg",
    dpi: base?.dpi ?? 72,
    sizeMode: base?.sizeMode ?? "mockup-original",
    compression: base?.compression ?? "high",
    pastingMode: base?.pastingMode ?? "contentFit",
    alignment: base?.alignment ?? "center",
    alignmentOverride: base?.alignmentOverride ?? false,
    dpiOverride: base?.dpiOverride ?? false,
  };
  if (base?.sizeMode === "custom" && base.customSize) preset.customSize = { ...base.customSize };
  return preset;
}

const positive = (value: unknown): boolean => typeof value === "number" && Number.isFinite(value) && value > 0;

/** The checks every image export shares (id, name, extension, DPI, size). */
export function validate_export_preset_base(preset: ExportFormatPreset): string[] {
  const errors: string[] = [];
  if (textOf(preset.id).trim() === "") errors.push("Preset id is required");
  if (textOf(preset.name).trim() === "") errors.push("Preset name is required");
  if (!EXTENSIONS.includes(preset.extension)) errors.push("Unsupported extension");
  if (!positive(preset.dpi)) errors.push("DPI must be greater than 0");
  if (preset.sizeMode === "custom") {
    const size = preset.customSize;
    if (!size) {
      errors.push("Custom size is required");
    } else {
      if (!positive(size.width)) errors.push("Custom width must be greater than 0");
      if (!positive(size.height)) errors.push("Custom height must be greater than 0");
      if (size.fit !== "contain" && size.fit !== "cover") errors.push("Custom fit must be contain or cover");
    }
  }
  if (preset.sizeMode !== "mockup-original" && preset.sizeMode !== "custom") errors.push("Unsupported size mode");
  return errors;
}

export function validate_export_preset(preset: ExportFormatPreset): { valid: boolean; errors: string[] } {
  const errors = validate_export_preset_base(preset);
  if (!(COMPRESSION_LEVELS as readonly string[]).includes(preset.compression)) errors.push("Unsupported compression level");
  if (!(PASTING_MODES as readonly string[]).includes(preset.pastingMode)) errors.push("Unsupported pasting mode");
  if (!(ALIGNMENTS as readonly string[]).includes(preset.alignment)) errors.push("Unsupported alignment");
  if (typeof preset.alignmentOverride !== "boolean") errors.push("Unsupported alignment override");
  if (typeof preset.dpiOverride !== "boolean") errors.push("Unsupported DPI override");
  if (preset.dpiOverride === true && positive(preset.dpi)) {
    if (!Number.isInteger(preset.dpi)) errors.push("DPI must be a whole number.");
    else if (preset.dpi > DPI_MAX) errors.push(`DPI must be ${DPI_MAX} or less.`);
  }
  return { valid: errors.length === 0, errors };
}

export interface PresetWriter {
  writeExportFormats?: (presets: ExportFormatPreset[]) => Promise<void>;
}

export async function save_export_preset(
  adapter: PresetWriter,
  presets: readonly ExportFormatPreset[],
  preset: ExportFormatPreset,
  onChange: (presets: ExportFormatPreset[]) => void,
): Promise<ExportFormatPreset> {
  const name = textOf(preset.name).trim();
  const id =
    textOf(preset.id).trim() ||
    make_preset_id(
      name,
      presets.map((p) => p.id),
    );
  const saved: ExportFormatPreset = { ...copy_preset(preset), id, name };
  const { valid, errors } = validate_export_preset(saved);
  if (!valid) throw new Error(errors.join(", "));
  const next = presets.map(copy_preset);
  const at = next.findIndex((p) => p.id === id);
  if (at >= 0) next[at] = saved;
  else next.push(saved);
  if (!adapter.writeExportFormats) throw new Error("Export formats cannot be saved here.");
  await adapter.writeExportFormats(next);
  onChange(next);
  return saved;
}

function isPlainObject(value: unknown): value is Record<string, unknown> {
  if (value === null || typeof value !== "object" || Array.isArray(value)) return false;
  const proto: unknown = Object.getPrototypeOf(value);
  return proto === Object.prototype || proto === null;
}

/** A number or numeric text above 0, rounded; none otherwise. */
export function parse_positive_whole(value: unknown): number | null {
  const number = numberOf(value);
  if (!Number.isFinite(number) || number <= 0) return null;
  const whole = Math.floor(number + 0.5);
  return whole > 0 ? whole : null;
}

function parse_square_size_mode(value: unknown): CustomSize | null {
  if (typeof value !== "string") return null;
  const match = /^(\d{2,5})(?:\s*px)?$/.exec(value.trim());
  if (!match) return null;
  const side = Number(match[1]);
  return side > 0 ? { width: side, height: side, fit: "contain" } : null;
}

function normalize_custom_size(value: unknown): CustomSize | null {
  if (!isPlainObject(value)) return null;
  const width = parse_positive_whole(value.width);
  const height = parse_positive_whole(value.height);
  if (width === null || height === null) return null;
  return { width, height, fit: value.fit === "cover" ? "cover" : "contain" };
}

export function presets_equal(a: ExportFormatPreset, b: ExportFormatPreset): boolean {
  const keys: (keyof ExportFormatPreset)[] = [
    "id",
    "name",
    "extension",
    "dpi",
    "sizeMode",
    "compression",
    "pastingMode",
    "alignment",
    "alignmentOverride",
    "dpiOverride",
  ];
  if (keys.some((key) => a[key] !== b[key])) return false;
  const sa = a.customSize;
  const sb = b.customSize;
  if (!sa || !sb) return !sa && !sb;
  return sa.width === sb.width && sa.height === sb.height && sa.fit === sb.fit;
}

function restore_unchanged_legacy_preset(preset: ExportFormatPreset): ExportFormatPreset {
  const legacy = LEGACY_EXPORT_PRESETS.find((p) => p.id === preset.id);
  if (!legacy || !presets_equal(preset, legacy)) return preset;
  const current = DEFAULT_EXPORT_PRESETS.find((p) => p.id === preset.id);
  return current ? copy_preset(current) : preset;
}

export function normalize_export_preset(stored: unknown, takenIds: Iterable<string>): ExportFormatPreset | null {
  if (!isPlainObject(stored)) return null;
  let name = typeof stored.name === "string" ? stored.name.trim() : "";
  let id = typeof stored.id === "string" ? stored.id.trim() : "";
  if (name === "" && id === "") return null;
  if (name === "") name = id;
  if (id === "") id = make_preset_id(name, takenIds);

  const extension = typeof stored.extension === "string" && EXTENSIONS.includes(stored.extension) ? stored.extension : "jpg";
  const parsedDpi = parse_positive_whole(stored.dpi);
  const storedMode = stored.sizeMode;
  const size = parse_square_size_mode(storedMode) ?? normalize_custom_size(stored.customSize);
  const custom = size !== null && storedMode !== "mockup-original";
  const compression =
    typeof stored.compression === "string" && (COMPRESSION_LEVELS as readonly string[]).includes(stored.compression)
      ? stored.compression
      : "none";
  const validAlignment = typeof stored.alignment === "string" && (ALIGNMENTS as readonly string[]).includes(stored.alignment);
  const alignment = validAlignment ? (stored.alignment as string) : "center";

  const preset: ExportFormatPreset = {
    id,
    name,
    extension,
    dpi: parsedDpi ?? 72,
    sizeMode: custom ? "custom" : "mockup-original",
    compression,
    pastingMode: "contentFit",
    alignment,
    alignmentOverride:
      typeof stored.alignmentOverride === "boolean" ? stored.alignmentOverride : validAlignment && alignment !== "center",
    dpiOverride: typeof stored.dpiOverride === "boolean" ? stored.dpiOverride : parsedDpi !== null && parsedDpi !== 72,
  };
  if (custom && size) preset.customSize = size;
  return restore_unchanged_legacy_preset(preset);
}

/** The presets the app works with: the stored ones, or the built-in ones when none is usable. */
export function export_formats_or_builtin(stored: unknown): ExportFormatPreset[] {
  const presets = normalize_export_presets(stored);
  return presets.length > 0 ? presets : DEFAULT_EXPORT_PRESETS.map(copy_preset);
}

/** By id, else the first whose trimmed name equals the trimmed text without regard to case. */
export function find_export_format<T extends { id: string; name: string }>(formats: readonly T[], text: string): T | null {
  const key = text.trim().toLowerCase();
  return formats.find((f) => f.id === text) ?? (key !== "" ? formats.find((f) => f.name.trim().toLowerCase() === key) : undefined) ?? null;
}

export function normalize_export_presets(stored: unknown): ExportFormatPreset[] {
  if (!Array.isArray(stored)) return [];
  const taken = new Set<string>();
  const out: ExportFormatPreset[] = [];
  for (const item of stored) {
    const preset = normalize_export_preset(item, taken);
    if (!preset) continue;
    if (taken.has(preset.id)) preset.id = make_preset_id(preset.name, taken);
    taken.add(preset.id);
    out.push(preset);
  }
  return out;
}
