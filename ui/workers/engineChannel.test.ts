import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { EngineChannel, FileRef } from "./engineChannel";
import { decodeFrame, encodeFrame } from "./frame";

type Pending = {
  url: string;
  ticket: string;
  request: Record<string, unknown>;
  signal: AbortSignal;
  answer: (response: Response) => void;
};

let pending: Pending[];

function frameResponse(message: Record<string, unknown>): Response {
  return new Response(encodeFrame(message) as BodyInit, {
    status: 200,
    headers: { "Content-Type": "application/octet-stream" },
  });
}

beforeEach(() => {
  pending = [];
  vi.stubGlobal(
    "fetch",
    vi.fn(async (url: string, init: RequestInit) => {
      const body = init.body as Uint8Array;
      const copy = body.buffer.slice(body.byteOffset, body.byteOffset + body.byteLength) as ArrayBuffer;
      return await new Promise<Response>((resolve, reject) => {
        init.signal?.addEventListener("abort", () => reject(new DOMException("Aborted", "AbortError")));
        pending.push({
          url,
          ticket: new Headers(init.headers).get("X-Engine-Ticket")!,
          request: decodeFrame(copy) as Record<string, unknown>,
          signal: init.signal!,
          answer: resolve,
        });
      });
    }),
  );
});

afterEach(() => {
  vi.unstubAllGlobals();
});

const flush = () => new Promise((resolve) => setTimeout(resolve, 0));
const progress = (ticket: string, message: unknown) => window.__wendelarkEngine!(ticket, message);

function collect(channel: EngineChannel): unknown[] {
  const seen: unknown[] = [];
  channel.onmessage = (event) => seen.push(event.data);
  return seen;
}

