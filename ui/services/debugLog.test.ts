import { describe, expect, it } from "vitest";
import { install_debug_log_bridge, log_debug_event } from "./debugLog";

describe("debug log bridge", () => {
  it("sends one call at a time; events logged meanwhile go together, in order, and a failed call loses only its own", async () => {
    const calls: Array<{ name: string; args: Record<string, unknown>; answer: (ok: boolean) => void }> = [];
    install_debug_log_bridge(
      (name, args) =>
        new Promise((resolve, reject) => calls.push({ name, args, answer: (ok) => (ok ? resolve(null) : reject(new Error("gone"))) })),
    );
    log_debug_event("one", { a: 1 });
    log_debug_event("two");
    log_debug_event("three", 3);
    expect(calls.map((c) => c.name)).toEqual(["append_debug_log"]);
    expect(calls[0]!.args).toEqual({ event: "one", payload: { a: 1 } });
    calls[0]!.answer(false);
    await new Promise((r) => setTimeout(r, 0));
    expect(calls.map((c) => c.name)).toEqual(["append_debug_log", "append_debug_events"]);
    expect(calls[1]!.args).toEqual({ events: [{ event: "two", payload: null }, { event: "three", payload: 3 }] });
    log_debug_event("four");
    calls[1]!.answer(true);
    await new Promise((r) => setTimeout(r, 0));
    expect(calls[2]).toMatchObject({ name: "append_debug_log", args: { event: "four", payload: null } });
    install_debug_log_bridge(async () => undefined);
  });
});
