import { describe, expect, it } from "vitest";
import {
  file_action_list,
  file_name_extension,
  file_name_stem,
  file_tooltip_text,
  format_file_size,
  platform_file_manager_name,
  validate_new_file_name,
} from "./fileKinds";

const fn = () => undefined;
const full = {
  openPath: fn,
  revealPath: fn,
  serveFileForExternalApp: fn,
  openExternalUrl: fn,
  renameLibraryMockup: fn,
  duplicateLibraryMockup: fn,
  deleteLibraryMockup: fn,
  renameDesignFile: fn,
  duplicateDesignFile: fn,
  deleteDesignFile: fn,
  deleteGeneratedFile: fn,
  deleteMockupImage: fn,
};
const LINUX = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15";

describe("file actions", () => {
  it.each([
    ["mockup", ["open", "reveal", "photopea", "rename", "duplicate", "delete"]],
    ["design", ["open", "reveal", "rename", "duplicate", "delete"]],
    ["generated", ["open", "reveal", "delete"]],
    ["mockup-image", ["open", "reveal", "delete"]],
    ["anything", ["open", "reveal", "photopea", "rename", "duplicate", "delete"]],
  ])("%s offers %j", (kind, ids) => {
    expect(file_action_list(kind, full, LINUX).map((a) => a.id)).toEqual(ids);
  });

  it("offers only what the adapter has", () => {
    expect(file_action_list("mockup", { openPath: fn, serveFileForExternalApp: fn }, LINUX).map((a) => a.id)).toEqual(["open"]);
  });

  it("names the file manager of the platform", () => {
    expect(platform_file_manager_name("Mozilla/5.0 (Windows NT 10.0; Win64)")).toBe("Explorer");
    expect(platform_file_manager_name("Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)")).toBe("Finder");
    expect(platform_file_manager_name(LINUX)).toBe("Files");
    expect(file_action_list("design", full, LINUX)[1]!.label).toBe("Show in Files");
    expect(file_action_list("mockup", full, LINUX)[3]!.hint).toBe("Renames the file on disk. The .psd ending stays.");
    expect(file_action_list("design", full, LINUX)[2]!.hint).toBe("Renames the file on disk. The image ending stays.");
  });
});

describe("file names", () => {
  it("keeps the file's own ending", () => {
    expect(file_name_extension("Poster.PSD", "mockup")).toBe(".PSD");
    expect(file_name_extension("notes.txt", "design")).toBe(".png");
    expect(file_name_stem("tee.JPEG", "design")).toBe("tee");
    expect(file_name_stem("notes.txt", "design")).toBe("notes.txt");
  });

  it.each([
    ["Poster.PSD", "Wall", "mockup", { ok: true, name: "Wall.PSD" }],
    ["Poster.PSD", "Wall.psd", "mockup", { ok: true, name: "Wall.PSD" }],
    ["Poster.PSD", "Wall.png", "mockup", { ok: true, name: "Wall.png.PSD" }],
    ["tee.png", "tee.jpg", "design", { ok: false, error: "Keep the .png ending." }],
    ["tee.png", "tee", "design", { ok: false, error: "That is already the name." }],
    ["tee.png", "   ", "design", { ok: false, error: "Enter a name." }],
    ["Poster.psd", ".psd", "mockup", { ok: false, error: "Enter a name." }],
    ["tee.png", "a/b", "design", { ok: false, error: 'A name cannot contain \\ / : * ? " < > |' }],
    ["tee.png", "..", "design", { ok: false, error: "Enter a real name." }],
    ["tee.png", "new tee ", "design", { ok: true, name: "new tee .png" }],
  ])("%s typed %j (%s)", (current, typed, kind, expected) => {
    expect(validate_new_file_name(current, typed, kind)).toEqual(expected);
  });
});

describe("card texts", () => {
  it.each([
    ["D:\\work\\shirt.png", "Shirt\nfolder : D:\\work"],
    ["/lib/Designs/shirt.png", "Shirt\nfolder : /lib/Designs"],
    ["/shirt.png", "Shirt"],
    ["shirt.png", "Shirt"],
  ])("tooltip of %s", (path, expected) => {
    expect(file_tooltip_text("Shirt", path)).toBe(expected);
  });

  it.each([
    [512, "512 B"],
    [2048, "2 KB"],
    [15 * 1024 * 1024, "15 MB"],
    [-1, ""],
  ])("size %d", (bytes, text) => {
    expect(format_file_size(bytes)).toBe(text);
  });
});
