// The page's debug hook: dotted event names with a small JSON payload, sent to the backend's
// debug log without waiting. The backend drops them unless its debug log is switched on.

import { invoke } from "./transport";

type Sink = (event: string, payload: unknown) => void;

let sink: Sink | null = null;

/** Installs the hook at page start; events logged before it are dropped. */
export function install_debug_log_bridge(send: (name: string, args: Record<string, unknown>) => Promise<unknown> = invoke): void {
  // A backend whose debug log is off drops every event: then none is sent at all.
  if (typeof window !== "undefined" && window.__WENDELARK__?.debugLog === false) {
    sink = null;
    return;
  }
  sink = (event, payload) => {
    send("append_debug_log", { event, payload: payload === undefined ? null : payload }).catch(() => {
      // Debug events never fail the caller.
    });
  };
  // The same hook for scripts of the page that do not import this module.
  if (typeof window !== "undefined") window.__WENDELARK_DEBUG_LOG__ = sink;
}

export function log_debug_event(event: string, payload?: unknown): void {
  sink?.(event, payload === undefined ? null : payload);
}

/** The display text of a failure: an error's message, else the value as text. */
export function error_text(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === "string") return error;
  if (error !== null && typeof error === "object" && typeof (error as { message?: unknown }).message === "string") {
    return (error as { message: string }).message;
  }
  return String(error);
}
