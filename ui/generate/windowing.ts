// Only the cards on or near the screen of a long gallery are in the page: a library of
// thousands of files otherwise puts a hundred thousand elements into every layout and style
// pass. The cards left out are stood in for by the grid's padding, so the scroll bar, the
// scroll position and the rows on screen stay as they would be with every card there.

import { useLayoutEffect, useRef, useState, type CSSProperties, type RefObject } from "react";

/** Galleries up to this many cards show them all. */
export const WINDOW_MIN_ITEMS = 160;
/** Rows kept above and below the screen. */
export const WINDOW_OVERSCAN_ROWS = 4;

export interface ItemWindow {
  start: number;
  end: number;
  /** Padding of the grid standing in for the rows left out. */
  style: CSSProperties | undefined;
}

export interface WindowGeometry {
  count: number;
  columns: number;
  /** Height of one row plus the gap after it. */
  pitch: number;
  /** Where the grid's first row starts in the scroller's content. */
  gridTop: number;
  scrollTop: number;
  viewHeight: number;
  overscan?: number;
}

/** The cards a scroller shows; the whole range while the geometry is unknown. */
export function window_range({ count, columns, pitch, gridTop, scrollTop, viewHeight, overscan = WINDOW_OVERSCAN_ROWS }: WindowGeometry): { start: number; end: number; padTop: number; padBottom: number } {
  if (count <= 0 || columns < 1 || !(pitch > 0)) return { start: 0, end: Math.max(0, count), padTop: 0, padBottom: 0 };
  const rows = Math.ceil(count / columns);
  const first = Math.max(0, Math.min(rows - 1, Math.floor((scrollTop - gridTop) / pitch) - overscan));
  const last = Math.max(first + 1, Math.min(rows, Math.ceil((scrollTop + viewHeight - gridTop) / pitch) + overscan));
  return { start: first * columns, end: Math.min(count, last * columns), padTop: first * pitch, padBottom: (rows - last) * pitch };
}

function columns_of(grid: HTMLElement): number {
  const style = getComputedStyle(grid);
  if (style.display.includes("grid")) {
    const tracks = style.gridTemplateColumns.split(" ").filter((t) => t && t !== "none").length;
    return Math.max(1, tracks);
  }
  return 1;
}

/**
 * The window of `count` cards that `grid` (inside `scroller`) shows; `key` changes when the
 * cards change size or order (zoom, view, filter), so the window is measured again.
 */
export function use_item_window(scroller: RefObject<HTMLElement | null>, grid: RefObject<HTMLElement | null>, count: number, key: string): ItemWindow {
  const windowed = count > WINDOW_MIN_ITEMS;
  const [range, setRange] = useState({ start: 0, end: windowed ? Math.min(count, WINDOW_MIN_ITEMS) : count, padTop: 0, padBottom: 0 });

  useLayoutEffect(() => {
    if (!windowed) {
      setRange((r) => (r.start === 0 && r.end === count && r.padTop === 0 && r.padBottom === 0 ? r : { start: 0, end: count, padTop: 0, padBottom: 0 }));
      return;
    }
    const box = scroller.current;
    const list = grid.current;
    if (!box || !list) return;
    const measure = () => {
      const first = list.firstElementChild as HTMLElement | null;
      if (!first) {
        setRange((r) => (r.end > r.start ? r : { start: 0, end: Math.min(count, WINDOW_MIN_ITEMS), padTop: 0, padBottom: 0 }));
        return;
      }
      const height = first.getBoundingClientRect().height;
      // A box that is not laid out (display: none above it) has nothing to measure: keep the
      // window until it is. A hidden page is laid out, only off screen, and measures as shown.
      if (height === 0 || box.clientHeight === 0) return;
      const style = getComputedStyle(list);
      const gap = parseFloat(style.rowGap) || 0;
      const pitch = height + gap;
      const padTop = parseFloat(list.style.paddingTop) || 0;
      const gridTop = list.getBoundingClientRect().top - box.getBoundingClientRect().top + box.scrollTop + (parseFloat(style.paddingTop) || 0) - padTop;
      const next = window_range({ count, columns: columns_of(list), pitch, gridTop, scrollTop: box.scrollTop, viewHeight: box.clientHeight });
      setRange((r) => (r.start === next.start && r.end === next.end && r.padTop === next.padTop && r.padBottom === next.padBottom ? r : next));
    };
    return watch_box(box, measure, list);
  }, [scroller, grid, count, windowed, key]);

  if (!windowed) return { start: 0, end: count, style: undefined };
  const end = Math.min(count, range.end);
  return {
    start: Math.min(range.start, end),
    end,
    style: { paddingTop: `${range.padTop}px`, paddingBottom: `${range.padBottom}px` },
  };
}

