import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import type { DesktopAdapter } from "../services/adapter";
import { DEFAULT_EXPORT_PRESETS, DEFAULT_SETTINGS } from "../services/exportPresets";
import type { WendelarkSettings } from "../services/types";
import { GeneratePage } from "./GeneratePage";

const file = (path: string) => ({ path, name: path.split("/").pop()!, sizeBytes: 10, modifiedMs: 1 });

function adapter(overrides: Partial<DesktopAdapter> = {}): DesktopAdapter {
  return {
    listTemplateSets: async () => [{ path: "/lib/Mockups/Tees", name: "Tees", psdFiles: [file("/lib/Mockups/Tees/a.psd")] }],
    listDesignSets: async () => [{ path: "/lib/Designs/Art", name: "Art", designFiles: [file("/lib/Designs/Art/cat.png")] }],
    scanPsdTemplate: async (f) => ({ path: f.path, name: f.name, status: "usable", width: 100, height: 100, placements: [{ id: "placement-1", name: "Front" }] }),
    previewUrlForPath: (p) => `asset://localhost${p}`,
    readLibraryScanCache: async () => null,
    writeLibraryScanCache: async () => {},
    subscribeToLibraryChanges: () => () => {},
    ...overrides,
  };
}

function page(a: DesktopAdapter, settings: Partial<WendelarkSettings> = {}) {
  return render(
    <GeneratePage
      adapter={a}
      settings={{ ...DEFAULT_SETTINGS, libraryRoot: "/lib", outputRoot: "/out", ...settings }}
      exportFormats={[...DEFAULT_EXPORT_PRESETS]}
      onSettingsChange={() => {}}
      onExportFormatsChange={() => {}}
      toolbarTarget={null}
    />,
  );
}

afterEach(cleanup);

describe("GeneratePage", () => {
  it("says why the chosen library folder could not be saved", async () => {
    page(adapter({ pickDirectory: async () => "/picked", writeSettings: async () => Promise.reject("Disk is read-only") }), { libraryRoot: "" });
    expect(screen.getByRole("heading", { name: "Set up your mockup library" })).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Choose library folder" }));
    await waitFor(() => expect(screen.getByRole("alert").textContent).toBe("Could not save the library folder: Disk is read-only"));
  });

  it("refuses an image dropped without a file instead of planning a job with its name as a path", async () => {
    page(adapter());
    const strip = await screen.findByTestId("generate-design-strip");
    const dropped = new File([new Uint8Array([1, 2, 3])], "pasted.png", { type: "image/png" });
    fireEvent.drop(strip, { dataTransfer: { files: [dropped], getData: () => "" } });
    await waitFor(() => expect(screen.getByTestId("generate-message").textContent).toBe("This image has no file on disk. Drop it from your file manager or add it with Add images."));
    expect(screen.queryAllByTestId("generate-design-chip")).toHaveLength(0);
  });

  it("selects the usable PSDs of the first scan and names the batch in the Render tooltip", async () => {
    page(adapter());
    await waitFor(() => expect(screen.getByTestId("generate-mockups-count").textContent).toBe("1 of 1"));
    fireEvent.click(await screen.findByRole("article", { name: "cat.png" }));
    await waitFor(() => expect(screen.getByTestId("generate-render-button").dataset.tooltip).toBe("1 design × 1 mockup 1 image · ~1 s"));
    expect(screen.getByTestId("generate-estimate").textContent).toContain("JPG original size · no compression");
  });

  it("says why the dialog of the empty mockups tile failed", async () => {
    page(
      adapter({
        listTemplateSets: async () => [],
        pickLibraryMockupFiles: async () => Promise.reject("The file dialog could not be opened"),
        prepareLibraryImport: async () => ({ items: [] }) as never,
        importLibraryItem: async () => ({}) as never,
      }),
    );
    fireEvent.click(await screen.findByRole("button", { name: "Add mockups or drop PSDs" }));
    await waitFor(() => expect(screen.getByTestId("generate-message").textContent).toBe("Adding mockups failed: The file dialog could not be opened"));
  });

  it("shows a run refused before it starts on the page's message line", async () => {
    const a = adapter({ renderJobsStaged: async () => Promise.reject(new Error("A render is already running. Wait for it to finish.")), releaseRenderPreviews: () => {} });
    page(a);
    await waitFor(() => expect(screen.getByTestId("generate-mockups-count").textContent).toBe("1 of 1"));
    fireEvent.click(await screen.findByRole("article", { name: "cat.png" }));
    fireEvent.click(screen.getByTestId("generate-render-button"));
    await waitFor(() => expect(screen.getByTestId("generate-message").textContent).toBe("Render failed: A render is already running. Wait for it to finish."));
    expect(screen.queryByTestId("generate-results")).toBeNull();
  });
});
