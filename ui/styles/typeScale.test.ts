import { afterEach, describe, expect, it } from "vitest";
import { keep_type_readable, PLAIN_TYPE } from "./typeScale";

function page_with(faces: { family: string; load: () => Promise<unknown> }[]): Document {
  const doc = document.implementation.createHTMLDocument("page");
  Object.defineProperty(doc, "fonts", {
    value: { forEach: (each: (face: FontFace) => void) => faces.forEach((f) => each(f as unknown as FontFace)) },
  });
  return doc;
}

describe("type scale", () => {
  afterEach(() => document.documentElement.removeAttribute("style"));

  it("keeps the scaled faces when they load", async () => {
    const doc = page_with([
      { family: '"Wendelark UI"', load: () => Promise.resolve() },
      { family: "Wendelark Mono", load: () => Promise.resolve() },
    ]);
    expect(await keep_type_readable(doc)).toBe(true);
    expect(doc.documentElement.style.getPropertyValue("--type-scale")).toBe("");
  });

  it("goes back to plain fonts at full size when a face is not found", async () => {
    const doc = page_with([
      { family: '"Wendelark UI"', load: () => Promise.resolve() },
      { family: '"Wendelark Mono"', load: () => Promise.reject(new Error("no source")) },
      { family: "Other", load: () => Promise.reject(new Error("not ours")) },
    ]);
    expect(await keep_type_readable(doc)).toBe(false);
    for (const [name, value] of Object.entries(PLAIN_TYPE))
      expect(doc.documentElement.style.getPropertyValue(name)).toBe(value);
  });

  it("does nothing where the page has no font set", async () => {
    expect(await keep_type_readable(document.implementation.createHTMLDocument("bare"))).toBe(true);
  });
});
