// The page's debug hook: dotted event names with a small JSON payload, sent to the backend's
// debug log without waiting. The backend drops them unless its debug log is switched on.
// One call is in flight at a time: events logged meanwhile wait and go together in the next
// call, so a busy page sends few calls and the log keeps the order the events were logged in.
// After a call, the next one waits a moment to gather more: a render batch logs in bursts.

import { invoke } from "./transport";

type Sink = (event: string, payload: unknown) => void;
type Send = (name: string, args: Record<string, unknown>) => Promise<unknown>;

let sink: Sink | null = null;

/** The least time from the start of one call to the start of the next. */
export const DEBUG_LOG_GATHER_MS = 200;

function batching_sink(send: Send, gatherMs: number): Sink {
  let waiting: Array<{ event: string; payload: unknown }> = [];
  let sending = false;
  let held: ReturnType<typeof setTimeout> | null = null;
  let lastSent = Number.NEGATIVE_INFINITY;
  const pump = (): void => {
    if (sending || held !== null || waiting.length === 0) return;
    const wait = lastSent + gatherMs - Date.now();
    if (wait > 0) {
      held = setTimeout(() => {
        held = null;
        pump();
      }, wait);
      return;
    }
    const events = waiting;
    waiting = [];
    sending = true;
    lastSent = Date.now();
    const call = events.length === 1 ? send("append_debug_log", events[0]!) : send("append_debug_events", { events });
    call
      .catch(() => {
        // Debug events never fail the caller.
      })
      .finally(() => {
        sending = false;
        pump();
      });
  };
  return (event, payload) => {
    waiting.push({ event, payload: payload === undefined ? null : payload });
    pump();
  };
}

/** Installs the hook at page start; events logged before it are dropped. A sender of tests sends without gathering unless told. */
export function install_debug_log_bridge(send: Send = invoke, gatherMs = send === invoke ? DEBUG_LOG_GATHER_MS : 0): void {
  // A backend whose debug log is off drops every event: then none is sent at all.
  if (typeof window !== "undefined" && window.__WENDELARK__?.debugLog === false) {
    sink = null;
    return;
  }
  sink = batching_sink(send, gatherMs);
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
