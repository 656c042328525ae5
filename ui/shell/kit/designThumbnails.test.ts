import { afterEach, describe, expect, it, vi } from "vitest";
import { DESIGN_THUMB_LINGER_MS, DesignThumbnails, type DesignShrinker } from "./designThumbnails";

describe("design thumbnails", () => {
  afterEach(() => vi.useRealTimers());

  it("makes one copy per file for every tile showing it, lets it go after the last tile, and shows the file itself when it is small or unreadable", async () => {
    vi.useFakeTimers();
    const made: string[] = [];
    const shrink: DesignShrinker = async (src) => {
      made.push(src);
      if (src.endsWith("broken.png")) throw new Error("not an image");
      if (src.endsWith("small.png")) return { url: null, width: 200, height: 100 };
      return { url: `blob:${made.length}`, width: 4500, height: 5400 };
    };
    const revoked: string[] = [];
    const thumbs = new DesignThumbnails(shrink, 512, (url) => revoked.push(url));

    const [tile, chip] = await Promise.all([thumbs.acquire("asset://big.png"), thumbs.acquire("asset://big.png")]);
    expect(tile).toEqual({ url: "blob:1", width: 4500, height: 5400 });
    expect(chip).toBe(tile);
    expect(await thumbs.acquire("asset://small.png")).toEqual({ url: "asset://small.png", width: 200, height: 100 });
    expect(await thumbs.acquire("asset://broken.png")).toEqual({ url: "asset://broken.png", width: 0, height: 0 });

    thumbs.release("asset://big.png");
    await vi.advanceTimersByTimeAsync(DESIGN_THUMB_LINGER_MS);
    expect(revoked).toEqual([]);
    thumbs.release("asset://big.png");
    // A tile coming back in time (a page switch back) keeps the copy.
    await vi.advanceTimersByTimeAsync(DESIGN_THUMB_LINGER_MS / 2);
    expect(await thumbs.acquire("asset://big.png")).toBe(tile);
    thumbs.release("asset://big.png");
    await vi.advanceTimersByTimeAsync(DESIGN_THUMB_LINGER_MS);
    expect(revoked).toEqual(["blob:1"]);
    expect((await thumbs.acquire("asset://big.png")).url).toBe("blob:4");
    expect(made).toEqual(["asset://big.png", "asset://small.png", "asset://broken.png", "asset://big.png"]);

    // Tiles that scrolled away before their turn cost nothing.
    const slow = new DesignThumbnails(async (src) => {
      made.push(src);
      await new Promise((r) => setTimeout(r, 100));
      return { url: `blob:${src}`, width: 4000, height: 4000 };
    });
    made.length = 0;
    const first = ["asset://1.png", "asset://2.png", "asset://3.png", "asset://4.png"].map((src) => slow.acquire(src));
    slow.release("asset://3.png");
    slow.release("asset://4.png");
    await vi.advanceTimersByTimeAsync(300);
    await Promise.all(first);
    expect(made).toEqual(["asset://1.png", "asset://2.png"]);
  });

  it("makes copies two at a time in the order asked, a hurried one (its tile on screen) before the others still waiting", async () => {
    vi.useFakeTimers();
    const made: string[] = [];
    const thumbs = new DesignThumbnails(async (src) => {
      made.push(src);
      await new Promise((r) => setTimeout(r, 100));
      return { url: `blob:${src}`, width: 4000, height: 4000 };
    });
    const all = ["1", "2", "3", "4", "5", "6"].map((n) => thumbs.acquire(`asset://${n}.png`));
    thumbs.hurry("asset://5.png");
    thumbs.hurry("asset://1.png"); // already being made: changes nothing
    await vi.advanceTimersByTimeAsync(600);
    await Promise.all(all);
    expect(made).toEqual(["asset://1.png", "asset://2.png", "asset://5.png", "asset://3.png", "asset://4.png", "asset://6.png"]);
  });
});
