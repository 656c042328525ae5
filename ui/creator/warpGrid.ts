// A placement's mesh warp: rows x cols unit-square points (3k + 1 each way), every third row
// and column a knot line of bicubic Bezier patches, optional pinned inner knots. Pure values:
// every edit returns a new grid, or the very same grid when nothing changes.

export interface UnitPoint {
  x: number;
  y: number;
}

export interface WarpPin {
  row: number;
  col: number;
}

export interface WarpGrid {
  rows: number;
  cols: number;
  points: UnitPoint[];
  pinned?: WarpPin[];
}

export type WarpAxis = "u" | "v";

export type WarpNodeKind = "anchor" | "handle" | "interior";

export interface WarpNode {
  kind: WarpNodeKind;
  edgeIndex: number;
  row: number;
  col: number;
  baseRow: number;
  baseCol: number;
  point: UnitPoint;
  name: string;
}

export interface WarpEnvelope {
  points: UnitPoint[];
  rows: number;
  cols: number;
  bounds: { left: number; top: number; width: number; height: number };
}

export const EDGE_NAMES = ["top", "right", "bottom", "left"] as const;
export const MAX_WARP_SEGMENTS = 6;
const IDENTITY_TOLERANCE = 1e-9;

export function identity_warp_grid(across = 1, down = 1): WarpGrid {
  const cols = 3 * across + 1;
  const rows = 3 * down + 1;
  const points: UnitPoint[] = [];
  for (let r = 0; r < rows; r++) for (let c = 0; c < cols; c++) points.push({ x: c / (cols - 1), y: r / (rows - 1) });
  return { rows, cols, points };
}

export function warp_segments(grid: WarpGrid): { u: number; v: number } {
  return { u: (grid.cols - 1) / 3, v: (grid.rows - 1) / 3 };
}

export function warp_anchor_count(grid: WarpGrid, axis: WarpAxis): number {
  return warp_segments(grid)[axis] - 1;
}

export function edge_axis(edgeIndex: number): WarpAxis {
  return edgeIndex === 0 || edgeIndex === 2 ? "u" : "v";
}

export function is_identity_warp(grid: WarpGrid, tolerance = IDENTITY_TOLERANCE): boolean {
  const { rows, cols, points } = grid;
  if (rows < 2 || cols < 2 || points.length !== rows * cols) return false;
  for (let r = 0; r < rows; r++) {
    for (let c = 0; c < cols; c++) {
      const p = points[r * cols + c]!;
      if (!(Math.abs(p.x - c / (cols - 1)) <= tolerance) || !(Math.abs(p.y - r / (rows - 1)) <= tolerance)) return false;
    }
  }
  return true;
}

function pointAt(grid: WarpGrid, row: number, col: number): UnitPoint {
  const p = row >= 0 && col >= 0 && row < grid.rows && col < grid.cols ? grid.points[row * grid.cols + col] : undefined;
  if (!p) throw new Error(`Warp has no control point at row ${row}, column ${col}`);
  return p;
}

function bernstein(t: number): [number, number, number, number] {
  const s = 1 - t;
  return [s * s * s, 3 * s * s * t, 3 * s * t * t, t * t * t];
}

function clamp01(value: number): number {
  return Math.min(1, Math.max(0, value));
}

export function evaluate_warp(grid: WarpGrid, u: number, v: number): UnitPoint {
  const n = (grid.cols - 1) / 3;
  const m = (grid.rows - 1) / 3;
  const su = clamp01(u) * n;
  const sv = clamp01(v) * m;
  const pc = Math.min(Math.floor(su), n - 1);
  const pr = Math.min(Math.floor(sv), m - 1);
  const bs = bernstein(su - pc);
  const bt = bernstein(sv - pr);
  let x = 0;
  let y = 0;
  for (let r = 0; r < 4; r++) {
    for (let k = 0; k < 4; k++) {
      const p = pointAt(grid, 3 * pr + r, 3 * pc + k);
      const w = bt[r]! * bs[k]!;
      x += w * p.x;
      y += w * p.y;
    }
  }
  return { x, y };
}

