import { describe, expect, it, vi } from "vitest";
import {
  DEFAULT_EXPORT_PRESETS,
  LEGACY_EXPORT_PRESETS,
  apply_export_dpi,
  clamp_export_dpi,
  make_preset_id,
  normalize_export_presets,
  save_export_preset,
  validate_dpi_text,
  validate_export_preset,
} from "./exportPresets";

describe("export presets", () => {
  it("reads an object instead of a list as no presets", () => {
    expect(normalize_export_presets({ presets: [] })).toEqual([]);
  });

  it("fills a bare name with defaults", () => {
    expect(normalize_export_presets([{ name: "Shop" }])).toEqual([
      {
        id: "shop",
        name: "Shop",
        extension: "jpg",
        dpi: 72,
        sizeMode: "mockup-original",
        compression: "none",
        pastingMode: "contentFit",
        alignment: "center",
        alignmentOverride: false,
        dpiOverride: false,
      },
    ]);
  });

  it("gives a repeated id a fresh one", () => {
    expect(normalize_export_presets([{ id: "a", name: "First" }, { id: "a", name: "Second" }]).map((p) => p.id)).toEqual(["a", "second"]);
  });

  it("migrates the unchanged legacy preset and keeps a changed one", () => {
    const stored = { ...LEGACY_EXPORT_PRESETS[0]! } as Record<string, unknown>;
    delete stored.dpiOverride;
    expect(normalize_export_presets([stored])).toEqual([DEFAULT_EXPORT_PRESETS[0]]);
    const changed = normalize_export_presets([{ ...stored, compression: "low" }])[0]!;
    expect(changed.name).toBe("Etsy JPG 300 DPI");
    expect(changed.dpi).toBe(300);
    expect(changed.dpiOverride).toBe(true);
  });

  it.each([
    [{ sizeMode: "1200px" }, { width: 1200, height: 1200, fit: "contain" }],
    [{ sizeMode: "1500" }, { width: 1500, height: 1500, fit: "contain" }],
    [{ sizeMode: "9px" }, undefined],
    [{ sizeMode: "123456" }, undefined],
    [{ sizeMode: "custom", customSize: { width: "800", height: 600.4, fit: "cover" } }, { width: 800, height: 600, fit: "cover" }],
  ])("size %j", (fields, size) => {
    const [preset] = normalize_export_presets([{ name: "S", ...fields }]);
    expect(preset!.customSize).toEqual(size);
    expect(preset!.sizeMode).toBe(size ? "custom" : "mockup-original");
  });

  it("infers the overrides from the stored values", () => {
    const [high, plain, aligned] = normalize_export_presets([
      { name: "A", dpi: 300 },
      { name: "B", dpi: 72 },
      { name: "C", alignment: "top" },
    ]);
    expect([high!.dpiOverride, plain!.dpiOverride, aligned!.alignmentOverride]).toEqual([true, false, true]);
  });

  it.each([
    ["  My Preset!!  ", [], "my-preset"],
    ["!!!", [], "preset"],
    ["My Preset", ["my-preset", "my-preset-2"], "my-preset-3"],
  ])("id of %j", (name, taken, id) => expect(make_preset_id(name, taken)).toBe(id));

  it.each([
    ["72.5", "DPI must be a whole number."],
    [0, "DPI must be at least 1."],
    ["2401", "DPI must be 2400 or less."],
    ["", "Enter a DPI value."],
    ["x", "DPI must be a number."],
    ["300", null],
  ])("DPI text %j", (text, message) => expect(validate_dpi_text(text)).toBe(message));

  it.each([
    ["abc", 72],
    [3000, 2400],
    [0.4, 1],
    ["150", 150],
  ])("export DPI %j clamps to %i", (value, dpi) => expect(clamp_export_dpi(value)).toBe(dpi));

  it("applies the app's export DPI unless the preset overrides it", () => {
    const base = { ...DEFAULT_EXPORT_PRESETS[0]!, dpi: 300 };
    expect(apply_export_dpi([base, { ...base, dpiOverride: true }], 150).map((p) => p.dpi)).toEqual([150, 300]);
  });

  it("refuses an invalid save and writes nothing", async () => {
    const writeExportFormats = vi.fn(async () => undefined);
    const bad = { ...DEFAULT_EXPORT_PRESETS[0]!, id: "", name: " ", extension: "gif" };
    await expect(save_export_preset({ writeExportFormats }, DEFAULT_EXPORT_PRESETS, bad, () => undefined)).rejects.toThrow(
      "Preset name is required, Unsupported extension",
    );
    expect(validate_export_preset({ ...DEFAULT_EXPORT_PRESETS[0]!, dpiOverride: true, dpi: 3000 }).errors).toEqual(["DPI must be 2400 or less."]);
    expect(writeExportFormats).not.toHaveBeenCalled();
  });

  it("replaces a preset in place and appends a new one", async () => {
    const written: unknown[] = [];
    const adapter = { writeExportFormats: async (presets: unknown) => void written.push(presets) };
    const changes: unknown[] = [];
    const renamed = { ...DEFAULT_EXPORT_PRESETS[1]!, name: " Renamed " };
    await save_export_preset(adapter, DEFAULT_EXPORT_PRESETS, renamed, (next) => changes.push(next));
    const added = await save_export_preset(adapter, DEFAULT_EXPORT_PRESETS, { ...renamed, id: "", name: "Fresh" }, () => undefined);
    expect((written[0] as { name: string }[]).map((p) => p.name)).toEqual(["Preset 1", "Renamed", "Preset 3"]);
    expect(added.id).toBe("fresh");
    expect((written[1] as unknown[]).length).toBe(4);
    expect(changes).toHaveLength(1);
  });
});
