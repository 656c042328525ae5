import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, describe, expect, it, vi } from "vitest";
import { FIRST_SCREEN_CARDS, use_first_screen } from "./hooks";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root | null = null;
afterEach(() => {
  act(() => root?.unmount());
  root = null;
});

const drawnCounts: number[] = [];
function Wall({ wanted }: { wanted: number }) {
  drawnCounts.push(use_first_screen(wanted));
  return null;
}
const painted = () => act(async () => new Promise<void>((done) => requestAnimationFrame(() => setTimeout(done, 5))));

describe("first screen of a wall", () => {
  it("draws a screenful in the first frame with cards and the whole page after it has painted", async () => {
    drawnCounts.length = 0;
    root = createRoot(document.createElement("div"));
    // no cards yet: nothing to hold back, and the screenful waits for the first cards
    act(() => root!.render(<Wall wanted={0} />));
    await painted();
    act(() => root!.render(<Wall wanted={60} />));
    expect(drawnCounts.at(-1)).toBe(FIRST_SCREEN_CARDS);
    await painted();
    expect(drawnCounts.at(-1)).toBe(60);
    act(() => root!.render(<Wall wanted={120} />));
    expect(drawnCounts.at(-1)).toBe(120);
  });

  it("draws the whole page soon even when the window runs no frames", async () => {
    drawnCounts.length = 0;
    vi.spyOn(window, "requestAnimationFrame").mockImplementation(() => 0);
    root = createRoot(document.createElement("div"));
    act(() => root!.render(<Wall wanted={60} />));
    expect(drawnCounts.at(-1)).toBe(FIRST_SCREEN_CARDS);
    await act(async () => new Promise<void>((done) => setTimeout(done, 300)));
    expect(drawnCounts.at(-1)).toBe(60);
  });
});
