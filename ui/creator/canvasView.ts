// The creator canvas's view arithmetic and input rules: fit, clamp, zoom and pan of the view,
// the wheel and key shortcuts, the edit modes, the corner-drag kind, resize cursors and where
// the quick actions go beside the selected placement. Pure.

import type { EditMode } from "./creatorEditor";
import type { Point } from "./geometry";

export interface CanvasView {
  zoom: number;
  x: number;
  y: number;
}

export interface ViewSize {
  width: number;
  height: number;
}

export const MIN_ZOOM = 0.05;
export const MAX_ZOOM = 4;
export const FIT_MARGIN = 24;
export const ZOOM_STEP = 0.25;
export const WHEEL_ZOOM_FACTOR = 1.1;
export const INITIAL_VIEW: CanvasView = Object.freeze({ zoom: 1, x: 0, y: 0 });

export interface EditModeRow {
  mode: EditMode;
  label: string;
  activeLabel?: string;
  optionsLabel: string;
  title: string;
  testId: string;
  needsSelection: boolean;
  hasOptions: boolean;
}

export const EDIT_MODES: readonly EditModeRow[] = [
  {
    mode: "resize",
    label: "Resize",
    optionsLabel: "Resize",
    title: "Resize the placement. Hold Shift to drag a single corner and change the perspective",
    testId: "creator-mode-resize",
    needsSelection: false,
    hasOptions: true,
  },
  {
    mode: "warp",
    label: "Warp",
    optionsLabel: "Warp",
    title: "Bend the selected placement's edges to follow a curved surface",
    testId: "creator-mode-warp",
    needsSelection: true,
    hasOptions: true,
  },
  {
    mode: "perspective",
    label: "Perspective",
    optionsLabel: "Perspective",
    title: "Drag a single corner to change the plane. Hold Shift to resize instead",
    testId: "creator-mode-perspective",
    needsSelection: false,
    hasOptions: false,
  },
  {
    mode: "preview",
    label: "Hide containers",
    activeLabel: "Show containers",
    optionsLabel: "Preview",
    title: "Hide every placement outline and handle to see the result on its own",
    testId: "creator-mode-preview",
    needsSelection: false,
    hasOptions: false,
  },
];

export function edit_mode_row(mode: EditMode): EditModeRow {
  return EDIT_MODES.find((row) => row.mode === mode) ?? EDIT_MODES[0]!;
}

export function clamp_zoom(zoom: number): number {
  if (typeof zoom !== "number" || Number.isNaN(zoom)) return 1;
  return Math.min(MAX_ZOOM, Math.max(MIN_ZOOM, zoom));
}

export function fit_view(doc: ViewSize, viewport: ViewSize, margin = FIT_MARGIN): CanvasView {
  if (!(doc.width > 0 && doc.height > 0 && viewport.width > 0 && viewport.height > 0)) return { ...INITIAL_VIEW };
  const zoom = clamp_zoom(Math.min(Math.max(viewport.width - 2 * margin, 1) / doc.width, Math.max(viewport.height - 2 * margin, 1) / doc.height));
  return { zoom, x: (viewport.width - doc.width * zoom) / 2, y: (viewport.height - doc.height * zoom) / 2 };
}

function clampAxis(position: number, viewport: number, content: number): number {
  if (content <= viewport || !Number.isFinite(position)) return (viewport - content) / 2;
  return Math.min(0, Math.max(viewport - content, position));
}

export function clamp_view(view: CanvasView, doc: ViewSize, viewport: ViewSize): CanvasView {
  if (!(viewport.width > 0 && viewport.height > 0)) return view;
  const x = clampAxis(view.x, viewport.width, doc.width * view.zoom);
  const y = clampAxis(view.y, viewport.height, doc.height * view.zoom);
  return x === view.x && y === view.y ? view : { zoom: view.zoom, x, y };
}

export function zoom_view_at(view: CanvasView, zoom: number, px: number, py: number): CanvasView {
  const z = clamp_zoom(zoom);
  if (!(view.zoom > 0)) return { ...view, zoom: z };
  return { zoom: z, x: px - ((px - view.x) / view.zoom) * z, y: py - ((py - view.y) / view.zoom) * z };
}

export function zoom_view_at_centre(view: CanvasView, zoom: number, viewport: ViewSize): CanvasView {
  return zoom_view_at(view, zoom, viewport.width / 2, viewport.height / 2);
}

export function pan_view(view: CanvasView, dx: number, dy: number): CanvasView {
  return { zoom: view.zoom, x: view.x - dx, y: view.y - dy };
}

export type Platform = "mac" | "other";

export function detect_platform(platform: string | undefined, userAgent: string | undefined): Platform {
  return /mac|iphone|ipad|ipod/i.test(`${platform ?? ""} ${userAgent ?? ""}`) ? "mac" : "other";
}

export interface WheelInput {
  deltaX: number;
  deltaY: number;
  deltaMode: number;
  altKey: boolean;
  ctrlKey: boolean;
  metaKey: boolean;
}

export type WheelIntent = { kind: "zoom"; factor: number } | { kind: "pan"; dx: number; dy: number } | { kind: "none" };

