// Placement geometry of the mockup creator: quads in document pixels, their mapping to the unit
// square, fitting them into the document, the drags that change them, hit testing and the
// typed canvas resample. Pure: a function that changes nothing returns its very input.

import { copy_warp_grid, evaluate_warp, is_identity_warp, sample_warp_edge, type UnitPoint, type WarpGrid } from "./warpGrid";

export interface Point {
  x: number;
  y: number;
}
export type Quad = [Point, Point, Point, Point];
export interface Size {
  width: number;
  height: number;
}
export interface Bounds {
  left: number;
  top: number;
  right: number;
  bottom: number;
}
export interface ProjectiveMapping {
  a: number;
  b: number;
  c: number;
  d: number;
  e: number;
  f: number;
  g: number;
  h: number;
}
export interface ViewTransform {
  zoom: number;
  x: number;
  y: number;
}
export interface ViewportRect {
  left: number;
  top: number;
}

/** The geometry-owned fields of a creator placement. */
export interface PlacementGeometry {
  id: string;
  label: string;
  color: string;
  targetQuad: Quad;
  warp?: WarpGrid;
  displacementBaseWarp?: WarpGrid;
}

/** A placement as `create_placement` makes it. */
export interface NewPlacement extends PlacementGeometry {
  opacity: number;
  blendMode: "normal";
  displacement: boolean;
}

export const CORNER_NAMES = ["top-left", "top-right", "bottom-right", "bottom-left"] as const;
export const DEGENERATE_QUAD_MESSAGE = "Degenerate quad: cannot build perspective mapping";
const MIN_HANDLE_DISTANCE = 8;

export function is_valid_size(width: number, height: number): boolean {
  return Number.isFinite(width) && Number.isFinite(height) && width > 0 && height > 0;
}

export function quad_centroid(quad: readonly Point[]): Point {
  let x = 0;
  let y = 0;
  for (const p of quad) {
    x += p.x;
    y += p.y;
  }
  return { x: x / quad.length, y: y / quad.length };
}

export function point_bounds(points: readonly Point[]): Bounds {
  let left = Infinity;
  let top = Infinity;
  let right = -Infinity;
  let bottom = -Infinity;
  for (const p of points) {
    left = Math.min(left, p.x);
    top = Math.min(top, p.y);
    right = Math.max(right, p.x);
    bottom = Math.max(bottom, p.y);
  }
  return { left, top, right, bottom };
}

function mapQuad(quad: Quad, f: (p: Point) => Point): Quad {
  return [f(quad[0]), f(quad[1]), f(quad[2]), f(quad[3])];
}

export function projective_mapping(quad: Quad): ProjectiveMapping {
  const [p0, p1, p2, p3] = quad;
  if (!quad.every((p) => Number.isFinite(p.x) && Number.isFinite(p.y))) throw new Error(DEGENERATE_QUAD_MESSAGE);
  const sx = p0.x - p1.x + p2.x - p3.x;
  const sy = p0.y - p1.y + p2.y - p3.y;
  let m: ProjectiveMapping;
  if (Math.abs(sx) < 1e-9 && Math.abs(sy) < 1e-9) {
    m = { a: p1.x - p0.x, b: p3.x - p0.x, c: p0.x, d: p1.y - p0.y, e: p3.y - p0.y, f: p0.y, g: 0, h: 0 };
  } else {
    const dx1 = p1.x - p2.x;
    const dx2 = p3.x - p2.x;
    const dy1 = p1.y - p2.y;
    const dy2 = p3.y - p2.y;
    const den = dx1 * dy2 - dx2 * dy1;
    if (!(Math.abs(den) >= 1e-12)) throw new Error(DEGENERATE_QUAD_MESSAGE);
    const g = (sx * dy2 - dx2 * sy) / den;
    const h = (dx1 * sy - sx * dy1) / den;
    m = { a: p1.x - p0.x + g * p1.x, b: p3.x - p0.x + h * p3.x, c: p0.x, d: p1.y - p0.y + g * p1.y, e: p3.y - p0.y + h * p3.y, f: p0.y, g, h };
  }
  if (!Object.values(m).every(Number.isFinite)) throw new Error(DEGENERATE_QUAD_MESSAGE);
  return m;
}

