import { describe, expect, it } from "vitest";
import {
  ALIGNMENTS,
  BLEND_MODES,
  DEFAULT_DESIGN,
  DEFAULT_DESIGN_URL,
  current_design,
  default_design_svg,
  document_image_urls,
  document_size,
  effective_alignment,
  fill_design_size,
  initial_document,
  is_default_design,
  is_default_design_tile,
  make_design_set,
  replace_current_design,
  type CreatorDocument,
} from "./creatorRecords";

describe("design sets", () => {
  const a = { previewUrl: "blob:a" };
  const b = { previewUrl: "blob:b", width: 10, height: 20 };

  it("makes no set from nothing and starts at the first entry", () => {
    expect(make_design_set([])).toBeNull();
    const set = make_design_set([a, b])!;
    expect(set.index).toBe(0);
    expect(current_design(set)).toBe(a);
    expect(current_design(null)).toBeNull();
  });

  it("replaces the current entry and keeps the same set for the same entry", () => {
    const set = make_design_set([a, b])!;
    expect(replace_current_design(set, a)).toBe(set);
    const next = replace_current_design(set, b);
    expect(next.items).toEqual([b, b]);
    expect(next.index).toBe(0);
  });

  it("fills a size into every entry with the address, the same set when nothing changes", () => {
    const set = make_design_set([a, b, a])!;
    const filled = fill_design_size(set, "blob:a", 30, 40);
    expect(filled.items.map((i) => [i.width, i.height])).toEqual([
      [30, 40],
      [10, 20],
      [30, 40],
    ]);
    expect(fill_design_size(filled, "blob:a", 30, 40)).toBe(filled);
    expect(fill_design_size(set, "blob:none", 1, 1)).toBe(set);
  });
});

describe("documents", () => {
  it.each([
    ["no photo", null, { width: 860, height: 620 }],
    ["an undecoded photo", { previewUrl: "x" }, { width: 860, height: 620 }],
    ["a zero-sized photo", { previewUrl: "x", width: 0, height: 10 }, { width: 860, height: 620 }],
    ["a decoded photo", { previewUrl: "x", width: 4000, height: 3000 }, { width: 4000, height: 3000 }],
  ])("sizes %s", (_name, photo, size) => {
    const doc: CreatorDocument = { ...initial_document(), backgroundSet: photo ? make_design_set([photo]) : null };
    expect(document_size(doc)).toEqual(size);
  });

  it("starts empty with the default design as the fallback", () => {
    const doc = initial_document();
    expect(doc.backgroundSet).toBeNull();
    expect(doc.placements).toEqual([]);
    expect(doc.designSet.items).toEqual([DEFAULT_DESIGN]);
    expect(document_image_urls(doc)).toEqual([DEFAULT_DESIGN_URL]);
  });

  it("reads a missing alignment as center and lists the values in order", () => {
    expect(effective_alignment({})).toBe("center");
    expect(effective_alignment({ alignment: "top" })).toBe("top");
    expect(ALIGNMENTS.map((a) => a.value)).toEqual(["center", "top", "bottom", "left", "right"]);
    expect(BLEND_MODES).toHaveLength(26);
    expect(BLEND_MODES[9]).toEqual({ value: "linear-dodge", label: "Linear Dodge (Add)" });
  });
});

describe("default design", () => {
  it("is a data address of the drawn card, 2800 × 4200", () => {
    expect(DEFAULT_DESIGN_URL.startsWith("data:image/svg+xml;charset=utf-8,")).toBe(true);
    expect(decodeURIComponent(DEFAULT_DESIGN_URL.slice("data:image/svg+xml;charset=utf-8,".length))).toBe(default_design_svg());
    expect(DEFAULT_DESIGN).toMatchObject({ label: "Wendelark default design", width: 2800, height: 4200 });
    expect(DEFAULT_DESIGN.path).toBeUndefined();
    expect(is_default_design({ previewUrl: DEFAULT_DESIGN_URL })).toBe(true);
    expect(is_default_design({ previewUrl: "blob:x" })).toBe(false);
    expect(is_default_design_tile({ path: "wendelark://default-design" })).toBe(true);
  });

  it("holds the card's parts in order, with one path per word of the wordmark", () => {
    const svg = new DOMParser().parseFromString(default_design_svg(), "image/svg+xml").documentElement;
    expect(svg.getAttribute("viewBox")).toBe("0 0 1000 1500");
    expect(svg.getAttribute("role")).toBe("img");
    expect(svg.getAttribute("aria-label")).toBe("Wendelark");
    const marks = [...svg.children].map(
      (el) =>
        el.getAttribute("data-background") ??
        el.getAttribute("data-pattern") ??
        el.getAttribute("data-frame") ??
        (el.getAttribute("data-brand-mark") ? "mark" : null) ??
        el.getAttribute("data-label-backing") ??
        el.getAttribute("data-wordmark") ??
        el.tagName,
    );
    expect(marks).toEqual(["defs", "white", "dashes", "dashed", "mark", "dark", "Wendelark"]);
    const words = [...svg.querySelectorAll("[data-word]")].map((el) => [el.getAttribute("data-word"), el.getAttribute("fill")]);
    expect(words).toEqual([
      ["Wendel", "#ffffff"],
      ["ark", "#12907f"],
    ]);
    expect(svg.querySelector("[data-brand-mark]")!.getAttribute("transform")).toBe("translate(230 480) scale(5.4)");
    expect(svg.querySelector("[data-wordmark]")!.getAttribute("transform")).toBe("translate(110.93 1160) scale(0.9)");
  });
});
