// React bindings of the wall kit: selection, select-all, marquee, wheel zoom and splitter drag.

import { startTransition, useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore, type RefObject } from "react";
import { MarqueeController, type MarqueeOptions } from "./marquee";
import { is_mac_platform, is_select_all_key, is_interactive_target, WallSelection, type SelectModifiers } from "./wallSelection";
import { split_from_pointer, wheel_zoom } from "./wallZoom";

/** Cards a wall draws in the frame that first shows cards; the rest of its page follows. */
export const FIRST_SCREEN_CARDS = 30;

/** How long the rest waits for the first frame, and then for its transition, at most. */
const PAINTED_LATE_MS = 150;

/**
 * False until a frame has painted after `ready` turned true, then true for good: work that can
 * wait for the first paint (cards below the fold, hidden walls) comes after it.
 */
export function use_painted(ready = true): boolean {
  const [painted, setPainted] = useState(false);
  useEffect(() => {
    if (painted || !ready) return;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const frame = requestAnimationFrame(() => {
      timer = setTimeout(() => startTransition(() => setPainted(true)), 0);
    });
    // A window the compositor does not draw (off screen, hidden) runs no frames, and urgent
    // updates every frame (scan batches, thumbnails coming in) restart a transition each time:
    // either could hold the rest back for seconds.
    const late = setTimeout(() => setPainted(true), PAINTED_LATE_MS);
    return () => {
      cancelAnimationFrame(frame);
      if (timer !== undefined) clearTimeout(timer);
      clearTimeout(late);
    };
  }, [painted, ready]);
  return painted;
}

/**
 * How many of `wanted` cards to draw: at first only a screenful, so the first frame with cards
 * is not held back by cards below the fold; all of them once that frame has painted.
 */
export function use_first_screen(wanted: number): number {
  return use_painted(wanted > 0) ? wanted : Math.min(wanted, FIRST_SCREEN_CARDS);
}

/**
 * The keys of the cards under `root` that show at least partly in the window and inside `root`
 * (the wall's scrolling body). A hidden wall has none.
 */
export function on_screen_keys(root: HTMLElement | null): Set<string> {
  const keys = new Set<string>();
  if (!root) return keys;
  const area = root.getBoundingClientRect();
  const top = Math.max(area.top, 0);
  const bottom = Math.min(area.bottom, window.innerHeight);
  const left = Math.max(area.left, 0);
  const right = Math.min(area.right, window.innerWidth);
  if (bottom <= top || right <= left) return keys;
  for (const card of root.querySelectorAll<HTMLElement>("[data-marquee-key]")) {
    const r = card.getBoundingClientRect();
    if (r.height > 0 && r.bottom > top && r.top < bottom && r.right > left && r.left < right) keys.add(card.dataset.marqueeKey ?? "");
  }
  return keys;
}

export interface WallSelectionHook {
  model: WallSelection;
  select: (key: string, mods?: SelectModifiers) => void;
  onCardClick: (key: string, event: { target: EventTarget | null; shiftKey: boolean; ctrlKey: boolean; metaKey: boolean }) => void;
  clear: () => void;
  remove: (keys: Iterable<string>) => void;
  selectAll: (keys: Iterable<string>) => void;
  replace: (keys: Iterable<string>) => void;
}

/**
 * A wall's selection; `model` may be handed in so that the page keeps it across section switches.
 * The wall does not re-render on a selection change: each card follows its own key
 * (`use_is_selected`) and what shows the whole selection subscribes itself (`use_selected`).
 */
export function use_wall_selection(visibleKeys: readonly string[], validKeys: readonly string[], model?: WallSelection): WallSelectionHook {
  const own = useMemo(() => new WallSelection(), []);
  const m = model ?? own;
  m.setVisibleKeys(visibleKeys);
  useEffect(() => m.setValidKeys(validKeys), [m, validKeys]);
  return useMemo(
    () => ({
      model: m,
      select: (key, mods) => m.select(key, mods),
      onCardClick: (key, event) => {
        if (is_interactive_target(event.target)) return;
        m.select(key, { shift: event.shiftKey, ctrl: event.ctrlKey, meta: event.metaKey });
      },
      clear: () => m.clear(),
      remove: (keys) => m.remove(keys),
      selectAll: (keys) => m.selectAll(keys),
      replace: (keys) => m.replace(keys),
    }),
    [m],
  );
}

