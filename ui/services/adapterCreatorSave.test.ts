import { describe, expect, it } from "vitest";
import {
  confirmed_save_path,
  ensure_file_extension,
  external_editor_url,
  frame_rendered_file,
  is_inside_folder,
  saved_file_actions_for,
} from "./adapterCreatorSave";

describe("creator saves", () => {
  it.each([
    ["Shirt.JPEG", "jpg", "Shirt.JPEG"],
    ["shirt", "jpg", "shirt.jpg"],
    ["Tote", "psd", "Tote.psd"],
    ["Tote.PSD", ".psd", "Tote.PSD"],
    ["/out/.psd", "psd", "/out/.psd.psd"],
    ["a.png", "webp", "a.png.webp"],
    ["C:\\x\\b.jpeg", "jpeg", "C:\\x\\b.jpeg"],
  ])("ensure_file_extension(%j, %j) is %j", (path, ext, expected) => {
    expect(ensure_file_extension(path, ext)).toBe(expected);
  });

  it("offers inspect-library for library PSDs, open otherwise, and no web editor for images", () => {
    const base = { mockupsRoot: "/l/Mockups", libraryDestinationId: "library", revealLabel: "Show in Finder", allowExternalEditor: true } as const;
    const ids = (input: Parameters<typeof saved_file_actions_for>[0]) => saved_file_actions_for(input).map((a) => a.id);
    expect(ids({ ...base, path: "/x/a.psd", destinationId: "library", kind: "psd" })).toEqual(["inspect-library", "reveal", "photopea"]);
    expect(ids({ ...base, path: "/l/Mockups/Created/a.psd", destinationId: "folder", kind: "psd" })).toEqual([
      "inspect-library",
      "reveal",
      "photopea",
    ]);
    expect(ids({ ...base, path: "/x/a.psd", destinationId: "folder", kind: "psd" })).toEqual(["open", "reveal", "photopea"]);
    expect(ids({ ...base, path: "/x/a.png", destinationId: "image", kind: "image", allowExternalEditor: false })).toEqual(["open", "reveal"]);
    expect(is_inside_folder("/l/Mockups2/a.psd", "/l/Mockups")).toBe(false);
    expect(is_inside_folder("C:\\l\\Mockups\\a.psd", "C:/l/Mockups/")).toBe(true);
  });

  it("frames a write and addresses the web editor", () => {
    const frame = frame_rendered_file("/l/Mockups", "Created/a.psd", new Uint8Array([7, 8]));
    const length = new DataView(frame.buffer).getUint32(0, true);
    expect(JSON.parse(new TextDecoder().decode(frame.slice(4, 4 + length)))).toEqual({ outputRoot: "/l/Mockups", relativePath: "Created/a.psd" });
    expect([...frame.slice(4 + length)]).toEqual([7, 8]);
    expect(external_editor_url("http://127.0.0.1:5/f/a.psd")).toBe(
      "https://www.photopea.com/#%7B%22files%22%3A%5B%22http%3A%2F%2F127.0.0.1%3A5%2Ff%2Fa.psd%22%5D%7D",
    );
  });

  it.each([
    ["a confirmed name with its extension", "/out/a.psd", "psd", ["/out/a.psd"], "/out/a.psd"],
    ["a name without the extension and no such file", "/out/a", "psd", [], "/out/a.psd"],
    ["a jpeg name for a jpg export", "/out/a.jpeg", "jpg", ["/out/a.jpeg"], "/out/a.jpeg"],
  ])("writes %s", async (_name, chosen, ext, existing, expected) => {
    await expect(confirmed_save_path(chosen, ext, async (p) => existing.includes(p))).resolves.toBe(expected);
  });

  it("never replaces a file the dialog did not ask about", async () => {
    await expect(confirmed_save_path("/out/a", "png", async (p) => p === "/out/a.png")).rejects.toThrow(
      "'/out/a.png' already exists. Choose that file in the save dialog to replace it, or pick another name.",
    );
  });
});
