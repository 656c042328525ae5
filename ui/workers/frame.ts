// The engine channel's frame: u32 little-endian length of the JSON text, the JSON text
// (UTF-8) with every buffer replaced by {"$buffer": i} and a top-level "$buffers" listing
// the buffers' byte lengths (absent: none), then the buffers back to back. The native side
// is src/engine/runtime/frame.h. Replies may also hold {"$handle": id, "byteLength": n} for
// results kept in the backend; those stay plain objects here.

import { readBlob } from "../services/transport";

/**
 * A file on disk that the engine reads itself, sent in place of the file's bytes. With a size
 * and modification time the engine refuses a file that changed since; without them it reads
 * the file as it is.
 */
export class FileRef {
  constructor(
    readonly path: string,
    readonly size?: number,
    readonly modifiedMs?: number,
  ) {}
}

const HEADER_BYTES = 4;

function isPlainObject(value: unknown): value is Record<string, unknown> {
  if (value === null || typeof value !== "object") return false;
  const proto: unknown = Object.getPrototypeOf(value);
  return proto === Object.prototype || proto === null;
}

function isBlob(value: unknown): value is Blob {
  return typeof Blob !== "undefined" && value instanceof Blob;
}

/** Reads every Blob of a message; the frame is only ever built from bytes in memory. */
export async function readBlobs(message: unknown): Promise<Map<Blob, ArrayBuffer>> {
  const blobs = new Set<Blob>();
  const visit = (value: unknown): void => {
    if (isBlob(value)) blobs.add(value);
    else if (Array.isArray(value)) value.forEach(visit);
    else if (isPlainObject(value)) Object.values(value).forEach(visit);
  };
  visit(message);
  const contents = new Map<Blob, ArrayBuffer>();
  for (const blob of blobs) contents.set(blob, await readBlob(blob));
  return contents;
}

export function containsBlob(message: unknown): boolean {
  if (isBlob(message)) return true;
  if (Array.isArray(message)) return message.some(containsBlob);
  if (isPlainObject(message)) return Object.values(message).some(containsBlob);
  return false;
}

/** Encodes a request message (a plain object) into one frame. */
export function encodeFrame(message: unknown, blobs: Map<Blob, ArrayBuffer> = new Map()): Uint8Array {
  if (!isPlainObject(message)) throw new TypeError("Engine message must be a plain object");
  const parts: Uint8Array[] = [];
  const indexOf = new Map<ArrayBuffer, number>();
  const reference = (bytes: Uint8Array, whole: ArrayBuffer | null): { $buffer: number } => {
    if (whole !== null) {
      const known = indexOf.get(whole);
      if (known !== undefined) return { $buffer: known };
      indexOf.set(whole, parts.length);
    }
    parts.push(bytes);
    return { $buffer: parts.length - 1 };
  };
  const replace = (value: unknown): unknown => {
    if (value instanceof FileRef)
      return { $file: { path: value.path, size: value.size, modifiedMs: value.modifiedMs } };
    if (value instanceof ArrayBuffer) return reference(new Uint8Array(value), value);
    if (ArrayBuffer.isView(value))
      return reference(new Uint8Array(value.buffer as ArrayBuffer, value.byteOffset, value.byteLength), null);
    if (isBlob(value)) {
      const contents = blobs.get(value);
      if (contents === undefined) throw new TypeError("Blob in engine message was not read");
      return reference(new Uint8Array(contents), contents);
    }
    if (Array.isArray(value)) return value.map(replace);
    if (isPlainObject(value)) {
      const out: Record<string, unknown> = {};
      for (const [key, item] of Object.entries(value)) out[key] = replace(item);
      return out;
    }
    return value;
  };
  const body = replace(message) as Record<string, unknown>;
  body.$buffers = parts.map((part) => part.byteLength);
  const json = new TextEncoder().encode(JSON.stringify(body));
  let total = HEADER_BYTES + json.byteLength;
  for (const part of parts) total += part.byteLength;
  const frame = new Uint8Array(total);
  new DataView(frame.buffer).setUint32(0, json.byteLength, true);
  frame.set(json, HEADER_BYTES);
  let offset = HEADER_BYTES + json.byteLength;
  for (const part of parts) {
    frame.set(part, offset);
    offset += part.byteLength;
  }
  return frame;
}

function malformed(reason: string): Error {
  return new Error(`Malformed engine frame: ${reason}`);
}

/** Decodes a reply frame; each buffer reference becomes an ArrayBuffer of its own. */
export function decodeFrame(frame: ArrayBuffer): unknown {
  if (frame.byteLength < HEADER_BYTES) throw malformed("shorter than its header");
  const jsonLength = new DataView(frame).getUint32(0, true);
  if (HEADER_BYTES + jsonLength > frame.byteLength) throw malformed("JSON length exceeds the frame");
  let message: unknown;
  try {
    const text = new TextDecoder("utf-8", { fatal: true }).decode(new Uint8Array(frame, HEADER_BYTES, jsonLength));
    message = JSON.parse(text);
  } catch (error) {
    throw malformed(`invalid JSON (${error instanceof Error ? error.message : String(error)})`);
  }
  if (!isPlainObject(message)) throw malformed("the JSON is not an object");
  const sizes = message.$buffers ?? [];
  if (!Array.isArray(sizes) || !sizes.every((n) => Number.isSafeInteger(n) && (n as number) >= 0))
    throw malformed("$buffers is not a list of byte lengths");
  delete message.$buffers;
  const buffers: ArrayBuffer[] = [];
  let offset = HEADER_BYTES + jsonLength;
  for (const size of sizes as number[]) {
    if (offset + size > frame.byteLength) throw malformed("buffers exceed the frame");
    buffers.push(frame.slice(offset, offset + size));
    offset += size;
  }
  if (offset !== frame.byteLength) throw malformed("trailing bytes after the buffers");
  const revive = (value: unknown): unknown => {
    if (Array.isArray(value)) return value.map(revive);
    if (!isPlainObject(value)) return value;
    const keys = Object.keys(value);
    if (keys.length === 1 && keys[0] === "$buffer") {
      const buffer = buffers[value.$buffer as number];
      if (buffer === undefined) throw malformed(`unknown buffer ${JSON.stringify(value.$buffer)}`);
      return buffer;
    }
    for (const key of keys) value[key] = revive(value[key]);
    return value;
  };
  return revive(message);
}
