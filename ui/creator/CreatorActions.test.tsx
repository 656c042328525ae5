import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { DesktopAdapter } from "../services/adapter";
import { SAVE_DESTINATIONS } from "../services/adapterCreatorSave";
import { CreatorActions } from "./CreatorActions";
import { CreatorEditor, type DecodedImage } from "./creatorEditor";
import { initial_document, make_design_set, type CreatorDocument } from "./creatorRecords";
import { create_placement, translate_quad } from "./geometry";

// Encoding needs the engine channel; these tests stop before the bytes are needed, keeping
// what the writer was asked to write.
const encoded = vi.hoisted(() => [] as Array<{ placements: Array<{ id: string; targetQuad: unknown; warp?: unknown }> }>);
vi.mock("./creatorExport", async (original) => ({
  ...(await original<typeof import("./creatorExport")>()),
  creator_psd_client: () => ({
    encode: (input: (typeof encoded)[number]) => {
      encoded.push(input);
      return new Promise(() => undefined);
    },
    composite: () => new Promise(() => undefined),
  }),
}));

vi.mock("./creatorRasters", async (original) => ({
  ...(await original<typeof import("./creatorRasters")>()),
  image_to_raster: () => ({ data: new Uint8Array(4), width: 1, height: 1 }),
  default_design_raster: () => Promise.reject(new Error("no canvas here")),
}));

afterEach(cleanup);

const doc: CreatorDocument = { ...initial_document(), backgroundSet: make_design_set([{ previewUrl: "blob:p", width: 40, height: 30, path: "/l/tote.jpg" }]) };
const photo = { width: 40, height: 30 } as unknown as DecodedImage;

function mount(overrides: Partial<DesktopAdapter> = {}, editor = new CreatorEditor({}, doc)) {
  let answer!: (name: string) => void;
  const adapter: DesktopAdapter = {
    saveDestinations: SAVE_DESTINATIONS,
    suggestSaveName: () => new Promise((resolve) => (answer = resolve)),
    ...overrides,
  };
  render(<CreatorActions adapter={adapter} editor={editor} photo={photo} rasters={{ fallback: null, byUrl: new Map() }} />);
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

describe("saving after a drag", { timeout: 20000 }, () => {
  it("writes the dragged geometry, also when the row never rendered the drag's steps", async () => {
    const placement = { ...create_placement(1, 40, 30), displacement: false };
    // Drag notices that never come: nothing re-renders at the drag's steps.
    const editor = new CreatorEditor({ scheduleDragNotice: () => undefined }, { ...doc, placements: [placement] });
    mount({}, editor);
    editor.move_quad(placement.id, translate_quad(placement.targetQuad, 3, 2), `move:${placement.id}`);
    editor.finish_gesture();
    editor.apply_starter_mesh(placement.id);
    const moved = editor.placements[0]!;
    const node = { x: (moved.targetQuad[0].x + moved.targetQuad[2].x) / 2 + 2, y: (moved.targetQuad[0].y + moved.targetQuad[2].y) / 2 - 1 };
    editor.move_warp_node(placement.id, 1, 1, node.x - 1, node.y);
    editor.move_warp_node(placement.id, 1, 1, node.x, node.y);
    const dragged = editor.placements[0]!;
    expect(dragged.targetQuad).not.toEqual(placement.targetQuad);
    encoded.length = 0;
    await act(async () => {
      fireEvent.click(screen.getByTestId("creator-save-folder"));
    });
    await waitFor(() => expect(encoded).toHaveLength(1));
    expect(encoded[0]!.placements.map(({ id, targetQuad, warp }) => ({ id, targetQuad, warp }))).toEqual([
      { id: dragged.id, targetQuad: dragged.targetQuad, warp: dragged.warp },
    ]);
  });
});
