import { describe, expect, it } from "vitest";
import { INVALID_SAVED_ALIGNMENTS_MESSAGE, resolve_placement_mode, resolve_saved_placement_modes } from "./placementModes";

const preset = (alignment: string, alignmentOverride: boolean, pastingMode = "contentFit") => ({ alignment, alignmentOverride, pastingMode });

describe("placement modes", () => {
  it.each([
    [preset("top", false), "left", "center", "left"],
    [preset("top", true), "left", "center", "top"],
    [preset("top", false), "middle", "bottom", "bottom"],
    [preset("diagonal", true), null, "nope", "center"],
  ])("preset %j, template %j, default %j gives %j", (p, template, fallback, alignment) => {
    expect(resolve_placement_mode(p, template, fallback)).toEqual({ pastingMode: "contentFit", alignment });
  });

  it("offers contentFit only", () => {
    expect(resolve_placement_mode(preset("center", false, "stretch"), null, "center").pastingMode).toBe("contentFit");
  });

  it("resolves saved per-file alignments and refuses damaged ones", () => {
    const id = "0f8fad5b-d9cb-469f-a165-70867728950e";
    const saved = { templateAlignment: null, placementAlignments: { [id]: "top" }, invalid: false };
    expect(resolve_saved_placement_modes(saved, preset("center", false), "center")).toEqual({ [id]: { pastingMode: "contentFit", alignment: "top" } });
    expect(resolve_saved_placement_modes(saved, preset("bottom", true), "center")).toEqual({ [id]: { pastingMode: "contentFit", alignment: "bottom" } });
    expect(resolve_saved_placement_modes({ ...saved, placementAlignments: null }, null, "center")).toBeNull();
    expect(() => resolve_saved_placement_modes({ ...saved, invalid: true }, null, "center")).toThrow(INVALID_SAVED_ALIGNMENTS_MESSAGE);
  });
});
