// The marquee run over a wall element: press, move, auto-scroll, release, cancel. Plain DOM, no
// React; `use_marquee_selection` binds one to a wall.

import { log_debug_event } from "../services/debugLog";
import {
  auto_scroll_step,
  has_started,
  intersect_rects,
  items_meeting,
  marquee_mode,
  next_marquee_selection,
  rect_from_points,
  row_index,
  to_content_point,
  type MarqueeMode,
  type Point,
  type Rect,
  type RowIndex,
} from "./marqueeModel";
import { is_interactive_target, same_set } from "./wallSelection";

export interface MarqueeOptions {
  getSelection: () => ReadonlySet<string>;
  onChange: (next: Set<string>) => void;
  enabled?: boolean;
  scoped?: boolean;
  commit?: "live" | "release";
  clearOnEmptyClick?: boolean;
}

interface Run {
  pointerId: number;
  start: Point;
  last: Point;
  scroller: HTMLElement;
  scale: number;
  anchor: Point;
  mode: MarqueeMode;
  plainClick: boolean;
  base: Set<string>;
  scope: Set<string>;
  started: boolean;
  emitted: Set<string> | null;
  remembered: Set<string> | null;
  marked: Set<HTMLElement>;
  box: HTMLDivElement | null;
  frame: number;
  /** The cards in the scroller's content coordinates, read once and again only after a change. */
  items: RowIndex<LaidOutItem> | null;
  cleanup: (() => void)[];
}

interface LaidOutItem {
  key: string;
  el: HTMLElement;
  rect: Rect;
}

function overflows(el: HTMLElement): boolean {
  const oy = getComputedStyle(el).overflowY;
  return oy === "auto" || oy === "scroll";
}

function find_scroller(el: HTMLElement): HTMLElement {
  if (overflows(el)) return el;
  for (let p = el.parentElement; p; p = p.parentElement) {
    if (overflows(p) && p.scrollHeight > p.clientHeight + 1) return p;
  }
  return el;
}

function scale_of(el: HTMLElement): number {
  const drawn = el.getBoundingClientRect().width;
  const layout = el.offsetWidth;
  return drawn > 0 && layout > 0 ? drawn / layout : 1;
}

function rect_of(r: DOMRect): Rect {
  return { left: r.left, top: r.top, right: r.right, bottom: r.bottom };
}

/** The length of the band's pieces in CSS pixels (library.css draws them this long). */
const BAND_PIECE = 100;

export class MarqueeController {
  private run: Run | null = null;
  private readonly onPress = (event: PointerEvent) => this.press(event);

  constructor(
    private readonly element: HTMLElement,
    private options: MarqueeOptions,
  ) {
    element.addEventListener("pointerdown", this.onPress);
  }

  setOptions(options: MarqueeOptions): void {
    this.options = options;
  }

  get active(): boolean {
    return this.run !== null;
  }

  dispose(): void {
    this.element.removeEventListener("pointerdown", this.onPress);
    if (this.run) this.end();
  }

  private press(event: PointerEvent): void {
    const el = this.element;
    if (this.run || this.options.enabled === false) return;
    if (event.button !== 0 || event.pointerType === "touch") return;
    const target = event.target as Element | null;
    if (!target || !el.contains(target)) return;
    if (target.closest("[data-marquee-key]") || is_interactive_target(target)) return;
    if (target.closest('[draggable="true"], label, [role="dialog"], [role="menu"]')) return;
    const box = el.getBoundingClientRect();
    const s = scale_of(el);
    if (target === el && (event.clientX - box.left > el.clientWidth * s || event.clientY - box.top > el.clientHeight * s)) return;

    const scroller = find_scroller(el);
    const scale = scale_of(scroller);
    const point = { x: event.clientX, y: event.clientY };
    const run: Run = {
      pointerId: event.pointerId,
      start: point,
      last: point,
      scroller,
      scale,
      anchor: this.content_point(scroller, point, scale),
      mode: marquee_mode(event),
      plainClick: !(event.ctrlKey || event.metaKey || event.shiftKey),
      base: new Set(this.options.getSelection()),
      scope: new Set(),
      started: false,
      emitted: null,
      remembered: null,
      marked: new Set(),
      box: null,
      frame: 0,
      items: null,
      cleanup: [],
    };
    this.run = run;
    // While the band is drawn the cards change state on every move: no transitions to animate.
    el.dataset.marqueeActive = "true";
    run.cleanup.push(() => delete el.dataset.marqueeActive);
    const on = <K extends keyof WindowEventMap>(type: K, fn: (e: WindowEventMap[K]) => void, capture = false) => {
      window.addEventListener(type, fn, capture);
      run.cleanup.push(() => window.removeEventListener(type, fn, capture));
    };
    on("pointermove", (e) => this.move(e));
    on("pointerup", (e) => this.release(e));
    on("pointercancel", () => this.cancel());
    on("blur", () => this.cancel());
    on(
      "keydown",
      (e) => {
        if (e.key === "Escape") {
          e.preventDefault();
          e.stopPropagation();
          this.cancel();
        }
      },
      true,
    );
    // Content coordinates survive scrolling; only added, removed or resized cards change them.
    const stale = () => (run.items = null);
    on("resize", stale);
    on("wheel", stale);
    if (typeof MutationObserver !== "undefined") {
      const observer = new MutationObserver(stale);
      observer.observe(el, { childList: true, subtree: true, attributes: true, attributeFilter: ["style", "hidden"] });
      run.cleanup.push(() => observer.disconnect());
    }
    const prevent = (e: Event) => e.preventDefault();
    document.addEventListener("selectstart", prevent);
    run.cleanup.push(() => document.removeEventListener("selectstart", prevent));
    try {
      el.setPointerCapture(event.pointerId);
    } catch {
      // capture is a nicety; moves still arrive on the window
    }
  }

