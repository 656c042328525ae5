import { describe, expect, it } from "vitest";
import {
  create_placement,
  display_color,
  document_to_unit,
  duplicate_placement,
  edge_outward_normal,
  fit_quad_into_document,
  move_placement_to,
  offset_polyline,
  parse_size_text,
  placement_at_point,
  placement_color,
  placement_outline,
  point_in_polygon,
  projective_mapping,
  quad_centroid,
  rescale_placements,
  resample_size,
  resize_quad_along_axes,
  rotate_quad,
  rotation_handle_point,
  scale_quad_from_corner,
  snap_rotation,
  tint_color,
  unit_to_document,
  client_to_document,
  type Quad,
} from "./geometry";
import { identity_warp_grid, move_warp_node } from "./warpGrid";

function rect(left: number, top: number, w: number, h: number): Quad {
  return [
    { x: left, y: top },
    { x: left + w, y: top },
    { x: left + w, y: top + h },
    { x: left, y: top + h },
  ];
}

function closeQuad(actual: Quad, expected: Quad, digits = 9) {
  actual.forEach((p, i) => {
    expect(p.x).toBeCloseTo(expected[i]!.x, digits);
    expect(p.y).toBeCloseTo(expected[i]!.y, digits);
  });
}

function topEdgeDegrees(q: Quad): number {
  return ((((Math.atan2(q[1].y - q[0].y, q[1].x - q[0].x) * 180) / Math.PI) % 360) + 360) % 360;
}

describe("new placements", () => {
  it.each([
    ["a 2:1 design", { width: 2000, height: 1000 }, rect(430, 215, 140, 70)],
    ["no design", undefined, rect(430, 180, 140, 140)],
    ["a 1:2 design", { width: 500, height: 1000 }, rect(465, 180, 70, 140)],
    ["a design without a size", { width: 0, height: 100 }, rect(430, 180, 140, 140)],
  ])("on a 1000 x 500 document with %s", (_name, design, quad) => {
    const p = create_placement(3, 1000, 500, design);
    closeQuad(p.targetQuad, quad);
    expect(p).toMatchObject({ id: "placement-3", label: "Placement 3", color: "#ef644b", opacity: 0.94, blendMode: "normal", displacement: true });
    expect("warp" in p || "displacementStrength" in p || "alignment" in p || "hidden" in p).toBe(false);
  });

  it("sizes the first placement of a 3000 x 2000 photo for the 2800 x 4200 default design", () => {
    const q = create_placement(1, 3000, 2000, { width: 2800, height: 4200 }).targetQuad;
    expect(q[2].y - q[0].y).toBeCloseTo(560, 9);
    expect(q[1].x - q[0].x).toBeCloseTo(373.333333, 5);
    expect(quad_centroid(q).x).toBeCloseTo(1500, 9);
    expect(quad_centroid(q).y).toBeCloseTo(1000, 9);
  });
});

describe("colours", () => {
  it.each([
    [1, "#139bff"],
    [2, "#0f8f83"],
    [6, "#d97706"],
    [7, "#139bff"],
    [0, "#d97706"],
    [-4, "#0f8f83"],
    [1.5, "#139bff"],
  ])("placement_color(%s) is %s", (n, colour) => expect(placement_color(n)).toBe(colour));

  it.each([
    [0, "#12907f"],
    [9, "#2563eb"],
    [-1, "#12907f"],
    [2.5, "#12907f"],
    [7, "#ca8a04"],
  ])("display_color(%s) is %s", (i, colour) => expect(display_color(i)).toBe(colour));

  it.each([
    [0.15, "#12907f26"],
    [2, "#12907fff"],
    [-1, "#12907f00"],
  ])("tint_color at %s", (a, colour) => expect(tint_color("#12907f", a)).toBe(colour));
});

