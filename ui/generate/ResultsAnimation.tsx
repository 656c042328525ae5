// The results grid's decoration: twinkling dots in the placeholders of images still on their way
// (one small WebGL program drawn into one hidden canvas and copied into every placeholder), and a
// short fade and scale when a finished thumbnail arrives.
//
// <ResultsShaderLayer active={rendering && !paused && !cancelling}> ...grid... </ResultsShaderLayer>
// <ResultSkeleton name="cat → shirt.psd" />            (inside the layer)
// <ResultThumb id={item.id} name={item.name} src={item.previewUrl} arrivedIds={arrivedRef.current} />
// The page owns `arrivedIds` (one Set per page) and clears it when a run starts.

import {
  createContext,
  memo,
  useCallback,
  useContext,
  useEffect,
  useLayoutEffect,
  useMemo,
  useRef,
  useState,
  type ImgHTMLAttributes,
  type ReactNode,
} from "react";
import { TriangleAlert } from "lucide-react";
import { log_debug_event } from "../services/debugLog";
import "./panels.css";

export type ResultsShaderState = "idle" | "running" | "reduced-motion" | "hidden" | "unavailable";

export const RESULTS_SHADER_SIZE = 256;
export const RESULTS_SHADER_FPS = 12;
export const RESULTS_SHADER_UNAVAILABLE_LABEL = "Background animation unavailable";
export const REDUCED_MOTION_QUERY = "(prefers-reduced-motion: reduce)";

export type WebGLContextFactory = (
  canvas: HTMLCanvasElement,
  attributes: WebGLContextAttributes,
) => WebGLRenderingContext | null;

const CONTEXT_ATTRIBUTES: WebGLContextAttributes = {
  alpha: true,
  antialias: false,
  depth: false,
  stencil: false,
  powerPreference: "low-power",
  preserveDrawingBuffer: true,
};

/** End-to-end runs can make the page refuse WebGL, so the fallback can be shown on the real web view. */
function webgl_refused_for_tests(): boolean {
  if (typeof window === "undefined" || window.__WENDELARK__?.e2e !== true) return false;
  return window.__wendelarkTest?.refuseWebGL === true;
}

export const default_webgl_context_factory: WebGLContextFactory = (canvas, attributes) => {
  if (webgl_refused_for_tests()) return null;
  return canvas.getContext("webgl", attributes) as WebGLRenderingContext | null;
};

let contextFactory: WebGLContextFactory = default_webgl_context_factory;

/** Replaces the context factory for every layer without its own (tests); null restores the default. */
export function set_results_context_factory(factory: WebGLContextFactory | null): void {
  contextFactory = factory ?? default_webgl_context_factory;
}

const VERTEX_SHADER = `
attribute vec2 a_position;
void main() {
  gl_Position = vec4(a_position, 0.0, 1.0);
}
`;

const FRAGMENT_SHADER = `
#ifdef GL_FRAGMENT_PRECISION_HIGH
precision highp float;
#else
precision mediump float;
#endif
uniform vec2 u_resolution;
uniform float u_time;

float cell_hash(vec2 cell) {
  return fract(sin(dot(cell, vec2(127.1, 311.7))) * 43758.5453);
}

void main() {
  vec2 grid = vec2(26.0, 26.0 * u_resolution.y / u_resolution.x);
  vec2 position = gl_FragCoord.xy / u_resolution * grid;
  vec2 cell = floor(position);
  float dist = length(fract(position) - 0.5);
  float dot_mask = 1.0 - smoothstep(0.16, 0.34, dist);
  float h = cell_hash(cell);
  float wave = 0.5 + 0.5 * sin(0.55 * cell.x + 0.35 * cell.y - 2.4 * u_time + 2.5 * h);
  float twinkle = step(0.93, cell_hash(cell + floor(3.0 * u_time)));
  float alpha = min(0.85, (0.015 + dot_mask * (wave * wave * 0.30 + twinkle * 0.30)) * 1.0);
  gl_FragColor = vec4(vec3(0.5) * alpha, alpha);
}
`;

/** One compiled program on the source canvas; every failure throws after cleaning up. */
export class ResultsShaderProgram {
  private gl: WebGLRenderingContext | null = null;
  private vertex: WebGLShader | null = null;
  private fragment: WebGLShader | null = null;
  private program: WebGLProgram | null = null;
  private buffer: WebGLBuffer | null = null;
  private timeUniform: WebGLUniformLocation | null = null;

  constructor(
    private readonly canvas: HTMLCanvasElement,
    private readonly factory: WebGLContextFactory,
  ) {}

