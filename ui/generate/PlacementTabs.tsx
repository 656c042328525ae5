// The placement tabs over the selected-designs strip. Many placements do not fit the column:
// the strip of tabs scrolls within itself (wheel, its scroll bar, the arrow buttons, the arrow
// keys), and a focused tab is brought into view inside the strip only, never by scrolling the page.

import { ChevronLeft, ChevronRight } from "lucide-react";
import { useCallback, useEffect, useLayoutEffect, useRef, useState, type KeyboardEvent } from "react";

/** The scroll offset that shows [start, end) inside a strip of `width` scrolled to `scroll`. */
export function reveal_offset(scroll: number, width: number, start: number, end: number, margin = 24): number {
  if (start - margin < scroll) return Math.max(0, start - margin);
  if (end + margin > scroll + width) return end + margin - width;
  return scroll;
}

export function PlacementTabs({
  positions,
  current,
  counts,
  busy,
  onSelect,
}: {
  positions: number;
  current: number;
  counts: readonly number[];
  busy: boolean;
  onSelect: (index: number) => void;
}) {
  const strip = useRef<HTMLDivElement | null>(null);
  const [edges, setEdges] = useState({ left: false, right: false });

  const measure = useCallback(() => {
    const el = strip.current;
    if (!el) return;
    const left = el.scrollLeft > 1;
    const right = el.scrollLeft + el.clientWidth < el.scrollWidth - 1;
    setEdges((e) => (e.left === left && e.right === right ? e : { left, right }));
  }, []);

  const reveal = useCallback((index: number) => {
    const el = strip.current;
    const tab = el?.querySelector<HTMLElement>(`#generate-placement-${index}`);
    if (!el || !tab) return;
    el.scrollLeft = reveal_offset(el.scrollLeft, el.clientWidth, tab.offsetLeft, tab.offsetLeft + tab.offsetWidth);
  }, []);

  useLayoutEffect(() => {
    measure();
    reveal(current);
  }, [positions, current, measure, reveal]);

  useEffect(() => {
    const el = strip.current;
    if (!el) return;
    // A vertical wheel scrolls the tabs sideways; it needs a listener that may cancel the page's scroll.
    const onWheel = (e: WheelEvent) => {
      if (e.ctrlKey || e.altKey || el.scrollWidth <= el.clientWidth) return;
      const delta = Math.abs(e.deltaX) > Math.abs(e.deltaY) ? e.deltaX : e.deltaY;
      if (delta === 0) return;
      e.preventDefault();
      el.scrollLeft += e.deltaMode === 1 ? delta * 40 : delta;
    };
    el.addEventListener("wheel", onWheel, { passive: false });
    const observer = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(measure);
    observer?.observe(el);
    return () => {
      el.removeEventListener("wheel", onWheel);
      observer?.disconnect();
    };
  }, [measure]);

  const focusTab = (index: number) => {
    const tab = strip.current?.querySelector<HTMLElement>(`#generate-placement-${index}`);
    tab?.focus({ preventScroll: true });
    reveal(index);
  };

  const onKeyDown = (e: KeyboardEvent<HTMLDivElement>) => {
    const at = Number((e.target as HTMLElement).dataset.index ?? current);
    const next = e.key === "ArrowRight" ? at + 1 : e.key === "ArrowLeft" ? at - 1 : e.key === "Home" ? 0 : e.key === "End" ? positions - 1 : null;
    if (next === null || next < 0 || next >= positions) return;
    e.preventDefault();
    focusTab(next);
  };

  const page = (direction: -1 | 1) => {
    const el = strip.current;
    if (el) el.scrollLeft += direction * Math.max(80, el.clientWidth * 0.8);
  };

  return (
    <div className="generate-placement-tabs-wrap">
      {edges.left || edges.right ? (
        <button type="button" className="icon-button generate-tabs-scroll" aria-label="Show earlier placements" data-tooltip="Show earlier placements" disabled={!edges.left} onClick={() => page(-1)}>
          <ChevronLeft size={15} aria-hidden="true" />
        </button>
      ) : null}
      <div
        ref={strip}
        className="generate-placement-tabs"
        role="tablist"
        aria-label="Placement design selections"
        data-testid="generate-placement-tabs"
        onScroll={measure}
        onKeyDown={onKeyDown}
        // a tab reached with Tab is brought into view here, inside the strip
        onFocus={(e) => {
          const index = (e.target as HTMLElement).dataset.index;
          if (index !== undefined) reveal(Number(index));
        }}
      >
        {Array.from({ length: positions }, (_, i) => (
          <button
            key={i}
            type="button"
            role="tab"
            id={`generate-placement-${i}`}
            data-index={i}
            aria-controls="generate-placement-panel"
            aria-selected={i === current}
            tabIndex={i === current ? 0 : -1}
            className={i === current ? "selected" : ""}
            disabled={busy}
            onClick={() => onSelect(i)}
          >
            Placement {i + 1}
            <span className="generate-tab-count">{counts[i] ?? 0}</span>
          </button>
        ))}
      </div>
      {edges.left || edges.right ? (
        <button type="button" className="icon-button generate-tabs-scroll" aria-label="Show later placements" data-tooltip="Show later placements" disabled={!edges.right} onClick={() => page(1)}>
          <ChevronRight size={15} aria-hidden="true" />
        </button>
      ) : null}
    </div>
  );
}
