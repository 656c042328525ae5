import { describe, expect, it } from "vitest";
import { DEFAULT_EXPORT_PRESETS, DEFAULT_SETTINGS } from "../services/exportPresets";
import type { WendelarkSettings } from "../services/types";
import { describe_export_preset } from "./ExportPresetEditor";
import { library_section_for_path } from "./navigation";
import { SettingsSaveQueue, active_settings_section, library_subfolder, platform_file_manager_name, type SaveOutcome } from "./settingsModel";

describe("settings rules", () => {
  it("names the file manager Files on Linux", () => {
    expect(platform_file_manager_name("Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15")).toBe("Files");
    expect(platform_file_manager_name("Mozilla/5.0 (Windows NT 10.0; Win64; x64)")).toBe("Explorer");
  });

  it.each([
    ["D:\\Library", "D:\\Library\\Mockups"],
    ["/home/a/lib/", "/home/a/lib/Mockups"],
    ["  ", ""],
    ["//", "//Mockups"],
  ])("library_subfolder(%s)", (root, expected) => {
    expect(library_subfolder(root, "Mockups")).toBe(expected);
  });

  it("the active card: the last at the end of the scroll, else the last above the line", () => {
    const cards = [
      { id: "a", top: 0 },
      { id: "b", top: 300 },
      { id: "c", top: 2000 },
    ];
    expect(active_settings_section(cards, 0, 3000, 600)).toBe("a");
    expect(active_settings_section(cards, 280, 3000, 600)).toBe("b");
    expect(active_settings_section(cards, 2399.5, 3000, 600)).toBe("c");
  });

  it("library focus opens mockups for .psd paths in any case", () => {
    expect(["/x/a.PSD ", "/x/a.png", "/x/folder"].map(library_section_for_path)).toEqual(["mockups", "designs", "designs"]);
  });

  it("describes a preset in one line", () => {
    const preset = { ...DEFAULT_EXPORT_PRESETS[0]!, sizeMode: "custom", customSize: { width: 2000, height: 2000, fit: "contain" as const }, compression: "high" };
    expect(describe_export_preset(preset, 300)).toBe("JPG · 300 DPI · 2000 px · High compression");
    expect(describe_export_preset(DEFAULT_EXPORT_PRESETS[0]!, 72)).toBe("JPG · 72 DPI · original size · no compression");
    expect(describe_export_preset({ ...preset, customSize: { width: 10, height: 20, fit: "cover" }, dpiOverride: true, dpi: 150 }, 72)).toBe(
      "JPG · 150 DPI · 10×20 px · High compression",
    );
  });
});

describe("save queue", () => {
  function setup(failFirst: boolean) {
    const written: WendelarkSettings[] = [];
    const outcomes: SaveOutcome[] = [];
    let calls = 0;
    const gates: Array<() => void> = [];
    const queue = new SettingsSaveQueue(
      { ...DEFAULT_SETTINGS, libraryRoot: "/lib" },
      (record) =>
        new Promise<void>((resolve, reject) => {
          const n = calls++;
          gates.push(() => {
            if (failFirst && n === 0) reject("Could not write settings.json: disk full");
            else {
              written.push(record);
              resolve();
            }
          });
        }),
      (record) => record,
      (outcome) => outcomes.push(outcome),
    );
    const release = async () => {
      while (gates.length === 0) await Promise.resolve();
      gates.shift()!();
      await new Promise((r) => setTimeout(r, 0));
    };
    return { queue, written, outcomes, release };
  }

  it("a failed first save and a successful second one write both changes", async () => {
    const { queue, written, outcomes, release } = setup(true);
    queue.enqueue("outputRoot", { outputRoot: "/out" });
    queue.enqueue("exportDpi", { exportDpi: 300 });
    await release();
    expect(outcomes[0]).toMatchObject({ ok: false, inFlight: 1 });
    await release();
    expect(written).toHaveLength(1);
    expect(written[0]).toMatchObject({ outputRoot: "/out", exportDpi: 300, libraryRoot: "/lib" });
    expect(outcomes[1]).toMatchObject({ ok: true, inFlight: 0 });
  });

  it("a record that arrives while a save is in flight is kept under the page's change", async () => {
    const { queue, written, release } = setup(false);
    queue.enqueue("outputRoot", { outputRoot: "/out" });
    // Another page saved a view mode meanwhile.
    queue.rebase({ ...DEFAULT_SETTINGS, libraryRoot: "/lib", designViewMode: "list" });
    await release();
    queue.enqueue("exportDpi", { exportDpi: 150 });
    await release();
    expect(written[1]).toMatchObject({ outputRoot: "/out", exportDpi: 150, designViewMode: "list" });
    expect(queue.current()).toMatchObject({ outputRoot: "/out", exportDpi: 150, designViewMode: "list" });
  });
});
