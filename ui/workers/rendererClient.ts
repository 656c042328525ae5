// The page's one door into the renderer engine: one request per call with a fresh requestId,
// replies matched by id, progress routed to its caller. Templates and designs travel as file
// references and results stay in the backend behind handles, so no PSD or full render crosses
// the page. A failed channel rejects everything pending and is replaced by a fresh one, and
// every request has a watchdog, so nothing waits for ever.

import { invoke } from "../services/transport";
import { EngineChannel, FileRef } from "./engineChannel";

export { FileRef };

/** A result kept in the backend; its bytes are served at `ipc://localhost/__result/<handle>`. */
export interface ResultHandle {
  $handle: string;
  byteLength: number;
}

export const RESULT_URL_BASE = "ipc://localhost/__result/";

export function result_url(handle: ResultHandle): string {
  return RESULT_URL_BASE + encodeURIComponent(handle.$handle);
}

/** The handle behind an address made by `result_url`; null for any other address. */
export function handle_of_result_url(url: string): string | null {
  return url.startsWith(RESULT_URL_BASE) ? decodeURIComponent(url.slice(RESULT_URL_BASE.length)) : null;
}

export const RENDERER_FAILED_MESSAGE = "Renderer worker failed";
export const RENDERER_TERMINATED_MESSAGE = "Renderer worker terminated";

export interface DesignInput {
  file: FileRef;
  mimeType: string;
  name: string;
}

export interface RenderTemplateInput {
  templatePath: string;
  templateName: string;
  template: FileRef;
  primaryDesignName: string;
  primaryDesign: FileRef;
  primaryDesignMimeType: string;
  placementDesigns: Record<string, DesignInput>;
  placementMode: { pastingMode: string; alignment: string };
  placementModes?: Record<string, { pastingMode: string; alignment: string }>;
  placementModesByLinkedFileId?: Record<string, { pastingMode: string; alignment: string }> | null;
  placementUnderlay?: unknown;
  exportFormat: unknown;
  iccProfileBytes?: Uint8Array;
  /** Asks for a small JPEG preview beside the image, fitted inside this many pixels. */
  previewMaxSize?: number;
}

export interface RenderedImage {
  bytes: ResultHandle;
  preview?: ResultHandle;
  width: number;
  height: number;
  extension: string;
  templatePath: string;
  templateName: string;
}

export interface CompressedImage {
  bytes: ResultHandle | ArrayBuffer;
  appliedQuality: number | null;
  encoder: string | null;
  sourceByteLength: number;
  byteLength: number;
}

export interface SavedAlignmentsReply {
  templateAlignment: string | null;
  placementAlignments: Record<string, string> | null;
  invalid: boolean;
}

export interface ProgressMessage {
  percent: number;
  stage: string;
}

interface Pending {
  resolve: (value: unknown) => void;
  reject: (error: Error) => void;
  onProgress?: (message: ProgressMessage) => void;
  timer: ReturnType<typeof setTimeout> | null;
  timeoutMs: number;
}

export interface RendererClientOptions {
  /** Longest silence (no progress, no reply) a request may keep before it fails. */
  timeoutMs?: { scan: number; render: number; other: number };
  /** Frees kept results that arrive after their request was given up (watchdog, failure). */
  releaseHandles?: (handles: string[]) => void;
  createChannel?: () => Pick<EngineChannel, "postMessage" | "terminate" | "onmessage" | "onerror">;
}

const DEFAULT_TIMEOUTS = { scan: 120_000, render: 600_000, other: 120_000 };

function handlesIn(value: unknown, out: string[] = []): string[] {
  if (value === null || typeof value !== "object") return out;
  if (Array.isArray(value)) {
    for (const item of value) handlesIn(item, out);
    return out;
  }
  const record = value as Record<string, unknown>;
  if (typeof record.$handle === "string") out.push(record.$handle);
  else for (const item of Object.values(record)) handlesIn(item, out);
  return out;
}

export class RendererWorkerClient {
  private channel: ReturnType<NonNullable<RendererClientOptions["createChannel"]>> | null = null;
  private requestCounter = 0;
  private readonly pending = new Map<string, Pending>();
  private readonly timeouts: { scan: number; render: number; other: number };

  constructor(private readonly options: RendererClientOptions = {}) {
    this.timeouts = options.timeoutMs ?? DEFAULT_TIMEOUTS;
  }

  scanPsdTemplate(path: string, name: string, bytes: ArrayBuffer | Uint8Array | FileRef): Promise<unknown> {
    return this.request("scan", { type: "SCAN_PSD", path, name, buffer: bytes }, this.timeouts.scan);
  }

  renderPsdTemplate(input: RenderTemplateInput, onProgress?: (message: ProgressMessage) => void): Promise<RenderedImage> {
    const message: Record<string, unknown> = {
      type: "RENDER_PSD",
      $keepResults: true,
      templatePath: input.templatePath,
      templateName: input.templateName,
      templateBuffer: input.template,
      primaryDesignName: input.primaryDesignName,
      primaryDesignBuffer: input.primaryDesign,
      primaryDesignMimeType: input.primaryDesignMimeType,
      placementDesignBuffers: Object.fromEntries(
        Object.entries(input.placementDesigns ?? {}).map(([id, design]) => [
          id,
          { buffer: design.file, mimeType: design.mimeType, name: design.name },
        ]),
      ),
      placementMode: input.placementMode,
      exportFormat: input.exportFormat,
    };
    if (input.placementModes) message.placementModes = input.placementModes;
    if (input.placementModesByLinkedFileId) message.placementModesByLinkedFileId = input.placementModesByLinkedFileId;
    if (input.placementUnderlay !== undefined) message.placementUnderlay = input.placementUnderlay;
    if (input.iccProfileBytes && input.iccProfileBytes.byteLength > 0) message.iccProfileBuffer = input.iccProfileBytes.slice();
    if (input.previewMaxSize !== undefined) message.previewMaxSize = input.previewMaxSize;
    return this.request("render", message, this.timeouts.render, onProgress) as Promise<RenderedImage>;
  }

