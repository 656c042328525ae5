import { describe, expect, it } from "vitest";
import {
  collection_card_label,
  collection_drag_label,
  DESIGN_EXTENSION_WORDS,
  design_entries,
  effective_folder_filter,
  folder_options,
  matching_designs,
  matching_mockups,
  mockup_entries,
  mockup_status_caption,
  mockups_footer,
  designs_footer,
  type WallScan,
} from "./wallModels";

const usable = (w: number, h: number, n: number): WallScan => ({ status: "usable", width: w, height: h, placements: Array(n).fill({}) });
const unsupported: WallScan = { status: "unsupported", width: 0, height: 0, placements: [], unsupportedReason: "No smart objects" };

const sets = [
  { path: "/m/Shirts", name: "Shirts", psdFiles: [{ path: "/m/Shirts/a.psd", name: "a.psd" }, { path: "/m/Shirts/z.psd", name: "z.psd" }] },
  { path: "/m/Mugs", name: "Mugs", psdFiles: [{ path: "/m/Mugs/b.psd", name: "b.psd" }] },
  { path: "/m/Empty", name: "Empty", psdFiles: [] },
];

describe("mockups wall", () => {
  const entries = mockup_entries(sets, { "/m/Shirts/a.psd": unsupported, "/m/Mugs/b.psd": usable(2000, 1500, 1) });

  it("moves unsupported PSDs last, keeping order", () => {
    expect(matching_mockups(entries, "", null, "all").map((e) => e.name)).toEqual(["z.psd", "b.psd", "a.psd"]);
    expect(matching_mockups(entries, "", null, "blocked").map((e) => e.name)).toEqual(["a.psd"]);
    expect(matching_mockups(entries, "nothing", null, "blocked")).toEqual([]);
  });

  it("searches the set name too and filters by folder", () => {
    expect(matching_mockups(entries, " shirts ", null, "all").map((e) => e.name)).toEqual(["z.psd", "a.psd"]);
    expect(matching_mockups(entries, "", "/m/Mugs", "all").map((e) => e.name)).toEqual(["b.psd"]);
  });

  it("folder options skip empty sets; a filter for an emptied set stops filtering", () => {
    const options = folder_options(sets.map((s) => ({ path: s.path, name: s.name, count: s.psdFiles.length })));
    expect(options).toEqual([
      { value: "/m/Shirts", label: "Shirts (2)" },
      { value: "/m/Mugs", label: "Mugs (1)" },
    ]);
    expect(effective_folder_filter("/m/Empty", options)).toBeNull();
    expect(effective_folder_filter("/m/Mugs", options)).toBe("/m/Mugs");
  });

  it.each([
    [null, "Checking…"],
    [usable(3000, 2000, 1), "3000 × 2000 · 1 spot"],
    [usable(3000, 2000, 3), "3000 × 2000 · 3 spots"],
    [unsupported, "No smart objects"],
    [{ ...unsupported, unsupportedReason: null }, "Unsupported"],
  ])("caption of %j", (scan, text) => {
    expect(mockup_status_caption(scan)).toBe(text);
  });

  it("footers at the page boundary", () => {
    expect(mockups_footer(60, 60)).toBe("Showing 60 of 60.");
    expect(mockups_footer(60, 61)).toBe("Showing 60 of 61 — more load as you scroll.");
    expect(designs_footer(60, 61)).toBe("Showing 60 of 61");
    expect(designs_footer(60, 5)).toBe("Showing 5 of 5.");
  });
});

describe("designs wall", () => {
  it("matches by name or set and keeps listing order", () => {
    const entries = design_entries([
      { path: "/d/Tees", name: "Tees", designFiles: [{ path: "/d/Tees/cat.png", name: "cat.png", sizeBytes: 10 }] },
      { path: "/d/Cats", name: "Cats", designFiles: [{ path: "/d/Cats/dog.png", name: "dog.png" }] },
    ]);
    expect(matching_designs(entries, "CAT", null).map((e) => e.name)).toEqual(["cat.png", "dog.png"]);
    expect(matching_designs(entries, "", "/d/Cats").map((e) => e.name)).toEqual(["dog.png"]);
    expect(entries[1]!.sizeBytes).toBe(0);
    expect(DESIGN_EXTENSION_WORDS).toBe("PNG, JPG, JPEG, WEBP, SVG");
  });
});

describe("collection texts", () => {
  it("labels dots and the drag pill", () => {
    expect(collection_card_label(["Tees"])).toBe("In collection: Tees");
    expect(collection_card_label(["Tees", "Mugs"])).toBe("In collections: Tees, Mugs");
    expect(collection_drag_label(1, "Tees")).toBe('Add 1 mockup to "Tees"');
    expect(collection_drag_label(3, null)).toBe("Drop 3 mockups on a collection");
  });
});
