import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { useRef, useState } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { CanvasToolbar, CreatorOptionsBar, options_bar_shown } from "./CreatorOptions";
import { PlacementQuickActions } from "./CreatorLiveCanvas";
import { CreatorEditor, selected_placement, type DecodedImage } from "./creatorEditor";
import { use_editor_state } from "./editorStore";
import { effective_alignment, type CreatorPlacement } from "./creatorRecords";

afterEach(cleanup);

function image(width: number, height: number): DecodedImage {
  return { width, height, naturalWidth: width, naturalHeight: height } as unknown as DecodedImage;
}

// An editor holding a 1000 by 800 photo with its first placement selected, as after an import.
async function editor_with_photo(): Promise<{ editor: CreatorEditor; events: Array<[string, unknown]> }> {
  const events: Array<[string, unknown]> = [];
  const editor = new CreatorEditor({ log: (event, payload) => events.push([event, payload]), releaseUrl: () => {} });
  await editor.replace_background([{ previewUrl: "blob:photo.png", label: "photo.png" }], {
    store: async (images) => images.map((i) => ({ path: `/lib/Mockup images/${i.label}`, previewUrl: `asset://localhost/${i.label}` })),
    decode: async () => image(1000, 800),
  });
  return { editor, events };
}

// The toolbar and the options bar as the page draws them: from the editor's state on every change.
function Bars({ editor, onResampleError = () => {} }: { editor: CreatorEditor; onResampleError?: (text: string | null) => void }) {
  const state = use_editor_state(editor);
  const [lock, setLock] = useState(true);
  const selected = selected_placement(state.history.present.placements, state.selection);
  return (
    <>
      <CanvasToolbar editor={editor} mode={state.mode} modeBeforePreview={state.modeBeforePreview} selected={selected} hasPhoto />
      {options_bar_shown(true, state.mode, selected) ? (
        <CreatorOptionsBar
          editor={editor}
          mode={state.mode}
          selected={selected}
          size={editor.size}
          lock={lock}
          onLockChange={setLock}
          onResampleError={onResampleError}
        />
      ) : null}
    </>
  );
}

const first = (editor: CreatorEditor) => editor.placements[0]!;

