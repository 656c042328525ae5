import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { useRef, useState } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { DesktopAdapter } from "../services/adapter";
import { install_debug_log_bridge } from "../services/debugLog";
import { DEFAULT_EXPORT_PRESETS, DEFAULT_SETTINGS, copy_preset } from "../services/exportPresets";
import type { ExportFormatPreset, WendelarkSettings } from "../services/types";
import { ExportSettingsButton, ExportSettingsPanel } from "./ExportSettingsPanel";
import { panel_layout, split_output_path, use_export_settings } from "./exportSettings";

const events: Array<[string, unknown]> = [];

beforeEach(() => {
  events.length = 0;
  install_debug_log_bridge(async (_name, args) => {
    for (const e of (args.events as Array<Record<string, unknown>> | undefined) ?? [args]) events.push([e.event as string, e.payload]);
  });
});

afterEach(() => {
  cleanup();
  install_debug_log_bridge(async () => undefined);
});

function fakeAdapter(overrides: Partial<DesktopAdapter> = {}) {
  const written: { formats: ExportFormatPreset[][]; settings: WendelarkSettings[] } = { formats: [], settings: [] };
  const adapter: DesktopAdapter = {
    writeExportFormats: vi.fn(async (presets: ExportFormatPreset[]) => {
      written.formats.push(presets);
    }),
    writeSettings: vi.fn(async (settings: WendelarkSettings) => {
      written.settings.push(settings);
    }),
    detectRenderConcurrency: async () => 8,
    openPath: vi.fn(async () => undefined),
    pickDirectory: vi.fn(async () => "/home/me/Renders"),
    ...overrides,
  };
  return { adapter, written };
}

function Harness({
  adapter,
  initialSettings = { ...DEFAULT_SETTINGS, outputRoot: "/home/me/Pictures/Mockup output" },
  initialFormats = DEFAULT_EXPORT_PRESETS.map(copy_preset),
}: {
  adapter: DesktopAdapter;
  initialSettings?: WendelarkSettings;
  initialFormats?: ExportFormatPreset[];
}) {
  const [settings, setSettings] = useState(initialSettings);
  const [formats, setFormats] = useState(initialFormats);
  const [open, setOpen] = useState(true);
  const [message, setMessage] = useState("");
  const buttonRef = useRef<HTMLButtonElement | null>(null);
  const state = use_export_settings(settings, formats);
  return (
    <div>
      <ExportSettingsButton open={open} onToggle={setOpen} buttonRef={buttonRef} />
      <ExportSettingsPanel
        adapter={adapter}
        settings={settings}
        exportFormats={formats}
        onSettingsChange={setSettings}
        onExportFormatsChange={setFormats}
        state={state}
        open={open}
        onClose={() => setOpen(false)}
        anchorRef={buttonRef}
        onMessage={setMessage}
      />
      <output data-testid="effective">{JSON.stringify(state.effectivePreset)}</output>
      <output data-testid="message">{message}</output>
      <output data-testid="settings">{JSON.stringify(settings)}</output>
    </div>
  );
}

const effective = () => JSON.parse(screen.getByTestId("effective").textContent ?? "null") as ExportFormatPreset | null;
const panel = () => screen.getByTestId("export-settings-panel");
const button = (name: string) => within(panel()).getByRole("button", { name });