export function apply_mapping(m: ProjectiveMapping, u: number, v: number): Point {
  const w = m.g * u + m.h * v + 1;
  return { x: (m.a * u + m.b * v + m.c) / w, y: (m.d * u + m.e * v + m.f) / w };
}

/** The mapping of a quad, or null when it is degenerate. */
export function try_mapping(quad: Quad): ProjectiveMapping | null {
  try {
    return projective_mapping(quad);
  } catch {
    return null;
  }
}

export function unit_to_document(quad: Quad, unit: UnitPoint): Point {
  return apply_mapping(projective_mapping(quad), unit.x, unit.y);
}

export function invert_mapping(m: ProjectiveMapping, x: number, y: number): UnitPoint | null {
  const a11 = m.a - x * m.g;
  const a12 = m.b - x * m.h;
  const a21 = m.d - y * m.g;
  const a22 = m.e - y * m.h;
  const r1 = x - m.c;
  const r2 = y - m.f;
  const det = a11 * a22 - a12 * a21;
  if (!(Math.abs(det) >= 1e-12)) return null;
  const u = (r1 * a22 - a12 * r2) / det;
  const v = (a11 * r2 - r1 * a21) / det;
  return Number.isFinite(u) && Number.isFinite(v) ? { x: u, y: v } : null;
}

export function document_to_unit(quad: Quad, x: number, y: number): UnitPoint | null {
  const m = try_mapping(quad);
  return m ? invert_mapping(m, x, y) : null;
}

// ---- placements -------------------------------------------------------------------------

const PLACEMENT_COLORS = ["#139bff", "#0f8f83", "#ef644b", "#7c3aed", "#1d7a99", "#d97706"];
const DISPLAY_COLORS = ["#12907f", "#2563eb", "#ea580c", "#db2777", "#7c3aed", "#0891b2", "#dc2626", "#ca8a04"];

export function placement_color(n: number): string {
  return PLACEMENT_COLORS[(((n - 1) % 6) + 6) % 6] ?? "#139bff";
}

export function display_color(index: number): string {
  const i = Number.isInteger(index) && index >= 0 ? index : 0;
  return DISPLAY_COLORS[i % 8]!;
}

export function tint_color(color: string, alpha: number): string {
  const a = Math.min(1, Math.max(0, Number.isFinite(alpha) ? alpha : 0));
  return color + Math.round(a * 255).toString(16).padStart(2, "0");
}

export function create_placement(n: number, width: number, height: number, design?: { width?: number; height?: number } | null): NewPlacement {
  const s = 0.28 * Math.min(width, height);
  const dw = design?.width;
  const dh = design?.height;
  const r = dw !== undefined && dh !== undefined && dw > 0 && dh > 0 ? dw / dh : NaN;
  let w = s;
  let h = s;
  if (Number.isFinite(r) && r !== 1) {
    if (r > 1) h = s / r;
    else w = s * r;
  }
  const left = width / 2 - w / 2;
  const top = height / 2 - h / 2;
  const quad: Quad = [
    { x: left, y: top },
    { x: left + w, y: top },
    { x: left + w, y: top + h },
    { x: left, y: top + h },
  ];
  return {
    id: `placement-${n}`,
    label: `Placement ${n}`,
    color: placement_color(n),
    opacity: 0.94,
    blendMode: "normal",
    displacement: true,
    targetQuad: fit_quad_into_document(quad, width, height),
  };
}

function duplicateShift(low: number, high: number, size: number, d: number): number {
  if (d === 0) return 0;
  if (high + d <= size) return d;
  if (low - d >= 0) return -d;
  const after = Math.max(0, size - high);
  const before = Math.max(0, low);
  return after >= before ? after : -before;
}