describe("creator options bar", () => {
  it("aligns the selected placement's design with the five alignment buttons", async () => {
    const { editor, events } = await editor_with_photo();
    render(<Bars editor={editor} />);
    const group = screen.getByTestId("creator-options-alignment");
    const buttons = [...group.querySelectorAll("button")];
    expect(buttons.map((b) => b.dataset.testid)).toEqual([
      "creator-options-alignment-center",
      "creator-options-alignment-top",
      "creator-options-alignment-bottom",
      "creator-options-alignment-left",
      "creator-options-alignment-right",
    ]);
    expect(screen.getByTestId("creator-options-alignment-center").getAttribute("aria-pressed")).toBe("true");
    expect(screen.getByTestId("creator-options-alignment-top").getAttribute("aria-label")).toBe("Align top in Placement 1");
    fireEvent.click(screen.getByTestId("creator-options-alignment-top"));
    expect(effective_alignment(first(editor))).toBe("top");
    expect(screen.getByTestId("creator-options-alignment-top").getAttribute("aria-pressed")).toBe("true");
    expect(screen.getByTestId("creator-options-alignment-center").getAttribute("aria-pressed")).toBe("false");
    expect(events).toContainEqual(["creator.alignment.changed", { id: "placement-1", alignment: "top" }]);
    const steps = editor.history.past.length;
    // Choosing the alignment it already has changes nothing and adds no undo step.
    fireEvent.click(screen.getByTestId("creator-options-alignment-top"));
    expect(editor.history.past).toHaveLength(steps);
    fireEvent.click(screen.getByTestId("creator-options-alignment-right"));
    expect(effective_alignment(first(editor))).toBe("right");
    act(() => editor.undo());
    expect(screen.getByTestId("creator-options-alignment-top").getAttribute("aria-pressed")).toBe("true");
  });

  it("turns automatic displacement on and off for the selected placement, with the strength slider following", async () => {
    const { editor } = await editor_with_photo();
    render(<Bars editor={editor} />);
    const toggle = screen.getByTestId("creator-displacement") as HTMLButtonElement;
    const strength = screen.getByRole("slider", { name: "Auto displacement strength" }) as HTMLInputElement;
    // A new placement starts with it on.
    expect(first(editor).displacement).toBe(true);
    expect(toggle.disabled).toBe(false);
    expect(toggle.textContent).toBe("Auto displacement On");
    expect(toggle.getAttribute("aria-pressed")).toBe("true");
    expect(toggle.getAttribute("data-tooltip")).toBe("Turn automatic displacement off for the selected placement");
    expect(strength.disabled).toBe(false);
    fireEvent.click(toggle);
    expect(first(editor).displacement).toBe(false);
    expect(toggle.textContent).toBe("Auto displacement Off");
    expect(toggle.getAttribute("aria-pressed")).toBe("false");
    expect(toggle.getAttribute("data-tooltip")).toBe("Turn automatic displacement on for the selected placement");
    expect(strength.disabled).toBe(true);
    fireEvent.click(toggle);
    expect(first(editor).displacement).toBe(true);
    expect(toggle.textContent).toBe("Auto displacement On");
    expect(strength.disabled).toBe(false);
    fireEvent.change(strength, { target: { value: "150" } });
    expect(first(editor).displacementStrength).toBe(150);
    expect(strength.getAttribute("aria-valuetext")).toBe("150%");
    act(() => editor.select(null));
    expect(toggle.disabled).toBe(true);
    expect(toggle.textContent).toBe("Auto displacement");
    expect(toggle.getAttribute("data-tooltip")).toBe("Select a placement to apply automatic displacement");
  });

  it("steps the warp anchors each way between 0 and 5 and resets the mesh to the starter grid", async () => {
    const { editor, events } = await editor_with_photo();
    act(() => {
      editor.set_mode("warp");
      editor.apply_starter_mesh("placement-1");
    });
    render(<Bars editor={editor} />);
    const count = (axis: "u" | "v") => screen.getByTestId(`creator-warp-anchors-${axis}`).textContent;
    const add = (axis: string) => screen.getByRole("button", { name: `Add a ${axis} warp anchor` }) as HTMLButtonElement;
    const remove = (axis: string) => screen.getByRole("button", { name: `Remove a ${axis} warp anchor` }) as HTMLButtonElement;
    const reset = () => screen.getByRole("button", { name: "Reset warp" }) as HTMLButtonElement;
    expect([count("u"), count("v")]).toEqual(["1", "1"]);
    expect(reset().disabled).toBe(true);
    fireEvent.click(add("horizontal"));
    expect(count("u")).toBe("2");
    expect(count("v")).toBe("1");
    expect(events).toContainEqual(["creator.warpAnchors.set", { id: "placement-1", axis: "u", anchors: 2 }]);
    expect(reset().disabled).toBe(false);
    for (let i = 0; i < 3; i += 1) fireEvent.click(add("horizontal"));
    expect(count("u")).toBe("5");
    expect(add("horizontal").disabled).toBe(true);
    fireEvent.click(remove("vertical"));
    expect(count("v")).toBe("0");
    expect(remove("vertical").disabled).toBe(true);
    expect(add("vertical").disabled).toBe(false);
    fireEvent.click(reset());
    expect([count("u"), count("v")]).toEqual(["1", "1"]);
    expect(reset().disabled).toBe(true);
    expect(events).toContainEqual(["creator.warpReset.clicked", { id: "placement-1" }]);
  });

  it("resamples the photo to a typed width on Enter or leaving the field, and puts back a typed text on Escape", async () => {
    const { editor } = await editor_with_photo();
    const calls: Array<[string, number, boolean]> = [];
    let fail = false;
    const resample = vi.spyOn(editor, "resample_canvas").mockImplementation(async (axis, value, lock) => {
      calls.push([axis, value, lock]);
      if (fail) throw new Error("The photo could not be resampled.");
      return "unchanged";
    });
    const errors: Array<string | null> = [];
    render(<Bars editor={editor} onResampleError={(text) => errors.push(text)} />);
    const width = screen.getByTestId("creator-size-width") as HTMLInputElement;
    const height = screen.getByTestId("creator-size-height") as HTMLInputElement;
    expect([width.value, height.value]).toEqual(["1000", "800"]);
    expect(width.getAttribute("aria-label")).toBe("Mockup image width");

    fireEvent.change(width, { target: { value: "1500" } });
    fireEvent.keyDown(width, { key: "Enter" });
    expect(calls).toEqual([["width", 1500, true]]);
    // The editor did not change the photo, so the field shows the canvas's width again.
    await waitFor(() => expect(width.value).toBe("1000"));

    fireEvent.change(height, { target: { value: "640" } });
    fireEvent.keyDown(height, { key: "Escape" });
    expect(height.value).toBe("800");
    expect(calls).toHaveLength(1);

    // The lock off: the other side stays as it is.
    fireEvent.click(screen.getByTestId("creator-size-lock"));
    expect(screen.getByTestId("creator-size-lock").getAttribute("aria-pressed")).toBe("false");
    fireEvent.change(height, { target: { value: "400" } });
    fireEvent.blur(height);
    expect(calls.at(-1)).toEqual(["height", 400, false]);

    // Text that is no size, or the size it already has, sends nothing.
    fireEvent.change(width, { target: { value: "abc" } });
    fireEvent.keyDown(width, { key: "Enter" });
    expect(width.value).toBe("1000");
    fireEvent.change(width, { target: { value: "1000" } });
    fireEvent.keyDown(width, { key: "Enter" });
    expect(calls).toHaveLength(2);

    fail = true;
    fireEvent.change(width, { target: { value: "1200" } });
    fireEvent.keyDown(width, { key: "Enter" });
    await waitFor(() => expect(errors).toEqual(["The photo could not be resampled."]));
    expect(width.value).toBe("1000");
    resample.mockRestore();
  });
});

