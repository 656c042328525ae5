import { afterEach, describe, expect, it, vi } from "vitest";
import { DEBUG_LOG_GATHER_MS, install_debug_log_bridge, log_debug_event } from "./debugLog";

describe("debug log bridge", () => {
  afterEach(() => {
    vi.useRealTimers();
    install_debug_log_bridge(async () => undefined);
  });

  it("sends one call at a time, gathers what is logged meanwhile and shortly after, in order; a failed call loses only its own", async () => {
    vi.useFakeTimers();
    const calls: Array<{ name: string; args: Record<string, unknown>; answer: (ok: boolean) => void }> = [];
    install_debug_log_bridge(
      (name, args) =>
        new Promise((resolve, reject) => calls.push({ name, args, answer: (ok) => (ok ? resolve(null) : reject(new Error("gone"))) })),
      DEBUG_LOG_GATHER_MS,
    );
    log_debug_event("one", { a: 1 });
    log_debug_event("two");
    log_debug_event("three", 3);
    expect(calls.map((c) => c.name)).toEqual(["append_debug_log"]);
    expect(calls[0]!.args).toEqual({ event: "one", payload: { a: 1 } });
    calls[0]!.answer(false);
    await vi.advanceTimersByTimeAsync(DEBUG_LOG_GATHER_MS - 10);
    // Still gathering: the next call waits until the pause since the last one is over.
    log_debug_event("four");
    expect(calls).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(10);
    expect(calls.map((c) => c.name)).toEqual(["append_debug_log", "append_debug_events"]);
    expect(calls[1]!.args).toEqual({ events: [{ event: "two", payload: null }, { event: "three", payload: 3 }, { event: "four", payload: null }] });
    calls[1]!.answer(true);
    // After a quiet spell an event goes at once.
    await vi.advanceTimersByTimeAsync(DEBUG_LOG_GATHER_MS * 2);
    log_debug_event("five");
    expect(calls[2]).toMatchObject({ name: "append_debug_log", args: { event: "five", payload: null } });
  });
});
