import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { install_debug_log_bridge } from "../services/debugLog";
import {
  RESULTS_SHADER_FPS,
  RESULTS_SHADER_UNAVAILABLE_LABEL,
  ResultSkeleton,
  ResultThumb,
  ResultsShaderLayer,
  placeholder_side,
  type WebGLContextFactory,
} from "./ResultsAnimation";

type Failure = "shader" | "compile" | "program" | "link" | "buffer" | null;

function fakeGl(fail: Failure = null, log = "") {
  const deleted: string[] = [];
  const gl = {
    VERTEX_SHADER: 1,
    FRAGMENT_SHADER: 2,
    COMPILE_STATUS: 3,
    LINK_STATUS: 4,
    ARRAY_BUFFER: 5,
    STATIC_DRAW: 6,
    FLOAT: 7,
    TRIANGLES: 8,
    COLOR_BUFFER_BIT: 9,
    createShader: vi.fn(() => (fail === "shader" ? null : {})),
    shaderSource: vi.fn(),
    compileShader: vi.fn(),
    getShaderParameter: vi.fn(() => fail !== "compile"),
    getShaderInfoLog: vi.fn(() => log),
    createProgram: vi.fn(() => (fail === "program" ? null : {})),
    attachShader: vi.fn(),
    linkProgram: vi.fn(),
    getProgramParameter: vi.fn(() => fail !== "link"),
    getProgramInfoLog: vi.fn(() => log),
    createBuffer: vi.fn(() => (fail === "buffer" ? null : {})),
    bindBuffer: vi.fn(),
    bufferData: vi.fn(),
    useProgram: vi.fn(),
    getAttribLocation: vi.fn(() => 0),
    enableVertexAttribArray: vi.fn(),
    vertexAttribPointer: vi.fn(),
    getUniformLocation: vi.fn(() => ({})),
    uniform2f: vi.fn(),
    uniform1f: vi.fn(),
    viewport: vi.fn(),
    clearColor: vi.fn(),
    clear: vi.fn(),
    drawArrays: vi.fn(),
    deleteShader: vi.fn(() => deleted.push("shader")),
    deleteProgram: vi.fn(() => deleted.push("program")),
    deleteBuffer: vi.fn(() => deleted.push("buffer")),
  };
  return { gl, deleted, factory: (() => gl as unknown as WebGLRenderingContext) as WebGLContextFactory };
}

let reduced = false;
const mediaListeners = new Set<() => void>();
let visibility: DocumentVisibilityState = "visible";
const events: Array<[string, unknown]> = [];

beforeEach(() => {
  reduced = false;
  visibility = "visible";
  mediaListeners.clear();
  events.length = 0;
  install_debug_log_bridge(async (_name, args) => {
    for (const e of (args.events as Array<Record<string, unknown>> | undefined) ?? [args]) events.push([e.event as string, e.payload]);
  });
  vi.stubGlobal(
    "matchMedia",
    vi.fn(() => ({
      get matches() {
        return reduced;
      },
      addEventListener: (_: string, listener: () => void) => mediaListeners.add(listener),
      removeEventListener: (_: string, listener: () => void) => mediaListeners.delete(listener),
    })),
  );
  Object.defineProperty(document, "visibilityState", { configurable: true, get: () => visibility });
  vi.stubGlobal("requestAnimationFrame", vi.fn(() => 1));
  vi.stubGlobal("cancelAnimationFrame", vi.fn());
});

afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
  install_debug_log_bridge(async () => undefined);
});

function Grid({ active, factory }: { active: boolean; factory: WebGLContextFactory }) {
  return (
    <ResultsShaderLayer active={active} contextFactory={factory}>
      <ResultSkeleton name="cat → tee.psd" />
    </ResultsShaderLayer>
  );
}

const shader = () => screen.getByTestId("results-shader");

