import { describe, expect, it } from "vitest";
import { CreatorEditor, type DecodedImage } from "./creatorEditor";
import { DEFAULT_DESIGN, current_design } from "./creatorRecords";

function image(width: number, height: number): DecodedImage {
  return { width, height, naturalWidth: width, naturalHeight: height } as unknown as DecodedImage;
}

function setup() {
  const events: Array<[string, unknown]> = [];
  const released: string[] = [];
  const editor = new CreatorEditor({ log: (e, p) => events.push([e, p]), releaseUrl: (u) => released.push(u) });
  const sizes = new Map<string, [number, number]>();
  const deps = {
    store: async (images: Array<{ path?: string; previewUrl: string; label?: string }>) =>
      images.map((i) => ({ path: `/lib/Mockup images/${i.label}`, previewUrl: `asset://localhost/${i.label}` })),
    // Keyed by file name: the photo is decoded from where it comes, before it is stored.
    decode: async (url: string) => {
      const size = sizes.get(url.replace(/^.*[/:]/, ""));
      if (!size) throw new Error("broken");
      return image(size[0], size[1]);
    },
  };
  const photo = async (name: string, w: number, h: number) => {
    sizes.set(name, [w, h]);
    return editor.replace_background([{ previewUrl: `blob:${name}`, label: name }], deps);
  };
  return { editor, events, released, deps, photo, sizes };
}

describe("replacing the mockup photo", () => {
  it("makes a centred first placement sized for the fallback design in an empty document", async () => {
    const { editor, events, photo } = setup();
    expect(await photo("tote.jpg", 3000, 2000)).toBe("applied");
    expect(editor.size).toEqual({ width: 3000, height: 2000 });
    const [first] = editor.placements;
    expect(first!.id).toBe("placement-1");
    expect(first!.design).toBeUndefined();
    const q = first!.targetQuad;
    expect(q[2].y - q[0].y).toBeCloseTo(560, 6);
    expect(q[1].x - q[0].x).toBeCloseTo(373.333, 3);
    expect(editor.selected?.id).toBe("placement-1");
    expect(events).toContainEqual(["creator.importBackground.initialPlacementCreated", { id: "placement-1", label: "Placement 1" }]);
    expect(editor.history.past).toHaveLength(1);
  });

  it("keeps the placements of a second photo, rescaled centre to centre, and makes none", async () => {
    const { editor, photo } = setup();
    await photo("a.png", 1000, 1000);
    const before = editor.placements[0]!.targetQuad[0];
    await photo("b.png", 2000, 1000);
    expect(editor.placements).toHaveLength(1);
    expect(editor.placements[0]!.targetQuad[0].x).toBeCloseTo(before.x + 500, 9);
    expect(current_design(editor.document.backgroundSet)?.path).toBe("/lib/Mockup images/b.png");
  });

  it.each([
    ["a store failure", "store", "Adding mockup images failed: Disk full"],
    ["an image that does not decode", "decode", "Adding mockup images failed: Image could not be decoded."],
    [
      "a photo larger than a PSD holds",
      "huge",
      "Adding mockup images failed: The photo is 30001 x 200 pixels; a mockup holds at most 30000 x 30000.",
    ],
  ])("refuses %s with one sentence and changes nothing", async (_name, kind, sentence) => {
    const { editor, deps, photo, sizes } = setup();
    await photo("a.png", 1000, 800);
    const history = editor.history;
    if (kind === "huge" || kind === "store") sizes.set("broken", [30001, 200]);
    if (kind === "store") sizes.set("broken", [300, 200]);
    // "broken.png" has no size registered unless huge, so it does not decode
    const stores: string[] = [];
    const failing = {
      ...deps,
      store: async (images: Parameters<typeof deps.store>[0]) => {
        stores.push(images[0]!.previewUrl);
        if (kind === "store") throw new Error("Disk full");
        return deps.store(images);
      },
    };
    await expect(editor.replace_background([{ previewUrl: "blob:broken", label: "broken.png" }], failing)).rejects.toThrow(sentence);
    // Nothing was copied into the library for a photo refused on its own account.
    expect(stores).toEqual(kind === "store" ? ["blob:broken"] : []);
    expect(editor.history).toBe(history);
    expect(editor.size).toEqual({ width: 1000, height: 800 });
  });

  it("applies only the latest of two overlapping requests", async () => {
    const { editor, deps, sizes } = setup();
    sizes.set("slow", [100, 100]);
    sizes.set("fast", [200, 100]);
    let releaseSlow!: () => void;
    const gate = new Promise<void>((resolve) => (releaseSlow = resolve));
    const slowDeps = { ...deps, store: async (images: Parameters<typeof deps.store>[0]) => (await gate, deps.store(images)) };
    const slow = editor.replace_background([{ previewUrl: "blob:slow", label: "slow.png" }], slowDeps);
    await editor.replace_background([{ previewUrl: "blob:fast", label: "fast.png" }], deps);
    releaseSlow();
    expect(await slow).toBe("dropped");
    expect(editor.size).toEqual({ width: 200, height: 100 });
  });
});

