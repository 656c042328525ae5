import { act, cleanup, render } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { CreatorEditor, type CreatorEditorState } from "./creatorEditor";
import { initial_document, make_design_set } from "./creatorRecords";
import { only_drag_steps, use_editor_state, use_settled_state } from "./editorStore";
import { create_placement, translate_quad } from "./geometry";

afterEach(cleanup);

function editor_with_two() {
  const doc = { ...initial_document(), backgroundSet: make_design_set([{ previewUrl: "blob:p", width: 400, height: 300 }]) };
  const placements = [create_placement(1, 400, 300), create_placement(2, 400, 300)];
  // Every drag step tells the listeners at once.
  return new CreatorEditor({ scheduleDragNotice: (notify) => notify(), releaseUrl: () => undefined }, { ...doc, placements });
}

describe("the page's settled state", () => {
  it("skips a drag's steps, its first with the history step included, and shows where the drag ended", () => {
    const editor = editor_with_two();
    const seen: { settled: CreatorEditorState[]; live: number } = { settled: [], live: 0 };
    function Page() {
      seen.settled.push(use_settled_state(editor));
      return <Live />;
    }
    function Live() {
      use_editor_state(editor);
      seen.live += 1;
      return null;
    }
    render(<Page />);
    const start = editor.placements[0]!;
    for (let i = 1; i <= 5; i++) act(() => void editor.move_quad(start.id, translate_quad(start.targetQuad, i, i), `move:${start.id}`));
    act(() => void editor.move_warp_node(start.id, 0, 0, start.targetQuad[0].x + 3, start.targetQuad[0].y + 2));
    expect(seen.settled).toHaveLength(1);
    expect(seen.live).toBe(1 + 6);
    act(() => editor.finish_gesture());
    expect(seen.settled).toHaveLength(2);
    expect(seen.settled[1]!.history.present).toBe(editor.document);
    expect(seen.settled[1]!.history.past).toHaveLength(2);
  });

  const drag = (editor: CreatorEditor) => {
    const p = editor.placements[0]!;
    editor.move_quad(p.id, translate_quad(p.targetQuad, 1, 0), `move:${p.id}`);
  };
  it.each<{ name: string; change: (editor: CreatorEditor) => void; only: boolean }>([
    { name: "a step of the drag", change: drag, only: true },
    { name: "a renamed placement", change: (e) => e.rename(e.placements[0]!.id, "Front"), only: false },
    { name: "another selection", change: (e) => e.select(e.placements[1]!.id), only: false },
    { name: "an added placement", change: (e) => e.add_placement(), only: false },
    { name: "a hidden placement", change: (e) => e.set_hidden(e.placements[1]!.id, true), only: false },
    { name: "another mode", change: (e) => e.set_mode("warp"), only: false },
    { name: "the end of the drag", change: (e) => e.finish_gesture(), only: false },
  ])("after a drag's first step, $name: a drag step only $only", ({ change, only }) => {
    const editor = editor_with_two();
    drag(editor);
    const shown = editor.getSnapshot();
    change(editor);
    expect(only_drag_steps(shown, editor.getSnapshot())).toBe(only);
  });
});