describe("EngineChannel", () => {
  it("posts one frame per message to the worker kind's URL with a ticket", async () => {
    const channel = new EngineChannel("renderer");
    const buffer = new Uint8Array([1, 2, 3]).buffer;
    channel.postMessage({ type: "SCAN_PSD", requestId: "scan:1", path: "/a.psd", buffer });
    await flush();
    expect(pending).toHaveLength(1);
    const [request] = pending;
    expect(request!.url).toBe("ipc://localhost/__engine/renderer");
    expect(request!.ticket).toMatch(/^renderer-/);
    expect(request!.request.type).toBe("SCAN_PSD");
    expect([...new Uint8Array(request!.request.buffer as ArrayBuffer)]).toEqual([1, 2, 3]);
  });

  it("delivers progress first, then the final reply with its buffers, and drops later progress", async () => {
    const channel = new EngineChannel("renderer");
    const seen = collect(channel);
    const viaListener: unknown[] = [];
    channel.addEventListener("message", (event) => viaListener.push(event.data));
    channel.postMessage({ type: "RENDER_PSD", requestId: "render:1" });
    await flush();
    const { ticket, answer } = pending[0]!;
    progress(ticket, { type: "PROGRESS", requestId: "render:1", percent: 5, stage: "scan" });
    progress(ticket, { type: "PROGRESS", requestId: "render:1", percent: 95, stage: "encode" });
    answer(frameResponse({ type: "RENDER_PSD_RESULT", requestId: "render:1", result: { bytes: new Uint8Array([42]).buffer } }));
    await flush();
    progress(ticket, { type: "PROGRESS", requestId: "render:1", percent: 99, stage: "late" });
    await flush();
    expect(seen.map((m) => (m as { type: string }).type)).toEqual(["PROGRESS", "PROGRESS", "RENDER_PSD_RESULT"]);
    const result = (seen[2] as { result: { bytes: ArrayBuffer } }).result.bytes;
    expect([...new Uint8Array(result)]).toEqual([42]);
    expect(viaListener).toEqual(seen);
  });

  it("keeps interleaved requests apart by ticket", async () => {
    const channel = new EngineChannel("thumbnail");
    const seen = collect(channel);
    channel.postMessage({ type: "TEMPLATE_THUMBNAIL", requestId: "thumbnail:1" });
    channel.postMessage({ type: "TEMPLATE_THUMBNAIL", requestId: "thumbnail:2" });
    await flush();
    const [first, second] = pending;
    expect(first!.ticket).not.toBe(second!.ticket);
    progress(second!.ticket, { type: "PROGRESS", requestId: "thumbnail:2" });
    second!.answer(frameResponse({ type: "TEMPLATE_THUMBNAIL_RESULT", requestId: "thumbnail:2" }));
    await flush();
    progress(first!.ticket, { type: "PROGRESS", requestId: "thumbnail:1" });
    first!.answer(frameResponse({ type: "TEMPLATE_THUMBNAIL_RESULT", requestId: "thumbnail:1" }));
    await flush();
    expect(seen.map((m) => (m as { requestId: string }).requestId)).toEqual([
      "thumbnail:2",
      "thumbnail:2",
      "thumbnail:1",
      "thumbnail:1",
    ]);
  });

  it("ignores progress for tickets of other channels and unknown tickets", async () => {
    const a = new EngineChannel("creator");
    const b = new EngineChannel("creator");
    const seenA = collect(a);
    const seenB = collect(b);
    a.postMessage({ type: "CREATOR_PSD_ENCODE", requestId: "1" });
    await flush();
    progress(pending[0]!.ticket, { type: "PROGRESS" });
    progress("creator-unknown-1", { type: "PROGRESS" });
    expect(seenA).toHaveLength(1);
    expect(seenB).toHaveLength(0);
  });

  it.each([
    ["an error sentence", new Response('"Command __engine/x not found"', { status: 400, headers: { "X-Reply-Kind": "error" } }), "Command __engine/x not found"],
    ["a failed status without text", new Response("", { status: 500 }), "Engine request failed with status 500"],
    ["a malformed reply frame", new Response(new Uint8Array([1, 0]), { status: 200 }), "Malformed engine frame: shorter than its header"],
  ])("reports %s as an error event", async (_name, response, message) => {
    const channel = new EngineChannel("renderer");
    const seen = collect(channel);
    const errors: string[] = [];
    channel.onerror = (event) => errors.push(event.message);
    channel.postMessage({ type: "SCAN_PSD", requestId: "scan:1" });
    await flush();
    pending[0]!.answer(response);
    await flush();
    await flush();
    expect(errors).toEqual([message]);
    expect(seen).toEqual([]);
  });

  it("delivers nothing for a message that gets no reply, and goes on serving", async () => {
    const channel = new EngineChannel("renderer");
    const seen = collect(channel);
    const errors = vi.fn();
    channel.onerror = errors;
    channel.postMessage({ type: "CLEAR" });
    channel.postMessage({ type: "SCAN_PSD", requestId: "scan:1" });
    await flush();
    pending[0]!.answer(new Response(new Uint8Array(0) as BodyInit, { status: 200 }));
    pending[1]!.answer(frameResponse({ type: "SCAN_PSD_RESULT", requestId: "scan:1" }));
    await flush();
    expect(seen).toEqual([{ type: "SCAN_PSD_RESULT", requestId: "scan:1" }]);
    expect(errors).not.toHaveBeenCalled();
  });

  it("stops delivering and aborts its requests when terminated", async () => {
    const channel = new EngineChannel("renderer");
    const seen = collect(channel);
    const errors = vi.fn();
    channel.onerror = errors;
    channel.postMessage({ type: "SCAN_PSD", requestId: "scan:1" });
    await flush();
    const { ticket, signal } = pending[0]!;
    channel.terminate();
    expect(signal.aborted).toBe(true);
    progress(ticket, { type: "PROGRESS" });
    channel.postMessage({ type: "SCAN_PSD", requestId: "scan:2" });
    await flush();
    expect(pending).toHaveLength(1);
    expect(seen).toEqual([]);
    expect(errors).not.toHaveBeenCalled();
  });

  it("sends Blob contents, never the Blob itself", async () => {
    const channel = new EngineChannel("creator");
    channel.postMessage({ type: "CREATOR_PSD_ENCODE", background: { buffer: new Blob([new Uint8Array([5, 6])]) } });
    await vi.waitFor(() => expect(pending).toHaveLength(1));
    const body = (vi.mocked(fetch).mock.calls[0]![1] as RequestInit).body;
    expect(body).toBeInstanceOf(Uint8Array);
    const background = pending[0]!.request.background as { buffer: ArrayBuffer };
    expect([...new Uint8Array(background.buffer)]).toEqual([5, 6]);
  });

  it("sends a FileRef as a file reference", async () => {
    const channel = new EngineChannel("renderer");
    channel.postMessage({ type: "SCAN_PSD", buffer: new FileRef("/lib/t.psd", 10, 20) });
    await flush();
    expect(pending[0]!.request.buffer).toEqual({ $file: { path: "/lib/t.psd", size: 10, modifiedMs: 20 } });
  });

  it.skipIf(typeof (ArrayBuffer.prototype as { transfer?: unknown }).transfer !== "function")(
    "takes transferred buffers away from the sender, as a Worker does",
    async () => {
      const channel = new EngineChannel("renderer");
      const buffer = new Uint8Array([1, 2]).buffer;
      channel.postMessage({ type: "SCAN_PSD", buffer }, [buffer]);
      expect(buffer.byteLength).toBe(0);
      await flush();
      expect([...new Uint8Array(pending[0]!.request.buffer as ArrayBuffer)]).toEqual([1, 2]);
    },
  );
});
