// How the stage draws: its canvases by the CPU, and its batched draws at the end of the display
// frame's work.
//
// The stage's canvases drawn by the CPU. Without a GPU (llvmpipe under Xvfb, software GL
// elsewhere) the web view's accelerated 2D canvas draws the scaled photo and uploads each
// preview frame through software GL, several times slower than its CPU canvas; a 2D context
// asked for with `willReadFrequently` stays on the CPU. The stage draws one photo and a few
// shapes per frame, well within the CPU's reach on any machine.

import Konva from "konva";
import { frame_part } from "./compositePreview";
import { at_frame_end } from "./frameQueue";

const MARK = "__wendelarkCpuCanvases";
const FRAME_MARK = "__wendelarkFrameEndDraws";

/** A 2D context options object that keeps the canvas on the CPU. */
export function cpu_context_options<T extends object>(options: T | undefined): T & { willReadFrequently: true } {
  return { ...(options ?? ({} as T)), willReadFrequently: true };
}

export function install_cpu_canvases(): void {
  const util = Konva.Util as unknown as Record<string, unknown> & { createCanvasElement(): HTMLCanvasElement };
  if (util[MARK]) return;
  util[MARK] = true;
  const create = util.createCanvasElement.bind(util);
  util.createCanvasElement = () => {
    const canvas = create();
    const getContext = canvas.getContext.bind(canvas) as (type: string, options?: object) => RenderingContext | null;
    canvas.getContext = ((type: string, options?: object) => getContext(type, type === "2d" ? cpu_context_options(options) : options)) as HTMLCanvasElement["getContext"];
    return canvas;
  };
}

/**
 * The stage's batched draws (a drag's move, a changed shape, a new preview frame) run after
 * the frame's other work, so the page's render of a drag step and its composite come first and
 * the stage draws once, current, instead of once before them and once after.
 */
export function install_frame_end_draws(): void {
  const util = Konva.Util as unknown as Record<string, unknown> & { requestAnimFrame(callback: () => void): void };
  if (util[FRAME_MARK]) return;
  util[FRAME_MARK] = true;
  util.requestAnimFrame = (callback: () => void) => {
    at_frame_end(() => {
      const started = performance.now();
      callback();
      frame_part("draw", performance.now() - started);
    });
  };
}