function isInteriorKnot(grid: WarpGrid, row: number, col: number): boolean {
  return row % 3 === 0 && col % 3 === 0 && row > 0 && col > 0 && row < grid.rows - 1 && col < grid.cols - 1;
}

/** The inside of the net follows its border (discrete Coons blend); pinned knots stay put. */
export function relax_warp_grid(grid: WarpGrid): WarpGrid {
  const { rows, cols } = grid;
  const points = grid.points.map((p) => ({ x: p.x, y: p.y }));
  const pins = (grid.pinned ?? []).filter((pin) => isInteriorKnot(grid, pin.row, pin.col));
  const targets = pins.map((pin) => ({ ...pointAt(grid, pin.row, pin.col) }));
  const at = (r: number, c: number) => points[r * cols + c]!;
  const tl = at(0, 0);
  const tr = at(0, cols - 1);
  const bl = at(rows - 1, 0);
  const br = at(rows - 1, cols - 1);
  for (let x = 1; x <= rows - 2; x++) {
    const T = x / (rows - 1);
    for (let y = 1; y <= cols - 2; y++) {
      const M = y / (cols - 1);
      const left = at(x, 0);
      const right = at(x, cols - 1);
      const top = at(0, y);
      const bottom = at(rows - 1, y);
      const blend = (key: "x" | "y") =>
        (1 - M) * left[key] +
        M * right[key] +
        (1 - T) * top[key] +
        T * bottom[key] -
        ((1 - M) * (1 - T) * tl[key] + M * (1 - T) * tr[key] + (1 - M) * T * bl[key] + M * T * br[key]);
      points[x * cols + y] = { x: blend("x"), y: blend("y") };
    }
  }
  pins.forEach((pin, i) => {
    const knot = at(pin.row, pin.col);
    const dx = targets[i]!.x - knot.x;
    const dy = targets[i]!.y - knot.y;
    for (let r = pin.row - 1; r <= pin.row + 1; r++) {
      for (let c = pin.col - 1; c <= pin.col + 1; c++) {
        const p = at(r, c);
        points[r * cols + c] = { x: p.x + dx, y: p.y + dy };
      }
    }
  });
  const result: WarpGrid = { rows, cols, points };
  if (pins.length > 0) result.pinned = pins.map((pin) => ({ row: pin.row, col: pin.col }));
  return result;
}

/** The cubic through p0..p3 at t = 0, 1/3, 2/3, 1 as Bezier control values. */
function interpolatingControls(p0: number, p1: number, p2: number, p3: number): [number, number, number, number] {
  return [p0, (-5 * p0 + 18 * p1 - 9 * p2 + 2 * p3) / 6, (2 * p0 - 9 * p1 + 18 * p2 - 5 * p3) / 6, p3];
}

export function set_warp_segments(grid: WarpGrid, axis: WarpAxis, count: number): WarpGrid {
  const segments = warp_segments(grid);
  const wanted = Math.min(MAX_WARP_SEGMENTS, Math.max(1, Math.round(count)));
  if (!Number.isFinite(wanted) || wanted === segments[axis]) return grid;
  const cols = 3 * (axis === "u" ? wanted : segments.u) + 1;
  const rows = 3 * (axis === "v" ? wanted : segments.v) + 1;
  const points: UnitPoint[] = [];
  for (let r = 0; r < rows; r++) for (let j = 0; j < cols; j++) points.push(evaluate_warp(grid, j / (cols - 1), r / (rows - 1)));
  const refit = (indexes: number[]) => {
    for (let k = 0; k + 3 < indexes.length; k += 3) {
      const run = indexes.slice(k, k + 4).map((i) => points[i]!);
      const xs = interpolatingControls(run[0]!.x, run[1]!.x, run[2]!.x, run[3]!.x);
      const ys = interpolatingControls(run[0]!.y, run[1]!.y, run[2]!.y, run[3]!.y);
      for (let q = 0; q < 4; q++) points[indexes[k + q]!] = { x: xs[q]!, y: ys[q]! };
    }
  };
  for (let r = 0; r < rows; r++) refit(Array.from({ length: cols }, (_, j) => r * cols + j));
  for (let j = 0; j < cols; j++) refit(Array.from({ length: rows }, (_, r) => r * cols + j));
  const net: WarpGrid = { rows, cols, points };
  if (!grid.pinned || grid.pinned.length === 0) return relax_warp_grid(net);
  const relaxed = relax_warp_grid(net);
  const pinned: WarpPin[] = [];
  for (let r = 3; r < rows - 1; r += 3) {
    for (let c = 3; c < cols - 1; c += 3) {
      const a = points[r * cols + c]!;
      const b = relaxed.points[r * cols + c]!;
      if (Math.abs(a.x - b.x) > IDENTITY_TOLERANCE || Math.abs(a.y - b.y) > IDENTITY_TOLERANCE) pinned.push({ row: r, col: c });
    }
  }
  return relax_warp_grid(pinned.length > 0 ? { ...net, pinned } : net);
}