export function duplicate_placement<P extends PlacementGeometry>(placement: P, n: number, size: Size): P {
  const d = is_valid_size(size.width, size.height) ? 0.04 * Math.min(size.width, size.height) : 0;
  const b = point_bounds(placement.targetQuad);
  const dx = duplicateShift(b.left, b.right, size.width, d);
  const dy = duplicateShift(b.top, b.bottom, size.height, d);
  const { displacementBaseWarp: _dropped, ...rest } = placement;
  const copy = {
    ...rest,
    id: `placement-${n}`,
    label: `${placement.label} copy`,
    color: placement_color(n),
    targetQuad: translate_quad(placement.targetQuad, dx, dy),
  } as P;
  if (placement.warp) copy.warp = copy_warp_grid(placement.warp);
  return copy;
}

export function fit_quad_into_document(quad: Quad, width: number, height: number): Quad {
  if (!is_valid_size(width, height)) return quad;
  let fitted = quad;
  let b = point_bounds(quad);
  const bw = b.right - b.left;
  const bh = b.bottom - b.top;
  const k = Math.min(1, bw > 0 ? width / bw : 1, bh > 0 ? height / bh : 1);
  if (k < 1) {
    const c = quad_centroid(quad);
    fitted = mapQuad(quad, (p) => ({ x: c.x + (p.x - c.x) * k, y: c.y + (p.y - c.y) * k }));
    b = point_bounds(fitted);
  }
  const dx = b.left < 0 ? -b.left : b.right > width ? width - b.right : 0;
  const dy = b.top < 0 ? -b.top : b.bottom > height ? height - b.bottom : 0;
  if (dx === 0 && dy === 0) return fitted;
  return translate_quad(fitted, dx, dy);
}

export function rescale_placements<P extends PlacementGeometry>(placements: readonly P[], oldSize: Size, newSize: Size): readonly P[] {
  if (placements.length === 0 || !is_valid_size(oldSize.width, oldSize.height)) return placements;
  const a = Math.min(newSize.width / oldSize.width, newSize.height / oldSize.height);
  if (!Number.isFinite(a) || a <= 0) return placements;
  const sameCentre = newSize.width / 2 === oldSize.width / 2 && newSize.height / 2 === oldSize.height / 2;
  const mapped = a === 1 && sameCentre;
  let changed = false;
  const next = placements.map((p) => {
    let quad = p.targetQuad;
    let moved = p;
    if (!mapped) {
      quad = mapQuad(quad, (c) => ({ x: newSize.width / 2 + (c.x - oldSize.width / 2) * a, y: newSize.height / 2 + (c.y - oldSize.height / 2) * a }));
      moved = { ...p, targetQuad: quad };
    }
    const fitted = fit_quad_into_document(quad, newSize.width, newSize.height);
    if (fitted !== quad) moved = { ...p, targetQuad: fitted };
    if (moved !== p) changed = true;
    return moved;
  });
  return changed ? next : placements;
}

export function translate_quad(quad: Quad, dx: number, dy: number): Quad {
  return mapQuad(quad, (p) => ({ x: p.x + dx, y: p.y + dy }));
}

export function move_placement_to<P extends PlacementGeometry>(placement: P, x: number, y: number): P {
  const c = quad_centroid(placement.targetQuad);
  return { ...placement, targetQuad: translate_quad(placement.targetQuad, x - c.x, y - c.y) };
}

export function set_quad_corner<P extends PlacementGeometry>(placement: P, corner: number, x: number, y: number): P {
  const quad = placement.targetQuad.slice() as Quad;
  quad[corner] = { x, y };
  return { ...placement, targetQuad: quad };
}

export function scale_quad_from_corner(quad: Quad, corner: number, x: number, y: number): Quad {
  const o = quad[(corner + 2) % 4]!;
  const p = quad[corner]!;
  const dx = p.x - o.x;
  const dy = p.y - o.y;
  const length2 = dx * dx + dy * dy;
  if (length2 === 0 || !Number.isFinite(x) || !Number.isFinite(y)) return quad;
  const f = Math.max(((x - o.x) * dx + (y - o.y) * dy) / length2, MIN_HANDLE_DISTANCE / Math.sqrt(length2));
  return mapQuad(quad, (c) => ({ x: o.x + (c.x - o.x) * f, y: o.y + (c.y - o.y) * f }));
}

