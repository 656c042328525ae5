// How many render jobs run at once, and the page's pause / resume / cancel control.

import { log_debug_event, error_text } from "./debugLog";
import { invoke } from "./transport";
import type { RenderConcurrencySetting } from "./types";

export const RENDER_RESERVED_CORES = 2;
export const RENDER_AUTO_CORE_SHARE = 0.66;
export const RENDER_FALLBACK_CORES = 2;

/** A run's pause, resume and cancel state, consulted by the pipeline between items. */
export class RenderControl {
  cancelled = false;
  paused = false;
  private waiters: Array<() => void> = [];

  begin(): void {
    this.cancelled = false;
    this.paused = false;
    this.release();
  }

  cancel(): void {
    this.cancelled = true;
    this.paused = false;
    this.release();
  }

  pause(): void {
    if (!this.cancelled) this.paused = true;
  }

  resume(): void {
    this.paused = false;
    this.release();
  }

  waitWhilePaused(): Promise<void> {
    if (!this.paused || this.cancelled) return Promise.resolve();
    return new Promise((resolve) => this.waiters.push(resolve));
  }

  private release(): void {
    const waiting = this.waiters;
    this.waiters = [];
    for (const wake of waiting) wake();
  }
}

export const RENDER_CONTROL = new RenderControl();

function toNumber(x: unknown): number {
  if (typeof x === "number") return x;
  if (typeof x === "string" && x.trim() !== "") return Number(x);
  return Number.NaN;
}

export function normalize_core_count(x: unknown): number {
  const value = toNumber(x);
  if (!Number.isFinite(value)) return RENDER_FALLBACK_CORES;
  const whole = Math.floor(value);
  return whole >= 1 ? whole : RENDER_FALLBACK_CORES;
}

export function browser_core_count(): number {
  const reported = typeof navigator !== "undefined" ? navigator.hardwareConcurrency : undefined;
  return normalize_core_count(reported ?? RENDER_FALLBACK_CORES);
}

let coreCount: Promise<number> | null = null;

/** The backend's core count, asked once per page; a failure falls back to the browser's. */
export function get_render_core_count(): Promise<number> {
  coreCount ??= invoke<unknown>("detect_render_concurrency").then(
    (cores) => {
      log_debug_event("adapter.detectRenderConcurrency.complete", { cores, source: "backend" });
      return normalize_core_count(cores);
    },
    (error: unknown) => {
      const cores = browser_core_count();
      log_debug_event("adapter.detectRenderConcurrency.failed", { error: error_text(error), cores });
      return cores;
    },
  );
  return coreCount;
}

/** Forgets the cached count (tests). */
export function reset_render_core_count(): void {
  coreCount = null;
}

export function max_selectable_render_concurrency(cores: unknown): number {
  return Math.max(1, normalize_core_count(cores) - RENDER_RESERVED_CORES);
}

export function auto_render_concurrency(cores: unknown): number {
  const n = normalize_core_count(cores);
  return Math.max(1, Math.min(max_selectable_render_concurrency(n), Math.floor(n * RENDER_AUTO_CORE_SHARE)));
}

export function normalize_render_concurrency(value: unknown, cores: unknown): RenderConcurrencySetting {
  if (value === "auto") return "auto";
  const number = toNumber(value);
  if (!Number.isFinite(number)) return "auto";
  return Math.max(1, Math.min(max_selectable_render_concurrency(cores), Math.floor(number)));
}

export function compute_render_concurrency(setting: unknown, jobCount: number, cores: unknown): number {
  if (jobCount <= 1) return 1;
  const normalized = normalize_render_concurrency(setting, cores);
  const size = normalized === "auto" ? auto_render_concurrency(cores) : normalized;
  return Math.max(1, Math.min(jobCount, size));
}

export function render_concurrency_options(cores: unknown): string[] {
  const options = ["auto"];
  const max = max_selectable_render_concurrency(cores);
  for (let i = 1; i <= max; i++) options.push(String(i));
  return options;
}

export function parse_render_concurrency_choice(value: string): RenderConcurrencySetting {
  return value === "auto" ? "auto" : Number(value);
}

export function render_concurrency_label(value: RenderConcurrencySetting | string): string {
  return value === "auto" ? "Auto" : String(value);
}

export function describe_render_concurrency(cores: unknown): string {
  const n = normalize_core_count(cores);
  const max = max_selectable_render_concurrency(n);
  if (max === 1) {
    return `This machine reports ${n} parallel render${n === 1 ? "" : "s"}, so renders run one mockup at a time.`;
  }
  return `This machine reports ${n} parallel renders. Auto uses ${auto_render_concurrency(n)} of them, and you can pick up to ${max} — ${RENDER_RESERVED_CORES} are kept free for the rest of the app.`;
}
