// Globals shared between the page and the backend (see docs/transport.md).

interface WendelarkWindowInfo {
  /** The window's label, injected by the backend before any page script runs. */
  label: string;
  /** True when the application runs under end-to-end automation. */
  e2e?: boolean;
  /** False when the backend's debug log is off (page events would be dropped). */
  debugLog?: boolean;
}

interface Window {
  __WENDELARK__?: WendelarkWindowInfo;
  /** Called by the backend to deliver an event to the page. */
  __wendelarkEvent?: (name: string, payload: unknown) => void;
  /** Called by the backend to deliver an engine request's progress message. */
  __wendelarkEngine?: (ticket: string, message: unknown) => void;
  /** The page's debug-log hook: an event name and a payload, sent without waiting. */
  __WENDELARK_DEBUG_LOG__?: (event: string, payload: unknown) => void;
  /** The transport, exposed to end-to-end tests only. */
  __wendelarkTest?: Record<string, unknown>;
}
