// A Worker-like object whose other end is a native engine thread (docs/transport.md,
// "Engine channel"). Each postMessage is one POST with one frame; progress arrives as
// backend calls of window.__wendelarkEngine(ticket, message); the final reply is the
// POST's response (src/engine/runtime/frame.h has the frame). The worker clients use it exactly as they would use a Worker.

import { IPC_BASE, failedReplySentence } from "../services/transport";
import { containsBlob, decodeFrame, encodeFrame, readBlobs } from "./frame";

export { FileRef } from "./frame";

export type EngineKind = "renderer" | "thumbnail" | "creator";

type MessageListener = (event: MessageEvent) => void;
type ErrorListener = (event: ErrorEvent) => void;

// Tickets are unique per page load, so a reply to a request of an earlier page
// (before a reload) can never be taken for a reply to a request of this one.
const pageNonce = Math.random().toString(36).slice(2, 10);
let channelCounter = 0;
const NO_REPLY = Symbol("no reply");
const progressRoutes = new Map<string, (message: unknown) => void>();

function routeProgress(ticket: string, message: unknown): void {
  // Progress of a finished, terminated or unknown request is dropped.
  progressRoutes.get(ticket)?.(message);
}

/** Installs the function through which the backend delivers engine progress. */
export function installEngineBridge(target: Window = window): void {
  target.__wendelarkEngine = routeProgress;
}

if (typeof window !== "undefined") installEngineBridge(window);

function makeErrorEvent(message: string): ErrorEvent {
  if (typeof ErrorEvent !== "undefined") return new ErrorEvent("error", { message });
  const event = new Event("error") as Event & { message: string };
  event.message = message;
  return event as unknown as ErrorEvent;
}

function detach(transfer: readonly Transferable[] | undefined): void {
  // A real Worker takes transferred buffers away from the sender; do the same so code
  // written against this channel behaves identically against a Worker.
  for (const item of transfer ?? []) {
    if (item instanceof ArrayBuffer && typeof (item as { transfer?: unknown }).transfer === "function") {
      (item as ArrayBuffer & { transfer(length?: number): ArrayBuffer }).transfer(0);
    }
  }
}

export class EngineChannel extends EventTarget {
  onmessage: MessageListener | null = null;
  onerror: ErrorListener | null = null;

  private readonly url: string;
  private readonly prefix: string;
  private requestCounter = 0;
  private terminated = false;
  private readonly aborter = new AbortController();
  private readonly tickets = new Set<string>();

  constructor(readonly kind: EngineKind) {
    super();
    this.url = `${IPC_BASE}__engine/${kind}`;
    this.prefix = `${kind}-${pageNonce}-${++channelCounter}`;
  }

  override addEventListener(type: "message", listener: MessageListener, options?: boolean | AddEventListenerOptions): void;
  override addEventListener(type: "error", listener: ErrorListener, options?: boolean | AddEventListenerOptions): void;
  override addEventListener(
    type: string,
    listener: EventListenerOrEventListenerObject | null,
    options?: boolean | AddEventListenerOptions,
  ): void;
  override addEventListener(type: string, listener: unknown, options?: boolean | AddEventListenerOptions): void {
    super.addEventListener(type, listener as EventListenerOrEventListenerObject | null, options);
  }

  override removeEventListener(type: "message", listener: MessageListener, options?: boolean | EventListenerOptions): void;
  override removeEventListener(type: "error", listener: ErrorListener, options?: boolean | EventListenerOptions): void;
  override removeEventListener(
    type: string,
    listener: EventListenerOrEventListenerObject | null,
    options?: boolean | EventListenerOptions,
  ): void;
  override removeEventListener(type: string, listener: unknown, options?: boolean | EventListenerOptions): void {
    super.removeEventListener(type, listener as EventListenerOrEventListenerObject | null, options);
  }

  postMessage(message: unknown, transfer?: Transferable[] | StructuredSerializeOptions): void {
    if (this.terminated) return;
    const transferList = Array.isArray(transfer) ? transfer : transfer?.transfer;
    const ticket = `${this.prefix}-${++this.requestCounter}`;
    this.tickets.add(ticket);
    progressRoutes.set(ticket, (progress) => this.deliver(progress));
    let frame: Uint8Array | Promise<Uint8Array>;
    try {
      // Without Blobs the frame is built now, so the sender's buffers can be taken at once.
      if (containsBlob(message)) {
        frame = readBlobs(message).then((blobs) => {
          const encoded = encodeFrame(message, blobs);
          detach(transferList);
          return encoded;
        });
      } else {
        frame = encodeFrame(message);
        detach(transferList);
      }
    } catch (error) {
      this.finish(ticket);
      throw error;
    }
    void this.send(ticket, frame);
  }

  terminate(): void {
    if (this.terminated) return;
    this.terminated = true;
    this.aborter.abort();
    for (const ticket of this.tickets) progressRoutes.delete(ticket);
    this.tickets.clear();
  }

  private async send(ticket: string, framePromise: Uint8Array | Promise<Uint8Array>): Promise<void> {
    let reply: unknown;
    try {
      const frame = await framePromise;
      const response = await fetch(this.url, {
        method: "POST",
        headers: { "Content-Type": "application/octet-stream", "X-Engine-Ticket": ticket },
        body: frame as BodyInit,
        signal: this.aborter.signal,
      });
      if (!response.ok || response.headers.get("X-Reply-Kind") === "error") {
        throw new Error(await failureText(response));
      }
      const body = await response.arrayBuffer();
      // A message that gets no reply (CLEAR, an unknown type) ends with an empty body.
      reply = body.byteLength === 0 ? NO_REPLY : decodeFrame(body);
    } catch (error) {
      const live = this.finish(ticket);
      if (live) this.fail(error instanceof Error ? error.message : String(error));
      return;
    }
    if (this.finish(ticket) && reply !== NO_REPLY) this.deliver(reply);
  }

  /** Forgets a request; true when the channel is still there to hear its outcome. */
  private finish(ticket: string): boolean {
    progressRoutes.delete(ticket);
    this.tickets.delete(ticket);
    return !this.terminated;
  }

  private deliver(data: unknown): void {
    if (this.terminated) return;
    const event = new MessageEvent("message", { data });
    try {
      this.onmessage?.(event);
    } catch (error) {
      console.error("Engine channel message handler failed", error);
    }
    this.dispatchEvent(event);
  }

  private fail(message: string): void {
    const event = makeErrorEvent(message);
    try {
      this.onerror?.(event);
    } catch (error) {
      console.error("Engine channel error handler failed", error);
    }
    this.dispatchEvent(event);
  }
}

async function failureText(response: Response): Promise<string> {
  const text = await response.text().catch(() => "");
  return failedReplySentence(text, `Engine request failed with status ${response.status}`);
}
