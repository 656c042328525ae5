import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { DesktopAdapter } from "../services/adapter";
import { SAVE_DESTINATIONS } from "../services/adapterCreatorSave";
import { CreatorActions } from "./CreatorActions";
import type { DecodedImage } from "./creatorEditor";
import { initial_document, make_design_set, type CreatorDocument } from "./creatorRecords";

// Encoding needs the engine channel; these tests stop before the bytes are needed.
vi.mock("./creatorExport", async (original) => ({
  ...(await original<typeof import("./creatorExport")>()),
  creator_psd_client: () => ({ encode: () => new Promise(() => undefined), composite: () => new Promise(() => undefined) }),
}));

vi.mock("./creatorRasters", async (original) => ({
  ...(await original<typeof import("./creatorRasters")>()),
  image_to_raster: () => ({ data: new Uint8Array(4), width: 1, height: 1 }),
  default_design_raster: () => Promise.reject(new Error("no canvas here")),
}));

afterEach(cleanup);

const doc: CreatorDocument = { ...initial_document(), backgroundSet: make_design_set([{ previewUrl: "blob:p", width: 40, height: 30, path: "/l/tote.jpg" }]) };
const photo = { width: 40, height: 30 } as unknown as DecodedImage;

function mount(overrides: Partial<DesktopAdapter> = {}) {
  let answer!: (name: string) => void;
  const adapter: DesktopAdapter = {
    saveDestinations: SAVE_DESTINATIONS,
    suggestSaveName: () => new Promise((resolve) => (answer = resolve)),
    ...overrides,
  };
  render(<CreatorActions adapter={adapter} doc={doc} photo={photo} rasters={{ fallback: null, byUrl: new Map() }} />);
  return { suggest: (name: string) => act(async () => answer(name)) };
}

const input = () => screen.getByTestId("creator-name-input") as HTMLInputElement;

describe("the naming prompt", { timeout: 20000 }, () => {
  it("opens with mockup-1.psd selected up to .psd and takes the suggestion while nothing was typed", async () => {
    const { suggest } = mount();
    fireEvent.click(screen.getByTestId("creator-save-library"));
    expect(input().value).toBe("mockup-1.psd");
    expect([input().selectionStart, input().selectionEnd]).toEqual([0, 8]);
    expect(screen.getByTestId("creator-name-status").textContent).toBe("Writing the PSD while you type…");
    expect((screen.getByTestId("creator-save-library") as HTMLButtonElement).disabled).toBe(true);
    await suggest("mockup-11.psd");
    expect(input().value).toBe("mockup-11.psd");
    expect([input().selectionStart, input().selectionEnd]).toEqual([0, 9]);
  });

  it("keeps what the user typed over a late suggestion and refuses a name that cleans to nothing", async () => {
    const { suggest } = mount();
    fireEvent.click(screen.getByTestId("creator-save-library"));
    fireEvent.change(input(), { target: { value: "??" } });
    expect((screen.getByTestId("creator-name-confirm") as HTMLButtonElement).disabled).toBe(true);
    await suggest("mockup-2.psd");
    expect(input().value).toBe("??");
    fireEvent.change(input(), { target: { value: "Tote: front" } });
    expect((screen.getByTestId("creator-name-confirm") as HTMLButtonElement).disabled).toBe(false);
  });

  it("cancels with Escape and says so", () => {
    mount();
    fireEvent.click(screen.getByTestId("creator-save-library"));
    fireEvent.keyDown(input(), { key: "Escape" });
    expect(screen.queryByTestId("creator-name-popover")).toBeNull();
    const message = screen.getByTestId("creator-save-message");
    expect(message.textContent).toBe("Save cancelled.");
    expect(message.className).toContain("muted");
  });

  it("reports a missing export preset as an error that stays", async () => {
    mount({ readImageExportSettings: async () => ({ presets: [], defaultPresetId: "", exportDpi: 72 }) });
    await act(async () => {
      fireEvent.click(screen.getByTestId("creator-export-image"));
    });
    const message = screen.getByTestId("creator-save-message");
    expect(message.textContent).toBe("No export preset is available.");
    expect(message.className).toContain("inline-alert");
  });
});