  start(): void {
    this.canvas.width = RESULTS_SHADER_SIZE;
    this.canvas.height = RESULTS_SHADER_SIZE;
    try {
      const gl = this.factory(this.canvas, CONTEXT_ATTRIBUTES);
      if (!gl) throw new Error("Results shader requires WebGL");
      this.gl = gl;
      this.vertex = this.compile(gl.VERTEX_SHADER, VERTEX_SHADER);
      this.fragment = this.compile(gl.FRAGMENT_SHADER, FRAGMENT_SHADER);
      const program = gl.createProgram();
      if (!program) throw new Error("Could not allocate Results shader program");
      this.program = program;
      gl.attachShader(program, this.vertex);
      gl.attachShader(program, this.fragment);
      gl.linkProgram(program);
      if (!gl.getProgramParameter(program, gl.LINK_STATUS)) {
        throw new Error(gl.getProgramInfoLog(program)?.trim() || "Could not link Results shader");
      }
      const buffer = gl.createBuffer();
      if (!buffer) throw new Error("Could not allocate Results shader geometry");
      this.buffer = buffer;
      gl.bindBuffer(gl.ARRAY_BUFFER, buffer);
      gl.bufferData(gl.ARRAY_BUFFER, new Float32Array([-1, -1, 1, -1, -1, 1, -1, 1, 1, -1, 1, 1]), gl.STATIC_DRAW);
      gl.useProgram(program);
      const position = gl.getAttribLocation(program, "a_position");
      gl.enableVertexAttribArray(position);
      gl.vertexAttribPointer(position, 2, gl.FLOAT, false, 0, 0);
      gl.uniform2f(gl.getUniformLocation(program, "u_resolution"), RESULTS_SHADER_SIZE, RESULTS_SHADER_SIZE);
      this.timeUniform = gl.getUniformLocation(program, "u_time");
      gl.viewport(0, 0, RESULTS_SHADER_SIZE, RESULTS_SHADER_SIZE);
      gl.clearColor(0, 0, 0, 0);
    } catch (error) {
      this.stop();
      throw error;
    }
  }

  private compile(type: number, source: string): WebGLShader {
    const gl = this.gl!;
    const shader = gl.createShader(type);
    if (!shader) throw new Error("Could not allocate Results shader");
    if (type === gl.VERTEX_SHADER) this.vertex = shader;
    else this.fragment = shader;
    gl.shaderSource(shader, source);
    gl.compileShader(shader);
    if (!gl.getShaderParameter(shader, gl.COMPILE_STATUS)) {
      throw new Error(gl.getShaderInfoLog(shader)?.trim() || "Could not compile Results shader");
    }
    return shader;
  }

  draw(seconds: number): void {
    const gl = this.gl;
    if (!gl || !this.program) return;
    gl.uniform1f(this.timeUniform, seconds);
    gl.clear(gl.COLOR_BUFFER_BIT);
    gl.drawArrays(gl.TRIANGLES, 0, 6);
  }

  stop(): void {
    const gl = this.gl;
    if (gl) {
      if (this.buffer) gl.deleteBuffer(this.buffer);
      if (this.program) gl.deleteProgram(this.program);
      if (this.vertex) gl.deleteShader(this.vertex);
      if (this.fragment) gl.deleteShader(this.fragment);
    }
    this.buffer = this.program = this.vertex = this.fragment = null;
    this.timeUniform = null;
    this.gl = null;
    this.canvas.width = 1;
    this.canvas.height = 1;
  }
}

export function placeholder_side(displayedWidth: number, devicePixelRatio: number): number {
  const side = Math.round(displayedWidth * (devicePixelRatio > 0 ? devicePixelRatio : 1));
  return Math.min(RESULTS_SHADER_SIZE, Math.max(1, Number.isFinite(side) ? side : 1));
}

function media_query(query: string): MediaQueryList | null {
  if (typeof window === "undefined" || typeof window.matchMedia !== "function") return null;
  return window.matchMedia(query);
}

/** Whether the user asks for reduced motion, following changes. */
export function use_prefers_reduced_motion(): boolean {
  const [reduced, setReduced] = useState(() => media_query(REDUCED_MOTION_QUERY)?.matches === true);
  useEffect(() => {
    const list = media_query(REDUCED_MOTION_QUERY);
    if (!list) return;
    const changed = () => setReduced(list.matches);
    changed();
    list.addEventListener("change", changed);
    return () => list.removeEventListener("change", changed);
  }, []);
  return reduced;
}

interface ShaderLayerContext {
  active: boolean;
  subscribe: (canvas: HTMLCanvasElement) => () => void;
}

const LayerContext = createContext<ShaderLayerContext>({ active: false, subscribe: () => () => undefined });

export interface ResultsShaderLayerProps {
  active: boolean;
  children?: ReactNode;
  /** Replaces the WebGL context request (tests). */
  contextFactory?: WebGLContextFactory;
  /**
   * A beat to draw on instead of the layer's own frame clock: the dots then change in the same
   * redraws as the rest of the page. Subscribes a listener and answers its unsubscribe.
   */
  beat?: (listener: () => void) => () => void;
}