  private content_point(scroller: HTMLElement, point: Point, scale: number): Point {
    const r = scroller.getBoundingClientRect();
    return to_content_point(point, r, { x: scroller.scrollLeft, y: scroller.scrollTop }, scale);
  }

  private move(event: PointerEvent): void {
    const run = this.run;
    if (!run || event.pointerId !== run.pointerId) return;
    run.last = { x: event.clientX, y: event.clientY };
    if (!run.started) {
      if (!has_started(run.start, run.last)) return;
      run.started = true;
      window.getSelection()?.removeAllRanges();
      log_debug_event("marquee.start", { mode: run.mode });
    }
    // Moves arrive faster than frames: the newest point is applied once per frame.
    if (!run.frame) this.schedule();
  }

  private visible_band(): { top: number; bottom: number } {
    const run = this.run!;
    const a = run.scroller.getBoundingClientRect();
    const b = this.element.getBoundingClientRect();
    return { top: Math.max(a.top, b.top, 0), bottom: Math.min(a.bottom, b.bottom, window.innerHeight) };
  }

  private scroll_step(): number {
    const run = this.run;
    if (!run) return 0;
    const band = this.visible_band();
    return auto_scroll_step(run.last.y, band.top, band.bottom);
  }

  /** One frame: the band follows the pointer, and at an edge band the scroller scrolls on. */
  private schedule(): void {
    const run = this.run;
    if (!run) return;
    run.frame = requestAnimationFrame(() => {
      run.frame = 0;
      if (this.run !== run) return;
      this.update();
      const step = this.scroll_step();
      if (step === 0) return;
      const before = run.scroller.scrollTop;
      run.scroller.scrollTop = before + step / run.scale;
      if (run.scroller.scrollTop !== before) this.schedule();
    });
  }

  private laid_out(offset: Point): RowIndex<LaidOutItem> {
    const run = this.run!;
    if (run.items) return run.items;
    const items: LaidOutItem[] = [];
    for (const el of this.element.querySelectorAll<HTMLElement>("[data-marquee-key]")) {
      const key = el.dataset.marqueeKey;
      if (!key) continue;
      run.scope.add(key);
      const r = el.getBoundingClientRect();
      items.push({ key, el, rect: { left: r.left + offset.x, top: r.top + offset.y, right: r.right + offset.x, bottom: r.bottom + offset.y } });
    }
    run.items = row_index(items);
    return run.items;
  }

  private update(): void {
    const run = this.run!;
    const { scroller, scale } = run;
    const rect = rect_from_points(run.anchor, this.content_point(scroller, run.last, scale));
    const sr = scroller.getBoundingClientRect();
    const offset = { x: scroller.scrollLeft * scale - sr.left, y: scroller.scrollTop * scale - sr.top };
    // only the rows the band spans are visited: a move costs what is under the band
    const index = this.laid_out(offset);
    const hits = new Set<string>();
    for (const item of items_meeting(index, rect)) hits.add(item.key);
    const next = next_marquee_selection(run.mode, run.base, hits, this.options.scoped ? run.scope : null);
    this.draw_box(rect, offset);
    if (this.options.commit === "release") {
      run.remembered = next;
      // only the cards whose mark changes are written
      const marked = new Set<HTMLElement>();
      for (const item of index.items) if (!next.has(item.key)) marked.add(item.el);
      for (const el of run.marked) if (!marked.has(el)) delete el.dataset.marqueeDrop;
      for (const el of marked) if (!run.marked.has(el)) el.dataset.marqueeDrop = "true";
      run.marked = marked;
      return;
    }
    if (!run.emitted || !same_set(next, run.emitted) || !same_set(next, this.options.getSelection())) {
      run.emitted = next;
      this.options.onChange(new Set(next));
    }
  }