  thumbnailPsdTemplate(path: string, bytes: ArrayBuffer | Uint8Array | FileRef, maxSize = 320): Promise<unknown> {
    return this.request("thumb", { type: "THUMB_PSD", path, buffer: bytes, maxSize }, this.timeouts.other);
  }

  /** Recompresses a kept render (taken from the store) or given bytes; the result is kept. */
  compressImage(
    source: ResultHandle | ArrayBuffer | Uint8Array,
    extension: string,
    dpi: number,
    level: string,
    keep = true,
  ): Promise<CompressedImage> {
    const bytes = source instanceof ArrayBuffer || ArrayBuffer.isView(source) ? source : { $result: source.$handle };
    const message: Record<string, unknown> = { type: "COMPRESS_IMAGE", bytes, extension, dpi, level };
    if (keep) message.$keepResults = true;
    return this.request("compress", message, this.timeouts.other) as Promise<CompressedImage>;
  }

  readPlacementAlignments(path: string): Promise<SavedAlignmentsReply> {
    return this.request("align", { type: "READ_PLACEMENT_ALIGNMENTS", path }, this.timeouts.other) as Promise<SavedAlignmentsReply>;
  }

  clear(): void {
    this.channel?.postMessage({ type: "CLEAR" });
  }

  terminate(): void {
    this.failAll(RENDERER_TERMINATED_MESSAGE);
  }

  get pendingCount(): number {
    return this.pending.size;
  }

  private ensureChannel() {
    if (this.channel) return this.channel;
    const channel = this.options.createChannel?.() ?? new EngineChannel("renderer");
    channel.onmessage = (event: MessageEvent) => {
      if (this.channel === channel) this.handleResponse(event.data);
      else this.releaseLate(event.data);
    };
    channel.onerror = () => {
      if (this.channel === channel) this.failAll(RENDERER_FAILED_MESSAGE);
    };
    this.channel = channel;
    return channel;
  }

  private request(
    kind: string,
    message: Record<string, unknown>,
    timeoutMs: number,
    onProgress?: (message: ProgressMessage) => void,
  ): Promise<unknown> {
    const channel = this.ensureChannel();
    const requestId = `${kind}:${++this.requestCounter}`;
    return new Promise((resolve, reject) => {
      const entry: Pending = { resolve, reject, onProgress, timer: null, timeoutMs };
      this.pending.set(requestId, entry);
      this.arm(requestId, entry);
      try {
        channel.postMessage({ ...message, requestId });
      } catch (error) {
        this.settle(requestId);
        reject(error instanceof Error ? error : new Error(String(error)));
      }
    });
  }

  private arm(requestId: string, entry: Pending): void {
    if (entry.timer !== null) clearTimeout(entry.timer);
    entry.timer = setTimeout(() => {
      // A request that went silent is given up alone; the channel serves the others.
      if (this.settle(requestId)) entry.reject(new Error(RENDERER_FAILED_MESSAGE));
    }, entry.timeoutMs);
  }

  private settle(requestId: string): Pending | null {
    const entry = this.pending.get(requestId);
    if (!entry) return null;
    this.pending.delete(requestId);
    if (entry.timer !== null) clearTimeout(entry.timer);
    return entry;
  }

  private handleResponse(data: unknown): void {
    if (data === null || typeof data !== "object") return;
    const reply = data as { type?: unknown; requestId?: unknown; result?: unknown; message?: unknown; percent?: unknown; stage?: unknown };
    const id = typeof reply.requestId === "string" ? reply.requestId : null;
    switch (reply.type) {
      case "SCAN_PSD_RESULT":
      case "RENDER_PSD_RESULT":
      case "THUMB_PSD_RESULT":
      case "COMPRESS_IMAGE_RESULT":
      case "READ_PLACEMENT_ALIGNMENTS_RESULT": {
        const entry = id === null ? null : this.settle(id);
        if (entry) entry.resolve(reply.result);
        else this.releaseLate(reply.result);
        return;
      }
      case "PROGRESS": {
        const entry = id === null ? undefined : this.pending.get(id);
        if (!entry) return;
        this.arm(id!, entry);
        entry.onProgress?.({ percent: reply.percent as number, stage: reply.stage as string });
        return;
      }
      case "ERROR": {
        const entry = id === null ? null : this.settle(id);
        entry?.reject(new Error(typeof reply.message === "string" ? reply.message : String(reply.message)));
        return;
      }
      default:
        return;
    }
  }

  private releaseLate(result: unknown): void {
    const handles = handlesIn(result);
    if (handles.length > 0) this.options.releaseHandles?.(handles);
  }

  /** Rejects every waiting call and drops the channel; the next request opens a fresh one. */
  private failAll(message: string): void {
    const channel = this.channel;
    this.channel = null;
    channel?.terminate();
    const waiting = [...this.pending.keys()];
    for (const id of waiting) this.settle(id)?.reject(new Error(message));
  }
}

/** Frees kept results in the backend; failures only mean they were gone already. */
export function release_results(handles: readonly string[]): Promise<void> {
  if (handles.length === 0) return Promise.resolve();
  return invoke<void>("release_engine_results", { handles: [...handles] }).catch(() => undefined);
}

/** The page's one renderer client: every scan and render of the page goes through it. */
export const RENDERER_CLIENT = new RendererWorkerClient({ releaseHandles: (handles) => void release_results(handles) });
