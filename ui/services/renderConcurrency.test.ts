import { describe, expect, it } from "vitest";
import {
  RenderControl,
  auto_render_concurrency,
  compute_render_concurrency,
  describe_render_concurrency,
  max_selectable_render_concurrency,
  normalize_core_count,
  normalize_render_concurrency,
} from "./renderConcurrency";

describe("render concurrency", () => {
  it.each([
    [1, 1, 1],
    [2, 1, 1],
    [3, 1, 1],
    [4, 2, 2],
    [5, 3, 3],
    [6, 4, 3],
    [8, 6, 5],
    [12, 10, 7],
    [16, 14, 10],
    [24, 22, 15],
    [32, 30, 21],
  ])("%i cores: max %i, auto %i", (cores, max, auto) => {
    expect(max_selectable_render_concurrency(cores)).toBe(max);
    expect(auto_render_concurrency(cores)).toBe(auto);
  });

  it.each([
    [12, 20, 8, 6],
    ["auto", 20, 8, 5],
    ["auto", 1, 32, 1],
    [4, 2, 16, 2],
    ["auto", 10, 2, 1],
  ])("setting %j with %i jobs on %i cores runs %i", (setting, jobs, cores, size) => {
    expect(compute_render_concurrency(setting, jobs, cores)).toBe(size);
  });

  it.each([
    ["abc", "auto"],
    [null, "auto"],
    [0, 1],
    ["3", 3],
  ])("stored %j reads as %j", (value, expected) => expect(normalize_render_concurrency(value, 8)).toBe(expected));

  it("counts odd core reports as 2", () => {
    expect([0, 0.5, "x", Number.NaN, 3.7].map(normalize_core_count)).toEqual([2, 2, 2, 2, 3]);
  });

  it("describes the machine", () => {
    expect(describe_render_concurrency(2)).toBe("This machine reports 2 parallel renders, so renders run one mockup at a time.");
    expect(describe_render_concurrency(1)).toBe("This machine reports 1 parallel render, so renders run one mockup at a time.");
    expect(describe_render_concurrency(8)).toBe(
      "This machine reports 8 parallel renders. Auto uses 5 of them, and you can pick up to 6 — 2 are kept free for the rest of the app.",
    );
  });

  it("pause holds a waiter until resume; pause after cancel stays cancelled", async () => {
    const control = new RenderControl();
    control.begin();
    control.pause();
    let released = false;
    const wait = control.waitWhilePaused().then(() => (released = true));
    await Promise.resolve();
    expect(released).toBe(false);
    control.resume();
    await wait;
    expect(released).toBe(true);
    control.cancel();
    control.pause();
    expect(control.paused).toBe(false);
    expect(control.cancelled).toBe(true);
    control.begin();
    expect(control.cancelled).toBe(false);
  });
});