export function wheel_intent(event: WheelInput, platform: Platform): WheelIntent {
  const unit = event.deltaMode === 1 ? 16 : event.deltaMode === 2 ? 400 : 1;
  const dx = Number.isFinite(event.deltaX) ? event.deltaX * unit : 0;
  const dy = Number.isFinite(event.deltaY) ? event.deltaY * unit : 0;
  const mac = platform === "mac";
  if (event.altKey || (event.ctrlKey && mac)) return { kind: "zoom", factor: dy < 0 ? WHEEL_ZOOM_FACTOR : 1 / WHEEL_ZOOM_FACTOR };
  if ((event.metaKey && mac) || (event.ctrlKey && !mac)) {
    const sideways = Math.abs(dy) >= Math.abs(dx) ? dy : dx;
    return sideways === 0 ? { kind: "none" } : { kind: "pan", dx: sideways, dy: 0 };
  }
  return dx === 0 && dy === 0 ? { kind: "none" } : { kind: "pan", dx, dy };
}

export type ZoomShortcut = "in" | "out" | "fit";

export function zoom_shortcut(event: { key: string; ctrlKey: boolean; metaKey: boolean; altKey: boolean }, editable: boolean): ZoomShortcut | null {
  if (!(event.ctrlKey || event.metaKey) || event.altKey || editable) return null;
  const key = event.key.toLowerCase();
  if (key === "+" || key === "=" || key === "add") return "in";
  if (key === "-" || key === "_" || key === "subtract") return "out";
  if (key === "0") return "fit";
  return null;
}

export type CornerDragKind = "scale" | "perspective";

export function corner_drag_kind(mode: EditMode, shift: boolean): CornerDragKind {
  if (mode === "resize" || mode === "warp") return shift ? "perspective" : "scale";
  return shift ? "scale" : "perspective";
}

export function next_edit_mode(current: EditMode, pressed: EditMode, beforePreview: EditMode | null, hasSelection: boolean): EditMode {
  if (pressed !== current) return pressed;
  if (current !== "preview") return current;
  if (beforePreview && beforePreview !== "preview" && (!edit_mode_row(beforePreview).needsSelection || hasSelection)) return beforePreview;
  return "resize";
}

const RESIZE_CURSORS = ["ew-resize", "nwse-resize", "ns-resize", "nesw-resize"];

export function resize_cursor(dx: number, dy: number): string {
  if (dx === 0 && dy === 0) return "move";
  const index = ((Math.round((Math.atan2(dy, dx) * 4) / Math.PI) % 4) + 4) % 4;
  return RESIZE_CURSORS[index]!;
}

export const QUICK_ACTIONS_WIDTH = 38;
export const QUICK_ACTIONS_HEIGHT = 102;

export interface QuickActionObstacle {
  x: number;
  y: number;
  reach: number;
}

export interface QuickActionsPlace {
  left: number;
  top: number;
  side: "left" | "right";
}

/** `outline`: the selected placement's outline in screen pixels (flat x, y list). */
export function place_quick_actions(viewport: ViewSize, outline: readonly number[], obstacles: readonly QuickActionObstacle[]): QuickActionsPlace | null {
  if (!(viewport.width > 0 && viewport.height > 0) || outline.length < 2) return null;
  let left = Infinity;
  let right = -Infinity;
  let topEdge = Infinity;
  let bottom = -Infinity;
  for (let i = 0; i + 1 < outline.length; i += 2) {
    left = Math.min(left, outline[i]!);
    right = Math.max(right, outline[i]!);
    topEdge = Math.min(topEdge, outline[i + 1]!);
    bottom = Math.max(bottom, outline[i + 1]!);
  }
  if (![left, right, topEdge, bottom].every(Number.isFinite)) return null;
  if (right < 0 || left > viewport.width || bottom < 0 || topEdge > viewport.height) return null;
  const H = QUICK_ACTIONS_HEIGHT;
  const W = QUICK_ACTIONS_WIDTH;
  const top = Math.max(8, Math.min((topEdge + bottom) / 2 - H / 2, viewport.height - 8 - H));
  const counted = obstacles.filter((o) => o.y + o.reach >= top && o.y - o.reach <= top + H);
  const rightCandidate = Math.max(right + 12, ...counted.map((o) => o.x + o.reach));
  const leftCandidate = Math.min(left - 12 - W, ...counted.map((o) => o.x - o.reach - W));
  if (rightCandidate + W <= viewport.width - 8) return { left: rightCandidate, top, side: "right" };
  if (leftCandidate >= 8) return { left: leftCandidate, top, side: "left" };
  return { left: Math.min(viewport.width, Math.max(8, viewport.width - 8 - W)), top, side: "right" };
}

/** Screen size divided by the zoom: how large to draw something that is `px` on screen. */
export function screen_size(px: number, zoom: number): number {
  return zoom > 0 ? px / zoom : px;
}

export function view_point(view: CanvasView, p: Point): Point {
  return { x: view.x + p.x * view.zoom, y: view.y + p.y * view.zoom };
}