function QuickActions({ editor }: { editor: CreatorEditor }) {
  const hold = useRef<() => void>(() => undefined);
  return (
    <>
      <PlacementQuickActions editor={editor} view={{ x: 0, y: 0, zoom: 1 }} viewport={{ width: 1000, height: 800 }} hold={hold} />
      <button type="button" data-testid="press" onPointerDown={() => hold.current()} />
    </>
  );
}

describe("placement quick actions", () => {
  it("hides, duplicates and deletes the selected placement, and go away while the canvas is pressed", async () => {
    const { editor } = await editor_with_photo();
    render(<QuickActions editor={editor} />);
    const bar = screen.getByTestId("creator-placement-quick-actions");
    expect(bar.getAttribute("aria-label")).toBe("Placement 1 actions");
    const hide = screen.getByTestId("creator-placement-quick-actions-hide");
    expect(hide.getAttribute("aria-label")).toBe("Hide placement");
    fireEvent.click(hide);
    expect(first(editor).hidden).toBe(true);
    expect(screen.getByTestId("creator-placement-quick-actions-hide").getAttribute("aria-label")).toBe("Show placement");
    expect(screen.getByTestId("creator-placement-quick-actions-hide").getAttribute("aria-pressed")).toBe("true");
    fireEvent.click(screen.getByTestId("creator-placement-quick-actions-hide"));
    expect(first(editor).hidden).toBeFalsy();

    fireEvent.click(screen.getByTestId("creator-placement-quick-actions-duplicate"));
    expect(editor.placements).toHaveLength(2);
    const [source, copy] = editor.placements as [CreatorPlacement, CreatorPlacement];
    const width = (quad: CreatorPlacement["targetQuad"]) => quad[1].x - quad[0].x;
    expect(width(copy.targetQuad)).toBeCloseTo(width(source.targetQuad), 6);
    expect(editor.selected?.id).toBe(copy.id);
    expect(screen.getByTestId("creator-placement-quick-actions").getAttribute("aria-label")).toBe(`${copy.label} actions`);

    const selectedId = editor.selected!.id;
    fireEvent.click(screen.getByTestId("creator-placement-quick-actions-delete"));
    expect(editor.placements.map((p) => p.id)).not.toContain(selectedId);
    expect(editor.placements).toHaveLength(1);

    // A press on the canvas hides them until the pointer is released.
    fireEvent.pointerDown(screen.getByTestId("press"));
    expect(screen.queryByTestId("creator-placement-quick-actions")).toBeNull();
    act(() => {
      window.dispatchEvent(new Event("pointerup"));
    });
    expect(screen.getByTestId("creator-placement-quick-actions")).toBeTruthy();

    // None in preview, none without a selection.
    act(() => editor.set_mode("preview"));
    expect(screen.queryByTestId("creator-placement-quick-actions")).toBeNull();
    act(() => {
      editor.leave_preview();
      editor.select(null);
    });
    expect(screen.queryByTestId("creator-placement-quick-actions")).toBeNull();
  });
});
