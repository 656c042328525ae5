// Switches that exist only for end-to-end tests (the backend says so in __WENDELARK__.e2e).

export const E2E_HOLD_QUEUE_KEY = "wendelark-e2e-hold-automation-queue";

/** True when a test takes the launch queue (jobs and open paths) itself. */
export function e2e_holds_launch_queue(): boolean {
  if (typeof window === "undefined" || window.__WENDELARK__?.e2e !== true) return false;
  try {
    return window.localStorage.getItem(E2E_HOLD_QUEUE_KEY) === "1";
  } catch {
    return false;
  }
}
