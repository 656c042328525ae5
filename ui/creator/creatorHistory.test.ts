import { describe, expect, it } from "vitest";
import { CreatorEditor, NONE_CHOSEN } from "./creatorEditor";
import {
  can_redo,
  can_undo,
  create_history,
  end_gesture,
  record_change,
  redo_history,
  undo_history,
  type CreatorHistory,
} from "./creatorHistory";
import { initial_document, type CreatorDocument, type CreatorPlacement } from "./creatorRecords";

function placement(id: string, extra: Partial<CreatorPlacement> = {}): CreatorPlacement {
  return {
    id,
    label: id,
    color: "#139bff",
    opacity: 0.94,
    blendMode: "normal",
    displacement: true,
    targetQuad: [
      { x: 0, y: 0 },
      { x: 10, y: 0 },
      { x: 10, y: 10 },
      { x: 0, y: 10 },
    ],
    ...extra,
  };
}

function docWith(...placements: CreatorPlacement[]): CreatorDocument {
  return { ...initial_document(), placements };
}

function editorWith(placements: CreatorPlacement[]) {
  const released: string[] = [];
  const events: Array<[string, unknown]> = [];
  const editor = new CreatorEditor(
    { releaseUrl: (url) => released.push(url), log: (e, p) => events.push([e, p]) },
    docWith(...placements),
  );
  return { editor, released, events };
}

describe("record_change", () => {
  const a = docWith();
  const b = docWith(placement("p1"));
  const c = docWith(placement("p2"));

  it.each([
    ["the same document records nothing", (h: CreatorHistory<CreatorDocument>) => record_change(h, h.present), 0, undefined],
    ["a keyless change opens a step", (h: CreatorHistory<CreatorDocument>) => record_change(h, b), 1, undefined],
    [
      "two changes with one key merge",
      (h: CreatorHistory<CreatorDocument>) => record_change(record_change(h, b, { gestureKey: "move:x" }).history, c, { gestureKey: "move:x" }),
      1,
      "move:x",
    ],
    [
      "another key opens a new step",
      (h: CreatorHistory<CreatorDocument>) => record_change(record_change(h, b, { gestureKey: "move:x" }).history, c, { gestureKey: "move:y" }),
      2,
      "move:y",
    ],
  ])("%s", (_name, run, pastLength, key) => {
    const { history, evicted } = run(create_history(a));
    expect(history.past).toHaveLength(pastLength);
    expect(history.gestureKey).toBe(key);
    expect(evicted).toEqual([]);
  });

  it("evicts the oldest documents beyond the limit and keeps the newest", () => {
    let history = create_history<number>(0);
    const evicted: number[] = [];
    for (let i = 1; i <= 5; i++) {
      const result = record_change(history, i, { limit: 3 });
      history = result.history;
      evicted.push(...result.evicted);
    }
    expect(history.past).toEqual([2, 3, 4]);
    expect(evicted).toEqual([0, 1]);
    expect(record_change(create_history(0), 1, { limit: 0.5 }).history.past).toEqual([0]);
  });

  it("undo and redo move one step, close the gesture and a new change empties the redo list", () => {
    let h = record_change(create_history(a), b, { gestureKey: "opacity:p1" }).history;
    h = record_change(h, c).history;
    const undone = undo_history(h);
    expect(undone.present).toBe(b);
    expect(undone.future).toEqual([c]);
    expect(undone.gestureKey).toBeUndefined();
    expect(redo_history(undone).present).toBe(c);
    expect(can_redo(undone)).toBe(true);
    expect(can_redo(record_change(undone, a).history)).toBe(false);
    const empty = create_history(a);
    expect(undo_history(empty)).toBe(empty);
    expect(redo_history(empty)).toBe(empty);
    expect(can_undo(empty)).toBe(false);
    expect(end_gesture(empty)).toBe(empty);
  });
});