/** Chips that wrap (of different widths) first draw this many, then this many more at a time. */
const PREFIX_WINDOW_STEP = 60;

export interface PrefixGeometry {
  count: number;
  /** Chips in the page now. */
  end: number;
  /** Height the chips in the page take, from the list's top. */
  drawnHeight: number;
  scrollTop: number;
  viewHeight: number;
  step?: number;
}

/**
 * How many chips a wrapping list keeps: those up to a screen below the one shown, drawn from the
 * first (a chip's row depends on every chip before it); a spacer stands in for the rest, at
 * the drawn chips' mean height. The list only grows, so the chips on screen never move.
 */
export function prefix_window({ count, end, drawnHeight, scrollTop, viewHeight, step = PREFIX_WINDOW_STEP }: PrefixGeometry): { end: number; padBottom: number } {
  const drawn = Math.min(end, count);
  if (drawn >= count || drawn <= 0 || !(drawnHeight > 0)) return { end: drawn >= count ? count : Math.min(count, Math.max(drawn, step)), padBottom: 0 };
  const next = drawnHeight < scrollTop + 2 * viewHeight ? Math.min(count, drawn + step) : drawn;
  return { end: next, padBottom: Math.round(((count - next) * drawnHeight) / drawn) };
}

/** Measures now, then at most once a frame after the box scrolls or it (or `also`) resizes. */
function watch_box(box: HTMLElement, measure: () => void, also?: HTMLElement): () => void {
  let frame: number | null = null;
  const schedule = () => {
    if (frame === null)
      frame = requestAnimationFrame(() => {
        frame = null;
        measure();
      });
  };
  measure();
  box.addEventListener("scroll", schedule, { passive: true });
  const resize = typeof ResizeObserver !== "undefined" ? new ResizeObserver(schedule) : null;
  resize?.observe(box);
  if (also) resize?.observe(also);
  return () => {
    if (frame !== null) cancelAnimationFrame(frame);
    box.removeEventListener("scroll", schedule);
    resize?.disconnect();
  };
}

/**
 * The chips of `list` (its own scroller) to draw when there are many: a first part that fills the
 * list and a screen more, grown as it scrolls. `rest` is the height that stands in for the chips
 * left out, for a spacer after the last chip (padding would make the list itself that tall).
 */
export function use_prefix_window(list: RefObject<HTMLElement | null>, count: number): { end: number; rest: number } {
  const windowed = count > WINDOW_MIN_ITEMS;
  const [state, setState] = useState({ end: PREFIX_WINDOW_STEP, padBottom: 0 });
  const end = windowed ? Math.min(count, state.end) : count;
  const restRef = useRef(0);
  restRef.current = windowed ? state.padBottom : 0;

  useLayoutEffect(() => {
    if (!windowed) return;
    const box = list.current;
    if (!box) return;
    const measure = () => {
      if (box.clientHeight === 0) return;
      const drawnHeight = box.scrollHeight - restRef.current;
      const next = prefix_window({ count, end, drawnHeight, scrollTop: box.scrollTop, viewHeight: box.clientHeight });
      setState((s) => (s.end === next.end && s.padBottom === next.padBottom ? s : next));
    };
    return watch_box(box, measure);
  }, [list, count, end, windowed]);

  return { end, rest: restRef.current };
}
