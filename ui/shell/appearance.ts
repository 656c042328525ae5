// Theme and UI zoom: both live in the web view's local storage, not in settings.json.
// The zoom is the web view's own zoom level (set by the backend), so pointer positions and
// element boxes stay in one coordinate space at every zoom.

import { log_debug_event } from "../services/debugLog";
import { invoke } from "../services/transport";

export type ThemeSetting = "light" | "dark" | "system";
export const THEME_CYCLE: readonly ThemeSetting[] = ["light", "dark", "system"];
export const THEME_TITLES: Record<ThemeSetting, string> = { light: "Light", dark: "Dark", system: "System" };

export const THEME_STORAGE_KEY = "wendelark-theme";
export const UI_ZOOM_STORAGE_KEY = "wendelark-ui-zoom-v2";
export const OLD_UI_ZOOM_STORAGE_KEY = "wendelark-ui-zoom";

export const UI_ZOOM_MIN = 0.5;
export const UI_ZOOM_MAX = 2;
export const UI_ZOOM_DEFAULT = 0.75;
export const UI_ZOOM_STEP = 0.1;
export const UI_ZOOM_WHEEL_NOTCH_PX = 120;
export const UI_ZOOM_LINE_PX = 16;
export const UI_ZOOM_PAGE_PX = 400;
export const UI_ZOOM_PRESETS: readonly number[] = [50, 75, 90, 100, 110, 125, 150, 175, 200];

const DARK_QUERY = "(prefers-color-scheme: dark)";

function storage(): Storage | null {
  try {
    return typeof window !== "undefined" ? window.localStorage : null;
  } catch {
    return null;
  }
}

export function next_theme(theme: ThemeSetting): ThemeSetting {
  return THEME_CYCLE[(THEME_CYCLE.indexOf(theme) + 1) % THEME_CYCLE.length] ?? "light";
}

export function read_stored_theme(): ThemeSetting {
  try {
    const value = storage()?.getItem(THEME_STORAGE_KEY);
    return value === "light" || value === "dark" ? value : "system";
  } catch {
    return "system";
  }
}

export function store_theme(theme: ThemeSetting): void {
  try {
    const store = storage();
    if (!store) return;
    if (theme === "system") store.removeItem(THEME_STORAGE_KEY);
    else store.setItem(THEME_STORAGE_KEY, theme);
  } catch {
    // The value then lasts until the window closes.
  }
}

export function dark_media_query(): MediaQueryList | null {
  if (typeof window === "undefined" || typeof window.matchMedia !== "function") return null;
  try {
    return window.matchMedia(DARK_QUERY);
  } catch {
    return null;
  }
}

export function resolve_theme(theme: ThemeSetting): "light" | "dark" {
  if (theme !== "system") return theme;
  return dark_media_query()?.matches === true ? "dark" : "light";
}

export function apply_theme(theme: ThemeSetting, root: HTMLElement = document.documentElement): void {
  if (theme === "system") root.removeAttribute("data-theme");
  else root.setAttribute("data-theme", theme);
  root.classList.toggle("dark", resolve_theme(theme) === "dark");
}

/** Clamped to 50..200 % and rounded to two decimals; anything that is no finite number gives 0.75. */
export function clamp_ui_zoom(value: unknown): number {
  if (typeof value !== "number" || !Number.isFinite(value)) return UI_ZOOM_DEFAULT;
  const clamped = Math.min(UI_ZOOM_MAX, Math.max(UI_ZOOM_MIN, value));
  return Math.floor(clamped * 100 + 0.5) / 100;
}

export function ui_zoom_percent(zoom: unknown): number {
  return Math.round(clamp_ui_zoom(zoom) * 100);
}

export function ui_zoom_from_percent(percent: unknown): number {
  return clamp_ui_zoom(typeof percent === "number" ? percent / 100 : Number(percent) / 100);
}

export function read_stored_ui_zoom(): number {
  try {
    const store = storage();
    if (!store) return UI_ZOOM_DEFAULT;
    store.removeItem(OLD_UI_ZOOM_STORAGE_KEY);
    const text = store.getItem(UI_ZOOM_STORAGE_KEY);
    if (text === null || text.trim() === "") return UI_ZOOM_DEFAULT;
    const value = Number(text);
    return Number.isFinite(value) ? clamp_ui_zoom(value) : UI_ZOOM_DEFAULT;
  } catch {
    return UI_ZOOM_DEFAULT;
  }
}

export function store_ui_zoom(zoom: number): void {
  try {
    storage()?.setItem(UI_ZOOM_STORAGE_KEY, String(clamp_ui_zoom(zoom)));
  } catch {
    // Ignored: the zoom then holds until the window closes.
  }
}

type ZoomSetter = (zoom: number) => Promise<unknown>;

let zoomSetter: ZoomSetter = (zoom) => invoke("set_ui_zoom", { zoom });

/** Replaces the backend call (tests). */
export function set_ui_zoom_setter(setter: ZoomSetter): void {
  zoomSetter = setter;
}

/** Sets the web view's zoom level; resolves once the backend has applied it (or failed). */
export function apply_ui_zoom(zoom: number): Promise<void> {
  const factor = clamp_ui_zoom(zoom);
  return zoomSetter(factor).then(
    () => {
      window.dispatchEvent(new Event("resize"));
    },
    (error: unknown) => {
      log_debug_event("shell.uiZoom.applyFailed", { zoom: factor, error: String(error) });
    },
  );
}

export interface WheelLike {
  deltaY: number;
  deltaMode: number;
}

export function ui_zoom_after_wheel(zoom: number, event: WheelLike): number {
  let delta = Number.isFinite(event.deltaY) ? event.deltaY : 0;
  if (event.deltaMode === 1) delta *= UI_ZOOM_LINE_PX;
  else if (event.deltaMode === 2) delta *= UI_ZOOM_PAGE_PX;
  return clamp_ui_zoom(zoom - (delta / UI_ZOOM_WHEEL_NOTCH_PX) * UI_ZOOM_STEP);
}

export type ZoomShortcut = "in" | "out" | "reset";

export interface KeyLike {
  key: string;
  ctrlKey: boolean;
  metaKey: boolean;
  altKey: boolean;
  target: EventTarget | null;
}

export function ui_zoom_shortcut(event: KeyLike, isEditable: (target: EventTarget | null) => boolean): ZoomShortcut | null {
  if (!(event.ctrlKey || event.metaKey) || event.altKey) return null;
  if (isEditable(event.target)) return null;
  const key = String(event.key ?? "").toLowerCase();
  if (key === "+" || key === "=" || key === "add") return "in";
  if (key === "-" || key === "_" || key === "subtract") return "out";
  if (key === "0") return "reset";
  return null;
}

export function ui_zoom_after_shortcut(zoom: number, shortcut: ZoomShortcut): number {
  if (shortcut === "reset") return UI_ZOOM_DEFAULT;
  return clamp_ui_zoom(zoom + (shortcut === "in" ? UI_ZOOM_STEP : -UI_ZOOM_STEP));
}
