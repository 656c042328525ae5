import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { decodeFrame, encodeFrame } from "./frame";
import { encodeImage } from "./encodeImage";
import { readBlob } from "../services/transport";

let requests: Record<string, unknown>[];

beforeEach(() => {
  requests = [];
  vi.stubGlobal(
    "fetch",
    vi.fn(async (_url: string, init: RequestInit) => {
      const body = init.body as Uint8Array;
      const request = decodeFrame(body.buffer.slice(body.byteOffset, body.byteOffset + body.byteLength) as ArrayBuffer) as Record<string, unknown>;
      requests.push(request);
      const reply =
        request.extension === "bmp"
          ? { type: "ERROR", requestId: request.requestId, message: "nope" }
          : { type: "ENCODE_IMAGE_RESULT", requestId: request.requestId, mimeType: "image/webp", bytes: new Uint8Array([82, 73, 70, 70]).buffer };
      return new Response(encodeFrame(reply) as BodyInit, { status: 200, headers: { "Content-Type": "application/octet-stream" } });
    }),
  );
});

afterEach(() => vi.unstubAllGlobals());

describe("encodeImage", () => {
  it("sends the raster's pixels and size and resolves with the encoded blob", async () => {
    const data = new Uint8ClampedArray([1, 2, 3, 4, 5, 6, 7, 8]);
    const blob = await encodeImage({ width: 2, height: 1, data }, { extension: "WEBP" });
    expect(blob.type).toBe("image/webp");
    expect(new Uint8Array(await readBlob(blob))).toEqual(new Uint8Array([82, 73, 70, 70]));
    expect(requests[0]).toMatchObject({ type: "ENCODE_IMAGE", width: 2, height: 1, extension: "webp" });
    expect(new Uint8Array(requests[0]!.pixels as ArrayBuffer)).toEqual(new Uint8Array(data));
    expect(data[0]).toBe(1); // the caller's raster is not detached
  });

  it("rejects with the engine's message", async () => {
    await expect(encodeImage({ width: 1, height: 1, data: new Uint8Array(4) }, { extension: "bmp" })).rejects.toThrow("nope");
  });
});
