import { describe, expect, it, vi } from "vitest";
import { RENDERER_FAILED_MESSAGE, RendererWorkerClient } from "./rendererClient";

class FakeChannel {
  static made: FakeChannel[] = [];
  onmessage: ((event: MessageEvent) => void) | null = null;
  onerror: ((event: ErrorEvent) => void) | null = null;
  posted: Record<string, unknown>[] = [];
  terminated = false;
  constructor() {
    FakeChannel.made.push(this);
  }
  postMessage(message: unknown) {
    this.posted.push(message as Record<string, unknown>);
  }
  terminate() {
    this.terminated = true;
  }
  reply(data: unknown) {
    this.onmessage?.({ data } as MessageEvent);
  }
  fail() {
    this.onerror?.({ message: "gone" } as ErrorEvent);
  }
}

function client(options = {}) {
  FakeChannel.made = [];
  return new RendererWorkerClient({ createChannel: () => new FakeChannel() as never, ...options });
}

describe("renderer worker client", () => {
  it("numbers requests across kinds and matches replies by id", async () => {
    const c = client();
    const first = c.scanPsdTemplate("/a.psd", "a", new Uint8Array([1]));
    const second = c.scanPsdTemplate("/b.psd", "b", new Uint8Array([2]));
    const channel = FakeChannel.made[0]!;
    expect(channel.posted.map((m) => m.requestId)).toEqual(["scan:1", "scan:2"]);
    channel.reply({ type: "SCAN_PSD_RESULT", requestId: "scan:2", result: "B" });
    channel.reply({ type: "ERROR", message: "no id" });
    channel.reply({ type: "ERROR", requestId: "scan:1", message: "File is not a valid PSD" });
    channel.reply({ type: "SCAN_PSD_RESULT", requestId: "scan:1", result: "late" });
    await expect(second).resolves.toBe("B");
    await expect(first).rejects.toThrow("File is not a valid PSD");
    expect(c.pendingCount).toBe(0);
  });

  it("a channel failure rejects everything pending and the next request gets a fresh channel", async () => {
    const c = client();
    const a = c.scanPsdTemplate("/a.psd", "a", new Uint8Array([1]));
    const b = c.readPlacementAlignments("/b.psd");
    FakeChannel.made[0]!.fail();
    await expect(a).rejects.toThrow(RENDERER_FAILED_MESSAGE);
    await expect(b).rejects.toThrow(RENDERER_FAILED_MESSAGE);
    expect(FakeChannel.made[0]!.terminated).toBe(true);
    const next = c.scanPsdTemplate("/c.psd", "c", new Uint8Array([1]));
    const fresh = FakeChannel.made[1]!;
    fresh.reply({ type: "SCAN_PSD_RESULT", requestId: fresh.posted[0]!.requestId, result: "ok" });
    await expect(next).resolves.toBe("ok");
  });

  it("a silent request times out alone; progress keeps it alive; a late result is released", async () => {
    vi.useFakeTimers();
    const releaseHandles = vi.fn();
    const c = client({ timeoutMs: { scan: 5000, render: 1000, other: 1000 }, releaseHandles });
    const progress: number[] = [];
    const render = c.renderPsdTemplate({} as never, (m) => progress.push(m.percent));
    const other = c.scanPsdTemplate("/a.psd", "a", new Uint8Array([1]));
    const channel = FakeChannel.made[0]!;
    vi.advanceTimersByTime(800);
    channel.reply({ type: "PROGRESS", requestId: "render:1", percent: 15, stage: "decode" });
    vi.advanceTimersByTime(400);
    channel.reply({ type: "SCAN_PSD_RESULT", requestId: "scan:2", result: "fine" });
    await expect(other).resolves.toBe("fine");
    vi.advanceTimersByTime(700);
    await expect(render).rejects.toThrow(RENDERER_FAILED_MESSAGE);
    expect(progress).toEqual([15]);
    channel.reply({ type: "RENDER_PSD_RESULT", requestId: "render:1", result: { bytes: { $handle: "h7", byteLength: 3 } } });
    expect(releaseHandles).toHaveBeenCalledWith(["h7"]);
    vi.useRealTimers();
  });

  it("sends a colour profile only when it has bytes", () => {
    const c = client();
    void c.renderPsdTemplate({ iccProfileBytes: new Uint8Array(0) } as never).catch(() => undefined);
    void c.renderPsdTemplate({ iccProfileBytes: new Uint8Array([1, 2]) } as never).catch(() => undefined);
    const [empty, full] = FakeChannel.made[0]!.posted;
    expect("iccProfileBuffer" in empty!).toBe(false);
    expect(full!.iccProfileBuffer).toBeInstanceOf(Uint8Array);
    expect(full!.$keepResults).toBe(true);
  });
});