export function add_warp_anchor(grid: WarpGrid, edgeIndex: number): WarpGrid {
  const axis = edge_axis(edgeIndex);
  const segments = warp_segments(grid)[axis];
  return segments >= MAX_WARP_SEGMENTS ? grid : set_warp_segments(grid, axis, segments + 1);
}

export function remove_warp_anchor(grid: WarpGrid, edgeIndex: number): WarpGrid {
  const axis = edge_axis(edgeIndex);
  const segments = warp_segments(grid)[axis];
  return segments <= 1 ? grid : set_warp_segments(grid, axis, segments - 1);
}

export function move_warp_node(grid: WarpGrid, row: number, col: number, x: number, y: number): WarpGrid {
  const current = pointAt(grid, row, col);
  const points = grid.points.slice();
  if (isInteriorKnot(grid, row, col)) {
    points[row * grid.cols + col] = { x, y };
    const pinned = (grid.pinned ?? []).slice();
    if (!pinned.some((p) => p.row === row && p.col === col)) pinned.push({ row, col });
    return relax_warp_grid({ rows: grid.rows, cols: grid.cols, points, pinned });
  }
  const dx = x - current.x;
  const dy = y - current.y;
  const shift = (r: number, c: number) => {
    if (r < 0 || c < 0 || r >= grid.rows || c >= grid.cols) return;
    const p = points[r * grid.cols + c]!;
    points[r * grid.cols + c] = { x: p.x + dx, y: p.y + dy };
  };
  shift(row, col);
  const horizontalEdge = (row === 0 || row === grid.rows - 1) && col % 3 === 0;
  const verticalEdge = (col === 0 || col === grid.cols - 1) && row % 3 === 0;
  if (horizontalEdge) {
    shift(row, col - 1);
    shift(row, col + 1);
  } else if (verticalEdge) {
    shift(row - 1, col);
    shift(row + 1, col);
  }
  const next: WarpGrid = { rows: grid.rows, cols: grid.cols, points };
  if (grid.pinned && grid.pinned.length > 0) next.pinned = grid.pinned;
  return relax_warp_grid(next);
}

export function unpin_warp_node(grid: WarpGrid, row: number, col: number): WarpGrid {
  const pins = grid.pinned ?? [];
  if (!pins.some((p) => p.row === row && p.col === col)) return grid;
  const rest = pins.filter((p) => p.row !== row || p.col !== col);
  const next: WarpGrid = { rows: grid.rows, cols: grid.cols, points: grid.points };
  if (rest.length > 0) next.pinned = rest;
  return relax_warp_grid(next);
}

function edgeNode(grid: WarpGrid, edgeIndex: number, row: number, col: number, along: number, horizontal: boolean): WarpNode {
  const edge = EDGE_NAMES[edgeIndex]!;
  const point = pointAt(grid, row, col);
  if (along % 3 === 0) {
    return { kind: "anchor", edgeIndex, row, col, baseRow: row, baseCol: col, point, name: `warp-anchor-${edge}-${row}-${col}` };
  }
  const base = along % 3 === 1 ? along - 1 : along + 1;
  return {
    kind: "handle",
    edgeIndex,
    row,
    col,
    baseRow: horizontal ? row : base,
    baseCol: horizontal ? base : col,
    point,
    name: `warp-handle-${edge}-${row}-${col}`,
  };
}

