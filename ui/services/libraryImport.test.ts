import { describe, expect, it, vi } from "vitest";
import {
  import_drop_note,
  import_rejection_line,
  import_summary_text,
  run_library_import,
  type LibraryImportState,
} from "./libraryImport";
import type { LibraryImportItemDto, LibraryImportTarget } from "./libraryTypes";

const item = (name: string, library: LibraryImportTarget): LibraryImportItemDto => ({
  sourcePath: `/src/${name}`,
  name,
  library,
  destinationSetName: "Imported",
  destinationSubfolder: "",
  sizeBytes: 1,
});

describe("import sentences", () => {
  it.each([
    [[item("a", "mockups"), item("b", "mockups"), item("c", "designs")], 0, 0, "2 mockups and 1 design added."],
    [[], 0, 3, "Nothing added. 3 files skipped."],
    [[item("m", "mockup-images")], 0, 0, "1 mockup image added."],
    [[item("m", "mockup-images"), item("d", "designs")], 2, 1, "1 mockup image and 1 design added. 2 failed. 1 file skipped."],
  ])("summary %#", (added, failed, skipped, text) => {
    expect(import_summary_text({ added, failed, skipped })).toBe(text);
  });

  it.each([
    [[item("a", "designs"), item("fake", "designs")], [item("fake", "designs")], "1 design added. 1 unreadable file added."],
    [[item("fake", "designs")], [item("fake", "designs")], "1 unreadable file added."],
    [[item("r", "mockup-images"), item("x", "designs")], [item("r", "mockup-images")], "1 design added. 1 unreadable file added."],
  ])("counts unreadable images apart %#", (added, unreadable, text) => {
    expect(import_summary_text({ added, failed: 0, skipped: 0, unreadable })).toBe(text);
  });

  it.each([
    ["/a/b/notes.txt", "notes.txt"],
    ["C:\\in\\folder\\", "folder"],
    ["plain", "plain"],
  ])("names the rejection %j", (path, name) => {
    expect(import_rejection_line({ path, error: "Why" })).toBe(`${name}: Why`);
  });

  it("notes items filed under the other section", () => {
    expect(import_drop_note([item("a", "mockups"), item("b", "mockups")], "designs")).toBe(
      "Dropped on Designs: 2 mockups filed under Mockups.",
    );
    expect(import_drop_note([item("a", "designs")], "mockups")).toBe("Dropped on Mockups: 1 design filed under Designs.");
    expect(import_drop_note([item("a", "designs")], "designs")).toBeNull();
  });
});

describe("run_library_import", () => {
  it("reports every step, goes on after a failed item and refreshes before completing", async () => {
    const items = [item("one.psd", "mockups"), item("two.png", "designs"), item("three.psd", "mockups")];
    const order: string[] = [];
    const adapter = {
      prepareLibraryImport: vi.fn(async () => ({ items, rejected: [{ path: "/src/x.txt", error: "Unsupported file type" }] })),
      importLibraryItem: vi.fn(async (_root: string, it: LibraryImportItemDto) => {
        if (it.name === "two.png") throw "Import source is not a file";
        return `/lib/${it.name}`;
      }),
    };
    const states: LibraryImportState[] = [];
    const outcome = await run_library_import({
      adapter,
      libraryRoot: "/lib",
      sourcePaths: ["/src"],
      debugScope: "library.import",
      onState: (s) => states.push(s),
      beforeComplete: async (copied) => {
        order.push(`refresh ${copied.length}`);
      },
    });
    expect(states.map((s) => [s.phase, s.currentIndex, s.processed])).toEqual([
      ["importing", 0, 0],
      ["importing", 0, 0],
      ["importing", 1, 1],
      ["importing", 1, 1],
      ["importing", 2, 2],
      ["importing", 2, 2],
      ["importing", null, 3],
      ["error", null, 3],
    ]);
    expect(order).toEqual(["refresh 2"]);
    expect(outcome).toEqual({
      status: "finished",
      copied: [
        { item: items[0], path: "/lib/one.psd" },
        { item: items[2], path: "/lib/three.psd" },
      ],
      errors: ["two.png: Import source is not a file"],
      skipped: ["x.txt: Unsupported file type"],
    });
    expect(adapter.prepareLibraryImport).toHaveBeenCalledWith("/lib", ["/src"]);
  });

  it("asks which copied images are not the image their extension names and reports them apart", async () => {
    const items = [item("good.png", "designs"), item("fake.png", "designs"), item("tee.psd", "mockups")];
    const asked: string[][] = [];
    const adapter = {
      prepareLibraryImport: async () => ({ items, rejected: [] }),
      importLibraryItem: async (_root: string, it: LibraryImportItemDto) => `/lib/Designs/${it.name}`,
      inspectDesignFiles: async (paths: string[]) => {
        asked.push(paths);
        return paths.map((path) => ({ path, problem: path.endsWith("fake.png") ? "The file is named .png but does not hold a PNG image." : null }));
      },
    };
    const states: LibraryImportState[] = [];
    await run_library_import({ adapter, libraryRoot: "/lib", sourcePaths: ["/src"], debugScope: "library.import", onState: (s) => states.push(s) });
    expect(asked).toEqual([["/lib/Designs/good.png", "/lib/Designs/fake.png"]]);
    const last = states.at(-1)!;
    expect(last.phase).toBe("complete");
    expect(last.unreadable).toEqual([{ name: "fake.png", library: "designs", reason: "The file is named .png but does not hold a PNG image." }]);
    expect(import_summary_text({ added: last.added, failed: 0, skipped: 0, unreadable: last.unreadable })).toBe(
      "1 mockup and 1 design added. 1 unreadable file added.",
    );
  });

  it("answers nothing-to-add without progress, and passes an image destination on", async () => {
    const onState = vi.fn();
    const adapter = {
      prepareLibraryImport: vi.fn(async () => ({
        items: [],
        rejected: [
          { path: "/x/a.txt", error: "Unsupported file type" },
          { path: "/x/gone", error: "Import source does not exist" },
        ],
      })),
      importLibraryItem: vi.fn(),
    };
    const outcome = await run_library_import({
      adapter,
      libraryRoot: "/lib",
      sourcePaths: ["/x/a.txt", "/x/gone"],
      imageDestination: "mockup-images",
      onState,
      debugScope: "t",
    });
    expect(outcome).toEqual({
      status: "nothing-to-add",
      skipped: ["a.txt: Unsupported file type", "gone: Import source does not exist"],
      message: "Nothing added. 2 files skipped. a.txt: Unsupported file type; gone: Import source does not exist",
    });
    expect(onState).not.toHaveBeenCalled();
    expect(adapter.prepareLibraryImport).toHaveBeenCalledWith("/lib", ["/x/a.txt", "/x/gone"], "mockup-images");
  });

  it("refuses without the adapter's import operations", async () => {
    await expect(run_library_import({ adapter: {}, libraryRoot: "/l", sourcePaths: [], debugScope: "t" })).rejects.toThrow(
      "This shell cannot add files to the library",
    );
  });
});
