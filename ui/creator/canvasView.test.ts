import { describe, expect, it } from "vitest";
import {
  clamp_view,
  corner_drag_kind,
  detect_platform,
  fit_view,
  next_edit_mode,
  pan_view,
  place_quick_actions,
  resize_cursor,
  wheel_intent,
  zoom_shortcut,
  zoom_view_at,
  zoom_view_at_centre,
  type CanvasView,
} from "./canvasView";

const wheel = { deltaX: 0, deltaY: 0, deltaMode: 0, altKey: false, ctrlKey: false, metaKey: false };

describe("fitting and clamping the view", () => {
  it.each([
    [{ width: 2000, height: 1000 }, { width: 1048, height: 548 }, { zoom: 0.5, x: 24, y: 24 }],
    [{ width: 2000, height: 1000 }, { width: 400, height: 400 }, { zoom: 0.176, x: 24, y: 112 }],
    [{ width: 100, height: 100 }, { width: 1000, height: 1000 }, { zoom: 4, x: 300, y: 300 }],
    [{ width: 0, height: 100 }, { width: 400, height: 400 }, { zoom: 1, x: 0, y: 0 }],
  ])("fits %o into %o", (doc, viewport, view) => {
    const fitted = fit_view(doc, viewport);
    expect(fitted.zoom).toBeCloseTo(view.zoom, 12);
    expect(fitted.x).toBeCloseTo(view.x, 9);
    expect(fitted.y).toBeCloseTo(view.y, 9);
  });

  it("keeps a narrow document centred however far the user scrolls sideways", () => {
    const doc = { width: 500, height: 2000 };
    const viewport = { width: 800, height: 600 };
    let view: CanvasView = { zoom: 1, x: 150, y: 0 };
    for (let i = 0; i < 5; i++) view = clamp_view(pan_view(view, 400, 0), doc, viewport);
    expect(view.x).toBe(150);
    expect(clamp_view(pan_view(view, 0, -300), doc, viewport).y).toBe(0);
    expect(clamp_view(pan_view(view, 0, 5000), doc, viewport).y).toBe(-1400);
  });

  it("stays within 5 % and 400 %", () => {
    let view: CanvasView = { zoom: 3.9, x: 0, y: 0 };
    for (let i = 0; i < 10; i++) view = zoom_view_at_centre(view, view.zoom + 0.25, { width: 800, height: 600 });
    expect(view.zoom).toBe(4);
    expect(zoom_view_at_centre(view, 5 / 100, { width: 800, height: 600 }).zoom).toBe(0.05);
    expect(zoom_view_at(view, Number.NaN, 0, 0).zoom).toBe(1);
  });
});

describe("wheel", () => {
  it("zooms with Alt about the pointer, keeping that document point under it", () => {
    const view = { zoom: 0.5, x: 24, y: 24 };
    const intent = wheel_intent({ ...wheel, deltaY: -120, altKey: true }, "other");
    expect(intent).toEqual({ kind: "zoom", factor: 1.1 });
    const zoomed = zoom_view_at(view, view.zoom * 1.1, 300, 200);
    expect((300 - zoomed.x) / zoomed.zoom).toBeCloseTo((300 - view.x) / view.zoom, 9);
    expect((200 - zoomed.y) / zoomed.zoom).toBeCloseTo((200 - view.y) / view.zoom, 9);
  });

  it.each([
    ["Ctrl on Linux scrolls sideways", { ctrlKey: true, deltaY: 30 }, "other", { kind: "pan", dx: 30, dy: 0 }],
    ["Ctrl on a mac zooms out", { ctrlKey: true, deltaY: 30 }, "mac", { kind: "zoom", factor: 1 / 1.1 }],
    ["Cmd on a mac scrolls sideways by the larger delta", { metaKey: true, deltaX: -40, deltaY: 10 }, "mac", { kind: "pan", dx: -40, dy: 0 }],
    ["lines count 16 pixels", { deltaMode: 1, deltaX: 1, deltaY: 2 }, "other", { kind: "pan", dx: 16, dy: 32 }],
    ["pages count 400 pixels", { deltaMode: 2, deltaY: 1 }, "other", { kind: "pan", dx: 0, dy: 400 }],
    ["a zero scroll does nothing", { deltaX: Number.NaN }, "other", { kind: "none" }],
  ] as const)("%s", (_name, event, platform, intent) => {
    expect(wheel_intent({ ...wheel, ...event }, platform)).toEqual(intent);
  });

  it.each([
    ["MacIntel", "", "mac"],
    ["Linux x86_64", "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15", "other"],
    ["", "Mozilla/5.0 (iPad; CPU OS 17_0)", "mac"],
  ])("platform %j / %j is %s", (platform, agent, expected) => {
    expect(detect_platform(platform, agent)).toBe(expected);
  });
});

