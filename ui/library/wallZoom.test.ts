import { describe, expect, it } from "vitest";
import {
  apply_wide_zoom_action,
  clamp_split_percent,
  clamp_wall_zoom,
  clamp_wide_zoom,
  library_zoom_style,
  split_after_key,
  split_from_pointer,
  split_grid_template,
  wheel_zoom,
  wide_zoom_key_action,
  zoom_from_percent,
  zoom_percent,
} from "./wallZoom";

describe("wall zoom", () => {
  it.each([
    [Number.NaN, 1.5],
    ["2", 1.5],
    [0.1, 0.5],
    [3, 2.5],
    [1.234, 1.23],
  ])("clamp_wall_zoom(%s)", (value, expected) => {
    expect(clamp_wall_zoom(value)).toBe(expected);
  });

  it("clamps the wide zoom and the split", () => {
    expect(clamp_wide_zoom(7)).toBe(5);
    expect(clamp_split_percent(10)).toBe(20);
    expect(clamp_split_percent(55.55)).toBe(55.6);
    expect(clamp_split_percent(Infinity)).toBe(50);
  });

  it.each([
    [100, 0, 1.5, 1.42],
    [-100, 0, 1.5, 1.58],
    [3, 1, 1.5, 1.46],
    [-100, 0, 2.5, 2.5],
    [Number.NaN, 0, 1.5, 1.5],
    [1, 2, 1.5, 1.17],
  ])("wheel %s (mode %s) from %s", (delta, mode, from, to) => {
    expect(wheel_zoom(from, delta, mode)).toBe(to);
  });

  it("percent and style", () => {
    expect(zoom_percent(2.5)).toBe(250);
    expect(zoom_from_percent(70)).toBe(0.7);
    expect(library_zoom_style(2)).toEqual({ "--library-zoom": "2", "--library-tile-min": "336px" });
  });

  it.each([
    ["+", "in"],
    ["=", "in"],
    ["Add", "in"],
    ["_", "out"],
    ["subtract", "out"],
    ["0", "reset"],
    ["x", null],
  ])("wide zoom key %s", (key, action) => {
    expect(wide_zoom_key_action({ key }, () => false)).toBe(action);
  });

  it("wide zoom keys skip editable targets and Alt", () => {
    expect(wide_zoom_key_action({ key: "+" }, () => true)).toBeNull();
    expect(wide_zoom_key_action({ key: "+", altKey: true }, () => false)).toBeNull();
    expect(apply_wide_zoom_action(4.95, "in")).toBe(5);
    expect(apply_wide_zoom_action(3, "reset")).toBe(1.5);
  });

  it("splitter stays between 20 and 80", () => {
    expect(split_grid_template(30, 10)).toBe("minmax(0, 30fr) 10px minmax(0, 70fr)");
    expect(split_grid_template(33.3, 10)).toBe("minmax(0, 33.3fr) 10px minmax(0, 66.7fr)");
    expect(split_from_pointer(5, 0, 100)).toBe(20);
    expect(split_from_pointer(95, 0, 100)).toBe(80);
    expect(split_from_pointer(50, 0, 0)).toBeNull();
    expect(split_after_key(79, "ArrowRight")).toBe(80);
    expect(split_after_key(21, "ArrowLeft")).toBe(20);
    expect(split_after_key(70, "Home")).toBe(50);
  });
});
