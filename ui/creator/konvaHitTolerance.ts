// Hit lookup with a tolerance of one level per channel: the hit image's colour keys can come
// back off by one after the canvas's own rounding. An opaque pixel tries its exact key and its
// 26 neighbours, nearest first; a partly transparent pixel, or an opaque one with no shape,
// is an anti-aliased edge and hits nothing (no outward search, so a thin edge never picks a
// neighbouring shape).

import Konva from "konva";
import { shapes } from "konva/lib/Shape";

const MARK = "__wendelarkHitTolerance";

/** The 27 channel offsets in order of increasing sum of differences. */
export const HIT_KEY_OFFSETS: readonly (readonly [number, number, number])[] = (() => {
  const offsets: [number, number, number][] = [];
  for (const r of [0, -1, 1]) for (const g of [0, -1, 1]) for (const b of [0, -1, 1]) offsets.push([r, g, b]);
  return offsets.sort((a, b) => Math.abs(a[0]) + Math.abs(a[1]) + Math.abs(a[2]) - (Math.abs(b[0]) + Math.abs(b[1]) + Math.abs(b[2])));
})();

function hex(value: number): string {
  return value.toString(16).padStart(2, "0");
}

/** The registered shape for an RGBA hit pixel, or null. */
export function tolerant_hit_shape(
  pixel: ArrayLike<number>,
  registry: Record<string, unknown>,
): unknown {
  if (pixel[3] !== 255) return null;
  for (const [dr, dg, db] of HIT_KEY_OFFSETS) {
    const r = pixel[0]! + dr;
    const g = pixel[1]! + dg;
    const b = pixel[2]! + db;
    if (r < 0 || g < 0 || b < 0 || r > 255 || g > 255 || b > 255) continue;
    const shape = registry[`#${hex(r)}${hex(g)}${hex(b)}`];
    if (shape) return shape;
  }
  return null;
}

export function install_hit_tolerance(): void {
  const proto = Konva.Layer.prototype as unknown as Record<string, unknown> & {
    hitCanvas: Konva.Layer["hitCanvas"];
  };
  if (proto[MARK]) return;
  proto[MARK] = true;
  proto.getIntersection = function getIntersection(this: Konva.Layer, pos: { x: number; y: number }) {
    if (!this.isListening() || !this.isVisible()) return null;
    const canvas = this.hitCanvas;
    if (!canvas.width || !canvas.height) return null;
    const ratio = canvas.pixelRatio;
    const pixel = canvas.context.getImageData(Math.floor(pos.x * ratio), Math.floor(pos.y * ratio), 1, 1).data;
    return (tolerant_hit_shape(pixel, shapes as Record<string, unknown>) as Konva.Shape | null) ?? null;
  };
}