export function resize_quad_along_axes(quad: Quad, corner: number, x: number, y: number): Quad {
  const [p0, p1, p2, p3] = quad;
  const U = { x: (p1.x - p0.x + (p2.x - p3.x)) / 2, y: (p1.y - p0.y + (p2.y - p3.y)) / 2 };
  const V = { x: (p3.x - p0.x + (p2.x - p1.x)) / 2, y: (p3.y - p0.y + (p2.y - p1.y)) / 2 };
  const det = U.x * V.y - U.y * V.x;
  if (!Number.isFinite(x) || !Number.isFinite(y) || !Number.isFinite(det) || Math.abs(det) < 1e-9) return quad;
  const o = quad[(corner + 2) % 4]!;
  const coords = (X: Point) => {
    const rx = X.x - o.x;
    const ry = X.y - o.y;
    return { a: (rx * V.y - ry * V.x) / det, b: (U.x * ry - U.y * rx) / det };
  };
  const pc = coords(quad[corner]!);
  if (Math.abs(pc.a) < 1e-9 || Math.abs(pc.b) < 1e-9) return quad;
  const tc = coords({ x, y });
  const su = Math.max(tc.a / pc.a, MIN_HANDLE_DISTANCE / Math.hypot(U.x, U.y));
  const sv = Math.max(tc.b / pc.b, MIN_HANDLE_DISTANCE / Math.hypot(V.x, V.y));
  return mapQuad(quad, (X) => {
    const { a, b } = coords(X);
    return { x: o.x + a * su * U.x + b * sv * V.x, y: o.y + a * su * U.y + b * sv * V.y };
  });
}

export function rotate_quad(quad: Quad, angle: number): Quad {
  const c = quad_centroid(quad);
  const cos = Math.cos(angle);
  const sin = Math.sin(angle);
  return mapQuad(quad, (p) => {
    const dx = p.x - c.x;
    const dy = p.y - c.y;
    return { x: c.x + dx * cos - dy * sin, y: c.y + dx * sin + dy * cos };
  });
}

function normaliseDegrees(value: number): number {
  return ((value % 360) + 360) % 360;
}

export function snap_rotation(quad: Quad, delta: number, snap: boolean): number {
  if (!snap) return delta;
  const a = normaliseDegrees((Math.atan2(quad[1].y - quad[0].y, quad[1].x - quad[0].x) * 180) / Math.PI);
  const target = normaliseDegrees(Math.round((a + (delta * 180) / Math.PI) / 15) * 15);
  return ((target - a) * Math.PI) / 180;
}

export function pointer_angle(quad: Quad, x: number, y: number): number {
  const c = quad_centroid(quad);
  return Math.atan2(y - c.y, x - c.x);
}

export function edge_midpoint(quad: Quad, edge: number): Point {
  const a = quad[edge]!;
  const b = quad[(edge + 1) % 4]!;
  return { x: (a.x + b.x) / 2, y: (a.y + b.y) / 2 };
}

export function edge_outward_normal(quad: Quad, edge: number): Point {
  const a = quad[edge]!;
  const b = quad[(edge + 1) % 4]!;
  const dx = b.x - a.x;
  const dy = b.y - a.y;
  const length = Math.hypot(dx, dy);
  if (length === 0) return { x: 0, y: 0 };
  let n = { x: dy / length, y: -dx / length };
  const m = edge_midpoint(quad, edge);
  const c = quad_centroid(quad);
  if ((m.x - c.x) * n.x + (m.y - c.y) * n.y < 0) n = { x: 0 - n.x, y: 0 - n.y };
  return n;
}

export function rotation_handle_point(quad: Quad, distance: number): Point {
  const m = edge_midpoint(quad, 0);
  const n = edge_outward_normal(quad, 0);
  return { x: m.x + n.x * distance, y: m.y + n.y * distance };
}

