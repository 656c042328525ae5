import { describe, expect, it } from "vitest";
import {
  absolute_library_path,
  add_to_collection,
  collection_color,
  create_collection,
  new_collection_id,
  normalize_collections,
  normalize_relative_psd_path,
  parse_collections_json,
  relative_library_path,
  remove_collection_psds,
  rename_collection,
  rename_collection_psd,
  resolve_collection_psds,
  serialize_collections_json,
  sort_collections,
  validate_collection_name,
  type LibraryCollections,
} from "./collections";
import { library_subfolder, library_target_folder_name, mockup_images_root_of } from "./libraryRoots";
import type { TemplateSet } from "./libraryTypes";

const value = (collections: LibraryCollections["collections"]): LibraryCollections => ({ version: 1, collections });

describe("library folders", () => {
  it.each([
    ["D:\\Library", "Mockups", "D:\\Library\\Mockups"],
    ["D:\\Library\\", "Mockups", "D:\\Library\\Mockups"],
    ["/home/u/lib/", "Designs", "/home/u/lib/Designs"],
    ["lib/x", "Designs", "lib/x/Designs"],
    ["  /srv/lib  ", "Mockups", "/srv/lib/Mockups"],
    ["/", "Mockups", "/Mockups"],
    ["\\\\", "Mockups", "\\\\Mockups"],
    ["   ", "Mockups", ""],
  ])("%j with %s gives %j", (root, name, expected) => {
    expect(library_subfolder(root, name)).toBe(expected);
  });

  it("names the folder of each import target", () => {
    expect(mockup_images_root_of("/lib")).toBe("/lib/Mockup images");
    expect(["mockup-images", "mockups", "designs", "other"].map(library_target_folder_name)).toEqual([
      "Mockup images",
      "Mockups",
      "Designs",
      "Designs",
    ]);
  });
});

