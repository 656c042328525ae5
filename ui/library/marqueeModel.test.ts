import { describe, expect, it } from "vitest";
import {
  auto_scroll_step,
  has_started,
  marquee_mode,
  next_marquee_selection,
  rect_from_points,
  rects_meet,
  to_content_point,
} from "./marqueeModel";

const set = (...keys: string[]) => new Set(keys);

describe("marquee model", () => {
  it("picks the mode from the keys", () => {
    expect(marquee_mode({ ctrlKey: true, shiftKey: true })).toBe("toggle");
    expect(marquee_mode({ metaKey: true })).toBe("toggle");
    expect(marquee_mode({ shiftKey: true })).toBe("add");
    expect(marquee_mode({})).toBe("replace");
  });

  it("starts at 4 px from the press", () => {
    expect(has_started({ x: 0, y: 0 }, { x: 2, y: 3 })).toBe(false);
    expect(has_started({ x: 0, y: 0 }, { x: 0, y: 4 })).toBe(true);
  });

  it("counts touching edges as hits", () => {
    const r = rect_from_points({ x: 100, y: 50 }, { x: 10, y: 10 });
    expect(r).toEqual({ left: 10, top: 10, right: 100, bottom: 50 });
    expect(rects_meet(r, { left: 100, top: 50, right: 120, bottom: 70 })).toBe(true);
    expect(rects_meet(r, { left: 101, top: 0, right: 120, bottom: 70 })).toBe(false);
  });

  it.each([
    ["add", null, ["a", "b", "c"]],
    ["toggle", null, ["a", "c"]],
    ["replace", null, ["b", "c"]],
    ["replace", ["a", "b", "c"], ["b", "c"]],
    ["replace", ["b", "c"], ["a", "b", "c"]],
  ] as const)("%s with scope %j", (mode, scope, expected) => {
    const next = next_marquee_selection(mode, set("a", "b"), set("b", "c"), scope ? new Set(scope) : null);
    expect([...next].sort()).toEqual(expected);
  });

  it("maps viewport points into scrolled content", () => {
    expect(to_content_point({ x: 150, y: 220 }, { left: 100, top: 200 }, { x: 0, y: 300 }, 1)).toEqual({ x: 50, y: 320 });
    expect(to_content_point({ x: 150, y: 220 }, { left: 100, top: 200 }, { x: 0, y: 300 }, 0.5)).toEqual({ x: 50, y: 170 });
  });

  it("scrolls at most 18 px per frame in the edge bands", () => {
    // visible 0..400: band 28
    expect(auto_scroll_step(200, 0, 400)).toBe(0);
    expect(auto_scroll_step(500, 0, 400)).toBe(18);
    expect(auto_scroll_step(400 - 14, 0, 400)).toBe(9);
    expect(auto_scroll_step(-30, 0, 400)).toBe(-18);
    // a 40 px view has a 10 px band
    expect(auto_scroll_step(35, 0, 40)).toBe(9);
    expect(auto_scroll_step(10, 10, 10)).toBe(0);
  });
});
