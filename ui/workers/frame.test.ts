import { describe, expect, it } from "vitest";
import { decodeFrame, encodeFrame, FileRef } from "./frame";

function parts(frame: Uint8Array): { json: Record<string, unknown>; tail: number[] } {
  const length = new DataView(frame.buffer, frame.byteOffset).getUint32(0, true);
  const json = JSON.parse(new TextDecoder().decode(frame.subarray(4, 4 + length))) as Record<string, unknown>;
  return { json, tail: [...frame.subarray(4 + length)] };
}

function frameOf(json: unknown, ...buffers: number[][]): ArrayBuffer {
  const text = new TextEncoder().encode(JSON.stringify(json));
  const size = 4 + text.byteLength + buffers.reduce((n, b) => n + b.length, 0);
  const out = new Uint8Array(size);
  new DataView(out.buffer).setUint32(0, text.byteLength, true);
  out.set(text, 4);
  let offset = 4 + text.byteLength;
  for (const b of buffers) {
    out.set(b, offset);
    offset += b.length;
  }
  return out.buffer;
}

describe("encodeFrame", () => {
  it("lays out length, JSON with references, then the buffers in reference order", () => {
    const template = new Uint8Array([1, 2, 3]).buffer;
    const design = new Uint8Array([9, 8, 7, 6, 5]);
    const frame = encodeFrame({
      type: "RENDER_PSD",
      requestId: "render:1",
      templateBuffer: template,
      placementDesignBuffers: { a: { buffer: design.subarray(1, 3), name: "é" } },
    });
    const { json, tail } = parts(frame);
    expect(json).toEqual({
      type: "RENDER_PSD",
      requestId: "render:1",
      templateBuffer: { $buffer: 0 },
      placementDesignBuffers: { a: { buffer: { $buffer: 1 }, name: "é" } },
      $buffers: [3, 2],
    });
    expect(tail).toEqual([1, 2, 3, 8, 7]);
  });

  it("sends one ArrayBuffer referenced twice once", () => {
    const shared = new Uint8Array([4, 4]).buffer;
    const { json, tail } = parts(encodeFrame({ a: shared, b: [shared] }));
    expect(json).toEqual({ a: { $buffer: 0 }, b: [{ $buffer: 0 }], $buffers: [2] });
    expect(tail).toEqual([4, 4]);
  });

  it("sends a file reference in place of the file's bytes", () => {
    const { json, tail } = parts(encodeFrame({ type: "SCAN_PSD", buffer: new FileRef("/lib/a.psd", 1234, 1700000000123) }));
    expect(json).toEqual({
      type: "SCAN_PSD",
      buffer: { $file: { path: "/lib/a.psd", size: 1234, modifiedMs: 1700000000123 } },
      $buffers: [],
    });
    expect(tail).toEqual([]);
  });

  it("takes Blob contents from the map of read Blobs", () => {
    const blob = new Blob(["xy"]);
    const { json, tail } = parts(encodeFrame({ b: blob }, new Map([[blob, new Uint8Array([120, 121]).buffer]])));
    expect(json).toEqual({ b: { $buffer: 0 }, $buffers: [2] });
    expect(tail).toEqual([120, 121]);
  });

  it("refuses a message that is not a plain object", () => {
    expect(() => encodeFrame("text")).toThrow(TypeError);
    expect(() => encodeFrame([1])).toThrow(TypeError);
  });
});

describe("decodeFrame", () => {
  it("puts an ArrayBuffer of its own wherever a reference stands", () => {
    const message = decodeFrame(
      frameOf(
        { type: "RENDER_PSD_RESULT", result: { bytes: { $buffer: 1 }, list: [{ $buffer: 0 }] }, $buffers: [2, 3] },
        [1, 2],
        [3, 4, 5],
      ),
    ) as { type: string; result: { bytes: ArrayBuffer; list: ArrayBuffer[] } };
    expect(message.type).toBe("RENDER_PSD_RESULT");
    expect(message).not.toHaveProperty("$buffers");
    expect(message.result.bytes).toBeInstanceOf(ArrayBuffer);
    expect([...new Uint8Array(message.result.bytes)]).toEqual([3, 4, 5]);
    expect([...new Uint8Array(message.result.list[0]!)]).toEqual([1, 2]);
  });

  it("reads a frame without buffers", () => {
    expect(decodeFrame(frameOf({ type: "ERROR", requestId: "r", message: "File is not a valid PSD" }))).toEqual({
      type: "ERROR",
      requestId: "r",
      message: "File is not a valid PSD",
    });
  });

  it("round-trips what encodeFrame wrote", () => {
    const frame = encodeFrame({ a: new Uint8Array([7]).buffer, n: [1, null, "s"] });
    const copy = frame.buffer.slice(frame.byteOffset, frame.byteOffset + frame.byteLength) as ArrayBuffer;
    const message = decodeFrame(copy) as { a: ArrayBuffer; n: unknown[] };
    expect([...new Uint8Array(message.a)]).toEqual([7]);
    expect(message.n).toEqual([1, null, "s"]);
  });

  const truncatedJson = new Uint8Array(frameOf({ a: 1 })).slice(0, 6).buffer;
  const overLength = (() => {
    const b = new Uint8Array(frameOf({ a: 1 }));
    new DataView(b.buffer).setUint32(0, 1000, true);
    return b.buffer;
  })();
  it.each([
    ["an empty frame", new ArrayBuffer(0), "shorter than its header"],
    ["a JSON length past the end", overLength, "JSON length exceeds the frame"],
    ["cut-off JSON", truncatedJson, "JSON length exceeds the frame"],
    ["JSON that is not an object", frameOf([1, 2]), "the JSON is not an object"],
    ["bad buffer sizes", frameOf({ $buffers: [-1] }), "$buffers is not a list"],
    ["buffers past the end", frameOf({ $buffers: [10] }, [1]), "buffers exceed the frame"],
    ["bytes after the buffers", frameOf({ $buffers: [1] }, [1, 2]), "trailing bytes"],
    ["a reference to a missing buffer", frameOf({ a: { $buffer: 3 }, $buffers: [] }), "unknown buffer 3"],
  ])("rejects %s", (_name, frame, reason) => {
    expect(() => decodeFrame(frame)).toThrow(`Malformed engine frame: ${reason}`);
  });
});
