import { describe, expect, it } from "vitest";
import { filter_tiles, import_status_text, is_image_path, tiles_of } from "./CreatorSources";
import { mixed_alignment_note } from "./CreatorPlacements";
import type { CreatorPlacement } from "./creatorRecords";

const tiles = tiles_of([
  { path: "/l/Designs/Shirts", name: "Shirts", designFiles: [{ path: "/l/Designs/Shirts/a.png", name: "a.png", sizeBytes: 1, modifiedMs: 1 }] },
  { path: "/l/Designs/Mugs", name: "Mugs", designFiles: [{ path: "/l/Designs/Mugs/Big SHIRT.png", name: "Big SHIRT.png", sizeBytes: 1, modifiedMs: 1 }] },
]);

describe("library walls", () => {
  it.each([
    ["shirt", ["a.png", "Big SHIRT.png"]],
    ["   ", ["a.png", "Big SHIRT.png"]],
    [" mugs ", ["Big SHIRT.png"]],
    ["tote", []],
  ])("searching %j shows %j", (query, names) => {
    expect(filter_tiles(tiles, query).map((t) => t.name)).toEqual(names);
  });

  it.each([
    ["a.PNG", true],
    ["b.jpeg", true],
    ["c.webp", true],
    ["d.gif", false],
    ["e.svg", false],
  ])("%s counts as a dropped image: %s", (name, expected) => {
    expect(is_image_path(name)).toBe(expected);
  });

  it("words import progress and its summary", () => {
    const item = (name: string) => ({ sourcePath: name, name, library: "designs" as const, destinationSetName: "", destinationSubfolder: "", sizeBytes: 1 });
    const nouns: [string, string] = ["design", "designs"];
    const base = { items: [item("a.png"), item("b.png")], added: [], errors: [], skipped: [], unreadable: [], processed: 0, currentIndex: 0 };
    expect(import_status_text({ ...base, phase: "importing" }, nouns)).toEqual({ tone: "info", text: "Adding 1 of 2 — a.png…" });
    expect(import_status_text({ ...base, phase: "complete", added: [item("a.png")], currentIndex: null }, nouns)).toEqual({
      tone: "success",
      text: "Added 1 design to the library.",
    });
    expect(
      import_status_text({ ...base, phase: "complete", errors: ["b.png: denied"], skipped: ["c.gif"], currentIndex: null }, nouns),
    ).toEqual({ tone: "error", text: "Added 0 designs to the library. 1 failed: b.png: denied Skipped: c.gif" });
    const unreadable = [{ name: "b.png", library: "designs" as const, reason: "The file is named .png but does not hold a PNG image." }];
    expect(import_status_text({ ...base, phase: "complete", added: [item("a.png"), item("b.png")], unreadable, currentIndex: null }, nouns).text).toBe(
      "Added 2 designs to the library. Not readable images: b.png: The file is named .png but does not hold a PNG image.",
    );
  });
});

describe("placements panel", () => {
  const p = (label: string, extra: Partial<CreatorPlacement> = {}) => ({ label, ...extra }) as CreatorPlacement;
  it.each([
    [[p("Front"), p("Back", { alignment: "top" })], "Front and other placements keep their own alignment."],
    [[p("Front"), p("Back", { alignment: "top", hidden: true })], null],
    [[p("", { alignment: "left" }), p("Back")], "The first placement and other placements keep their own alignment."],
    [[p("Front"), p("Back", { alignment: "center" })], null],
  ])("notes mixed alignments", (placements, note) => {
    expect(mixed_alignment_note(placements)).toBe(note);
  });
});