describe("keys and modes", () => {
  it.each([
    [{ key: "+", ctrlKey: true }, false, "in"],
    [{ key: "=", metaKey: true }, false, "in"],
    [{ key: "Subtract", ctrlKey: true }, false, "out"],
    [{ key: "_", ctrlKey: true }, false, "out"],
    [{ key: "0", ctrlKey: true }, false, "fit"],
    [{ key: "0", ctrlKey: true, altKey: true }, false, null],
    [{ key: "0" }, false, null],
    [{ key: "+", ctrlKey: true }, true, null],
  ])("%o (editable %s) is %s", (event, editable, shortcut) => {
    expect(zoom_shortcut({ ctrlKey: false, metaKey: false, altKey: false, ...event }, editable)).toBe(shortcut);
  });

  it.each([
    ["resize", false, "scale"],
    ["resize", true, "perspective"],
    ["warp", false, "scale"],
    ["warp", true, "perspective"],
    ["perspective", false, "perspective"],
    ["perspective", true, "scale"],
    ["preview", false, "perspective"],
  ] as const)("a corner drag in %s mode with Shift %s is %s", (mode, shift, kind) => {
    expect(corner_drag_kind(mode, shift)).toBe(kind);
  });

  it.each([
    ["resize", "warp", null, true, "warp"],
    ["warp", "warp", null, true, "warp"],
    ["preview", "preview", "warp", true, "warp"],
    ["preview", "preview", "warp", false, "resize"],
    ["preview", "preview", "perspective", false, "perspective"],
    ["preview", "preview", null, true, "resize"],
  ] as const)("in %s pressing %s (before preview %s, selection %s) gives %s", (current, pressed, before, selection, next) => {
    expect(next_edit_mode(current, pressed, before, selection)).toBe(next);
  });

  it.each([
    [0, 0, "move"],
    [1, 0, "ew-resize"],
    [1, 1, "nwse-resize"],
    [0, 1, "ns-resize"],
    [-1, 1, "nesw-resize"],
    [-1, 0, "ew-resize"],
    [-1, -1, "nwse-resize"],
    [1, -1, "nesw-resize"],
  ])("resize_cursor(%s, %s) is %s", (dx, dy, cursor) => expect(resize_cursor(dx, dy)).toBe(cursor));
});

describe("quick actions", () => {
  const viewport = { width: 1000, height: 600 };
  const box = (l: number, t: number, r: number, b: number) => [l, t, r, t, r, b, l, b];

  it.each([
    ["right of the box", box(100, 100, 300, 300), [], { left: 312, top: 149, side: "right" }],
    ["beyond a handle that reaches further", box(100, 100, 300, 300), [{ x: 300, y: 200, reach: 24 }], { left: 324, top: 149, side: "right" }],
    ["ignoring a handle above its height", box(100, 100, 300, 300), [{ x: 900, y: 20, reach: 24 }], { left: 312, top: 149, side: "right" }],
    ["left when the right side is full", box(700, 100, 960, 300), [], { left: 650, top: 149, side: "left" }],
    ["at the right border when neither fits", box(20, 100, 980, 300), [], { left: 954, top: 149, side: "right" }],
    ["kept 8 pixels from the top", box(100, -200, 300, 0), [], { left: 312, top: 8, side: "right" }],
  ])("goes %s", (_name, outline, obstacles, place) => {
    expect(place_quick_actions(viewport, outline, obstacles)).toEqual(place);
  });

  it.each([
    ["no viewport", { width: 0, height: 0 }, box(0, 0, 10, 10)],
    ["an outline wholly outside", viewport, box(1100, 100, 1200, 200)],
    ["an empty outline", viewport, []],
  ])("is absent with %s", (_name, size, outline) => {
    expect(place_quick_actions(size, outline, [])).toBeNull();
  });
});
