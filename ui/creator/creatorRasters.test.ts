import { describe, expect, it } from "vitest";
import { export_rasters } from "./creatorRasters";

const raster = (n: number) => ({ data: new Uint8Array(4).fill(n), width: 1, height: 1 });

describe("the pixels a creator export draws each placement with", () => {
  it("gives a placement whose own design did not decode the fallback design, as the saved PSD does", () => {
    const own = raster(1);
    const fallback = raster(2);
    const rasters = { fallback, byUrl: new Map([["blob:good", own]]) };
    const placements = [
      { id: "good", design: { previewUrl: "blob:good" } },
      { id: "broken", design: { previewUrl: "blob:broken" } },
      { id: "none" },
    ];
    expect(export_rasters(placements, rasters)).toEqual({ good: own, broken: fallback, none: fallback });
  });

  it("leaves out what has no pixels at all", () => {
    expect(export_rasters([{ id: "a", design: { previewUrl: "blob:x" } }], { fallback: null, byUrl: new Map() })).toEqual({});
  });
});
