import Konva from "konva";
import { afterEach, describe, expect, it, vi } from "vitest";
import { install_cpu_canvases } from "./konvaCanvases";

describe("install_cpu_canvases", () => {
  afterEach(() => vi.restoreAllMocks());

  it("asks every 2D context of the stage's canvases to stay on the CPU, once installed", () => {
    const getContext = vi.spyOn(HTMLCanvasElement.prototype, "getContext").mockReturnValue(null);
    install_cpu_canvases();
    install_cpu_canvases();
    const canvas = Konva.Util.createCanvasElement();
    canvas.getContext("2d", { alpha: false });
    canvas.getContext("2d");
    canvas.getContext("webgl");
    expect(getContext.mock.calls).toEqual([
      ["2d", { alpha: false, willReadFrequently: true }],
      ["2d", { willReadFrequently: true }],
      ["webgl", undefined],
    ]);
  });
});
