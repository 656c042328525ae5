import { afterEach, describe, expect, it, vi } from "vitest";
import { ahead_of_frame, at_frame_end, hold_frames, in_next_frame } from "./frameQueue";

/** The display frames asked for, to run by hand. */
function stub_frames(): Array<() => void> {
  const frames: Array<() => void> = [];
  vi.stubGlobal("requestAnimationFrame", (cb: () => void) => frames.push(cb));
  return frames;
}

describe("the frame queue", () => {
  afterEach(() => vi.unstubAllGlobals());

  it("runs queued work in one frame, work queued by that work in the same frame, and skips cancelled work", () => {
    const frames = stub_frames();
    const ran: string[] = [];
    in_next_frame(() => {
      ran.push("notice");
      in_next_frame(() => ran.push("composite"));
    });
    const cancel = in_next_frame(() => ran.push("cancelled"));
    in_next_frame(() => ran.push("third"));
    cancel();
    expect(frames).toHaveLength(1);
    expect(ran).toEqual([]);
    frames[0]!();
    expect(ran).toEqual(["notice", "third", "composite"]);
    in_next_frame(() => ran.push("later"));
    expect(frames).toHaveLength(2);
    frames[1]!();
    expect(ran.at(-1)).toBe("later");
  });

  it("keeps running the frame's work after one job throws", () => {
    const frames = stub_frames();
    const thrown: unknown[] = [];
    vi.stubGlobal("queueMicrotask", (cb: () => void) => {
      try {
        cb();
      } catch (error) {
        thrown.push(error);
      }
    });
    const ran: string[] = [];
    in_next_frame(() => {
      throw new Error("broken");
    });
    in_next_frame(() => ran.push("after"));
    frames[0]!();
    expect(ran).toEqual(["after"]);
    expect(String(thrown[0])).toContain("broken");
  });

  it("draws after the frame's work, also the work and draws that work queues, and leaves a draw's own requests to the next frame", () => {
    const frames = stub_frames();
    const ran: string[] = [];
    at_frame_end(() => ran.push("drag draw"));
    in_next_frame(() => {
      ran.push("notice");
      at_frame_end(() => ran.push("shapes draw"));
      in_next_frame(() => ran.push("composite"));
    });
    at_frame_end(() => {
      ran.push("again");
      at_frame_end(() => ran.push("next frame's draw"));
      in_next_frame(() => ran.push("next frame's work"));
    });
    frames[0]!();
    expect(ran).toEqual(["notice", "composite", "drag draw", "again", "shapes draw"]);
    expect(frames).toHaveLength(2);
    frames[1]!();
    expect(ran.slice(5)).toEqual(["next frame's work", "next frame's draw"]);
  });

  it("keeps asking for frames while held, and stops once every hold is let go", () => {
    const frames = stub_frames();
    const release = hold_frames();
    const second = hold_frames();
    expect(frames).toHaveLength(1);
    frames[0]!();
    frames[1]!();
    expect(frames).toHaveLength(3);
    release();
    release();
    frames[2]!();
    expect(frames).toHaveLength(4);
    second();
    frames[3]!();
    expect(frames).toHaveLength(4);
  });

  it("runs a move's frame, its work and draws, once the move's task is done, once per display frame", async () => {
    const frames = stub_frames();
    const ran: string[] = [];
    ahead_of_frame(() => {
      ran.push("first move");
      in_next_frame(() => ran.push("composite"));
      at_frame_end(() => ran.push("draw"));
    });
    expect(ran).toEqual([]);
    await Promise.resolve();
    expect(ran).toEqual(["first move", "composite", "draw"]);
    ahead_of_frame(() => ran.push("second move"));
    await Promise.resolve();
    expect(ran).toHaveLength(3);
    frames.at(-1)!();
    expect(ran.at(-1)).toBe("second move");
    ahead_of_frame(() => ran.push("next frame's move"));
    await Promise.resolve();
    expect(ran.at(-1)).toBe("next frame's move");
    for (const frame of frames.splice(0)) frame();
  });

  it("runs a move's frame ahead again a frame's time after the last, when the display frame is late", async () => {
    vi.stubGlobal("requestAnimationFrame", () => undefined);
    let now = 1000;
    const clock = vi.spyOn(performance, "now").mockImplementation(() => now);
    const ran: string[] = [];
    ahead_of_frame(() => ran.push("first"));
    await Promise.resolve();
    now += 5;
    ahead_of_frame(() => ran.push("soon after"));
    await Promise.resolve();
    expect(ran).toEqual(["first"]);
    now += 11;
    ahead_of_frame(() => ran.push("a frame later"));
    await Promise.resolve();
    expect(ran).toEqual(["first", "soon after", "a frame later"]);
    clock.mockRestore();
  });
});