describe("placement operations", () => {
  it("numbers placements from the counter, never reusing a number", async () => {
    const { editor, photo } = setup();
    await photo("a.png", 1000, 500);
    editor.add_placement();
    expect(editor.placements.map((p) => p.id)).toEqual(["placement-1", "placement-2"]);
    expect(editor.placements[1]!.design).toBe(DEFAULT_DESIGN);
    editor.delete_placement("placement-2");
    editor.add_placement();
    expect(editor.placements.map((p) => p.label)).toEqual(["Placement 1", "Placement 3"]);
    editor.undo();
    editor.add_placement();
    expect(editor.placements.at(-1)!.id).toBe("placement-4");
  });

  it("duplicates right after the source and selects the copy", async () => {
    const { editor, photo } = setup();
    await photo("a.png", 1000, 500);
    editor.add_placement();
    editor.duplicate("placement-1");
    expect(editor.placements.map((p) => p.id)).toEqual(["placement-1", "placement-3", "placement-2"]);
    expect(editor.placements[1]!.label).toBe("Placement 1 copy");
    expect(editor.selected?.id).toBe("placement-3");
  });

  it("places a design centred on a point, fitted into the document", async () => {
    const { editor, photo } = setup();
    await photo("a.png", 1000, 500);
    const design = { previewUrl: "blob:d", path: "/d.png", width: 2000, height: 1000 };
    const placed = editor.place_design(design, { x: 990, y: 250 });
    const xs = placed.targetQuad.map((p) => p.x);
    expect(Math.max(...xs)).toBeCloseTo(1000, 9);
    expect(Math.max(...xs) - Math.min(...xs)).toBeCloseTo(140, 9);
    expect(placed.design).toBe(design);
  });

  it("clamps a corner into the document, one step per gesture key", async () => {
    const { editor, photo } = setup();
    await photo("a.png", 1000, 500);
    const steps = editor.history.past.length;
    expect(editor.move_corner("placement-1", 2, 5000, -20, "corner:placement-1:2")).toEqual({ x: 1000, y: 0 });
    editor.move_corner("placement-1", 2, 900, 400, "corner:placement-1:2");
    editor.finish_gesture();
    expect(editor.history.past.length).toBe(steps + 1);
    expect(editor.placements[0]!.targetQuad[2]).toEqual({ x: 900, y: 400 });
  });

  it("starts a warp once, moves a node and resets to the starter mesh", async () => {
    const { editor, photo } = setup();
    await photo("a.png", 1000, 500);
    editor.apply_starter_mesh("placement-1");
    editor.apply_starter_mesh("placement-1");
    expect(editor.placements[0]!.warp?.rows).toBe(7);
    const steps = editor.history.past.length;
    const quad = editor.placements[0]!.targetQuad;
    const centre = { x: (quad[0].x + quad[2].x) / 2, y: (quad[0].y + quad[2].y) / 2 };
    editor.move_warp_node("placement-1", 3, 3, centre.x + 10, centre.y);
    editor.move_warp_node("placement-1", 3, 3, centre.x + 20, centre.y);
    editor.finish_gesture();
    expect(editor.history.past.length).toBe(steps + 1);
    expect(editor.placements[0]!.warp?.pinned).toEqual([{ row: 3, col: 3 }]);
    editor.set_anchor_count("placement-1", "u", 2);
    expect(editor.placements[0]!.warp?.cols).toBe(10);
    editor.reset_warp("placement-1");
    expect(editor.placements[0]!.warp).toMatchObject({ rows: 7, cols: 7 });
  });

  it("resamples the photo, rescales the placements and drops an overtaken result", async () => {
    const { editor, photo, released } = setup();
    await photo("a.png", 1000, 500);
    const resample = async (entry: { previewUrl: string }, _image: unknown, size: { width: number; height: number }) =>
      ({ ...entry, previewUrl: `blob:resampled-${size.width}`, width: size.width, height: size.height }) as never;
    expect(await editor.resample_canvas("width", 500, true, resample)).toBe("applied");
    expect(editor.size).toEqual({ width: 500, height: 250 });
    expect(current_design(editor.document.backgroundSet)?.path).toBe("/lib/Mockup images/a.png");
    expect(await editor.resample_canvas("width", 500, true, resample)).toBe("unchanged");
    const first = editor.resample_canvas("width", 400, true, resample);
    const second = editor.resample_canvas("height", 100, true, resample);
    expect(await first).toBe("dropped");
    expect(await second).toBe("applied");
    expect(released).toContain("blob:resampled-400");
    expect(editor.size).toEqual({ width: 200, height: 100 });
  });
});