describe("ExportSettingsPanel presets", () => {
  it("uses unsaved edits for the next render, and Update preset writes them", async () => {
    const { adapter, written } = fakeAdapter();
    render(<Harness adapter={adapter} />);
    expect(effective()?.id).toBe("etsy-jpg-300");
    expect(screen.queryByTestId("update-preset")).toBeNull();

    fireEvent.click(button("High"));
    expect(effective()?.compression).toBe("high");
    expect(screen.getByTestId("unsaved-preset-note").textContent).toBe(
      "Unsaved changes are used for the next render. Save them with Update preset.",
    );
    expect(events).toContainEqual(["render.exportPreset.edited", { id: "etsy-jpg-300", patch: { compression: "high" } }]);
    expect(written.formats).toHaveLength(0);

    fireEvent.click(screen.getByTestId("update-preset"));
    await waitFor(() => expect(screen.queryByTestId("update-preset")).toBeNull());
    expect(written.formats).toHaveLength(1);
    expect(written.formats[0]!.find((p) => p.id === "etsy-jpg-300")?.compression).toBe("high");
    expect(events.map((e) => e[0])).toContain("render.updatePreset.complete");
    expect(screen.queryByTestId("unsaved-preset-note")).toBeNull();
  });

  it("drops edits when another preset is chosen, and saves the choice as the default", async () => {
    const { adapter, written } = fakeAdapter();
    render(<Harness adapter={adapter} />);
    fireEvent.click(button("PNG"));
    expect(effective()?.extension).toBe("png");
    const select = screen.getByTestId("export-format-select");
    fireEvent.change(select, { target: { value: "jpg-compressed" } });
    fireEvent.change(select, { target: { value: "etsy-jpg-300" } });
    expect(effective()?.extension).toBe("jpg");
    await waitFor(() => expect(written.settings).toHaveLength(2));
    expect(written.settings.map((s) => s.defaultExportFormatId)).toEqual(["jpg-compressed", "etsy-jpg-300"]);
    expect(events).toContainEqual(["render.exportFormat.changed", { exportFormatId: "jpg-compressed" }]);
  });

  it("saves a new preset from the options in force and chooses it", async () => {
    const { adapter, written } = fakeAdapter();
    render(<Harness adapter={adapter} />);
    fireEvent.click(button("WEBP"));
    fireEvent.click(screen.getByTestId("new-preset"));
    const form = screen.getByRole("form", { name: "New export preset" });
    const save = within(form).getByRole("button", { name: "Save preset" }) as HTMLButtonElement;
    expect(save.disabled).toBe(true);
    fireEvent.change(within(form).getByPlaceholderText("Web JPG"), { target: { value: "  Preset 1 " } });
    fireEvent.click(save);
    await waitFor(() => expect(screen.queryByRole("form")).toBeNull());
    const list = written.formats[0]!;
    expect(list.map((p) => p.id)).toEqual(["etsy-jpg-300", "amazon-png-300", "jpg-compressed", "preset-1"]);
    expect(list[3]).toMatchObject({ name: "Preset 1", extension: "webp" });
    // The original keeps its stored options; the new one is in force and the default.
    expect(list[0]!.extension).toBe("jpg");
    expect(effective()).toMatchObject({ id: "preset-1", extension: "webp" });
    await waitFor(() => expect(written.settings.at(-1)?.defaultExportFormatId).toBe("preset-1"));
    expect(screen.queryByTestId("update-preset")).toBeNull();
  });

  it("deletes the chosen preset, choosing the first left; the last one leaves none in force", async () => {
    const { adapter, written } = fakeAdapter();
    render(<Harness adapter={adapter} initialFormats={DEFAULT_EXPORT_PRESETS.slice(0, 2).map(copy_preset)} />);
    const del = () => screen.getByTestId("delete-preset") as HTMLButtonElement;
    expect(del().getAttribute("aria-label")).toBe("Delete Preset 1");
    expect(del().getAttribute("data-tooltip")).toBe("Delete the “Preset 1” preset");
    fireEvent.click(del());
    await waitFor(() => expect(effective()?.id).toBe("amazon-png-300"));
    expect(written.formats[0]!.map((p) => p.id)).toEqual(["amazon-png-300"]);
    fireEvent.click(del());
    await waitFor(() => expect(effective()).toBeNull());
    expect(written.formats[1]).toEqual([]);
    expect(del().disabled).toBe(true);
    expect(del().getAttribute("aria-label")).toBe("Delete preset");
    expect(del().getAttribute("data-tooltip")).toBe("Delete the selected export preset");
    // Without a preset, edits go nowhere.
    expect((screen.getByTestId("alignment-override") as HTMLInputElement).disabled).toBe(true);
  });

  it.each([
    ["update", "Could not update preset: "],
    ["delete", "Could not delete preset: "],
    ["new", "Could not save preset: "],
  ])("a failed %s shows its sentence and changes nothing", async (action, prefix) => {
    const { adapter } = fakeAdapter({ writeExportFormats: vi.fn(async () => Promise.reject("The disk is full.")) });
    render(<Harness adapter={adapter} />);
    if (action === "update") {
      fireEvent.click(button("Low"));
      fireEvent.click(screen.getByTestId("update-preset"));
    } else if (action === "delete") {
      fireEvent.click(screen.getByTestId("delete-preset"));
    } else {
      fireEvent.click(screen.getByTestId("new-preset"));
      fireEvent.change(screen.getByTestId("new-preset-name"), { target: { value: "Web" } });
      fireEvent.click(screen.getByTestId("save-preset"));
    }
    await waitFor(() => expect(screen.getByTestId("message").textContent).toBe(`${prefix}The disk is full.`));
    expect(effective()?.id).toBe("etsy-jpg-300");
  });

  it("reports a preset that fails validation with its errors", async () => {
    const { adapter, written } = fakeAdapter();
    render(<Harness adapter={adapter} />);
    const size = within(panel()).getByRole("region", { name: "Size" });
    fireEvent.click(within(size).getByRole("button", { name: "Custom" }));
    fireEvent.change(within(size).getByLabelText("Width"), { target: { value: "0" } });
    fireEvent.click(screen.getByTestId("update-preset"));
    await waitFor(() =>
      expect(screen.getByTestId("message").textContent).toBe("Could not update preset: Custom width must be greater than 0"),
    );
    expect(written.formats).toHaveLength(0);
  });
});

