import { describe, expect, it } from "vitest";
import {
  add_warp_anchor,
  evaluate_warp,
  identity_warp_grid,
  is_identity_warp,
  move_warp_node,
  relax_warp_grid,
  remove_warp_anchor,
  sample_warp_edge,
  set_warp_segments,
  unpin_warp_node,
  warp_anchor_count,
  warp_edge_nodes,
  warp_envelope,
  warp_grid_lines,
  warp_interior_nodes,
  warp_segments,
  type WarpGrid,
} from "./warpGrid";

function at(grid: WarpGrid, row: number, col: number) {
  return grid.points[row * grid.cols + col]!;
}

function closeGrid(actual: WarpGrid, expected: WarpGrid, digits = 9) {
  expect([actual.rows, actual.cols]).toEqual([expected.rows, expected.cols]);
  actual.points.forEach((p, i) => {
    expect(p.x).toBeCloseTo(expected.points[i]!.x, digits);
    expect(p.y).toBeCloseTo(expected.points[i]!.y, digits);
  });
}

describe("grid basics", () => {
  it.each([
    [1, 1, 4, 4, 0, 0],
    [2, 2, 7, 7, 1, 1],
    [3, 1, 4, 10, 2, 0],
    [6, 5, 16, 19, 5, 4],
  ])("identity_warp_grid(%s, %s) is %s x %s with %s and %s anchors", (n, m, rows, cols, au, av) => {
    const g = identity_warp_grid(n, m);
    expect([g.rows, g.cols, g.points.length]).toEqual([rows, cols, rows * cols]);
    expect(warp_segments(g)).toEqual({ u: n, v: m });
    expect([warp_anchor_count(g, "u"), warp_anchor_count(g, "v")]).toEqual([au, av]);
    expect(is_identity_warp(g)).toBe(true);
    expect(g.pinned).toBeUndefined();
  });

  it.each([
    [5e-10, true],
    [2e-9, false],
  ])("a point off by %s counts as identity: %s", (offset, identity) => {
    const g = identity_warp_grid(1, 1);
    g.points[5] = { x: g.points[5]!.x + offset, y: g.points[5]!.y };
    expect(is_identity_warp(g)).toBe(identity);
  });

  it("evaluates the identity surface as the unit square, clamped", () => {
    const g = identity_warp_grid(3, 2);
    expect(evaluate_warp(g, 0.3, 0.7).x).toBeCloseTo(0.3, 12);
    expect(evaluate_warp(g, 0.3, 0.7).y).toBeCloseTo(0.7, 12);
    expect(evaluate_warp(g, -1, 2)).toEqual({ x: 0, y: 1 });
  });

  it("names a missing control point", () => {
    expect(() => move_warp_node(identity_warp_grid(1, 1), 4, 0, 0, 0)).toThrow("Warp has no control point at row 4, column 0");
  });

  it("has no envelope without a warp or with an identity one, else the points scaled", () => {
    expect(warp_envelope({})).toBeNull();
    expect(warp_envelope({ warp: identity_warp_grid(2, 2) })).toBeNull();
    const warp = move_warp_node(identity_warp_grid(1, 1), 0, 1, 0.5, -0.1);
    const e = warp_envelope({ warp }, 200, 100)!;
    expect(e.bounds).toEqual({ left: 0, top: 0, width: 200, height: 100 });
    expect(e.points[1]).toEqual({ x: 100, y: -10 });
  });
});

