// The page's door to the backend: commands over the ipc scheme and backend events
// (docs/transport.md). Every rejection is the backend's error sentence as a plain string.

export const IPC_BASE = "ipc://localhost/";

export type RawBytes = ArrayBuffer | ArrayBufferView | Blob;

export interface BackendEvent<T = unknown> {
  event: string;
  payload: T;
}

export type EventHandler<T = unknown> = (event: BackendEvent<T>) => void;

/** Reads a Blob's bytes (FileReader where Blob.arrayBuffer is missing). */
export function readBlob(blob: Blob): Promise<ArrayBuffer> {
  if (typeof blob.arrayBuffer === "function") return blob.arrayBuffer();
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(reader.result as ArrayBuffer);
    reader.onerror = () => reject(reader.error);
    reader.readAsArrayBuffer(blob);
  });
}

/**
 * Bytes that are safe to hand to fetch. WebKitGTK crashes the whole process on a Blob,
 * File or FormData request body, so a Blob is read into memory first.
 */
export async function toRequestBytes(data: RawBytes): Promise<ArrayBuffer | Uint8Array> {
  if (typeof Blob !== "undefined" && data instanceof Blob) return await readBlob(data);
  if (data instanceof ArrayBuffer) return data;
  if (ArrayBuffer.isView(data)) return new Uint8Array(data.buffer as ArrayBuffer, data.byteOffset, data.byteLength);
  throw "Request body must be an ArrayBuffer, a typed array or a Blob";
}

// Byte arrays travel as JSON arrays of integers. They are turned into plain arrays before
// JSON.stringify runs: a replacer function would be called once per array element, which
// for a 10 MB byte array costs more than the whole rest of the call.
function isPlainObject(value: object): value is Record<string, unknown> {
  const proto: unknown = Object.getPrototypeOf(value);
  return proto === Object.prototype || proto === null;
}

// A preallocated array filled in a loop: about four times faster than Array.from in WebKit.
function toNumbers(bytes: Uint8Array | Uint8ClampedArray): number[] {
  const out = new Array<number>(bytes.length);
  for (let i = 0; i < bytes.length; i++) out[i] = bytes[i]!;
  return out;
}

function toJsonable(value: unknown): unknown {
  if (value === null || typeof value !== "object") return value;
  if (value instanceof Uint8Array || value instanceof Uint8ClampedArray) return toNumbers(value);
  if (value instanceof ArrayBuffer) return toNumbers(new Uint8Array(value));
  if (Array.isArray(value)) {
    let out: unknown[] | null = null;
    for (let i = 0; i < value.length; i++) {
      const item: unknown = value[i];
      if (item === null || typeof item !== "object") continue;
      const converted = toJsonable(item);
      if (converted !== item) (out ??= value.slice())[i] = converted;
    }
    return out ?? value;
  }
  if (!isPlainObject(value)) return value;
  let out: Record<string, unknown> | null = null;
  for (const [key, item] of Object.entries(value)) {
    const converted = toJsonable(item);
    if (converted !== item) (out ??= { ...value })[key] = converted;
  }
  return out ?? value;
}

export function encodeJsonArgs(args: unknown): string {
  return JSON.stringify(toJsonable(args ?? {}));
}

function reasonOf(error: unknown): string {
  if (error instanceof Error) return error.message;
  return String(error);
}

async function post(name: string, body: string | ArrayBuffer | Uint8Array, contentType: string): Promise<unknown> {
  let response: Response;
  try {
    response = await fetch(IPC_BASE + encodeURIComponent(name), {
      method: "POST",
      headers: { "Content-Type": contentType },
      body: body as BodyInit,
    });
  } catch (error) {
    throw `Command ${name} could not reach the backend: ${reasonOf(error)}`;
  }
  return await readReply(name, response);
}

async function readReply(name: string, response: Response): Promise<unknown> {
  const kind = response.headers.get("X-Reply-Kind");
  if (kind === "raw" && response.ok) return await response.arrayBuffer();
  const text = await response.text();
  if (kind === "error" || !response.ok) {
    throw failedReplySentence(text, `Command ${name} failed with status ${response.status}`);
  }
  if (text === "") return null;
  try {
    return JSON.parse(text);
  } catch (error) {
    throw `Invalid reply to command ${name}: ${reasonOf(error)}`;
  }
}

/** The sentence of a failed reply: the string its text holds as JSON, else the text itself, else `fallback`. */
export function failedReplySentence(text: string, fallback: string): string {
  if (text === "") return fallback;
  try {
    const value: unknown = JSON.parse(text);
    if (typeof value === "string") return value;
  } catch {
    // Not JSON: the text itself is the best sentence there is.
  }
  return text;
}

/** Calls a command with JSON arguments; resolves with its JSON reply, or an ArrayBuffer for a raw reply. */
export function invoke<T = unknown>(name: string, args?: Record<string, unknown>): Promise<T> {
  let body: string;
  try {
    body = encodeJsonArgs(args);
  } catch (error) {
    return Promise.reject(`Invalid args for command ${name}: ${reasonOf(error)}`);
  }
  return post(name, body, "application/json") as Promise<T>;
}

/** Calls a command whose body is raw bytes (write_rendered_file_raw). */
export async function invokeRaw<T = unknown>(name: string, bytes: RawBytes): Promise<T> {
  const body = await toRequestBytes(bytes);
  return (await post(name, body, "application/octet-stream")) as T;
}

const listeners = new Map<string, Set<EventHandler>>();

function dispatchBackendEvent(name: string, payload: unknown): void {
  const handlers = listeners.get(name);
  if (!handlers) return;
  // A snapshot, so handlers may unlisten (or listen) while the event is delivered.
  for (const handler of [...handlers]) {
    try {
      handler({ event: name, payload });
    } catch (error) {
      console.error(`Handler of event ${name} failed`, error);
    }
  }
}

/** Subscribes to a backend event; returns the function that unsubscribes. */
export function listen<T = unknown>(name: string, handler: EventHandler<T>): () => void {
  let handlers = listeners.get(name);
  if (!handlers) {
    handlers = new Set();
    listeners.set(name, handlers);
  }
  // Wrapped so the same handler can be subscribed twice and removed once per subscription.
  const entry: EventHandler = (event) => handler(event as BackendEvent<T>);
  handlers.add(entry);
  return () => {
    const current = listeners.get(name);
    if (!current) return;
    current.delete(entry);
    if (current.size === 0) listeners.delete(name);
  };
}

/** Installs the function through which the backend delivers events. */
export function installEventBridge(target: Window = window): void {
  target.__wendelarkEvent = dispatchBackendEvent;
}

if (typeof window !== "undefined") installEventBridge(window);