describe("ExportSettingsPanel alignment and app defaults", () => {
  it("overrides the alignment through the edited preset", () => {
    const { adapter } = fakeAdapter();
    render(<Harness adapter={adapter} />);
    expect(within(panel()).getByText(/Each mockup is rendered with the alignment it was created with/)).toBeTruthy();
    fireEvent.click(screen.getByTestId("alignment-override"));
    const options = screen.getByTestId("alignment-options");
    expect(within(options).getByRole("button", { name: "Center" }).getAttribute("aria-pressed")).toBe("true");
    const top = within(options).getByRole("button", { name: "Top" });
    expect(top.getAttribute("data-tooltip")).toBe("Place every design top inside its smart object");
    fireEvent.click(top);
    expect(effective()).toMatchObject({ alignmentOverride: true, alignment: "top" });
  });

  it("saves the app DPI, and a bad custom DPI keeps the saved one", async () => {
    const { adapter, written } = fakeAdapter();
    render(<Harness adapter={adapter} />);
    const dpi = screen.getByTestId("app-dpi-options");
    fireEvent.click(within(dpi).getByRole("button", { name: "300" }));
    await waitFor(() => expect(written.settings.at(-1)?.exportDpi).toBe(300));
    fireEvent.click(within(dpi).getByRole("button", { name: "Custom" }));
    const field = screen.getByLabelText("App custom DPI") as HTMLInputElement;
    expect(field.value).toBe("300");
    expect(written.settings).toHaveLength(1);
    fireEvent.change(field, { target: { value: "0" } });
    expect(screen.getByTestId("app-dpi-error").textContent).toBe("DPI must be at least 1. Still saving 300.");
    expect(field.getAttribute("aria-invalid")).toBe("true");
    fireEvent.change(field, { target: { value: "240" } });
    await waitFor(() => expect(written.settings.at(-1)?.exportDpi).toBe(240));
    expect(screen.queryByTestId("app-dpi-error")).toBeNull();
    expect(events).toContainEqual(["render.appExportDpi.changed", { exportDpi: 240 }]);
  });

  it("saves default alignment and concurrency; a failed save is only logged", async () => {
    const { adapter, written } = fakeAdapter();
    render(<Harness adapter={adapter} />);
    const left = screen.getByRole("button", { name: "Default alignment left" });
    expect(left.getAttribute("data-tooltip")).toBe("Place a design left when its mockup does not say — shared with Settings");
    fireEvent.click(left);
    await waitFor(() => expect(written.settings.at(-1)?.defaultAlignment).toBe("left"));
    const concurrency = screen.getByTestId("app-render-concurrency") as HTMLSelectElement;
    await waitFor(() => expect(Array.from(concurrency.options).map((o) => o.text)).toEqual(["Auto", "1", "2", "3", "4", "5", "6"]));
    fireEvent.change(concurrency, { target: { value: "3" } });
    await waitFor(() => expect(written.settings.at(-1)?.renderConcurrency).toBe(3));
    expect(written.settings.at(-1)?.defaultAlignment).toBe("left");

    (adapter.writeSettings as ReturnType<typeof vi.fn>).mockRejectedValueOnce("Settings are read-only.");
    fireEvent.change(concurrency, { target: { value: "auto" } });
    await waitFor(() => expect(events).toContainEqual(["render.appConcurrency.persistFailed", { error: "Settings are read-only." }]));
    expect(screen.getByTestId("message").textContent).toBe("");
    expect(concurrency.value).toBe("3");
  });

  it("shows the output folder in two parts and changes it through the folder dialog", async () => {
    const { adapter, written } = fakeAdapter();
    render(<Harness adapter={adapter} />);
    const path = screen.getByTestId("export-output-path");
    expect(Array.from(path.querySelectorAll("span")).map((s) => s.textContent)).toEqual(["/home/me/Pictures", "/Mockup output"]);
    expect(path.getAttribute("data-tooltip")).toBe("Rendered files are written to /home/me/Pictures/Mockup output");
    fireEvent.click(screen.getByTestId("export-change-folder"));
    await waitFor(() => expect(written.settings.at(-1)?.outputRoot).toBe("/home/me/Renders"));
    expect(adapter.pickDirectory).toHaveBeenCalledWith({ defaultPath: "/home/me/Pictures/Mockup output" });
    (adapter.writeSettings as ReturnType<typeof vi.fn>).mockRejectedValueOnce("The settings file is read-only.");
    fireEvent.click(screen.getByTestId("export-change-folder"));
    await waitFor(() =>
      expect(screen.getByTestId("message").textContent).toBe("Could not save the output folder: The settings file is read-only."),
    );
    expect(written.settings.at(-1)?.outputRoot).toBe("/home/me/Renders");
    (adapter.openPath as ReturnType<typeof vi.fn>).mockRejectedValueOnce("No file manager.");
    fireEvent.click(screen.getByTestId("export-open-folder"));
    await waitFor(() => expect(screen.getByTestId("message").textContent).toBe("Could not open the output folder: No file manager."));
  });

  it("says so when no output folder is chosen", () => {
    const { adapter } = fakeAdapter();
    render(<Harness adapter={adapter} initialSettings={{ ...DEFAULT_SETTINGS }} />);
    const path = screen.getByTestId("export-output-path");
    expect(path.textContent).toBe("No folder selected");
    expect(path.getAttribute("data-tooltip")).toBe("No output folder selected");
    expect(screen.queryByTestId("export-open-folder")).toBeNull();
  });
});