describe("segments and anchors", () => {
  it.each([
    ["count 7 gives 6 segments", "u", 7, 6],
    ["count 0 gives 1 segment", "v", 0, 1],
    ["count 2.6 gives 3", "u", 2.6, 3],
  ] as const)("%s", (_name, axis, count, segments) => {
    expect(warp_segments(set_warp_segments(identity_warp_grid(2, 2), axis, count))[axis]).toBe(segments);
  });

  it("returns the very same grid for the current count and at the limits", () => {
    const g = identity_warp_grid(2, 2);
    expect(set_warp_segments(g, "u", 2)).toBe(g);
    const six = identity_warp_grid(6, 1);
    expect(add_warp_anchor(six, 0)).toBe(six);
    expect(remove_warp_anchor(six, 1)).toBe(six);
  });

  it("goes from 1 to 2 segments on an identity grid to the identity grid of 2 segments, unpinned", () => {
    const two = add_warp_anchor(identity_warp_grid(1, 1), 2);
    closeGrid(two, identity_warp_grid(2, 1), 12);
    expect(two.pinned).toBeUndefined();
  });

  it("resamples a bent surface onto a finer net that passes through the same points", () => {
    const bent = move_warp_node(identity_warp_grid(2, 2), 0, 3, 0.5, -0.2);
    const finer = set_warp_segments(bent, "u", 3);
    for (const u of [0, 1 / 3, 2 / 3, 1]) {
      expect(evaluate_warp(finer, u, 0).x).toBeCloseTo(evaluate_warp(bent, u, 0).x, 9);
      expect(evaluate_warp(finer, u, 0).y).toBeCloseTo(evaluate_warp(bent, u, 0).y, 9);
    }
  });

  it("keeps a moved pin as a pin of the new net", () => {
    const pinned = move_warp_node(identity_warp_grid(2, 2), 3, 3, 0.6, 0.45);
    const finer = set_warp_segments(pinned, "v", 4);
    expect(finer.pinned?.length).toBeGreaterThan(0);
    expect(set_warp_segments(identity_warp_grid(2, 2), "v", 4).pinned).toBeUndefined();
  });
});

describe("moving nodes", () => {
  const starter = identity_warp_grid(2, 2);

  it("pins a dragged interior knot, which carries its eight neighbours", () => {
    const g = move_warp_node(starter, 3, 3, 0.6, 0.4);
    expect(g.pinned).toEqual([{ row: 3, col: 3 }]);
    expect(at(g, 3, 3)).toEqual({ x: 0.6, y: 0.4 });
    expect(at(g, 2, 2).x).toBeCloseTo(2 / 6 + 0.1, 12);
    expect(at(g, 2, 2).y).toBeCloseTo(2 / 6 - 0.1, 12);
    expect(at(g, 1, 1).x).toBeCloseTo(1 / 6, 12);
  });

  it("returns the knot and its neighbours to the Coons position when unpinned", () => {
    const bentTop = move_warp_node(starter, 0, 3, 0.5, -0.3);
    const pinned = move_warp_node(bentTop, 3, 3, 0.7, 0.7);
    const released = unpin_warp_node(pinned, 3, 3);
    expect(released.pinned).toBeUndefined();
    closeGrid(released, relax_warp_grid({ rows: 7, cols: 7, points: pinned.points }), 12);
    closeGrid(released, bentTop, 12);
    expect(unpin_warp_node(bentTop, 3, 3)).toBe(bentTop);
  });

  it.each([
    ["a top anchor moves its two handles", 0, 3, [[0, 2], [0, 4]], []],
    ["a left anchor moves its two handles", 3, 0, [[2, 0], [4, 0]], []],
    ["a handle moves alone", 0, 2, [], [[0, 1], [0, 3]]],
  ])("%s", (_name, row, col, moved, still) => {
    const g = move_warp_node(starter, row, col, at(starter, row, col).x + 0.05, at(starter, row, col).y - 0.1);
    for (const [r, c] of moved) {
      expect(at(g, r!, c!).x - at(starter, r!, c!).x).toBeCloseTo(0.05, 12);
      expect(at(g, r!, c!).y - at(starter, r!, c!).y).toBeCloseTo(-0.1, 12);
    }
    for (const [r, c] of still) expect(at(g, r!, c!)).toEqual(at(starter, r!, c!));
    expect(at(g, 0, 0)).toEqual({ x: 0, y: 0 });
  });

  it("keeps a pinned knot in place while the top anchor bends the edge and the inside follows", () => {
    const pinned = move_warp_node(starter, 3, 3, 0.55, 0.5);
    const bent = move_warp_node(pinned, 0, 3, 0.5, -0.3);
    expect(at(bent, 3, 3)).toEqual({ x: 0.55, y: 0.5 });
    expect(at(bent, 1, 3).y).toBeLessThan(at(pinned, 1, 3).y);
    expect(bent.pinned).toEqual([{ row: 3, col: 3 }]);
  });

  it("drops pins that are not interior knots when relaxing", () => {
    const g = relax_warp_grid({ ...identity_warp_grid(2, 2), pinned: [{ row: 0, col: 3 }, { row: 2, col: 3 }] });
    expect(g.pinned).toBeUndefined();
  });
});

