import { afterEach, describe, expect, it, vi } from "vitest";
import { TemplateThumbnailWorkerClient, thumbnail_cache_revision, type WorkerLike } from "./thumbnailClient";

class FakeWorker implements WorkerLike {
  onmessage: ((event: MessageEvent) => void) | null = null;
  onerror: ((event: ErrorEvent) => void) | null = null;
  posted: Array<{ message: Record<string, unknown>; transfer: Transferable[] }> = [];
  postMessage(message: unknown, transfer: Transferable[] = []) {
    this.posted.push({ message: message as Record<string, unknown>, transfer });
  }
  terminate() {}
  reply(data: unknown) {
    this.onmessage?.({ data } as MessageEvent);
  }
}

afterEach(() => vi.useRealTimers());

describe("thumbnail client", () => {
  it("names the cache revision after the engine revision", () => {
    expect(thumbnail_cache_revision("0.1.0-r6")).toBe("0.1.0-r6-thumb2");
  });

  it("resolves results, rejects with the worker's message, ignores unknown ids", async () => {
    const worker = new FakeWorker();
    const client = new TemplateThumbnailWorkerClient(() => worker, 0);
    const bytes = new Uint8Array([1, 2, 3]);
    const first = client.renderThumbnail({ bytes });
    const second = client.renderThumbnail({ bytes, maxSize: 64 });
    expect(worker.posted.map((p) => [p.message.requestId, p.message.maxSize])).toEqual([
      ["thumbnail:1", 320],
      ["thumbnail:2", 64],
    ]);
    expect(worker.posted[0]!.transfer[0]).not.toBe(bytes.buffer);
    worker.reply({ type: "TEMPLATE_THUMBNAIL_RESULT", requestId: "thumbnail:9", result: {} });
    worker.reply({ type: "TEMPLATE_THUMBNAIL_ERROR", requestId: "thumbnail:2", message: "PSD document has no dimensions" });
    worker.reply({ type: "TEMPLATE_THUMBNAIL_RESULT", requestId: "thumbnail:1", result: { bytes: new ArrayBuffer(1), width: 1, height: 1 } });
    await expect(first).resolves.toMatchObject({ width: 1 });
    await expect(second).rejects.toThrow("PSD document has no dimensions");
  });

  it("times out a request that never ends, so the next one still runs", async () => {
    vi.useFakeTimers();
    const worker = new FakeWorker();
    const client = new TemplateThumbnailWorkerClient(() => worker, 1000);
    const stuck = client.renderThumbnail({ bytes: new Uint8Array([1]) });
    const next = client.renderThumbnail({ bytes: new Uint8Array([2]) });
    worker.reply({ type: "TEMPLATE_THUMBNAIL_RESULT", requestId: "thumbnail:2", result: { bytes: new ArrayBuffer(0), width: 2, height: 2 } });
    await expect(next).resolves.toMatchObject({ width: 2 });
    vi.advanceTimersByTime(1000);
    await expect(stuck).rejects.toThrow("Thumbnail worker failed");
    // A late answer is ignored.
    worker.reply({ type: "TEMPLATE_THUMBNAIL_RESULT", requestId: "thumbnail:1", result: {} });
  });

  it("fails every waiting call on a worker error and on terminate", async () => {
    const worker = new FakeWorker();
    const client = new TemplateThumbnailWorkerClient(() => worker, 0);
    const a = client.renderThumbnail({ bytes: new Uint8Array([1]) });
    worker.onerror?.({} as ErrorEvent);
    await expect(a).rejects.toThrow("Thumbnail worker failed");
    const b = client.renderThumbnail({ bytes: new Uint8Array([1]) });
    client.terminate();
    await expect(b).rejects.toThrow("Thumbnail worker terminated");
  });
});
