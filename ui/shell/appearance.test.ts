import { afterEach, describe, expect, it } from "vitest";
import {
  apply_theme,
  clamp_ui_zoom,
  next_theme,
  read_stored_theme,
  read_stored_ui_zoom,
  store_theme,
  ui_zoom_after_shortcut,
  ui_zoom_after_wheel,
  ui_zoom_percent,
  ui_zoom_shortcut,
} from "./appearance";
import { is_editable_target } from "./kit/placement";

afterEach(() => localStorage.clear());

describe("UI zoom", () => {
  it.each([
    [Number.NaN, 0.75],
    ["1", 0.75],
    [3, 2],
    [0.1, 0.5],
    [0.333, 0.5],
    [1.333, 1.33],
  ])("clamp_ui_zoom(%s) = %s", (value, expected) => {
    expect(clamp_ui_zoom(value)).toBe(expected);
  });

  it.each([
    [null, 0.75],
    ["abc", 0.75],
    ["3", 2],
    ["0.333", 0.5],
    ["1.337", 1.34],
    ["1.1", 1.1],
  ])("a stored %s reads as %s and the old key goes", (stored, expected) => {
    localStorage.setItem("wendelark-ui-zoom", "1.5");
    if (stored !== null) localStorage.setItem("wendelark-ui-zoom-v2", stored);
    expect(read_stored_ui_zoom()).toBe(expected);
    expect(localStorage.getItem("wendelark-ui-zoom")).toBeNull();
  });

  it("wheel deltas count in pixels, lines and pages; scrolling down makes it smaller", () => {
    expect(ui_zoom_after_wheel(1, { deltaY: 3, deltaMode: 1 })).toBe(0.96);
    expect(ui_zoom_after_wheel(1, { deltaY: -120, deltaMode: 0 })).toBe(1.1);
    expect(ui_zoom_after_wheel(1, { deltaY: 1, deltaMode: 2 })).toBe(0.67);
    expect(ui_zoom_after_wheel(1, { deltaY: Number.NaN, deltaMode: 0 })).toBe(1);
  });

  it("shortcuts need Ctrl or Cmd without Alt, outside text fields", () => {
    const input = document.createElement("input");
    const button = document.createElement("button");
    const key = (k: string, extra: Partial<{ ctrlKey: boolean; metaKey: boolean; altKey: boolean; target: EventTarget }> = {}) =>
      ui_zoom_shortcut({ key: k, ctrlKey: true, metaKey: false, altKey: false, target: button, ...extra }, is_editable_target);
    expect(["+", "=", "Add", "-", "_", "Subtract", "0", "a"].map((k) => key(k))).toEqual(["in", "in", "in", "out", "out", "out", "reset", null]);
    expect(key("=", { target: input })).toBeNull();
    expect(key("=", { altKey: true })).toBeNull();
    expect(key("=", { ctrlKey: false })).toBeNull();
    expect(key("=", { ctrlKey: false, metaKey: true })).toBe("in");
    expect(ui_zoom_after_shortcut(1.3, "reset")).toBe(0.75);
    expect(ui_zoom_after_shortcut(2, "in")).toBe(2);
    expect(ui_zoom_after_shortcut(0.75, "in")).toBe(0.85);
    expect(ui_zoom_percent(0.855)).toBe(86);
  });
});

describe("theme", () => {
  it("cycles light, dark, system and stores system as no key", () => {
    expect([next_theme("light"), next_theme("dark"), next_theme("system")]).toEqual(["dark", "system", "light"]);
    store_theme("dark");
    expect(read_stored_theme()).toBe("dark");
    store_theme("system");
    expect(localStorage.getItem("wendelark-theme")).toBeNull();
    localStorage.setItem("wendelark-theme", "purple");
    expect(read_stored_theme()).toBe("system");
  });

  it("applies the attribute and the dark class on the root", () => {
    const root = document.createElement("html");
    apply_theme("dark", root);
    expect([root.getAttribute("data-theme"), root.classList.contains("dark")]).toEqual(["dark", true]);
    apply_theme("system", root);
    // jsdom has no media queries: system resolves to light.
    expect([root.getAttribute("data-theme"), root.classList.contains("dark")]).toEqual([null, false]);
  });
});