describe("node lists and curves", () => {
  it("lists edge anchors and handles of the starter net without its corners, then the inner knot", () => {
    const g = identity_warp_grid(2, 2);
    const nodes = warp_edge_nodes(g);
    expect(nodes.map((n) => n.name)).toEqual([
      "warp-handle-top-0-1",
      "warp-handle-bottom-6-1",
      "warp-handle-top-0-2",
      "warp-handle-bottom-6-2",
      "warp-anchor-top-0-3",
      "warp-anchor-bottom-6-3",
      "warp-handle-top-0-4",
      "warp-handle-bottom-6-4",
      "warp-handle-top-0-5",
      "warp-handle-bottom-6-5",
      "warp-handle-right-1-6",
      "warp-handle-left-1-0",
      "warp-handle-right-2-6",
      "warp-handle-left-2-0",
      "warp-anchor-right-3-6",
      "warp-anchor-left-3-0",
      "warp-handle-right-4-6",
      "warp-handle-left-4-0",
      "warp-handle-right-5-6",
      "warp-handle-left-5-0",
    ]);
    expect(nodes.map((n) => [n.baseRow, n.baseCol]).slice(0, 5)).toEqual([
      [0, 0],
      [6, 0],
      [0, 3],
      [6, 3],
      [0, 3],
    ]);
    expect(nodes[11]).toMatchObject({ kind: "handle", edgeIndex: 3, baseRow: 0, baseCol: 0 });
    expect(warp_interior_nodes(g)).toEqual([
      { kind: "interior", edgeIndex: -1, row: 3, col: 3, baseRow: 3, baseCol: 3, point: { x: 0.5, y: 0.5 }, name: "warp-interior-3-3" },
    ]);
    expect(warp_interior_nodes(identity_warp_grid(1, 1))).toEqual([]);
  });

  it.each([
    [0, 25, { x: 0, y: 0 }, { x: 1, y: 0 }],
    [1, 13, { x: 1, y: 0 }, { x: 1, y: 1 }],
    [2, 25, { x: 1, y: 1 }, { x: 0, y: 1 }],
    [3, 13, { x: 0, y: 1 }, { x: 0, y: 0 }],
  ])("edge %s has %s clockwise samples", (edge, count, first, last) => {
    const samples = sample_warp_edge(identity_warp_grid(2, 1), edge);
    expect(samples).toHaveLength(count);
    expect(samples[0]).toEqual(first);
    expect(samples[count - 1]).toEqual(last);
  });

  it.each([
    [1, 1, ["u-1-3", "v-1-3", "u-2-3", "v-2-3"]],
    [3, 1, ["u-1-3", "v-1-3", "u-2-3", "v-2-3"]],
    [4, 2, ["u-1-4", "v-1-2", "u-2-4", "u-3-4"]],
  ])("grid lines of %s x %s segments", (n, m, ids) => {
    const lines = warp_grid_lines(identity_warp_grid(n, m));
    expect(lines.map((l) => l.id)).toEqual(ids);
    expect(lines[0]!.points).toHaveLength(12 * m + 1);
    expect(lines[1]!.points).toHaveLength(12 * n + 1);
  });
});