describe("duplicates", () => {
  const size = { width: 1000, height: 500 };
  const base = { ...create_placement(1, 1000, 500), alignment: "top", displacementBaseWarp: identity_warp_grid(1, 1) };

  it.each([
    ["room on both sides", rect(100, 100, 200, 100), 20, 20],
    ["10 pixels to the right border", rect(690, 100, 300, 100), -20, 20],
    ["as wide as the document", rect(0, 100, 1000, 100), 0, 20],
    ["nearly as wide, more room before", rect(15, 100, 980, 100), -15, 20],
    ["near the bottom right", rect(800, 390, 190, 100), -20, -20],
  ])("%s", (_name, quad, dx, dy) => {
    const copy = duplicate_placement({ ...base, targetQuad: quad }, 4, size);
    closeQuad(copy.targetQuad, quad.map((p) => ({ x: p.x + dx, y: p.y + dy })) as Quad);
    expect(copy).toMatchObject({ id: "placement-4", label: "Placement 1 copy", color: "#7c3aed", alignment: "top" });
    expect(copy.displacementBaseWarp).toBeUndefined();
  });

  it("copies the warp instead of sharing it, and does not move without a document size", () => {
    const warp = move_warp_node(identity_warp_grid(2, 2), 3, 3, 0.4, 0.6);
    const copy = duplicate_placement({ ...base, warp }, 2, { width: 0, height: 500 });
    expect(copy.warp).toEqual(warp);
    expect(copy.warp).not.toBe(warp);
    expect(copy.warp!.points[0]).not.toBe(warp.points[0]);
    expect(copy.warp!.pinned).not.toBe(warp.pinned);
    expect(copy.targetQuad).toEqual(base.targetQuad);
  });
});

describe("fitting into the document", () => {
  it("scales a 1200-pixel quad about its centroid into a 1000-pixel document, then moves it inside", () => {
    const quad = rect(-300, 100, 1200, 200);
    const fitted = fit_quad_into_document(quad, 1000, 800);
    // 1000/1200 about (300, 200) gives -200 ... 800, then 200 pixels to the right.
    closeQuad(fitted, rect(0, 200 - 500 / 6, 1000, 1000 / 6));
  });

  it.each([
    ["it is inside", rect(10, 10, 100, 100), 500],
    ["the size is invalid", rect(-50, 10, 100, 100), Number.NaN],
  ])("returns the same quad when %s", (_name, quad, width) => {
    expect(fit_quad_into_document(quad, width, 500)).toBe(quad);
  });

  it("moves a quad that sticks out back in", () => {
    closeQuad(fit_quad_into_document(rect(450, -20, 100, 100), 500, 500), rect(400, 0, 100, 100));
  });
});

describe("document change", () => {
  const placements = [{ ...create_placement(1, 1000, 1000), targetQuad: rect(100, 100, 200, 200) }];

  it("keeps factor 1 from 1000 x 1000 to 2000 x 1000 and moves every quad 500 pixels right", () => {
    const next = rescale_placements(placements, { width: 1000, height: 1000 }, { width: 2000, height: 1000 });
    closeQuad(next[0]!.targetQuad, rect(600, 100, 200, 200));
  });

  it("halves about the centres", () => {
    const next = rescale_placements(placements, { width: 1000, height: 1000 }, { width: 500, height: 800 });
    closeQuad(next[0]!.targetQuad, rect(50, 200, 100, 100));
  });

  it.each([
    ["the same size", { width: 1000, height: 1000 }, { width: 1000, height: 1000 }],
    ["an invalid old size", { width: 0, height: 1000 }, { width: 500, height: 500 }],
    ["a zero new size", { width: 1000, height: 1000 }, { width: 0, height: 500 }],
  ])("returns the very same list for %s", (_name, from, to) => {
    expect(rescale_placements(placements, from, to)).toBe(placements);
  });
});

