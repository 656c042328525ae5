import { cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { useState } from "react";
import { afterEach, describe, expect, it } from "vitest";
import { DEFAULT_EXPORT_PRESETS, PNG_COMPRESSION_NOTE } from "../services/exportPresets";
import type { ExportFormatPreset } from "../services/types";
import { ExportPresetEditor, describe_export_preset } from "./ExportPresetEditor";

afterEach(cleanup);

const BASE: ExportFormatPreset = { ...DEFAULT_EXPORT_PRESETS[0]!, id: "p1" };

// A host that merges every patch into its working copy, as the settings page and the export
// popover do, and keeps the patches it received.
function Host({ initial, patches, suffix }: { initial: ExportFormatPreset; patches: Partial<ExportFormatPreset>[]; suffix?: string }) {
  const [preset, setPreset] = useState(initial);
  return (
    <ExportPresetEditor
      preset={preset}
      settingsDpi={300}
      dpiNoteSuffix={suffix}
      onPatch={(patch) => {
        patches.push(patch);
        setPreset((current) => ({ ...current, ...patch }));
      }}
    />
  );
}

function pressed(name: string | RegExp, scope: HTMLElement = document.body): boolean {
  return within(scope).getByRole("button", { name }).getAttribute("aria-pressed") === "true";
}

describe("ExportPresetEditor", () => {
  it("shows the app's DPI note until Override DPI is ticked, then the DPI presets", () => {
    const patches: Partial<ExportFormatPreset>[] = [];
    render(<Host initial={BASE} patches={patches} />);
    expect(screen.getByTestId("dpi-note").textContent).toBe(
      "Every render uses the app's Export DPI (300). Change it under App defaults below.",
    );
    expect(screen.queryByTestId("dpi-options")).toBeNull();
    fireEvent.click(screen.getByTestId("dpi-override"));
    expect(patches).toEqual([{ dpiOverride: true }]);
    expect(screen.queryByTestId("dpi-note")).toBeNull();
    const options = screen.getByTestId("dpi-options");
    expect(within(options).getAllByRole("button").map((button) => button.textContent)).toEqual(["72", "150", "300", "Custom"]);
    expect(pressed("72", options)).toBe(true);
    expect(within(options).getByRole("button", { name: "150" }).getAttribute("data-tooltip")).toBe(
      "Write 150 DPI into every exported file",
    );
    fireEvent.click(within(options).getByRole("button", { name: "300" }));
    expect(patches.at(-1)).toEqual({ dpi: 300 });
    expect(pressed("300", options)).toBe(true);
    expect(screen.queryByRole("spinbutton", { name: "Custom DPI" })).toBeNull();
    fireEvent.click(screen.getByTestId("dpi-override"));
    expect(patches.at(-1)).toEqual({ dpiOverride: false });
    expect(screen.getByTestId("dpi-note")).toBeTruthy();
  });

  it("takes the host's own DPI note suffix", () => {
    render(<Host initial={BASE} patches={[]} suffix="Change it in Settings." />);
    expect(screen.getByTestId("dpi-note").textContent).toBe("Every render uses the app's Export DPI (300). Change it in Settings.");
  });

  it("shows a DPI outside the presets as Custom, warns on a bad typed value without patching and patches a good one", () => {
    const patches: Partial<ExportFormatPreset>[] = [];
    render(<Host initial={{ ...BASE, dpiOverride: true, dpi: 200 }} patches={patches} />);
    const options = screen.getByTestId("dpi-options");
    expect(pressed("Custom", options)).toBe(true);
    expect(["72", "150", "300"].map((name) => pressed(name, options))).toEqual([false, false, false]);
    const field = screen.getByRole("spinbutton", { name: "Custom DPI" }) as HTMLInputElement;
    expect(field.value).toBe("200");
    expect(field.min).toBe("1");
    expect(field.max).toBe("2400");
    expect(field.getAttribute("data-tooltip")).toBe("DPI written into every exported file (1–2400)");
    expect(screen.queryByTestId("dpi-error")).toBeNull();

    fireEvent.change(field, { target: { value: "0" } });
    expect(screen.getByTestId("dpi-error").textContent).toBe("DPI must be at least 1. Still exporting at 200 DPI.");
    expect(screen.getByTestId("dpi-error").getAttribute("role")).toBe("alert");
    expect(field.getAttribute("aria-invalid")).toBe("true");
    expect(patches).toEqual([]);

    fireEvent.change(field, { target: { value: "2401" } });
    expect(screen.getByTestId("dpi-error").textContent).toBe("DPI must be 2400 or less. Still exporting at 200 DPI.");
    expect(patches).toEqual([]);

    fireEvent.change(field, { target: { value: "250" } });
    expect(patches).toEqual([{ dpi: 250 }]);
    expect(screen.queryByTestId("dpi-error")).toBeNull();
    expect(field.getAttribute("aria-invalid")).toBe("false");
  });

  it("turns custom DPI mode on without a patch, with the preset's DPI in the field", () => {
    const patches: Partial<ExportFormatPreset>[] = [];
    render(<Host initial={{ ...BASE, dpiOverride: true, dpi: 150 }} patches={patches} />);
    const options = screen.getByTestId("dpi-options");
    expect(pressed("150", options)).toBe(true);
    fireEvent.click(within(options).getByRole("button", { name: "Custom" }));
    expect(patches).toEqual([]);
    expect(pressed("Custom", options)).toBe(true);
    expect(pressed("150", options)).toBe(false);
    const field = screen.getByRole("spinbutton", { name: "Custom DPI" }) as HTMLInputElement;
    expect(field.value).toBe("150");
    fireEvent.change(field, { target: { value: "" } });
    expect(screen.getByTestId("dpi-error").textContent).toBe("Enter a DPI value. Still exporting at 150 DPI.");
    fireEvent.click(within(options).getByRole("button", { name: "72" }));
    expect(patches).toEqual([{ dpi: 72 }]);
    expect(screen.queryByRole("spinbutton", { name: "Custom DPI" })).toBeNull();
    expect(screen.queryByTestId("dpi-error")).toBeNull();
  });

  it("forgets custom DPI mode when another preset is shown", () => {
    const { rerender } = render(<ExportPresetEditor preset={{ ...BASE, dpiOverride: true }} settingsDpi={72} onPatch={() => {}} />);
    fireEvent.click(within(screen.getByTestId("dpi-options")).getByRole("button", { name: "Custom" }));
    expect(screen.getByRole("spinbutton", { name: "Custom DPI" })).toBeTruthy();
    rerender(<ExportPresetEditor preset={{ ...BASE, id: "p2", dpiOverride: true }} settingsDpi={72} onPatch={() => {}} />);
    expect(screen.queryByRole("spinbutton", { name: "Custom DPI" })).toBeNull();
    expect(pressed("72", screen.getByTestId("dpi-options"))).toBe(true);
  });

  it("edits a custom size: 2000 by 2000 contain by default, width and height typed, fit chosen, back to original", () => {
    const patches: Partial<ExportFormatPreset>[] = [];
    render(<Host initial={BASE} patches={patches} />);
    expect(pressed("Original")).toBe(true);
    expect(screen.queryByRole("spinbutton", { name: "Width" })).toBeNull();
    fireEvent.click(screen.getAllByRole("button", { name: "Custom" })[0]!);
    expect(patches).toEqual([{ sizeMode: "custom", customSize: { width: 2000, height: 2000, fit: "contain" } }]);
    const width = screen.getByRole("spinbutton", { name: "Width" }) as HTMLInputElement;
    const height = screen.getByRole("spinbutton", { name: "Height" }) as HTMLInputElement;
    expect([width.value, height.value, width.min, height.min]).toEqual(["2000", "2000", "1", "1"]);
    expect(pressed("Contain")).toBe(true);
    fireEvent.change(width, { target: { value: "3000" } });
    expect(patches.at(-1)).toEqual({ sizeMode: "custom", customSize: { width: 3000, height: 2000, fit: "contain" } });
    fireEvent.change(height, { target: { value: "1500" } });
    expect(patches.at(-1)).toEqual({ sizeMode: "custom", customSize: { width: 3000, height: 1500, fit: "contain" } });
    fireEvent.click(screen.getByRole("button", { name: "Cover" }));
    expect(patches.at(-1)).toEqual({ sizeMode: "custom", customSize: { width: 3000, height: 1500, fit: "cover" } });
    expect(pressed("Cover")).toBe(true);
    expect(pressed("Contain")).toBe(false);
    fireEvent.change(width, { target: { value: "" } });
    expect(patches.at(-1)).toEqual({ sizeMode: "custom", customSize: { width: 0, height: 1500, fit: "cover" } });
    fireEvent.click(screen.getByRole("button", { name: "Original" }));
    expect(patches.at(-1)).toEqual({ sizeMode: "mockup-original", customSize: undefined });
    expect(screen.queryByRole("spinbutton", { name: "Width" })).toBeNull();
  });

  it("shows the lossy note for a compressed PNG only", () => {
    const patches: Partial<ExportFormatPreset>[] = [];
    render(<Host initial={{ ...BASE, extension: "png", compression: "none" }} patches={patches} />);
    expect(screen.queryByTestId("compression-note")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Medium" }));
    expect(patches.at(-1)).toEqual({ compression: "medium" });
    expect(screen.getByTestId("compression-note").textContent).toBe(PNG_COMPRESSION_NOTE);
    expect(screen.getByRole("button", { name: "Medium" }).getAttribute("data-tooltip")).toBe(
      "Medium compression: smaller files at 60% quality",
    );
    fireEvent.click(screen.getByRole("button", { name: "JPG" }));
    expect(patches.at(-1)).toEqual({ extension: "jpg" });
    expect(screen.queryByTestId("compression-note")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "PNG" }));
    expect(screen.getByTestId("compression-note")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Off" }));
    expect(screen.queryByTestId("compression-note")).toBeNull();
  });

  it("disables every control and chooses nothing without a preset", () => {
    render(<ExportPresetEditor preset={null} settingsDpi={72} onPatch={() => {}} />);
    for (const button of screen.getAllByRole("button")) {
      expect((button as HTMLButtonElement).disabled).toBe(true);
      expect(button.getAttribute("aria-pressed")).toBe("false");
    }
    expect((screen.getByTestId("dpi-override") as HTMLInputElement).disabled).toBe(true);
  });

  it("describes a preset in one line", () => {
    expect(
      describe_export_preset(
        { ...BASE, extension: "jpg", sizeMode: "custom", customSize: { width: 2000, height: 2000, fit: "contain" }, compression: "high" },
        300,
      ),
    ).toBe("JPG · 300 DPI · 2000 px · High compression");
    expect(describe_export_preset({ ...BASE, dpiOverride: true, dpi: 150, sizeMode: "custom", customSize: { width: 30, height: 20, fit: "contain" } }, 72)).toBe(
      "JPG · 150 DPI · 30×20 px · no compression",
    );
  });
});
