// The arithmetic of the marquee: modes, hits, the next selection, the drawn box and auto-scroll.

export type MarqueeMode = "replace" | "add" | "toggle";

export interface Rect {
  left: number;
  top: number;
  right: number;
  bottom: number;
}

export interface Point {
  x: number;
  y: number;
}

export const MARQUEE_START_DISTANCE = 4;
export const AUTO_SCROLL_MAX_STEP = 18;
const EDGE_BAND_MAX = 28;

export function marquee_mode(mods: { ctrlKey?: boolean; metaKey?: boolean; shiftKey?: boolean }): MarqueeMode {
  if (mods.ctrlKey || mods.metaKey) return "toggle";
  if (mods.shiftKey) return "add";
  return "replace";
}

export function has_started(start: Point, point: Point): boolean {
  return Math.hypot(point.x - start.x, point.y - start.y) >= MARQUEE_START_DISTANCE;
}

export function rect_from_points(a: Point, b: Point): Rect {
  return {
    left: Math.min(a.x, b.x),
    top: Math.min(a.y, b.y),
    right: Math.max(a.x, b.x),
    bottom: Math.max(a.y, b.y),
  };
}

/** Touching edges count as a hit. */
export function rects_meet(a: Rect, b: Rect): boolean {
  return a.left <= b.right && b.left <= a.right && a.top <= b.bottom && b.top <= a.bottom;
}

/**
 * Laid-out items sorted by their top edge, with the running maximum of their bottom edges, so
 * that the items a band can meet are found by two binary searches instead of a pass over all.
 */
export interface RowIndex<T extends { rect: Rect }> {
  items: T[];
  maxBottom: number[];
}

export function row_index<T extends { rect: Rect }>(items: readonly T[]): RowIndex<T> {
  const sorted = [...items].sort((a, b) => a.rect.top - b.rect.top);
  const maxBottom: number[] = [];
  let max = -Infinity;
  for (const item of sorted) {
    max = Math.max(max, item.rect.bottom);
    maxBottom.push(max);
  }
  return { items: sorted, maxBottom };
}

/** The items that meet `band` (touching edges count), visiting only the rows the band spans. */
export function items_meeting<T extends { rect: Rect }>(index: RowIndex<T>, band: Rect): T[] {
  const { items, maxBottom } = index;
  // first item whose bottom (or an earlier one's) reaches the band's top
  let lo = 0;
  let hi = items.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (maxBottom[mid]! < band.top) lo = mid + 1;
    else hi = mid;
  }
  const out: T[] = [];
  for (let i = lo; i < items.length && items[i]!.rect.top <= band.bottom; i++) {
    if (rects_meet(band, items[i]!.rect)) out.push(items[i]!);
  }
  return out;
}

export function intersect_rects(a: Rect, b: Rect): Rect | null {
  const r = {
    left: Math.max(a.left, b.left),
    top: Math.max(a.top, b.top),
    right: Math.min(a.right, b.right),
    bottom: Math.min(a.bottom, b.bottom),
  };
  return r.right > r.left && r.bottom > r.top ? r : null;
}

/**
 * A viewport point in the scroller's content coordinates. `scale` is the drawn width over the
 * layout width; scroll offsets are layout pixels, so they are scaled into drawn pixels.
 */
export function to_content_point(point: Point, scrollerRect: { left: number; top: number }, scroll: Point, scale: number): Point {
  return {
    x: point.x - scrollerRect.left + scroll.x * scale,
    y: point.y - scrollerRect.top + scroll.y * scale,
  };
}

export function next_marquee_selection(
  mode: MarqueeMode,
  base: ReadonlySet<string>,
  hits: ReadonlySet<string>,
  scope: ReadonlySet<string> | null,
): Set<string> {
  if (mode === "add") return new Set([...base, ...hits]);
  if (mode === "toggle") {
    const next = new Set(base);
    for (const key of hits) {
      if (next.has(key)) next.delete(key);
      else next.add(key);
    }
    return next;
  }
  if (!scope) return new Set(hits);
  const next = new Set<string>();
  for (const key of base) if (!scope.has(key)) next.add(key);
  for (const key of hits) next.add(key);
  return next;
}

export function edge_band(top: number, bottom: number): number {
  return Math.min(EDGE_BAND_MAX, Math.max(0, (bottom - top) / 4));
}

/** Scroll step in drawn pixels for a pointer at y inside a visible band [top, bottom]; 0 outside the bands. */
export function auto_scroll_step(y: number, top: number, bottom: number): number {
  const band = edge_band(top, bottom);
  if (band <= 0) return 0;
  if (y < top + band) return -Math.ceil(Math.min(1, (top + band - y) / band) * AUTO_SCROLL_MAX_STEP);
  if (y > bottom - band) return Math.ceil(Math.min(1, (y - (bottom - band)) / band) * AUTO_SCROLL_MAX_STEP);
  return 0;
}