describe("ResultsShaderLayer", () => {
  it("runs while active and returns to idle, freeing the program, when it stops", () => {
    const { gl, deleted, factory } = fakeGl();
    const view = render(<Grid active={false} factory={factory} />);
    expect(shader().getAttribute("data-state")).toBe("idle");
    view.rerender(<Grid active={true} factory={factory} />);
    expect(shader().getAttribute("data-state")).toBe("running");
    expect((shader() as HTMLCanvasElement).width).toBe(256);
    expect(gl.createProgram).toHaveBeenCalledTimes(1);
    view.rerender(<Grid active={false} factory={factory} />);
    expect(shader().getAttribute("data-state")).toBe("idle");
    expect(deleted.sort()).toEqual(["buffer", "program", "shader", "shader"]);
    expect((shader() as HTMLCanvasElement).width).toBe(1);
    expect(screen.queryByText(RESULTS_SHADER_UNAVAILABLE_LABEL)).toBeNull();
  });

  it.each([
    ["no context", null, "", "Results shader requires WebGL"],
    ["no shader", "shader", "", "Could not allocate Results shader"],
    ["compile error with a log", "compile", "ERROR: 0:1 bad", "ERROR: 0:1 bad"],
    ["compile error without a log", "compile", "", "Could not compile Results shader"],
    ["no program", "program", "", "Could not allocate Results shader program"],
    ["link error", "link", "", "Could not link Results shader"],
    ["no geometry", "buffer", "", "Could not allocate Results shader geometry"],
  ] as const)("%s makes it unavailable with its reason", (_case, fail, log, message) => {
    const { factory, deleted } = fakeGl(fail === null ? null : fail, log);
    const refusing: WebGLContextFactory = fail === null ? () => null : factory;
    render(<Grid active={true} factory={refusing} />);
    expect(shader().getAttribute("data-state")).toBe("unavailable");
    const status = screen.getByTestId("results-shader-status");
    expect(status.textContent).toBe(RESULTS_SHADER_UNAVAILABLE_LABEL);
    expect(status.getAttribute("data-tooltip")).toBe(message);
    expect(events).toContainEqual(["render.resultsShader.failed", { error: message }]);
    if (fail === "buffer") expect(deleted.sort()).toEqual(["program", "shader", "shader"]);
    // The placeholder keeps its frame and caption.
    expect(screen.getByText("Rendering cat → tee.psd")).toBeTruthy();
  });

  it("draws on the beat it is given, into the placeholders seen in view only", () => {
    const { gl, factory } = fakeGl();
    let watched: ((entries: Array<{ target: Element; isIntersecting: boolean }>) => void) | null = null;
    vi.stubGlobal(
      "IntersectionObserver",
      class {
        constructor(callback: typeof watched) {
          watched = callback;
        }
        observe() {}
        unobserve() {}
        disconnect() {}
      },
    );
    const drawn: string[] = [];
    const contexts = vi.spyOn(HTMLCanvasElement.prototype, "getContext").mockImplementation(function (this: HTMLCanvasElement, kind: string) {
      if (kind !== "2d" || !this.classList.contains("result-skeleton-canvas")) return null;
      const name = this.closest("[data-tooltip]")?.getAttribute("data-tooltip") ?? "";
      return { clearRect: () => {}, drawImage: () => drawn.push(name) } as unknown as CanvasRenderingContext2D;
    } as typeof HTMLCanvasElement.prototype.getContext);
    const beats = new Set<() => void>();
    const beat = (listener: () => void) => {
      beats.add(listener);
      return () => beats.delete(listener);
    };
    const view = render(
      <ResultsShaderLayer active={true} contextFactory={factory} beat={beat}>
        <ResultSkeleton name="a" />
        <ResultSkeleton name="b" />
      </ResultsShaderLayer>,
    );
    const tick = () => act(() => beats.forEach((listener) => listener()));
    tick();
    expect(gl.drawArrays).toHaveBeenCalledTimes(1);
    expect(drawn).toEqual([]);
    const canvases = [...view.container.querySelectorAll(".result-skeleton-canvas")];
    act(() => watched!(canvases.map((target, i) => ({ target, isIntersecting: i === 1 }))));
    tick();
    expect(drawn).toEqual(["Rendering b"]);
    view.rerender(<ResultsShaderLayer active={false} contextFactory={factory} beat={beat} />);
    expect(beats.size).toBe(0);
    contexts.mockRestore();
  });

  it("without a beat it keeps its own cadence: a timer of 1000 / 12 ms, then an animation frame", () => {
    vi.useFakeTimers();
    const frames: Array<() => void> = [];
    vi.stubGlobal("requestAnimationFrame", (f: () => void) => frames.push(f));
    vi.stubGlobal("cancelAnimationFrame", () => {});
    const { gl, factory } = fakeGl();
    const view = render(<ResultsShaderLayer active={true} contextFactory={factory} />);
    const runFrame = () => act(() => frames.shift()?.());
    runFrame();
    expect(gl.drawArrays).toHaveBeenCalledTimes(1);
    // no frame is asked for before the timer ends
    act(() => vi.advanceTimersByTime(1000 / RESULTS_SHADER_FPS - 1));
    expect(frames).toHaveLength(0);
    act(() => vi.advanceTimersByTime(1));
    expect(frames).toHaveLength(1);
    for (let i = 0; i < RESULTS_SHADER_FPS - 1; i++) {
      runFrame();
      act(() => vi.advanceTimersByTime(1000 / RESULTS_SHADER_FPS));
    }
    expect(gl.drawArrays).toHaveBeenCalledTimes(RESULTS_SHADER_FPS);
    view.unmount();
    vi.useRealTimers();
  });

  it("follows reduced motion and the window's visibility", () => {
    const { factory } = fakeGl();
    reduced = true;
    render(<Grid active={true} factory={factory} />);
    expect(shader().getAttribute("data-state")).toBe("reduced-motion");
    reduced = false;
    act(() => mediaListeners.forEach((listener) => listener()));
    expect(shader().getAttribute("data-state")).toBe("running");
    visibility = "hidden";
    act(() => void document.dispatchEvent(new Event("visibilitychange")));
    expect(shader().getAttribute("data-state")).toBe("hidden");
    visibility = "visible";
    act(() => void document.dispatchEvent(new Event("visibilitychange")));
    expect(shader().getAttribute("data-state")).toBe("running");
  });

  it("claims a lost context and starts again when it is restored", () => {
    const { factory } = fakeGl();
    render(<Grid active={true} factory={factory} />);
    const lost = new Event("webglcontextlost", { cancelable: true });
    act(() => void shader().dispatchEvent(lost));
    expect(lost.defaultPrevented).toBe(true);
    expect(shader().getAttribute("data-state")).toBe("unavailable");
    expect(screen.getByTestId("results-shader-status").getAttribute("data-tooltip")).toBe("WebGL context lost");
    expect(events.map((e) => e[0])).toContain("render.resultsShader.contextLost");
    act(() => void shader().dispatchEvent(new Event("webglcontextrestored")));
    expect(shader().getAttribute("data-state")).toBe("running");
    expect(screen.queryByTestId("results-shader-status")).toBeNull();
  });

  it("gives placeholders a square side from their width, 1 to 256", () => {
    expect(placeholder_side(100, 2)).toBe(200);
    expect(placeholder_side(300, 1)).toBe(256);
    expect(placeholder_side(0, 1)).toBe(1);
    expect(placeholder_side(10.4, 1)).toBe(10);
  });

  it("labels the placeholder with its caption and tooltip", () => {
    render(<Grid active={false} factory={fakeGl().factory} />);
    const skeleton = screen.getByTestId("result-skeleton");
    expect(skeleton.getAttribute("data-tooltip")).toBe("Rendering cat → tee.psd");
    expect(skeleton.querySelector("canvas")).toBeTruthy();
  });
});

