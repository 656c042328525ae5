import { describe, expect, it } from "vitest";
import { prefix_window, window_range, type PrefixGeometry, type WindowGeometry } from "./windowing";

describe("gallery window", () => {
  it.each<[string, Partial<WindowGeometry>, ReturnType<typeof window_range>]>([
    // 2000 cards in 5 columns, rows 100 px apart, 600 px on screen
    ["at the top", { scrollTop: 0 }, { start: 0, end: 50, padTop: 0, padBottom: 39000 }],
    ["scrolled into the middle", { scrollTop: 10000 }, { start: 480, end: 550, padTop: 9600, padBottom: 29000 }],
    ["at the bottom", { scrollTop: 39400 }, { start: 1950, end: 2000, padTop: 39000, padBottom: 0 }],
    ["below a header of 250 px", { scrollTop: 10000, gridTop: 250 }, { start: 465, end: 540, padTop: 9300, padBottom: 29200 }],
    ["a short last row", { count: 1998, scrollTop: 39400 }, { start: 1950, end: 1998, padTop: 39000, padBottom: 0 }],
    ["before anything is measured", { pitch: 0 }, { start: 0, end: 2000, padTop: 0, padBottom: 0 }],
  ])("%s", (_, change, expected) => {
    const range = window_range({ count: 2000, columns: 5, pitch: 100, gridTop: 0, scrollTop: 0, viewHeight: 600, overscan: 4, ...change });
    expect(range).toEqual(expected);
    // The padding and the cards left in always add up to every row.
    if (range.end > range.start) expect(range.padTop + range.padBottom + Math.ceil((range.end - range.start) / 5) * 100).toBe(Math.ceil((change.count ?? 2000) / 5) * 100);
  });
});

describe("wrapping chips window", () => {
  it.each<[string, Partial<PrefixGeometry>, ReturnType<typeof prefix_window>]>([
    // 2000 chips, 60 drawn in 300 px, a list 100 px high
    ["the first chips fill two screens: no more", {}, { end: 60, padBottom: 9700 }],
    ["scrolled near the end of the drawn chips: 60 more", { scrollTop: 150 }, { end: 120, padBottom: 9400 }],
    ["too few to fill the list", { drawnHeight: 150 }, { end: 120, padBottom: 4700 }],
    ["the last ones", { end: 1980, drawnHeight: 9900, scrollTop: 9800 }, { end: 2000, padBottom: 0 }],
    ["all drawn", { end: 2000, drawnHeight: 10000 }, { end: 2000, padBottom: 0 }],
    ["not laid out yet", { drawnHeight: 0 }, { end: 60, padBottom: 0 }],
  ])("%s", (_, change, expected) => {
    expect(prefix_window({ count: 2000, end: 60, drawnHeight: 300, scrollTop: 0, viewHeight: 100, step: 60, ...change })).toEqual(expected);
  });
});
