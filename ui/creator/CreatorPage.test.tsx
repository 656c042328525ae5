import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import type { DesktopAdapter } from "../services/adapter";
import { SAVE_DESTINATIONS } from "../services/adapterCreatorSave";
import { CreatorPage } from "./CreatorPage";

// The canvas and the live composite need a real 2D canvas and the page engine; the page's
// own frame is what is tested here.
vi.mock("./CreatorCanvas", () => ({ CreatorCanvas: () => null }));
vi.mock("./compositePreview", () => ({ use_composite_preview: () => null }));

beforeAll(() => {
  globalThis.ResizeObserver ??= class {
    observe() {}
    unobserve() {}
    disconnect() {}
  } as unknown as typeof ResizeObserver;
});
afterEach(cleanup);

function adapter(): DesktopAdapter {
  return {
    saveDestinations: SAVE_DESTINATIONS,
    listDesignSets: async () => [{ path: "/lib/Designs/Art", name: "Art", designFiles: [{ path: "/lib/Designs/Art/a.png", name: "a.png", sizeBytes: 1, modifiedMs: 1 }] }],
    listMockupImageSets: async () => [],
    listTemplateSets: async () => [],
    previewUrlForPath: (p) => `asset://localhost/${p}`,
  };
}

function mount() {
  const a = adapter();
  return render(<CreatorPage adapter={a} designLibrary={{ adapter: a, libraryRoot: "/lib" }} toolbarTarget={null} />);
}

// The first mount loads the whole page; a busy machine can take longer than the default.
describe("creator page without a photo", { timeout: 20000 }, () => {
  it("asks for a mockup image and keeps photo-bound controls off", async () => {
    mount();
    expect(screen.getByTestId("creator-stage-empty").textContent).toBe("Import a mockup image");
    expect(screen.queryByTestId("creator-options-bar")).toBeNull();
    for (const id of ["creator-save-library", "creator-save-folder", "creator-export-image", "creator-undo", "creator-redo", "creator-displacement"]) {
      expect((screen.getByTestId(id) as HTMLButtonElement).disabled).toBe(true);
    }
    expect((screen.getByTestId("creator-mode-warp") as HTMLButtonElement).disabled).toBe(true);
    expect(screen.getByTestId("creator-displacement").textContent).toBe("Auto displacement");
    fireEvent.click(screen.getByTestId("creator-tab-placements"));
    expect(screen.getByText("Import a mockup image to start placing designs.")).toBeTruthy();
    expect((screen.getByRole("button", { name: "Add design" }) as HTMLButtonElement).disabled).toBe(true);
    expect(screen.getByTestId("creator-placement-count").textContent).toBe("0");
  });

  it("moves between tabs with the arrow, Home and End keys, wrapping round", () => {
    mount();
    const tab = (id: string) => screen.getByTestId(`creator-tab-${id}`);
    fireEvent.click(tab("placements"));
    fireEvent.keyDown(tab("placements"), { key: "ArrowRight" });
    expect(tab("mockups").getAttribute("aria-selected")).toBe("true");
    expect(document.activeElement).toBe(tab("mockups"));
    fireEvent.keyDown(tab("mockups"), { key: "ArrowLeft" });
    expect(tab("placements").getAttribute("aria-selected")).toBe("true");
    fireEvent.keyDown(tab("placements"), { key: "Home" });
    expect(tab("mockups").getAttribute("aria-selected")).toBe("true");
    fireEvent.keyDown(tab("mockups"), { key: "End" });
    expect(tab("placements").getAttribute("aria-selected")).toBe("true");
    expect(document.getElementById("creator-panel-mockups")!.hidden).toBe(true);
    expect(tab("mockups").tabIndex).toBe(-1);
  });

  it("lists the default design pinned first on the Designs wall", async () => {
    mount();
    fireEvent.click(screen.getByTestId("creator-tab-designs"));
    await waitFor(() => expect(screen.getByTestId("creator-design-library-count").textContent).toBe("1"));
    const pinned = screen.getByTestId("creator-library-default-design");
    expect(pinned.dataset.pinned).toBe("true");
    expect(pinned.dataset.path).toBe("wendelark://default-design");
    expect(screen.getByTestId("creator-library-design-0").dataset.path).toBe("/lib/Designs/Art/a.png");
    await act(async () => {
      fireEvent.change(screen.getByRole("searchbox", { name: "Search designs" }), { target: { value: "zebra" } });
    });
    expect(screen.getByText("No designs match “zebra”.")).toBeTruthy();
  });
});