describe("drag notices", () => {
  it("tells the page of a drag's steps once per delivery, with the newest state, and of other changes at once", async () => {
    const scheduled: Array<() => void> = [];
    const editor = new CreatorEditor({ log: () => undefined, releaseUrl: () => undefined, scheduleDragNotice: (notify) => scheduled.push(notify) });
    const sizes = new Map([["blob:p", [1000, 800] as [number, number]]]);
    await editor.replace_background([{ previewUrl: "blob:p", label: "p.png" }], {
      store: async (images) => images.map((i) => ({ path: `/lib/${i.label}`, previewUrl: `asset://localhost/${i.label}` })),
      decode: async (url) => image(...sizes.get(url)!),
    });
    let notices = 0;
    editor.subscribe(() => notices++);
    const start = editor.placements[0]!.targetQuad;
    const moved = (dx: number) => start.map((p) => ({ x: p.x + dx, y: p.y })) as unknown as typeof start;
    editor.move_quad("placement-1", moved(10), "move:placement-1");
    editor.move_quad("placement-1", moved(20), "move:placement-1");
    editor.move_warp_node("placement-1", 0, 0, start[0].x + 25, start[0].y);
    // The state is current at once; the listeners hear of it when the notice is delivered.
    expect(editor.placements[0]!.targetQuad[0].x).toBeCloseTo(start[0].x + 20, 9);
    expect(editor.placements[0]!.warp).toBeDefined();
    expect(notices).toBe(0);
    expect(scheduled).toHaveLength(1);
    scheduled[0]!();
    expect(notices).toBe(1);

    editor.move_corner("placement-1", 2, start[2].x + 30, start[2].y, "corner:placement-1:2");
    expect(scheduled).toHaveLength(2);
    editor.finish_gesture(); // the drag's end is told at once, the held notice with it
    expect(notices).toBe(2);
    scheduled[1]!(); // nothing left to tell
    expect(notices).toBe(2);

    editor.select(null);
    expect(notices).toBe(3);
    expect(scheduled).toHaveLength(2);
    expect(editor.history.past.length).toBe(4);
  });

  it("marks the state as dragging from a drag's first step until its gesture ends or a corner drag is cancelled", async () => {
    const { editor, photo } = setup();
    await photo("p.png", 1000, 800);
    const start = editor.placements[0]!.targetQuad;
    expect(editor.getSnapshot().dragging).toBe(false);
    editor.move_quad("placement-1", start.map((p) => ({ x: p.x + 5, y: p.y })) as unknown as typeof start, "move:placement-1");
    expect(editor.getSnapshot().dragging).toBe(true);
    editor.finish_gesture();
    expect(editor.getSnapshot().dragging).toBe(false);
    const moved = editor.placements[0]!.targetQuad;
    const cancel = editor.begin_corner_gesture();
    editor.move_corner("placement-1", 2, start[2].x + 30, start[2].y, "corner:placement-1:2");
    expect(editor.getSnapshot().dragging).toBe(true);
    cancel();
    expect(editor.getSnapshot().dragging).toBe(false);
    expect(editor.placements[0]!.targetQuad).toBe(moved);
  });
});
