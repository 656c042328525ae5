import { describe, expect, it } from "vitest";
import { clean_psd_file_name, name_selection_end, next_created_psd_name } from "./creatorSave";

describe("created PSD names", () => {
  it.each([
    ["Tote: front", "Tote front.psd"],
    ["a/b.PSD", "b.PSD"],
    ["C:\\x\\shirt", "shirt.psd"],
    ["??", ""],
    ["  mug \u0007 ", "mug.psd"],
    ["", ""],
  ])("clean_psd_file_name(%j) is %j", (text, expected) => {
    expect(clean_psd_file_name(text)).toBe(expected);
  });

  it.each([
    [[], "mockup-1.psd"],
    [["/l/Mockups/A/mockup-3.psd", "/l/Mockups/B/Mockup-10.PSD"], "mockup-11.psd"],
    [["mockup-2 copy.psd", "mockup-x.psd", " mockup-4.psd "], "mockup-5.psd"],
  ])("next_created_psd_name(%j) is %j", (names, expected) => {
    expect(next_created_psd_name(names)).toBe(expected);
  });

  it("selects the name up to a final .psd", () => {
    expect(name_selection_end("mockup-1.psd")).toBe(8);
    expect(name_selection_end("Tote.PSD")).toBe(4);
    expect(name_selection_end("Tote")).toBe(4);
  });
});