describe("CreatorEditor history", () => {
  it("keeps exactly 200 undo steps after 201 changes and releases what only the dropped document used", () => {
    // The first document holds a design address that no later document shares.
    const { editor, released } = editorWith([placement("p1", { design: { previewUrl: "blob:only-first" } })]);
    const first = editor.document;
    editor.set_design("p1", { previewUrl: "blob:shared" });
    for (let i = 2; i <= 201; i++) editor.change_placement("p1", (p) => ({ ...p, opacity: i / 1000 }));
    expect(editor.history.past).toHaveLength(200);
    expect(editor.history.past.includes(first)).toBe(false);
    expect(released).toEqual(["blob:only-first"]);
    let undos = 0;
    while (editor.history.past.length > 0) {
      editor.undo();
      undos++;
    }
    expect(undos).toBe(200);
    expect(editor.placements[0]!.design?.previewUrl).toBe("blob:shared");
  });

  it("releases data and local addresses never, and each blob address once at teardown", () => {
    const { editor, released } = editorWith([placement("p1", { design: { previewUrl: "blob:a" } })]);
    editor.change_document((doc) => ({
      ...doc,
      backgroundSet: { items: [{ previewUrl: "blob:a" }, { previewUrl: "asset://localhost/x.png" }], index: 0 },
    }));
    editor.set_design("p1", { previewUrl: "data:image/png;base64,AA" });
    editor.dispose();
    expect(released).toEqual(["blob:a"]);
  });

  it("merges one gesture into one step and undo closes an open gesture", () => {
    const { editor } = editorWith([placement("p1")]);
    for (const value of [0.5, 0.6, 0.7]) editor.set_opacity("p1", value);
    expect(editor.history.past).toHaveLength(1);
    editor.finish_gesture();
    editor.set_opacity("p1", 0.8);
    expect(editor.history.past).toHaveLength(2);
    editor.undo();
    expect(editor.placements[0]!.opacity).toBe(0.7);
    editor.set_opacity("p1", 0.1);
    expect(editor.history.past).toHaveLength(2);
    editor.undo();
    expect(editor.placements[0]!.opacity).toBe(0.7);
    editor.undo();
    expect(editor.placements[0]!.opacity).toBe(0.94);
  });

  it("a cancelled corner gesture puts the history back exactly, redo list included", () => {
    const { editor, released } = editorWith([placement("p1")]);
    editor.set_design("p1", { previewUrl: "blob:d" });
    editor.set_opacity("p1", 0.5);
    editor.undo();
    const kept = editor.history;
    const cancel = editor.begin_corner_gesture();
    editor.change_placement("p1", (p) => ({ ...p, targetQuad: [p.targetQuad[0], { x: 40, y: 0 }, p.targetQuad[2], p.targetQuad[3]] }), "corner:p1:1");
    expect(editor.history.future).toHaveLength(0);
    cancel();
    expect(editor.history).toBe(kept);
    expect(released).toEqual([]);
  });

  it("records no step for same-value changes and unknown ids", () => {
    const { editor, events } = editorWith([placement("p1", { alignment: "top" })]);
    const before = editor.history;
    editor.rename("p1", "p1");
    editor.set_opacity("p1", 0.94);
    editor.set_blend_mode("p1", "normal");
    editor.set_displacement_strength("p1", 100);
    editor.set_hidden("p1", false);
    editor.set_alignment("p1", "top");
    editor.set_opacity("nope", 0.2);
    editor.delete_placement("nope");
    editor.undo();
    expect(editor.history).toBe(before);
    expect(events).toEqual([]);
  });

  it("typing a name is one step and undo brings the whole previous name back", () => {
    const { editor } = editorWith([placement("p1", { label: "Front" })]);
    for (const text of ["T", "To", "Tot", "Tote", "Toteb"]) editor.rename("p1", text);
    editor.finish_gesture();
    expect(editor.history.past).toHaveLength(1);
    editor.undo();
    expect(editor.placements[0]!.label).toBe("Front");
  });

  it("deleting the selected placement falls back to the first; undo brings it back unselected", () => {
    const { editor, events } = editorWith([placement("p1"), placement("p2"), placement("p3")]);
    editor.select("p2");
    editor.delete_placement("p2", "key");
    expect(editor.getSnapshot().selection).toBe(NONE_CHOSEN);
    expect(editor.selected?.id).toBe("p1");
    editor.select(null);
    expect(editor.selected).toBeNull();
    editor.undo();
    expect(editor.placements.map((p) => p.id)).toEqual(["p1", "p2", "p3"]);
    expect(editor.selected).toBeNull();
    expect(events.map(([e]) => e)).toEqual(["creator.placementDelete.key", "creator.history.undo"]);
    expect(events[1]![1]).toEqual({ undoDepth: 0, redoDepth: 1 });
  });
});