describe("collections model", () => {
  it("normalises stored files: duplicates, bad ids, paths", () => {
    const stored = {
      version: 7,
      extra: true,
      collections: [
        { id: "a", name: " Shirts ", psds: ["Set\\.\\one.psd", "set/ONE.psd", "../up.psd", 3, "two.psd"], color: "x" },
        { id: "b", name: "shirts", psds: [] },
        { id: "bad id", name: "Other", psds: [] },
        { id: "a", name: "Again", psds: [] },
        { id: "c", name: "   ", psds: [] },
        { id: "d", name: "Mugs", psds: "not a list" },
        "nonsense",
      ],
    };
    expect(normalize_collections(stored)).toEqual(
      value([
        { id: "a", name: "Shirts", psds: ["Set/one.psd", "two.psd"] },
        { id: "d", name: "Mugs", psds: [] },
      ]),
    );
    expect(normalize_collections([1, 2])).toEqual(value([]));
  });

  it.each([
    [null, value([])],
    ["  ", value([])],
    ['{"collections":[{"id":"x","name":"X"}]}', value([{ id: "x", name: "X", psds: [] }])],
  ])("parses %j", (text, expected) => {
    expect(parse_collections_json(text)).toEqual(expected);
  });

  it("refuses text that is not JSON with the file's name", () => {
    expect(() => parse_collections_json("{oops")).toThrow(/^collections\.json is not valid JSON \(.+\)$/);
  });

  it("serialises with two spaces and a final line feed", () => {
    expect(serialize_collections_json({ collections: [{ id: "a", name: "A", psds: [] }] })).toBe(
      '{\n  "version": 1,\n  "collections": [\n    {\n      "id": "a",\n      "name": "A",\n      "psds": []\n    }\n  ]\n}\n',
    );
  });

  it("makes ids from the time and a random number", () => {
    expect(new_collection_id(0, () => 0)).toBe("c-0-000000");
    expect(new_collection_id(36 ** 3, () => 0.5)).toMatch(/^c-1000-[0-9a-z]{6}$/);
  });

  it.each([
    ["", "Enter a collection name."],
    ["x".repeat(121), "A collection name can be at most 120 characters."],
    [" SHIRTS ", 'A collection named "Shirts" already exists.'],
    ["x".repeat(120), null],
  ])("validates the name %j", (name, message) => {
    expect(validate_collection_name(name, value([{ id: "a", name: "Shirts", psds: [] }]))).toBe(message);
  });

  it("creates, renames and fills collections", () => {
    let v = create_collection(value([]), "  Tote bags ", "t1", ["Totes/a.psd", "totes/A.psd"]);
    expect(v.collections).toEqual([{ id: "t1", name: "Tote bags", psds: ["Totes/a.psd"] }]);
    expect(() => create_collection(v, "Other", "t1")).toThrow("Invalid collection id: t1");
    v = rename_collection(v, "t1", "TOTE BAGS");
    expect(v.collections[0]!.name).toBe("TOTE BAGS");
    expect(() => rename_collection(v, "gone", "X")).toThrow("That collection no longer exists.");
    v = add_to_collection(v, "t1", ["..", "Totes/b.psd", "TOTES/B.PSD"]);
    expect(v.collections[0]!.psds).toEqual(["Totes/a.psd", "Totes/b.psd"]);
    expect(normalize_collections(v)).toEqual(v);
    // A stored long name is kept.
    expect(normalize_collections({ collections: [{ id: "l", name: "n".repeat(121) }] }).collections).toHaveLength(1);
  });

  it("rewrites PSD references on rename and delete, the same value when nothing changes", () => {
    const v = value([
      { id: "a", name: "A", psds: ["S/one.psd", "S/two.psd"] },
      { id: "b", name: "B", psds: ["S/three.psd"] },
    ]);
    const renamed = rename_collection_psd(v, "s\\ONE.psd", "S/two.psd");
    expect(renamed.collections[0]!.psds).toEqual(["S/two.psd"]);
    expect(renamed.collections[1]).toBe(v.collections[1]);
    expect(rename_collection_psd(v, "S/none.psd", "S/x.psd")).toBe(v);
    expect(rename_collection_psd(v, "S/one.psd", "../x.psd")).toBe(v);
    expect(remove_collection_psds(v, ["S/THREE.psd"]).collections[1]!.psds).toEqual([]);
    expect(remove_collection_psds(v, ["S/none.psd"])).toBe(v);
  });

  it.each([
    ["/lib/Mockups", "/lib/Mockups/Set/a.psd", "Set/a.psd"],
    ["/lib/Mockups/", "/LIB/mockups/Set/./a.psd", "Set/a.psd"],
    ["D:\\Lib\\Mockups", "D:\\Lib\\Mockups\\Set\\a.psd", "Set/a.psd"],
    ["/lib/Mockups", "/lib/Mockups2/a.psd", null],
    ["/lib/Mockups", "/lib/Mockups/", null],
    ["", "/a.psd", null],
  ])("relative_library_path(%j, %j) is %j", (folder, path, expected) => {
    expect(relative_library_path(folder, path)).toBe(expected);
  });

  it("resolves a collection against the listing: first set wins, missing in the folder's style", () => {
    const file = (path: string) => ({ path, name: path.split(/[\\/]/).pop()!, sizeBytes: 1, modifiedMs: 1 });
    const sets: TemplateSet[] = [
      { path: "D:\\L\\Mockups\\S", name: "S", psdFiles: [file("D:\\L\\Mockups\\S\\a.psd"), file("D:\\L\\Mockups\\S\\b.psd")] },
      { path: "D:\\L\\Mockups\\T", name: "T", psdFiles: [file("D:\\L\\Mockups\\S\\a.psd")] },
    ];
    const resolved = resolve_collection_psds({ id: "c", name: "C", psds: ["S/a.psd", "S/gone.psd"] }, "D:\\L\\Mockups", sets);
    expect(resolved.sets.map((s) => [s.name, s.psdFiles.length])).toEqual([["S", 1]]);
    expect(resolved.present.map((f) => f.path)).toEqual(["D:\\L\\Mockups\\S\\a.psd"]);
    expect(resolved.missing).toEqual(["D:\\L\\Mockups\\S\\gone.psd"]);
    expect(absolute_library_path("/l/Mockups/", "a\\b.psd")).toBe("/l/Mockups/a/b.psd");
  });

  it("colours and sorts", () => {
    expect(collection_color("a")).toBe("#8a5cf6");
    const sorted = sort_collections([
      { id: "2", name: "beta", psds: [] },
      { id: "1", name: "Alpha", psds: [] },
      { id: "0", name: "alpha", psds: [] },
    ]);
    expect(sorted.map((c) => c.id)).toEqual(["0", "1", "2"]);
    expect(normalize_relative_psd_path("./a//b/")).toBe("a/b");
  });
});
