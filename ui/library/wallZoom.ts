// Wall zoom, the wider results zoom and the two-column split, as plain values.

export const WALL_ZOOM_MIN = 0.5;
export const WALL_ZOOM_MAX = 2.5;
export const WALL_ZOOM_DEFAULT = 1.5;
export const WALL_ZOOM_STEP = 0.1;
export const WIDE_ZOOM_MAX = 5;
export const SPLIT_DEFAULT = 50;
export const SPLIT_MIN = 20;
export const SPLIT_MAX = 80;
/** Narrowest tile of a wall grid before zoom, in CSS pixels. */
export const WALL_TILE_MIN_WIDTH = 168;

function clamp_to(value: unknown, min: number, max: number, fallback: number, decimals: number): number {
  const n = typeof value === "number" ? value : Number.NaN;
  if (!Number.isFinite(n)) return fallback;
  const factor = 10 ** decimals;
  return Math.round(Math.min(max, Math.max(min, n)) * factor) / factor;
}

export function clamp_wall_zoom(value: unknown): number {
  return clamp_to(value, WALL_ZOOM_MIN, WALL_ZOOM_MAX, WALL_ZOOM_DEFAULT, 2);
}

export function clamp_wide_zoom(value: unknown): number {
  return clamp_to(value, WALL_ZOOM_MIN, WIDE_ZOOM_MAX, WALL_ZOOM_DEFAULT, 2);
}

export function clamp_split_percent(value: unknown): number {
  return clamp_to(value, SPLIT_MIN, SPLIT_MAX, SPLIT_DEFAULT, 1);
}

export function zoom_percent(zoom: number): number {
  return Math.round(clamp_wall_zoom(zoom) * 100);
}

export function zoom_from_percent(percent: number): number {
  return clamp_wall_zoom(percent / 100);
}

/** Vertical wheel delta in pixels (line mode × 16, page mode × 400). */
export function wheel_delta_pixels(deltaY: number, deltaMode: number): number {
  const d = Number.isFinite(deltaY) ? deltaY : 0;
  if (deltaMode === 1) return d * 16;
  if (deltaMode === 2) return d * 400;
  return d;
}

/** The zoom after one Ctrl/Alt wheel event; wheeling down zooms out. */
export function wheel_zoom(zoom: number, deltaY: number, deltaMode: number): number {
  return clamp_wall_zoom(zoom - (wheel_delta_pixels(deltaY, deltaMode) / 120) * 0.1);
}

/**
 * The style of a zoomed wall grid. CSS `zoom` makes boxes and pointer positions disagree in
 * WebKitGTK, so the tiles scale through the column width instead; `--library-zoom` lets corner
 * controls and dots divide their sizes back out.
 */
export function library_zoom_style(zoom: number): Record<string, string> {
  const z = clamp_wall_zoom(zoom);
  return {
    "--library-zoom": String(z),
    "--library-tile-min": `${Math.round(WALL_TILE_MIN_WIDTH * z * 100) / 100}px`,
  };
}

export type WideZoomAction = "in" | "out" | "reset";

export interface WideZoomKey {
  key?: string;
  altKey?: boolean;
  target?: EventTarget | null;
}

export function wide_zoom_key_action(event: WideZoomKey, isEditable: (t: EventTarget | null | undefined) => boolean): WideZoomAction | null {
  const key = event.key;
  if (typeof key !== "string" || key.length === 0 || event.altKey || isEditable(event.target)) return null;
  const k = key.toLowerCase();
  if (k === "+" || k === "=" || k === "add") return "in";
  if (k === "-" || k === "_" || k === "subtract") return "out";
  if (k === "0") return "reset";
  return null;
}

export function apply_wide_zoom_action(zoom: number, action: WideZoomAction): number {
  if (action === "reset") return WALL_ZOOM_DEFAULT;
  return clamp_wide_zoom(zoom + (action === "in" ? WALL_ZOOM_STEP : -WALL_ZOOM_STEP));
}

export function split_grid_template(percent: number, splitterWidth: number): string {
  const p = clamp_split_percent(percent);
  const rest = Math.round((100 - p) * 10) / 10;
  return `minmax(0, ${p}fr) ${splitterWidth}px minmax(0, ${rest}fr)`;
}

/** The split from a pointer over the container; null when it cannot be measured. */
export function split_from_pointer(pointerX: number, containerLeft: number, containerWidth: number): number | null {
  if (!containerWidth || !Number.isFinite(pointerX) || !Number.isFinite(containerLeft) || !Number.isFinite(containerWidth)) {
    return null;
  }
  return clamp_split_percent(((pointerX - containerLeft) / containerWidth) * 100);
}

export type SplitterKey = "ArrowLeft" | "ArrowRight" | "Home";

export function split_after_key(percent: number, key: string): number | null {
  if (key === "ArrowLeft") return clamp_split_percent(percent - 2);
  if (key === "ArrowRight") return clamp_split_percent(percent + 2);
  if (key === "Home") return SPLIT_DEFAULT;
  return null;
}