export function ResultsShaderLayer({ active, children, contextFactory: factory, beat }: ResultsShaderLayerProps) {
  const sourceRef = useRef<HTMLCanvasElement | null>(null);
  const subscribers = useRef(new Set<HTMLCanvasElement>());
  const resizeRef = useRef<ResizeObserver | null>(null);
  // Only placeholders the visibility watcher has seen in view get pixels: a batch opens with a
  // placeholder for every image, and a canvas drawn once holds its own buffer from then on.
  const inView = useRef(new Set<HTMLCanvasElement>());
  const visibilityRef = useRef<IntersectionObserver | null>(null);
  const [state, setState] = useState<ResultsShaderState>("idle");
  const [error, setError] = useState<string | null>(null);
  const factoryRef = useRef<WebGLContextFactory | undefined>(factory);
  factoryRef.current = factory;
  const beatRef = useRef(beat);
  beatRef.current = beat;

  const fit = useCallback((canvas: HTMLCanvasElement, width = canvas.getBoundingClientRect().width) => {
    const side = placeholder_side(width, window.devicePixelRatio || 1);
    if (canvas.width !== side) canvas.width = side;
    if (canvas.height !== side) canvas.height = side;
  }, []);

  const subscribe = useCallback(
    (canvas: HTMLCanvasElement) => {
      subscribers.current.add(canvas);
      // The size watcher tells every canvas's width as soon as it watches it, after layout;
      // measuring here would lay the dialog out again for each of a batch's placeholders.
      if (resizeRef.current) resizeRef.current.observe(canvas);
      else if (typeof ResizeObserver === "undefined") fit(canvas);
      visibilityRef.current?.observe(canvas);
      return () => {
        subscribers.current.delete(canvas);
        inView.current.delete(canvas);
        resizeRef.current?.unobserve(canvas);
        visibilityRef.current?.unobserve(canvas);
      };
    },
    [fit],
  );

  useEffect(() => {
    const source = sourceRef.current;
    if (!active || !source) {
      setState("idle");
      return;
    }
    const reducedList = media_query(REDUCED_MOTION_QUERY);
    const program = new ResultsShaderProgram(source, factoryRef.current ?? contextFactory);
    let running = false;
    let timer: ReturnType<typeof setTimeout> | null = null;
    let frame: number | null = null;
    let offBeat: (() => void) | null = null;
    let startedAt = 0;

    if (typeof ResizeObserver !== "undefined") {
      resizeRef.current = new ResizeObserver((entries) => {
        for (const entry of entries) fit(entry.target as HTMLCanvasElement, entry.contentRect.width);
      });
      for (const canvas of subscribers.current) resizeRef.current.observe(canvas);
    }
    if (typeof IntersectionObserver !== "undefined") {
      visibilityRef.current = new IntersectionObserver((entries) => {
        for (const entry of entries) {
          const canvas = entry.target as HTMLCanvasElement;
          if (entry.isIntersecting) inView.current.add(canvas);
          else inView.current.delete(canvas);
        }
      });
      for (const canvas of subscribers.current) visibilityRef.current.observe(canvas);
    }
    // Reading a WebGL canvas back is the expensive part of a copy: once a frame into a 2D
    // canvas, and every placeholder copies from there.
    const staging = document.createElement("canvas");
    staging.width = RESULTS_SHADER_SIZE;
    staging.height = RESULTS_SHADER_SIZE;
    const stagingContext = staging.getContext("2d");
    if (typeof ResizeObserver === "undefined") for (const canvas of subscribers.current) fit(canvas);

    const drawFrame = () => {
      program.draw((performance.now() - startedAt) / 1000);
      let from: HTMLCanvasElement = source;
      if (stagingContext) {
        stagingContext.clearRect(0, 0, RESULTS_SHADER_SIZE, RESULTS_SHADER_SIZE);
        stagingContext.drawImage(source, 0, 0);
        from = staging;
      }
      for (const canvas of subscribers.current) {
        if (visibilityRef.current && !inView.current.has(canvas)) continue;
        const ctx = canvas.getContext("2d");
        if (!ctx) continue;
        ctx.clearRect(0, 0, canvas.width, canvas.height);
        ctx.drawImage(from, 0, 0, canvas.width, canvas.height);
      }
    };

    const paint = () => {
      frame = null;
      if (!running) return;
      drawFrame();
      if (offBeat) return;
      timer = setTimeout(() => {
        timer = null;
        if (running) frame = requestAnimationFrame(paint);
      }, 1000 / RESULTS_SHADER_FPS);
    };

    const stopAnimation = () => {
      if (timer !== null) clearTimeout(timer);
      if (frame !== null) cancelAnimationFrame(frame);
      timer = null;
      frame = null;
      offBeat?.();
      offBeat = null;
      if (running) program.stop();
      running = false;
    };

    const evaluate = () => {
      stopAnimation();
      setError(null);
      if (reducedList?.matches === true) {
        setState("reduced-motion");
        return;
      }
      if (document.visibilityState === "hidden") {
        setState("hidden");
        return;
      }
      try {
        program.start();
      } catch (failure) {
        const message = failure instanceof Error ? failure.message : String(failure);
        setState("unavailable");
        setError(message);
        log_debug_event("render.resultsShader.failed", { error: message });
        return;
      }
      running = true;
      startedAt = performance.now();
      setState("running");
      const onBeat = beatRef.current;
      if (onBeat)
        offBeat = onBeat(() => {
          if (running) drawFrame();
        });
      frame = requestAnimationFrame(paint);
    };

    const lost = (event: Event) => {
      event.preventDefault();
      stopAnimation();
      setState("unavailable");
      setError("WebGL context lost");
      log_debug_event("render.resultsShader.contextLost");
    };

    reducedList?.addEventListener("change", evaluate);
    document.addEventListener("visibilitychange", evaluate);
    source.addEventListener("webglcontextlost", lost);
    source.addEventListener("webglcontextrestored", evaluate);
    evaluate();

    return () => {
      reducedList?.removeEventListener("change", evaluate);
      document.removeEventListener("visibilitychange", evaluate);
      source.removeEventListener("webglcontextlost", lost);
      source.removeEventListener("webglcontextrestored", evaluate);
      stopAnimation();
      resizeRef.current?.disconnect();
      resizeRef.current = null;
      visibilityRef.current?.disconnect();
      visibilityRef.current = null;
      inView.current.clear();
      staging.width = staging.height = 1;
      setState("idle");
      setError(null);
    };
  }, [active, fit]);

  const context = useMemo(() => ({ active, subscribe }), [active, subscribe]);
  return (
    <LayerContext.Provider value={context}>
      <div className="results-shader-layer" data-shader-state={state}>
        <canvas
          ref={sourceRef}
          className="results-shader-source"
          data-testid="results-shader"
          data-state={state}
          width={1}
          height={1}
          aria-hidden="true"
        />
        {error !== null ? (
          <p className="results-shader-status" data-testid="results-shader-status" role="status" data-tooltip={error}>
            <TriangleAlert size={14} aria-hidden="true" />
            {RESULTS_SHADER_UNAVAILABLE_LABEL}
          </p>
        ) : null}
        {children}
      </div>
    </LayerContext.Provider>
  );
}