// ---- outlines and hit testing -------------------------------------------------------------

function hasWarp(placement: { warp?: WarpGrid }): placement is { warp: WarpGrid } {
  return placement.warp !== undefined && !is_identity_warp(placement.warp);
}

export function placement_outline(placement: { targetQuad: Quad; warp?: WarpGrid }): number[] {
  const m = try_mapping(placement.targetQuad);
  if (!m) return [];
  if (!hasWarp(placement)) return placement.targetQuad.flatMap((p) => [p.x, p.y]);
  const out: number[] = [];
  for (let edge = 0; edge < 4; edge++) {
    const samples = sample_warp_edge(placement.warp, edge);
    for (let i = 0; i < samples.length - 1; i++) {
      const p = apply_mapping(m, samples[i]!.x, samples[i]!.y);
      out.push(p.x, p.y);
    }
  }
  return out;
}

const WARP_EDGE_MIDPOINTS: [number, number][] = [
  [0.5, 0],
  [1, 0.5],
  [0.5, 1],
  [0, 0.5],
];

export function warp_edge_midpoint(quad: Quad, grid: WarpGrid | undefined, edge: number): Point {
  if (!grid || is_identity_warp(grid)) return edge_midpoint(quad, edge);
  const m = try_mapping(quad);
  if (!m) return edge_midpoint(quad, edge);
  const [u, v] = WARP_EDGE_MIDPOINTS[edge]!;
  const q = evaluate_warp(grid, u, v);
  return apply_mapping(m, q.x, q.y);
}

export function client_to_document(rect: ViewportRect, view: ViewTransform, clientX: number, clientY: number): Point | null {
  if (!Number.isFinite(view.zoom) || view.zoom === 0) return null;
  const x = (clientX - rect.left - view.x) / view.zoom;
  const y = (clientY - rect.top - view.y) / view.zoom;
  return Number.isFinite(x) && Number.isFinite(y) ? { x, y } : null;
}

export function point_in_polygon(flat: readonly number[], x: number, y: number): boolean {
  const n = Math.floor(flat.length / 2);
  if (n < 3) return false;
  let inside = false;
  for (let i = 0, j = n - 1; i < n; j = i++) {
    const xi = flat[2 * i]!;
    const yi = flat[2 * i + 1]!;
    const xj = flat[2 * j]!;
    const yj = flat[2 * j + 1]!;
    if (yi > y !== yj > y && x < ((xj - xi) * (y - yi)) / (yj - yi) + xi) inside = !inside;
  }
  return inside;
}

export function placement_at_point<P extends { targetQuad: Quad; warp?: WarpGrid }>(placements: readonly P[], x: number, y: number): P | null {
  for (let i = placements.length - 1; i >= 0; i--) {
    const p = placements[i]!;
    if (point_in_polygon(placement_outline(p), x, y)) return p;
  }
  return null;
}

/** The sign of the shoelace sum of a closed polygon (flat x, y list). */
export function polygon_orientation(flat: readonly number[]): number {
  const n = Math.floor(flat.length / 2);
  let area = 0;
  for (let i = 0; i < n; i++) {
    const j = (i + 1) % n;
    area += flat[2 * i]! * flat[2 * j + 1]! - flat[2 * j]! * flat[2 * i + 1]!;
  }
  return Math.sign(area);
}

/**
 * Offsets a polyline outward by `distance` (mitre limited to ten times the distance). The
 * orientation is the line's own shoelace sign unless given (an open edge takes its quad's).
 */