/** The selected keys of a model, re-rendering on each change. */
export function use_selected(model: WallSelection): ReadonlySet<string> {
  return useSyncExternalStore(model.subscribe, model.getSnapshot, model.getSnapshot).selected;
}

/** Whether one key is selected: re-renders only when that answer changes. */
export function use_is_selected(model: WallSelection, key: string): boolean {
  const get = () => model.selected.has(key);
  const subscribe = useCallback((listener: () => void) => model.subscribeKey(key, listener), [model, key]);
  return useSyncExternalStore(subscribe, get, get);
}

export function is_hidden_element(el: Element | null): boolean {
  return !el || el.closest("[hidden]") !== null;
}
const hidden = is_hidden_element;

function editable(target: EventTarget | null): boolean {
  const el = target as HTMLElement | null;
  if (!el || typeof el.closest !== "function") return false;
  if (el.isContentEditable) return true;
  const tag = el.tagName;
  if (tag === "TEXTAREA" || tag === "SELECT") return true;
  if (tag === "INPUT") {
    const type = (el as HTMLInputElement).type;
    return !["button", "checkbox", "radio", "range", "submit", "reset", "color", "file", "image"].includes(type);
  }
  return false;
}

export { editable as is_editable_target };

export function use_select_all_shortcut(getRoot: () => Element | null, active: boolean, onSelectAll: () => void): void {
  const handler = useRef(onSelectAll);
  handler.current = onSelectAll;
  useEffect(() => {
    if (!active) return;
    const mac = is_mac_platform(navigator.platform ?? "", navigator.userAgent ?? "");
    const onKey = (event: KeyboardEvent) => {
      if (!is_select_all_key(event, mac) || event.defaultPrevented || editable(event.target)) return;
      const root = getRoot();
      if (!root || !root.isConnected || hidden(root)) return;
      for (const open of document.querySelectorAll('[role="dialog"], [role="alertdialog"], [role="menu"]')) {
        if (!hidden(open)) return;
      }
      event.preventDefault();
      handler.current();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [active, getRoot]);
}

export function use_marquee_selection(ref: RefObject<HTMLElement | null>, options: MarqueeOptions): void {
  const controller = useRef<MarqueeController | null>(null);
  useEffect(() => {
    const el = ref.current;
    if (!el) return;
    const c = new MarqueeController(el, options);
    controller.current = c;
    return () => {
      c.dispose();
      controller.current = null;
    };
    // the element is fixed for the wall's life; options follow below
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [ref]);
  controller.current?.setOptions(options);
}

export function use_wheel_zoom(ref: RefObject<HTMLElement | null>, setZoom: (update: (zoom: number) => number) => void): void {
  const setter = useRef(setZoom);
  setter.current = setZoom;
  useEffect(() => {
    const el = ref.current;
    if (!el) return;
    const onWheel = (event: WheelEvent) => {
      if (!event.ctrlKey && !event.altKey) return;
      event.preventDefault();
      setter.current((zoom) => wheel_zoom(zoom, event.deltaY, event.deltaMode));
    };
    el.addEventListener("wheel", onWheel, { passive: false });
    return () => el.removeEventListener("wheel", onWheel);
  }, [ref]);
}

export function use_splitter_drag(
  container: RefObject<HTMLElement | null>,
  dragging: boolean,
  onSplit: (percent: number) => void,
  onEnd: () => void,
): void {
  const split = useRef(onSplit);
  const end = useRef(onEnd);
  split.current = onSplit;
  end.current = onEnd;
  useEffect(() => {
    if (!dragging) return;
    const move = (event: MouseEvent) => {
      const el = container.current;
      if (!el) return;
      const r = el.getBoundingClientRect();
      const p = split_from_pointer(event.clientX, r.left, r.width);
      if (p !== null) split.current(p);
    };
    const up = () => end.current();
    document.addEventListener("mousemove", move);
    document.addEventListener("mouseup", up);
    return () => {
      document.removeEventListener("mousemove", move);
      document.removeEventListener("mouseup", up);
    };
  }, [container, dragging]);
}