/** A square placeholder for an image that is still rendering. */
export const ResultSkeleton = memo(function ResultSkeleton({ name }: { name: string }) {
  const { active, subscribe } = useContext(LayerContext);
  const canvasRef = useRef<HTMLCanvasElement | null>(null);
  const caption = `Rendering ${name}`;
  useLayoutEffect(() => {
    const canvas = canvasRef.current;
    if (!active || !canvas) return;
    return subscribe(canvas);
  }, [active, subscribe]);
  return (
    <div className="result-skeleton" data-testid="result-skeleton" data-tooltip={caption}>
      <div className="result-skeleton-frame">
        <canvas ref={canvasRef} className="result-skeleton-canvas" aria-hidden="true" />
      </div>
      <span className="result-skeleton-caption">{caption}</span>
    </div>
  );
});

export interface ResultThumbProps extends Omit<ImgHTMLAttributes<HTMLImageElement>, "id" | "src" | "alt"> {
  id: string;
  name: string;
  src: string;
  /** Ids that already arrived in this run; the page clears it when a run starts. */
  arrivedIds: Set<string>;
}

/** A result tile's image; it fades and scales in the first time it loads in a run. */
export function ResultThumb({ id, name, src, arrivedIds, className, onLoad, onAnimationEnd, ...rest }: ResultThumbProps) {
  const reduced = use_prefers_reduced_motion();
  const [arriving, setArriving] = useState(false);
  useEffect(() => {
    if (reduced) setArriving(false);
  }, [reduced]);
  return (
    <img
      {...rest}
      className={className ? `result-thumb ${className}` : "result-thumb"}
      src={src}
      alt={`${name} rendered preview`}
      data-arriving={arriving ? "true" : "false"}
      onLoad={(event) => {
        if (!arrivedIds.has(id)) {
          arrivedIds.add(id);
          if (!reduced && media_query(REDUCED_MOTION_QUERY)?.matches !== true) setArriving(true);
        }
        onLoad?.(event);
      }}
      onAnimationEnd={(event) => {
        setArriving(false);
        onAnimationEnd?.(event);
      }}
    />
  );
}