describe("ResultThumb", () => {
  it("arrives once per run, also when its source changes", () => {
    const arrived = new Set<string>();
    const view = render(<ResultThumb id="a" name="cat" src="blob:1" arrivedIds={arrived} />);
    const img = screen.getByAltText("cat rendered preview");
    expect(img.getAttribute("data-arriving")).toBe("false");
    fireEvent.load(img);
    expect(img.getAttribute("data-arriving")).toBe("true");
    fireEvent.animationEnd(img);
    expect(img.getAttribute("data-arriving")).toBe("false");
    view.rerender(<ResultThumb id="a" name="cat" src="asset://written.png" arrivedIds={arrived} />);
    fireEvent.load(img);
    expect(img.getAttribute("data-arriving")).toBe("false");
    // A new run clears the memory.
    arrived.clear();
    fireEvent.load(img);
    expect(img.getAttribute("data-arriving")).toBe("true");
  });

  it("does not animate under reduced motion, and stops when it turns on", () => {
    const view = render(<ResultThumb id="a" name="cat" src="blob:1" arrivedIds={new Set()} />);
    const img = screen.getByAltText("cat rendered preview");
    fireEvent.load(img);
    expect(img.getAttribute("data-arriving")).toBe("true");
    reduced = true;
    act(() => mediaListeners.forEach((listener) => listener()));
    expect(img.getAttribute("data-arriving")).toBe("false");
    view.rerender(<ResultThumb id="b" name="dog" src="blob:2" arrivedIds={new Set()} />);
    fireEvent.load(screen.getByAltText("dog rendered preview"));
    expect(screen.getByAltText("dog rendered preview").getAttribute("data-arriving")).toBe("false");
  });
});
