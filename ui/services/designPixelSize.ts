// The pixel size a design renders at. For raster files that is the size the browser reports;
// an SVG is drawn by the engine at its width and height (absolute units at 96 dpi), else at
// its viewBox's size, and the browser's own answer for an SVG (without width and height it
// reports a default box scaled by the page's zoom) is not that size.

export interface PixelSize {
  width: number;
  height: number;
}

const UNIT_PX: Record<string, number> = { "": 1, px: 1, in: 96, cm: 96 / 2.54, mm: 96 / 25.4, pt: 96 / 72, pc: 96 / 6, em: 16, ex: 8 };

/** A length attribute in pixels; NaN for a percentage, an unknown unit or no usable number. */
function length_px(text: string | null): number {
  if (text === null) return NaN;
  const match = /^\s*([+-]?(?:\d+\.?\d*|\.\d+)(?:e[+-]?\d+)?)\s*([a-z%]*)\s*$/i.exec(text);
  if (!match) return NaN;
  const scale = UNIT_PX[match[2]!.toLowerCase()];
  return scale === undefined ? NaN : Number(match[1]) * scale;
}

const usable = (v: number) => Number.isFinite(v) && v > 0;

/** The size the engine draws an SVG document at, in whole pixels; null when it has none. */
export function svg_render_size(text: string): PixelSize | null {
  let root: Element | null;
  try {
    root = new DOMParser().parseFromString(text, "image/svg+xml").documentElement;
  } catch {
    return null;
  }
  if (!root || root.localName !== "svg") return null;
  let width = length_px(root.getAttribute("width"));
  let height = length_px(root.getAttribute("height"));
  const box = (root.getAttribute("viewBox") ?? "").trim().split(/[\s,]+/).map(Number);
  if (box.length === 4 && usable(box[2]!) && usable(box[3]!)) {
    const [, , vw, vh] = box as [number, number, number, number];
    if (usable(width) && !usable(height)) height = (width * vh) / vw;
    else if (usable(height) && !usable(width)) width = (height * vw) / vh;
    else if (!usable(width) && !usable(height)) {
      width = vw;
      height = vh;
    }
  }
  if (!usable(width) || !usable(height)) return null;
  return { width: Math.ceil(width), height: Math.ceil(height) };
}

export const is_svg_name = (name: string) => /\.svg$/i.test(name.trim());

const svgSizes = new Map<string, Promise<PixelSize | null>>();

/** The render size of the SVG behind a preview address, read once per address. */
export function read_svg_render_size(src: string, fetcher: typeof fetch = fetch): Promise<PixelSize | null> {
  let pending = svgSizes.get(src);
  if (!pending) {
    pending = fetcher(src)
      .then((response) => (response.ok ? response.text() : ""))
      .then((text) => (text ? svg_render_size(text) : null))
      .catch(() => null);
    svgSizes.set(src, pending);
  }
  return pending;
}