export function offset_polyline(flat: readonly number[], distance: number, closed: boolean, orientation?: number): number[] {
  const n = Math.floor(flat.length / 2);
  if (n < 2 || distance === 0) return flat.slice();
  const sign = orientation ?? polygon_orientation(flat);
  if (sign === 0) return flat.slice();
  const edgeCount = closed ? n : n - 1;
  const normals: (Point | null)[] = [];
  for (let i = 0; i < edgeCount; i++) {
    const j = (i + 1) % n;
    const dx = flat[2 * j]! - flat[2 * i]!;
    const dy = flat[2 * j + 1]! - flat[2 * i + 1]!;
    const length = Math.hypot(dx, dy);
    normals.push(length === 0 ? null : { x: (dy / length) * sign, y: (-dx / length) * sign });
  }
  const out: number[] = [];
  for (let i = 0; i < n; i++) {
    const incoming = closed ? normals[(i - 1 + n) % n] : i > 0 ? normals[i - 1] : undefined;
    const outgoing = closed || i < n - 1 ? normals[i] : undefined;
    let ox = 0;
    let oy = 0;
    if (incoming && outgoing) {
      const sx = incoming.x + outgoing.x;
      const sy = incoming.y + outgoing.y;
      const length = Math.hypot(sx, sy);
      if (length < 1e-12) {
        ox = incoming.x * distance;
        oy = incoming.y * distance;
      } else {
        const scale = (distance * Math.min(2 / length, 10)) / length;
        ox = sx * scale;
        oy = sy * scale;
      }
    } else {
      const only = incoming ?? outgoing;
      if (only) {
        ox = only.x * distance;
        oy = only.y * distance;
      }
    }
    out.push(flat[2 * i]! + ox, flat[2 * i + 1]! + oy);
  }
  return out;
}

// ---- canvas resample ---------------------------------------------------------------------

const MIN_SIDE = 16;
const MAX_SIDE = 30000;

function clampSide(value: number): number {
  return Math.min(MAX_SIDE, Math.max(MIN_SIDE, Math.round(value)));
}

/** A typed pixel value, or null when the text is not a positive number. */
export function parse_size_text(text: string): number | null {
  const trimmed = text.trim().replace(",", ".");
  if (!/^\d*\.?\d+$/.test(trimmed)) return null;
  const value = Number(trimmed);
  return Number.isFinite(value) && value > 0 ? value : null;
}

export function resample_size(current: Size, axis: "width" | "height", typed: number, lock: boolean): Size | null {
  if (!Number.isFinite(typed) || typed <= 0) return null;
  const value = clampSide(typed);
  const other = axis === "width" ? "height" : "width";
  let next: Size;
  if (!lock) {
    next = { ...current, [axis]: value } as Size;
  } else {
    let q = value / current[axis];
    const scaledOther = current[other] * q;
    if (scaledOther < MIN_SIDE || scaledOther > MAX_SIDE) q = clampSide(scaledOther) / current[other];
    next = { [axis]: clampSide(current[axis] * q), [other]: clampSide(current[other] * q) } as unknown as Size;
  }
  return next.width === current.width && next.height === current.height ? null : next;
}

export interface BackgroundEntry {
  previewUrl: string;
  label?: string;
  width?: number;
  height?: number;
  path?: string;
}

/** Draws the photograph at the new size into a PNG with a new object address. */
export async function resample_background<E extends BackgroundEntry>(entry: E, image: CanvasImageSource, size: Size): Promise<E> {
  const { width: w, height: h } = size;
  const canvas = document.createElement("canvas");
  canvas.width = w;
  canvas.height = h;
  const context = canvas.getContext("2d");
  if (!context) throw new Error(`The browser could not open a ${w} x ${h} canvas.`);
  context.imageSmoothingEnabled = true;
  context.imageSmoothingQuality = "high";
  context.drawImage(image, 0, 0, w, h);
  if ((context as CanvasRenderingContext2D & { isContextLost?: () => boolean }).isContextLost?.()) {
    throw new Error(`${w} x ${h} is more than this browser can draw at once. Try a smaller size.`);
  }
  const blob = await new Promise<Blob | null>((resolve) => canvas.toBlob(resolve, "image/png"));
  if (!blob) throw new Error(`The browser could not encode the ${w} x ${h} image.`);
  return { ...entry, previewUrl: URL.createObjectURL(blob), width: w, height: h };
}
