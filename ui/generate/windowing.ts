// Only the cards on or near the screen of a long gallery are in the page: a library of
// thousands of files otherwise puts a hundred thousand elements into every layout and style
// pass. The cards left out are stood in for by the grid's padding, so the scroll bar, the
// scroll position and the rows on screen stay as they would be with every card there.

import { useLayoutEffect, useState, type CSSProperties, type RefObject } from "react";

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
    let frame: number | null = null;
    const measure = () => {
      frame = null;
      const first = list.firstElementChild as HTMLElement | null;
      if (!first) {
        setRange((r) => (r.end > r.start ? r : { start: 0, end: Math.min(count, WINDOW_MIN_ITEMS), padTop: 0, padBottom: 0 }));
        return;
      }
      const height = first.getBoundingClientRect().height;
      // A hidden page has no boxes to measure: keep the window until it shows again.
      if (height === 0 || box.clientHeight === 0) return;
      const style = getComputedStyle(list);
      const gap = parseFloat(style.rowGap) || 0;
      const pitch = height + gap;
      const padTop = parseFloat(list.style.paddingTop) || 0;
      const gridTop = list.getBoundingClientRect().top - box.getBoundingClientRect().top + box.scrollTop + (parseFloat(style.paddingTop) || 0) - padTop;
      const next = window_range({ count, columns: columns_of(list), pitch, gridTop, scrollTop: box.scrollTop, viewHeight: box.clientHeight });
      setRange((r) => (r.start === next.start && r.end === next.end && r.padTop === next.padTop && r.padBottom === next.padBottom ? r : next));
    };
    const schedule = () => {
      if (frame === null) frame = requestAnimationFrame(measure);
    };
    measure();
    box.addEventListener("scroll", schedule, { passive: true });
    const resize = typeof ResizeObserver !== "undefined" ? new ResizeObserver(schedule) : null;
    resize?.observe(box);
    resize?.observe(list);
    return () => {
      if (frame !== null) cancelAnimationFrame(frame);
      box.removeEventListener("scroll", schedule);
      resize?.disconnect();
    };
  }, [scroller, grid, count, windowed, key]);

  if (!windowed) return { start: 0, end: count, style: undefined };
  const end = Math.min(count, range.end);
  return {
    start: Math.min(range.start, end),
    end,
    style: { paddingTop: `${range.padTop}px`, paddingBottom: `${range.padBottom}px` },
  };
}
