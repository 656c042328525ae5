// The creator's worker client: PSD encoding, the full-size composite and the export's encoding
// run on native engine threads behind the engine channel ("creator" kind). Requests are
// numbered from one counter ("creator-psd:<n>", "creator-composite:<n>", ...), replies are
// matched by id. A channel that fails is dropped (everything pending fails with "PSD writer
// worker failed") and the next request opens a fresh one; a request that gets no reply in
// time fails the same way on its own.

import { EngineChannel } from "./engineChannel";
import { PsdCapabilityError } from "./pageEngine";

export { PsdCapabilityError };

export const PSD_WRITER_FAILED_MESSAGE = "PSD writer worker failed";
export const PSD_WRITER_TERMINATED_MESSAGE = "PSD writer worker terminated";

/** Straight 8-bit RGBA, rows top to bottom. */
export interface RgbaRaster {
  data: Uint8Array | Uint8ClampedArray;
  width: number;
  height: number;
}

export interface CreatorPoint {
  x: number;
  y: number;
}

export interface CreatorWarpGrid {
  rows: number;
  cols: number;
  points: CreatorPoint[];
  pinned?: { row: number; col: number }[];
}

/** The fields of a creator placement that the engine reads. */
export interface CreatorPlacementInput {
  id: string;
  label: string;
  targetQuad: [CreatorPoint, CreatorPoint, CreatorPoint, CreatorPoint];
  opacity: number;
  blendMode: string;
  alignment?: string;
  warp?: CreatorWarpGrid;
  displacement?: boolean;
  displacementStrength?: number;
  displacementBaseWarp?: CreatorWarpGrid;
  [key: string]: unknown;
}

export interface CreatorPsdEncodeInput {
  width: number;
  height: number;
  background: RgbaRaster;
  placements: CreatorPlacementInput[];
  alignment?: string | null;
  design?: { design: RgbaRaster; placementDesigns?: Record<string, RgbaRaster> };
}

export interface CreatorCompositeInput {
  width: number;
  height: number;
  background: RgbaRaster;
  placements: CreatorPlacementInput[];
  rasters?: Record<string, RgbaRaster>;
}

export interface CreatorEncodedImage {
  bytes: Uint8Array;
  width: number;
  height: number;
  extension: string;
  dpi: number | null;
}

type ChannelLike = Pick<EngineChannel, "postMessage" | "terminate" | "onmessage" | "onerror">;

export interface CreatorPsdClientOptions {
  /** Longest wait for a reply before the request fails. */
  timeoutMs?: number;
  createChannel?: () => ChannelLike;
}

const DEFAULT_TIMEOUT_MS = 600_000;

interface Pending {
  resolve: (value: unknown) => void;
  reject: (error: Error) => void;
  timer: ReturnType<typeof setTimeout>;
}

interface TransferredRaster {
  buffer: Uint8Array;
  width: number;
  height: number;
}

// The raster's own bytes; the frame is built at once, so nothing is copied.
function transferred(raster: RgbaRaster): TransferredRaster {
  const bytes = new Uint8Array(raster.data.buffer as ArrayBuffer, raster.data.byteOffset, raster.data.byteLength);
  return { buffer: bytes, width: raster.width, height: raster.height };
}

function wholeBuffer(raster: RgbaRaster): ArrayBuffer[] {
  const data = raster.data;
  const buffer = data.buffer as ArrayBuffer;
  return data.byteOffset === 0 && data.byteLength === buffer.byteLength ? [buffer] : [];
}

function rasterMap(map: Record<string, RgbaRaster> | undefined): Record<string, TransferredRaster> {
  const out: Record<string, TransferredRaster> = {};
  for (const [id, raster] of Object.entries(map ?? {})) out[id] = transferred(raster);
  return out;
}

function bytesOf(value: unknown): Uint8Array {
  if (value instanceof ArrayBuffer) return new Uint8Array(value);
  if (ArrayBuffer.isView(value)) return new Uint8Array(value.buffer as ArrayBuffer, value.byteOffset, value.byteLength);
  return new Uint8Array(0);
}

export class CreatorPsdWorkerClient {
  private channel: ChannelLike | null = null;
  private requestCounter = 0;
  private readonly pending = new Map<string, Pending>();
  private readonly timeoutMs: number;

  constructor(private readonly options: CreatorPsdClientOptions = {}) {
    this.timeoutMs = options.timeoutMs ?? DEFAULT_TIMEOUT_MS;
  }

  get pendingCount(): number {
    return this.pending.size;
  }