describe("ExportSettingsPanel opening and closing", () => {
  it("toggles from its button, closes on Done, Escape and a press outside", async () => {
    const { adapter } = fakeAdapter();
    render(<Harness adapter={adapter} />);
    const toggle = screen.getByTestId("export-settings-button");
    // A press on the button does not close it; the click toggles it once.
    fireEvent.mouseDown(toggle);
    expect(screen.queryByTestId("export-settings-panel")).not.toBeNull();
    fireEvent.click(toggle);
    expect(screen.queryByTestId("export-settings-panel")).toBeNull();
    fireEvent.click(toggle);
    expect(events.map((e) => e[0])).toContain("render.exportSettings.opened");
    fireEvent.click(screen.getByTestId("export-settings-done"));
    expect(screen.queryByTestId("export-settings-panel")).toBeNull();
    expect(document.activeElement).toBe(toggle);
    fireEvent.click(toggle);
    act(() => void fireEvent.keyDown(document, { key: "Escape" }));
    expect(screen.queryByTestId("export-settings-panel")).toBeNull();
    fireEvent.click(toggle);
    fireEvent.mouseDown(screen.getByTestId("message"));
    expect(screen.queryByTestId("export-settings-panel")).toBeNull();
  });

  it("caps its height by the larger room above or below the button", () => {
    expect(panel_layout({ top: 600, bottom: 632 }, { width: 1280, height: 700 })).toEqual({ room: 586, maxWidth: 380 });
    expect(panel_layout({ top: 40, bottom: 72 }, { width: 300, height: 700 })).toEqual({ room: 614, maxWidth: 284 });
    expect(panel_layout({ top: 5, bottom: 10 }, { width: 1280, height: 12 }).room).toBe(0);
  });

  it.each([
    ["/home/me/out", ["/home/me", "/out"]],
    ["/home/me/out///", ["/home/me", "/out"]],
    ["C:\\Users\\me\\out\\", ["C:\\Users\\me", "\\out"]],
    ["out", ["", "out"]],
  ])("split_output_path(%s)", (path, parts) => {
    expect(split_output_path(path)).toEqual(parts);
  });
});
