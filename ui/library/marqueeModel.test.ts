import { describe, expect, it } from "vitest";
import {
  auto_scroll_step,
  has_started,
  items_meeting,
  marquee_mode,
  next_marquee_selection,
  rect_from_points,
  rects_meet,
  row_index,
  to_content_point,
  type Rect,
} from "./marqueeModel";

const set = (...keys: string[]) => new Set(keys);

describe("marquee model", () => {
  it("finds the cards a band meets by their rows, as a pass over every card would", () => {
    // a grid of uneven rows (a tall card in the middle row), given out of order
    const cards: { key: string; rect: Rect }[] = [];
    for (let row = 0; row < 6; row++) {
      for (let col = 0; col < 5; col++) {
        const top = row * 110;
        const tall = row === 2 && col === 3 ? 150 : 100;
        cards.push({ key: `${row}:${col}`, rect: { left: col * 110, top, right: col * 110 + 100, bottom: top + tall } });
      }
    }
    const index = row_index([...cards].reverse());
    const bands: Rect[] = [
      { left: 0, top: 0, right: 5, bottom: 5 },
      { left: 150, top: 105, right: 380, bottom: 108 }, // in the gap under row 0: none
      { left: 340, top: 325, right: 360, bottom: 329 }, // only the tall card reaches below its row
      { left: 0, top: 100, right: 550, bottom: 330 }, // touching edges
      { left: -10, top: -10, right: 9999, bottom: 9999 },
      { left: 600, top: 0, right: 700, bottom: 700 },
    ];
    for (const band of bands) {
      const brute = cards.filter((c) => rects_meet(band, c.rect)).map((c) => c.key).sort();
      expect(items_meeting(index, band).map((c) => c.key).sort()).toEqual(brute);
    }
    expect(items_meeting(index, bands[2]!).map((c) => c.key)).toEqual(["2:3"]);
    expect(items_meeting(row_index([]), bands[4]!)).toEqual([]);
  });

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
