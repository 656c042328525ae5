// Where popups and the tooltip go next to their anchor, and which targets are text fields.

export { log_debug_event } from "../../services/debugLog";

export interface RectLike {
  top: number;
  left: number;
  bottom: number;
  right: number;
}

export interface SizeLike {
  width: number;
  height: number;
}

export interface PopupPlacement {
  top: number;
  left: number;
  placement: "above" | "below";
}

const EDGE_MARGIN = 8;

function clamp(value: number, size: number, viewport: number): number {
  const max = viewport - size - EDGE_MARGIN;
  if (max < EDGE_MARGIN) return EDGE_MARGIN;
  return Math.min(max, Math.max(EDGE_MARGIN, value));
}

export function point_rect(x: number, y: number): RectLike {
  return { top: y, bottom: y, left: x, right: x };
}

/** Prefers below, aligned to an edge of the anchor. */
export function position_popover(
  anchor: RectLike,
  popup: SizeLike,
  viewport: SizeLike,
  options: { align?: "start" | "end"; gap?: number } = {},
): PopupPlacement {
  const gap = options.gap ?? 6;
  const roomBelow = viewport.height - anchor.bottom - gap - EDGE_MARGIN;
  const roomAbove = anchor.top - gap - EDGE_MARGIN;
  const above = popup.height > roomBelow && popup.height <= roomAbove;
  const top = above ? anchor.top - gap - popup.height : anchor.bottom + gap;
  const left = (options.align ?? "start") === "start" ? anchor.left : anchor.right - popup.width;
  return {
    top: clamp(top, popup.height, viewport.height),
    left: clamp(left, popup.width, viewport.width),
    placement: above ? "above" : "below",
  };
}

/** Prefers above, centred on the anchor. */
export function position_tooltip(anchor: RectLike, tooltip: SizeLike, viewport: SizeLike): PopupPlacement {
  const gap = 6;
  const roomAbove = anchor.top - gap - EDGE_MARGIN;
  const roomBelow = viewport.height - anchor.bottom - gap - EDGE_MARGIN;
  const below = tooltip.height > roomAbove && tooltip.height <= roomBelow;
  const top = below ? anchor.bottom + gap : anchor.top - gap - tooltip.height;
  const left = (anchor.left + anchor.right) / 2 - tooltip.width / 2;
  return {
    top: clamp(top, tooltip.height, viewport.height),
    left: clamp(left, tooltip.width, viewport.width),
    placement: below ? "below" : "above",
  };
}

const NON_TEXT_INPUTS = new Set(["button", "checkbox", "color", "file", "image", "radio", "range", "reset", "submit"]);

export function is_editable_target(target: EventTarget | null | undefined): boolean {
  if (!target || typeof (target as Element).tagName !== "string") return false;
  const element = target as HTMLElement;
  if (element.isContentEditable === true) return true;
  const editable = element.getAttribute("contenteditable");
  if (editable !== null && editable.toLowerCase() !== "false") return true;
  const tag = element.tagName.toLowerCase();
  if (tag === "textarea") return true;
  if (tag !== "input") return false;
  const type = (element.getAttribute("type") ?? "text").toLowerCase();
  return !NON_TEXT_INPUTS.has(type);
}

/** A file card's tooltip: the text, then the folder on a second line when the path has one. */
export function file_tooltip_text(text: string, path: string): string {
  const cut = Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\"));
  if (cut > 0) return `${text}\nfolder : ${path.slice(0, cut)}`;
  return text;
}
