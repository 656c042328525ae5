import { describe, expect, it, vi } from "vitest";
import { CreatorPsdWorkerClient, PsdCapabilityError, type RgbaRaster } from "./creatorPsdClient";

class FakeChannel {
  onmessage: ((event: MessageEvent) => void) | null = null;
  onerror: ((event: ErrorEvent) => void) | null = null;
  posted: { message: Record<string, unknown>; transfer: Transferable[] }[] = [];
  terminated = false;
  postMessage(message: unknown, transfer?: Transferable[] | StructuredSerializeOptions): void {
    this.posted.push({ message: message as Record<string, unknown>, transfer: (transfer as Transferable[]) ?? [] });
  }
  terminate(): void {
    this.terminated = true;
  }
  reply(data: Record<string, unknown>): void {
    this.onmessage?.({ data } as MessageEvent);
  }
  fail(): void {
    this.onerror?.({ message: "boom" } as ErrorEvent);
  }
}

function raster(width: number, height: number): RgbaRaster {
  return { data: new Uint8Array(width * height * 4).fill(7), width, height };
}

const quad = [
  { x: 0, y: 0 },
  { x: 4, y: 0 },
  { x: 4, y: 4 },
  { x: 0, y: 4 },
] as [{ x: number; y: number }, { x: number; y: number }, { x: number; y: number }, { x: number; y: number }];
const placement = { id: "placement-1", label: "A", targetQuad: quad, opacity: 1, blendMode: "normal" };

function setup(timeoutMs?: number) {
  const channels: FakeChannel[] = [];
  const client = new CreatorPsdWorkerClient({
    timeoutMs,
    createChannel: () => {
      const channel = new FakeChannel();
      channels.push(channel);
      return channel as never;
    },
  });
  return { client, channels };
}

describe("CreatorPsdWorkerClient", () => {
  it("numbers both kinds of request from one counter and shapes the messages", async () => {
    const { client, channels } = setup();
    const background = raster(2, 2);
    const composite = client.composite({ width: 2, height: 2, background, placements: [placement] });
    const design = raster(1, 1);
    const encode = client.encode({
      width: 2,
      height: 2,
      background: raster(2, 2),
      placements: [placement],
      alignment: "",
      design: { design },
    });
    const [first, second] = channels[0]!.posted;
    expect(first!.message).toMatchObject({ type: "CREATOR_COMPOSITE", requestId: "creator-composite:1", rasters: {} });
    expect(first!.transfer).toEqual([background.data.buffer]);
    expect(second!.message.requestId).toBe("creator-psd:2");
    expect(second!.message).not.toHaveProperty("alignment");
    expect(second!.message.design).not.toHaveProperty("placementDesigns");
    expect(design.data[0]).toBe(7); // the caller's design stays usable
    channels[0]!.reply({ type: "CREATOR_PSD_RESULT", requestId: "creator-psd:2", buffer: new Uint8Array([56, 66]).buffer });
    channels[0]!.reply({ type: "CREATOR_COMPOSITE_RESULT", requestId: "creator-composite:1", buffer: new ArrayBuffer(16), width: 2, height: 2 });
    expect(Array.from(await encode)).toEqual([56, 66]);
    expect(await composite).toMatchObject({ width: 2, height: 2 });
    expect((await composite).data.byteLength).toBe(16);
  });

  it("tells capability failures from plain ones and ignores replies nobody waits for", async () => {
    const { client, channels } = setup();
    const a = client.encode({ width: 2, height: 2, background: raster(2, 2), placements: [] });
    const b = client.composite({ width: 2, height: 2, background: raster(2, 2), placements: [] });
    channels[0]!.reply({ type: "CREATOR_PSD_ERROR", requestId: "creator-psd:1", message: "At least one placement is required before saving a PSD", capability: true });
    channels[0]!.reply({ type: "CREATOR_PSD_ERROR", requestId: "creator-composite:2", message: "Degenerate quad: cannot build perspective mapping", capability: false });
    channels[0]!.reply({ type: "CREATOR_PSD_RESULT", requestId: "creator-psd:9", buffer: new ArrayBuffer(1) });
    const failure = await a.catch((error: unknown) => error);
    expect(failure).toBeInstanceOf(PsdCapabilityError);
    expect((failure as Error).name).toBe("PsdCapabilityError");
    expect((failure as Error).message).toBe("At least one placement is required before saving a PSD");
    const plain = await b.catch((error: unknown) => error);
    expect(plain).not.toBeInstanceOf(PsdCapabilityError);
    expect((plain as Error).message).toBe("Degenerate quad: cannot build perspective mapping");
  });

  it("drops a failed channel: pending requests fail and the next request starts afresh", async () => {
    const { client, channels } = setup();
    const a = client.encode({ width: 2, height: 2, background: raster(2, 2), placements: [] });
    const b = client.composite({ width: 2, height: 2, background: raster(2, 2), placements: [] });
    channels[0]!.fail();
    await expect(a).rejects.toThrow("PSD writer worker failed");
    await expect(b).rejects.toThrow("PSD writer worker failed");
    expect(channels[0]!.terminated).toBe(true);
    expect(client.pendingCount).toBe(0);
    const c = client.encode({ width: 2, height: 2, background: raster(2, 2), placements: [] });
    expect(channels).toHaveLength(2);
    // A late reply on the dropped channel settles nothing.
    channels[0]!.reply({ type: "CREATOR_PSD_RESULT", requestId: "creator-psd:3", buffer: new ArrayBuffer(1) });
    expect(client.pendingCount).toBe(1);
    channels[1]!.reply({ type: "CREATOR_PSD_RESULT", requestId: "creator-psd:3", buffer: new ArrayBuffer(3) });
    expect((await c).byteLength).toBe(3);
  });

  it("times a request out and terminates with its own sentence", async () => {
    vi.useFakeTimers();
    try {
      const { client, channels } = setup(1000);
      const a = client.encode({ width: 2, height: 2, background: raster(2, 2), placements: [] });
      const caught = a.catch((error: unknown) => error);
      vi.advanceTimersByTime(1001);
      expect(((await caught) as Error).message).toBe("PSD writer worker failed");
      const b = client.composite({ width: 2, height: 2, background: raster(2, 2), placements: [] });
      client.terminate();
      await expect(b).rejects.toThrow("PSD writer worker terminated");
      expect(channels[0]!.terminated).toBe(true);
    } finally {
      vi.useRealTimers();
    }
  });
});
