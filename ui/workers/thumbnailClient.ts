// The template-thumbnail worker's client: one request at a time per call, matched by id. The
// worker is the native engine behind the "thumbnail" channel.

import { RENDERER_REVISION } from "./pageEngine";
import { EngineChannel, FileRef } from "./engineChannel";

export const THUMBNAIL_MAX_SIZE = 320;
export const THUMBNAIL_CACHE_FORMAT = 2;
/** A request that has not answered by then fails, so later thumbnails are not held up. */
export const THUMBNAIL_TIMEOUT_MS = 60_000;

export function thumbnail_cache_revision(revision: string = RENDERER_REVISION): string {
  return `${revision}-thumb${THUMBNAIL_CACHE_FORMAT}`;
}

export interface ThumbnailImage {
  bytes: ArrayBuffer;
  width: number;
  height: number;
}

/** What the client needs of a Worker. */
export interface WorkerLike {
  onmessage: ((event: MessageEvent) => void) | null;
  onerror: ((event: ErrorEvent) => void) | null;
  postMessage(message: unknown, transfer?: Transferable[]): void;
  terminate(): void;
}

interface Pending {
  resolve: (image: ThumbnailImage) => void;
  reject: (error: Error) => void;
  timer: ReturnType<typeof setTimeout> | null;
}

export class TemplateThumbnailWorkerClient {
  private worker: WorkerLike | null = null;
  private requestCounter = 0;
  private readonly pending = new Map<string, Pending>();
  timeoutMs: number;

  constructor(
    private createWorker: () => WorkerLike = () => new EngineChannel("thumbnail") as unknown as WorkerLike,
    timeoutMs: number = THUMBNAIL_TIMEOUT_MS,
  ) {
    this.timeoutMs = timeoutMs;
  }

  /** Replaces the worker factory (tests); the current worker is stopped. */
  useWorkerFactory(factory: () => WorkerLike): void {
    this.worker?.terminate();
    this.worker = null;
    this.createWorker = factory;
  }

  renderThumbnail({ bytes, maxSize }: { bytes: ArrayBuffer | Uint8Array | FileRef; maxSize?: number }): Promise<ThumbnailImage> {
    const worker = this.ensureWorker();
    const requestId = `thumbnail:${++this.requestCounter}`;
    let buffer: ArrayBuffer | FileRef;
    const transfer: Transferable[] = [];
    if (bytes instanceof FileRef) {
      buffer = bytes;
    } else {
      const source = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes);
      buffer = source.slice().buffer as ArrayBuffer;
      transfer.push(buffer);
    }
    return new Promise<ThumbnailImage>((resolve, reject) => {
      const entry: Pending = { resolve, reject, timer: null };
      if (this.timeoutMs > 0) {
        entry.timer = setTimeout(() => {
          if (this.pending.get(requestId) !== entry) return;
          this.pending.delete(requestId);
          reject(new Error("Thumbnail worker failed"));
        }, this.timeoutMs);
      }
      this.pending.set(requestId, entry);
      try {
        worker.postMessage({ type: "TEMPLATE_THUMBNAIL", requestId, buffer, maxSize: maxSize ?? THUMBNAIL_MAX_SIZE }, transfer);
      } catch (error) {
        this.settle(requestId);
        reject(error instanceof Error ? error : new Error(String(error)));
      }
    });
  }

  terminate(): void {
    this.worker?.terminate();
    this.worker = null;
    this.failAll("Thumbnail worker terminated");
  }

  private ensureWorker(): WorkerLike {
    if (this.worker) return this.worker;
    const worker = this.createWorker();
    worker.onmessage = (event) => this.onReply(event.data);
    worker.onerror = () => this.failAll("Thumbnail worker failed");
    this.worker = worker;
    return worker;
  }

  private settle(requestId: string): Pending | undefined {
    const entry = this.pending.get(requestId);
    if (!entry) return undefined;
    this.pending.delete(requestId);
    if (entry.timer !== null) clearTimeout(entry.timer);
    return entry;
  }

  private onReply(data: unknown): void {
    if (data === null || typeof data !== "object") return;
    const reply = data as { type?: string; requestId?: string; result?: ThumbnailImage; message?: string };
    if (typeof reply.requestId !== "string") return;
    const entry = this.settle(reply.requestId);
    if (!entry) return;
    if (reply.type === "TEMPLATE_THUMBNAIL_RESULT" && reply.result) entry.resolve(reply.result);
    else entry.reject(new Error(String(reply.message ?? "Thumbnail worker failed")));
  }

  private failAll(message: string): void {
    const entries = [...this.pending.keys()].map((id) => this.settle(id)!);
    for (const entry of entries) entry.reject(new Error(message));
  }
}

export const THUMBNAIL_CLIENT = new TemplateThumbnailWorkerClient();