  private draw_box(rect: Rect, offset: Point): void {
    const run = this.run!;
    const viewport = { left: rect.left - offset.x, top: rect.top - offset.y, right: rect.right - offset.x, bottom: rect.bottom - offset.y };
    const clip = intersect_rects(rect_of(run.scroller.getBoundingClientRect()), rect_of(this.element.getBoundingClientRect()));
    const shown = clip ? intersect_rects(viewport, clip) : null;
    if (!run.box) {
      const box = document.createElement("div");
      box.className = "marquee-selection-box";
      box.dataset.testid = "marquee-selection-box";
      box.setAttribute("aria-hidden", "true");
      // A fill and four edges of one pixel, each placed and sized by a transform: the band then
      // moves in the compositor, where a box resized on every move was painted anew each frame.
      for (const part of ["fill", "top", "bottom", "left", "right"]) {
        const piece = document.createElement("span");
        piece.className = `marquee-band-${part}`;
        box.appendChild(piece);
      }
      (this.element.closest(".view") ?? document.body).appendChild(box);
      run.box = box;
    }
    const box = run.box;
    if (!shown) {
      box.style.display = "none";
      return;
    }
    const s = run.scale || 1;
    box.style.display = "block";
    const x = shown.left / s;
    const y = shown.top / s;
    const w = Math.max(1, (shown.right - shown.left) / s);
    const h = Math.max(1, (shown.bottom - shown.top) / s);
    const place = (el: Element | undefined, px: number, py: number, sx: number, sy: number) => {
      if (el) (el as HTMLElement).style.transform = `translate(${px}px, ${py}px) scale(${sx}, ${sy})`;
    };
    // the pieces are BAND_PIECE pixels long: a page zoom rounds a piece's drawn size, and a
    // piece of one pixel scaled up carried that rounding across the whole band
    const [fill, top, bottom, left, right] = box.children;
    const sw = w / BAND_PIECE;
    const sh = h / BAND_PIECE;
    place(fill, x, y, sw, sh);
    place(top, x, y, sw, 1);
    place(bottom, x, y + h - 1, sw, 1);
    place(left, x, y, 1, sh);
    place(right, x + w - 1, y, 1, sh);
  }

  private release(event: PointerEvent): void {
    const run = this.run;
    if (!run || event.pointerId !== run.pointerId) return;
    if (!run.started) {
      if (run.plainClick && this.options.clearOnEmptyClick !== false) {
        let next: Set<string>;
        if (this.options.scoped) {
          next = new Set(run.base);
          for (const item of this.element.querySelectorAll<HTMLElement>("[data-marquee-key]")) {
            if (item.dataset.marqueeKey) next.delete(item.dataset.marqueeKey);
          }
        } else next = new Set();
        if (!same_set(next, run.base)) this.options.onChange(next);
      }
      this.end();
      return;
    }
    run.last = { x: event.clientX, y: event.clientY };
    this.update();
    if (this.options.commit === "release" && run.remembered) this.options.onChange(new Set(run.remembered));
    const swallow = (e: MouseEvent) => {
      e.stopPropagation();
      e.preventDefault();
      window.removeEventListener("click", swallow, true);
    };
    window.addEventListener("click", swallow, true);
    setTimeout(() => window.removeEventListener("click", swallow, true), 0);
    log_debug_event("marquee.end", { selected: (run.remembered ?? run.emitted ?? run.base).size });
    this.end();
  }

  private cancel(): void {
    const run = this.run;
    if (!run) return;
    if (run.started && this.options.commit !== "release" && run.emitted) this.options.onChange(new Set(run.base));
    log_debug_event("marquee.cancel", { started: run.started });
    this.end();
  }

  private end(): void {
    const run = this.run;
    if (!run) return;
    this.run = null;
    if (run.frame) cancelAnimationFrame(run.frame);
    for (const el of run.marked) delete el.dataset.marqueeDrop;
    run.box?.remove();
    for (const fn of run.cleanup) fn();
    try {
      this.element.releasePointerCapture(run.pointerId);
    } catch {
      // already released
    }
  }
}
