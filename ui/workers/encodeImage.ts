// The page's `encode_image`: the raster goes to the native encoders through the engine
// channel, since the web view's canvas encoder returns PNG bytes when asked for WebP.
import { EngineChannel } from "./engineChannel";

export interface RasterImage {
  width: number;
  height: number;
  /** Straight RGBA, width × height × 4 bytes. */
  data: Uint8Array | Uint8ClampedArray;
}

export interface ExportFormatLike {
  extension: string;
}

let channel: EngineChannel | null = null;
let nextRequest = 1;
const waiting = new Map<string, { resolve: (blob: Blob) => void; reject: (error: Error) => void }>();

function engine(): EngineChannel {
  if (channel) return channel;
  channel = new EngineChannel("renderer");
  channel.onmessage = (event) => {
    const reply = event.data as { type?: string; requestId?: string; mimeType?: string; bytes?: ArrayBuffer; message?: string };
    const entry = reply.requestId !== undefined ? waiting.get(reply.requestId) : undefined;
    if (!entry || reply.requestId === undefined) return;
    waiting.delete(reply.requestId);
    if (reply.type === "ENCODE_IMAGE_RESULT" && reply.bytes) {
      entry.resolve(new Blob([reply.bytes], { type: reply.mimeType ?? "application/octet-stream" }));
    } else {
      entry.reject(new Error(reply.message ?? "The image could not be encoded"));
    }
  };
  return channel;
}

/** Encodes a raster as the export format's file type: PNG, JPEG ("jpg"/"jpeg") or WebP. */
export function encodeImage(image: RasterImage, format: ExportFormatLike): Promise<Blob> {
  const requestId = `encode:${nextRequest++}`;
  const pixels = new Uint8Array(image.data.buffer, image.data.byteOffset, image.data.byteLength).slice();
  return new Promise<Blob>((resolve, reject) => {
    waiting.set(requestId, { resolve, reject });
    engine().postMessage(
      {
        type: "ENCODE_IMAGE",
        requestId,
        width: image.width,
        height: image.height,
        pixels: pixels.buffer,
        extension: format.extension.toLowerCase(),
      },
      [pixels.buffer],
    );
  });
}
