import { describe, expect, it } from "vitest";
import { HIT_KEY_OFFSETS, tolerant_hit_shape } from "./konvaHitTolerance";

describe("tolerant hit lookup", () => {
  const registry = { "#0a0b0c": "exact", "#0b0b0c": "red+1", "#0a0a0b": "green-1 blue-1", "#ffffff": "white" };

  it("tries 27 keys, the exact one first and the three-channel ones last", () => {
    expect(HIT_KEY_OFFSETS).toHaveLength(27);
    expect(HIT_KEY_OFFSETS[0]).toEqual([0, 0, 0]);
    expect(HIT_KEY_OFFSETS.slice(1, 7).every((o) => Math.abs(o[0]) + Math.abs(o[1]) + Math.abs(o[2]) === 1)).toBe(true);
    expect(HIT_KEY_OFFSETS.slice(19).every((o) => o.every((c) => c !== 0))).toBe(true);
  });

  it.each([
    ["the exact key", [10, 11, 12, 255], "exact"],
    ["a key one level off in one channel", [11, 11, 12, 255], "red+1"],
    ["the nearest of two candidates", [11, 12, 12, 255], "red+1"],
    ["off by one in two channels", [10, 9, 10, 255], "green-1 blue-1"],
    ["off by two", [10, 11, 14, 255], null],
    ["a partly transparent pixel", [10, 11, 12, 254], null],
    ["channels at the top of their range", [255, 254, 255, 255], "white"],
  ])("%s", (_name, pixel, hit) => {
    expect(tolerant_hit_shape(pixel, registry)).toBe(hit);
  });
});