  /** The PSD bytes. The background's buffer is handed over (unusable afterwards). */
  encode(input: CreatorPsdEncodeInput): Promise<Uint8Array> {
    const requestId = `creator-psd:${++this.requestCounter}`;
    const message: Record<string, unknown> = {
      type: "CREATOR_PSD_ENCODE",
      requestId,
      width: input.width,
      height: input.height,
      background: transferred(input.background),
      placements: input.placements,
    };
    if (input.design) {
      const design: Record<string, unknown> = { design: transferred(input.design.design) };
      if (input.design.placementDesigns) design.placementDesigns = rasterMap(input.design.placementDesigns);
      message.design = design;
    }
    if (typeof input.alignment === "string" && input.alignment !== "") message.alignment = input.alignment;
    return this.post(requestId, message, wholeBuffer(input.background)) as Promise<Uint8Array>;
  }

  /** The document composited at full size; the background's buffer is handed over. */
  composite(input: CreatorCompositeInput): Promise<RgbaRaster> {
    const requestId = `creator-composite:${++this.requestCounter}`;
    const message = {
      type: "CREATOR_COMPOSITE",
      requestId,
      width: input.width,
      height: input.height,
      background: transferred(input.background),
      placements: input.placements,
      rasters: rasterMap(input.rasters),
    };
    return this.post(requestId, message, wholeBuffer(input.background)) as Promise<RgbaRaster>;
  }

  /** The raster at the preset's size, encoded as its file type with the DPI written. */
  encodeImage(raster: RgbaRaster, preset: unknown, exportDpi: number): Promise<CreatorEncodedImage> {
    const requestId = `creator-export:${++this.requestCounter}`;
    const message = { type: "CREATOR_EXPORT_IMAGE", requestId, raster: transferred(raster), preset, exportDpi };
    return this.post(requestId, message, []) as Promise<CreatorEncodedImage>;
  }

  terminate(): void {
    this.drop(PSD_WRITER_TERMINATED_MESSAGE);
  }

  private ensureChannel(): ChannelLike {
    if (this.channel) return this.channel;
    const channel = this.options.createChannel?.() ?? new EngineChannel("creator");
    channel.onmessage = (event: MessageEvent) => {
      if (this.channel === channel) this.handleReply(event.data);
    };
    channel.onerror = () => {
      // A failed channel is never reused: later requests would wait on it for ever.
      if (this.channel === channel) this.drop(PSD_WRITER_FAILED_MESSAGE);
    };
    this.channel = channel;
    return channel;
  }

  private post(requestId: string, message: Record<string, unknown>, transfer: Transferable[]): Promise<unknown> {
    const channel = this.ensureChannel();
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        if (this.settle(requestId)) reject(new Error(PSD_WRITER_FAILED_MESSAGE));
      }, this.timeoutMs);
      this.pending.set(requestId, { resolve, reject, timer });
      try {
        channel.postMessage(message, transfer);
      } catch (error) {
        this.settle(requestId);
        reject(error instanceof Error ? error : new Error(String(error)));
      }
    });
  }

  private settle(requestId: string): Pending | null {
    const entry = this.pending.get(requestId);
    if (!entry) return null;
    this.pending.delete(requestId);
    clearTimeout(entry.timer);
    return entry;
  }

  private handleReply(data: unknown): void {
    if (data === null || typeof data !== "object") return;
    const reply = data as Record<string, unknown>;
    if (typeof reply.requestId !== "string") return;
    const entry = this.settle(reply.requestId);
    if (!entry) return;
    switch (reply.type) {
      case "CREATOR_PSD_RESULT":
        entry.resolve(bytesOf(reply.buffer));
        return;
      case "CREATOR_COMPOSITE_RESULT":
        entry.resolve({ data: bytesOf(reply.buffer), width: reply.width, height: reply.height });
        return;
      case "CREATOR_EXPORT_IMAGE_RESULT":
        entry.resolve({
          bytes: bytesOf(reply.bytes),
          width: reply.width,
          height: reply.height,
          extension: reply.extension,
          dpi: typeof reply.dpi === "number" ? reply.dpi : null,
        });
        return;
      default: {
        const message = typeof reply.message === "string" ? reply.message : String(reply.message);
        entry.reject(reply.capability === true ? new PsdCapabilityError(message) : new Error(message));
      }
    }
  }

  /** Rejects everything pending and forgets the channel; the next request opens a new one. */
  private drop(message: string): void {
    const channel = this.channel;
    this.channel = null;
    channel?.terminate();
    for (const id of [...this.pending.keys()]) this.settle(id)?.reject(new Error(message));
  }
}