describe("moving and reshaping", () => {
  it("moves the centroid to a point", () => {
    const p = move_placement_to({ ...create_placement(1, 1000, 500), targetQuad: rect(0, 0, 100, 50) }, 300, 200);
    closeQuad(p.targetQuad, rect(250, 175, 100, 50));
  });

  it.each([
    ["follows the projection on the diagonal", 2, 300, 300, rect(0, 0, 300, 300)],
    ["stops 8 pixels from the opposite corner along the diagonal", 2, -50, -50, rect(0, 0, 8 / Math.SQRT2, 8 / Math.SQRT2)],
    ["halves with the pointer halfway along the diagonal", 0, 50, 50, rect(50, 50, 50, 50)],
  ])("a uniform scale drag %s", (_name, corner, x, y, expected) => {
    closeQuad(scale_quad_from_corner(rect(0, 0, 100, 100), corner, x, y), expected);
  });

  it("leaves a quad with a zero diagonal alone", () => {
    const q = rect(10, 10, 0, 0);
    expect(scale_quad_from_corner(q, 0, 50, 50)).toBe(q);
  });

  it.each([
    ["changes width and height independently and keeps the bottom-right corner", 0, 50, 80, rect(50, 80, 250, 120)],
    ["past the opposite corner leaves 8 x 8 at that corner", 0, 500, 500, rect(292, 192, 8, 8)],
  ])("a resize drag of the top-left corner %s", (_name, corner, x, y, expected) => {
    closeQuad(resize_quad_along_axes(rect(100, 100, 200, 100), corner, x, y), expected);
  });

  it.each([
    ["a non-finite pointer", rect(0, 0, 10, 10), Number.NaN],
    ["a collapsed quad", rect(0, 0, 10, 0), 5],
  ])("a resize with %s changes nothing", (_name, quad, x) => {
    expect(resize_quad_along_axes(quad, 2, x, 20)).toBe(quad);
  });

  it("rotates clockwise on screen about the centroid", () => {
    closeQuad(rotate_quad(rect(0, 0, 100, 100), Math.PI / 2), [
      { x: 100, y: 0 },
      { x: 100, y: 100 },
      { x: 0, y: 100 },
      { x: 0, y: 0 },
    ]);
  });

  it.each([
    [3, 20, true, 30],
    [3, 20, false, 23],
    [0, -10, true, 345],
    [350, 12, true, 0],
  ])("a top edge at %s degrees turned by %s (snap %s) ends at %s", (start, delta, snap, end) => {
    const quad = rotate_quad(rect(0, 0, 100, 60), (start * Math.PI) / 180);
    const turned = rotate_quad(quad, snap_rotation(quad, (delta * Math.PI) / 180, snap));
    expect(Math.abs(((topEdgeDegrees(turned) - end + 540) % 360) - 180)).toBeLessThan(1e-6);
  });

  it("puts the rotation handle outside the top edge, also on a quad drawn counter-clockwise", () => {
    expect(rotation_handle_point(rect(0, 100, 100, 50), 34)).toEqual({ x: 50, y: 66 });
    const flipped: Quad = [
      { x: 0, y: 150 },
      { x: 100, y: 150 },
      { x: 100, y: 100 },
      { x: 0, y: 100 },
    ];
    expect(edge_outward_normal(flipped, 0)).toEqual({ x: 0, y: 1 });
    expect(edge_outward_normal(rect(0, 0, 0, 10), 0)).toEqual({ x: 0, y: 0 });
  });
});

describe("mapping between the document and the unit square", () => {
  const perspective: Quad = [
    { x: 10, y: 20 },
    { x: 200, y: 40 },
    { x: 180, y: 220 },
    { x: 30, y: 160 },
  ];

  it.each([
    [0, 0],
    [1, 0],
    [1, 1],
    [0, 1],
    [0.25, 0.75],
  ])("round-trips (%s, %s) through a perspective quad", (u, v) => {
    const p = unit_to_document(perspective, { x: u, y: v });
    const back = document_to_unit(perspective, p.x, p.y)!;
    expect(back.x).toBeCloseTo(u, 9);
    expect(back.y).toBeCloseTo(v, 9);
  });

  it("is affine on a parallelogram and fails on three corners in a line", () => {
    expect(projective_mapping(rect(10, 20, 100, 50))).toMatchObject({ a: 100, b: 0, c: 10, d: 0, e: 50, f: 20, g: 0, h: 0 });
    const degenerate: Quad = [
      { x: 0, y: 0 },
      { x: 10, y: 0 },
      { x: 10, y: 0 },
      { x: 0, y: 5 },
    ];
    expect(() => projective_mapping(degenerate)).toThrow("Degenerate quad: cannot build perspective mapping");
    expect(document_to_unit(degenerate, 1, 1)).toBeNull();
    expect(placement_outline({ targetQuad: degenerate })).toEqual([]);
  });

  it.each([
    [{ zoom: 0.5, x: 24, y: 24 }, 124, 74, { x: 200, y: 100 }],
    [{ zoom: 0, x: 0, y: 0 }, 1, 1, null],
    [{ zoom: Number.NaN, x: 0, y: 0 }, 1, 1, null],
  ])("client_to_document with %o", (view, cx, cy, expected) => {
    expect(client_to_document({ left: 0, top: 0 }, view, cx, cy)).toEqual(expected);
  });
});