export function warp_edge_nodes(grid: WarpGrid): WarpNode[] {
  const nodes: WarpNode[] = [];
  for (let j = 1; j <= grid.cols - 2; j++) {
    nodes.push(edgeNode(grid, 0, 0, j, j, true));
    nodes.push(edgeNode(grid, 2, grid.rows - 1, j, j, true));
  }
  for (let r = 1; r <= grid.rows - 2; r++) {
    nodes.push(edgeNode(grid, 1, r, grid.cols - 1, r, false));
    nodes.push(edgeNode(grid, 3, r, 0, r, false));
  }
  return nodes;
}

export function warp_interior_nodes(grid: WarpGrid): WarpNode[] {
  const nodes: WarpNode[] = [];
  for (let r = 3; r < grid.rows - 1; r += 3) {
    for (let c = 3; c < grid.cols - 1; c += 3) {
      nodes.push({ kind: "interior", edgeIndex: -1, row: r, col: c, baseRow: r, baseCol: c, point: pointAt(grid, r, c), name: `warp-interior-${r}-${c}` });
    }
  }
  return nodes;
}

export function is_pinned(grid: WarpGrid, row: number, col: number): boolean {
  return (grid.pinned ?? []).some((p) => p.row === row && p.col === col);
}

const SAMPLES_PER_SEGMENT = 12;

export function sample_warp_edge(grid: WarpGrid, edgeIndex: number): UnitPoint[] {
  const k = warp_segments(grid)[edge_axis(edgeIndex)];
  const count = SAMPLES_PER_SEGMENT * k;
  const out: UnitPoint[] = [];
  for (let i = 0; i <= count; i++) {
    const t = i / count;
    const [u, v] = edgeIndex === 0 ? [t, 0] : edgeIndex === 1 ? [1, t] : edgeIndex === 2 ? [1 - t, 1] : [0, 1 - t];
    out.push(evaluate_warp(grid, u, v));
  }
  return out;
}

export function warp_grid_lines(grid: WarpGrid): { id: string; points: UnitPoint[] }[] {
  const segments = warp_segments(grid);
  const positions = (k: number) => (k === 1 ? [1, 2].map((i) => ({ index: i, total: 3 })) : Array.from({ length: k - 1 }, (_, j) => ({ index: j + 1, total: k })));
  const uLines = positions(segments.u);
  const vLines = positions(segments.v);
  const sampleAlong = (fixed: number, constantU: boolean) => {
    const count = SAMPLES_PER_SEGMENT * (constantU ? segments.v : segments.u);
    return Array.from({ length: count + 1 }, (_, i) => (constantU ? evaluate_warp(grid, fixed, i / count) : evaluate_warp(grid, i / count, fixed)));
  };
  const lines: { id: string; points: UnitPoint[] }[] = [];
  for (let i = 0; i < Math.max(uLines.length, vLines.length); i++) {
    const u = uLines[i];
    if (u) lines.push({ id: `u-${u.index}-${u.total}`, points: sampleAlong(u.index / u.total, true) });
    const v = vLines[i];
    if (v) lines.push({ id: `v-${v.index}-${v.total}`, points: sampleAlong(v.index / v.total, false) });
  }
  return lines;
}

export function warp_envelope(placement: { warp?: WarpGrid }, width = 1, height = 1): WarpEnvelope | null {
  const grid = placement.warp;
  if (!grid || is_identity_warp(grid)) return null;
  return {
    points: grid.points.map((p) => ({ x: p.x * width, y: p.y * height })),
    rows: grid.rows,
    cols: grid.cols,
    bounds: { left: 0, top: 0, width, height },
  };
}

/** Deep copy (a duplicate never shares points or pins with its source). */
export function copy_warp_grid(grid: WarpGrid): WarpGrid {
  const copy: WarpGrid = { rows: grid.rows, cols: grid.cols, points: grid.points.map((p) => ({ x: p.x, y: p.y })) };
  if (grid.pinned && grid.pinned.length > 0) copy.pinned = grid.pinned.map((p) => ({ row: p.row, col: p.col }));
  return copy;
}
