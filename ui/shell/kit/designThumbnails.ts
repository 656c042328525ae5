// Small copies of design images for the page's tiles and chips. Designs are often print-size
// files (thousands of pixels a side); the web view paints in software and redraws such an image
// from its full size whenever anything near it repaints, which during a batch took whole cores
// from the engine. A tile shows a copy of at most DESIGN_THUMB_MAX_SIDE pixels instead, made
// once off the main thread and shared by every tile and chip that shows the same file while
// one of them is mounted. Copies are made two at a time in the order asked; a tile on screen
// moves its copy ahead of the tiles off screen.

export const DESIGN_THUMB_MAX_SIDE = 512;

export interface DesignThumbnail {
  /** What the tile shows: the small copy, or the file itself when it is small already or could not be shrunk. */
  url: string;
  /** The file's own size in pixels (the tile reports it); 0 when unknown. */
  width: number;
  height: number;
}

/** Makes the small copy of the image at `src`; throws when the image cannot be read. */
export type DesignShrinker = (src: string, maxSide: number) => Promise<{ url: string | null; width: number; height: number }>;

/** The web view's own decoder and a worker-side canvas: nothing of this runs on the page's thread but the calls. */
export const canvas_design_shrinker: DesignShrinker = async (src, maxSide) => {
  const response = await fetch(src);
  if (!response.ok) throw new Error(`HTTP ${response.status}`);
  const bitmap = await createImageBitmap(await response.blob());
  try {
    const { width, height } = bitmap;
    const scale = Math.min(1, maxSide / Math.max(width, height, 1));
    if (scale === 1) return { url: null, width, height };
    const canvas = new OffscreenCanvas(Math.max(1, Math.round(width * scale)), Math.max(1, Math.round(height * scale)));
    const context = canvas.getContext("2d");
    if (!context) throw new Error("no 2D canvas");
    context.imageSmoothingQuality = "high";
    context.drawImage(bitmap, 0, 0, canvas.width, canvas.height);
    // PNG keeps the transparency designs usually have.
    const blob = await canvas.convertToBlob({ type: "image/png" });
    return { url: URL.createObjectURL(blob), width, height };
  } finally {
    bitmap.close();
  }
};

interface Entry {
  users: number;
  /** A tile showing it is on screen: it goes before the others still waiting. */
  urgent: boolean;
  done: Promise<DesignThumbnail>;
  ownUrl: string | null;
  forget: ReturnType<typeof setTimeout> | null;
}

/** A copy stays this long after its last tile went away (a list re-rendering or a page switch back). */
export const DESIGN_THUMB_LINGER_MS = 3000;
/** Copies made at once: each decodes a full-size file. */
const AT_ONCE = 2;

export class DesignThumbnails {
  private entries = new Map<string, Entry>();
  private running = 0;
  private waiting: Array<{ src: string; go: () => void }> = [];

  constructor(
    private readonly shrink: DesignShrinker = canvas_design_shrinker,
    private readonly maxSide = DESIGN_THUMB_MAX_SIDE,
    private readonly revoke: (url: string) => void = (url) => URL.revokeObjectURL(url),
  ) {}

  /** The copy of `src`, made once however many tiles ask; call `release` when the tile goes. */
  acquire(src: string): Promise<DesignThumbnail> {
    const known = this.entries.get(src);
    if (known) {
      known.users += 1;
      if (known.forget !== null) clearTimeout(known.forget);
      known.forget = null;
      return known.done;
    }
    const created: Entry = { users: 1, urgent: false, ownUrl: null, forget: null, done: Promise.resolve({ url: src, width: 0, height: 0 }) };
    this.entries.set(src, created);
    created.done = this.turn(src, async () => {
      if (created.users === 0) {
        // Every tile that asked scrolled away while it waited: make it when one comes back.
        if (this.entries.get(src) === created) this.entries.delete(src);
        if (created.forget !== null) clearTimeout(created.forget);
        return { url: src, width: 0, height: 0 };
      }
      try {
        const made = await this.shrink(src, this.maxSide);
        if (made.url === null) return { url: src, width: made.width, height: made.height };
        if (this.entries.get(src) !== created) {
          // Forgotten while it was being made.
          this.revoke(made.url);
          return { url: src, width: made.width, height: made.height };
        }
        created.ownUrl = made.url;
        return { url: made.url, width: made.width, height: made.height };
      } catch {
        // The tile shows the file itself and reports it the way it always did.
        return { url: src, width: 0, height: 0 };
      }
    });
    return created.done;
  }

  release(src: string): void {
    const entry = this.entries.get(src);
    if (!entry || entry.users === 0) return;
    entry.users -= 1;
    if (entry.users > 0) return;
    entry.forget = setTimeout(() => {
      if (this.entries.get(src) !== entry || entry.users > 0) return;
      this.entries.delete(src);
      if (entry.ownUrl) this.revoke(entry.ownUrl);
    }, DESIGN_THUMB_LINGER_MS);
  }

  /** Moves the copy of `src`, when it still waits, before the copies whose tiles are off screen. */
  hurry(src: string): void {
    const entry = this.entries.get(src);
    if (entry) entry.urgent = true;
  }

  /** Copies are made in the order asked, the hurried ones first. */
  private async turn<T>(src: string, work: () => Promise<T>): Promise<T> {
    if (this.running >= AT_ONCE) await new Promise<void>((go) => this.waiting.push({ src, go }));
    this.running += 1;
    try {
      return await work();
    } finally {
      this.running -= 1;
      const urgent = this.waiting.findIndex((w) => this.entries.get(w.src)?.urgent);
      this.waiting.splice(Math.max(urgent, 0), 1)[0]?.go();
    }
  }
}

export const DESIGN_THUMBNAILS = new DesignThumbnails();