describe("hit testing", () => {
  const a = { id: "a", targetQuad: rect(0, 0, 100, 100) };
  const b = { id: "b", targetQuad: rect(50, 50, 100, 100) };

  it.each([
    [75, 75, "b"],
    [25, 25, "a"],
    [140, 140, "b"],
    [200, 200, null],
  ])("at (%s, %s) the topmost placement is %s", (x, y, id) => {
    expect(placement_at_point([a, b], x, y)?.id ?? null).toBe(id);
  });

  it("hits a warped bulge outside the plain quad", () => {
    // Pull the top edge's middle anchor up by 40 % of the height.
    const warp = move_warp_node(identity_warp_grid(2, 2), 0, 3, 0.5, -0.4);
    const bulged = { id: "w", targetQuad: rect(0, 100, 100, 100), warp };
    expect(placement_at_point([bulged], 50, 85)?.id).toBe("w");
    expect(placement_at_point([{ ...bulged, warp: undefined }], 50, 85)).toBeNull();
  });

  it.each([
    [[0, 0, 10, 0], 1, 0, false],
    [[0, 0, 10, 0, 10, 10, 0, 10], 5, 5, true],
    [[0, 0, 10, 0, 10, 10, 0, 10], 15, 5, false],
    // Even-odd: the inner square of a doubled outline is outside.
    [[0, 0, 10, 0, 10, 10, 0, 10, 0, 0, 2, 2, 8, 2, 8, 8, 2, 8, 2, 2], 5, 5, false],
  ])("point_in_polygon(%j, %s, %s) is %s", (flat, x, y, inside) => {
    expect(point_in_polygon(flat, x, y)).toBe(inside);
  });

  it("offsets a clockwise square outward by the distance with mitred corners", () => {
    const round = (values: number[]) => values.map((v) => Math.round(v * 1e9) / 1e9 + 0);
    expect(round(offset_polyline([0, 0, 10, 0, 10, 10, 0, 10], 1, true))).toEqual([-1, -1, 11, -1, 11, 11, -1, 11]);
    expect(round(offset_polyline([0, 0, 0, 10, 10, 10, 10, 0], 1, true))).toEqual([-1, -1, -1, 11, 11, 11, 11, -1]);
    // An open line's ends use their one normal.
    expect(round(offset_polyline([0, 0, 10, 0, 10, 10], 2, false))).toEqual([0, -2, 12, -2, 12, 10]);
  });
});

describe("typed canvas size", () => {
  it.each([
    ["1,5", 1.5],
    [" 200 ", 200],
    [".5", 0.5],
    ["12.", null],
    ["abc", null],
    ["0", null],
    ["-5", null],
    ["1e3", null],
  ])("parses %j as %s", (text, value) => expect(parse_size_text(text)).toBe(value));

  it.each([
    ["1.5 unlocked clamps to 16", "width", 1.5, false, { width: 16, height: 500 }],
    ["width 20 locked", "width", 20, true, { width: 32, height: 16 }],
    ["width 2000 locked", "width", 2000, true, { width: 2000, height: 1000 }],
    ["height 40000 locked", "height", 40000, true, { width: 30000, height: 15000 }],
    ["height 250.4 unlocked", "height", 250.4, false, { width: 1000, height: 250 }],
    ["the current width", "width", 1000, true, null],
  ] as const)("on 1000 x 500: %s", (_name, axis, value, lock, expected) => {
    expect(resample_size({ width: 1000, height: 500 }, axis, value, lock)).toEqual(expected);
  });
});
