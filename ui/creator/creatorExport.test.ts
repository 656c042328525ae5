import { describe, expect, it, vi } from "vitest";
import { creator_export_file_name, creator_export_layout, export_creator_raster } from "./creatorExport";
import type { ExportFormatPreset } from "../services/types";

function preset(patch: Partial<ExportFormatPreset>): ExportFormatPreset {
  return {
    id: "p",
    name: "P",
    extension: "png",
    dpi: 150,
    sizeMode: "mockup-original",
    compression: "none",
    pastingMode: "contentFit",
    alignment: "center",
    alignmentOverride: false,
    dpiOverride: false,
    ...patch,
  };
}

describe("creator_export_layout", () => {
  it("contains or covers a custom size and keeps other sizes", () => {
    const contain = creator_export_layout(3000, 2000, preset({ sizeMode: "custom", customSize: { width: 2000, height: 2000, fit: "contain" } }));
    expect(contain).toMatchObject({ width: 2000, height: 2000, x: 0, drawWidth: 2000 });
    expect(contain.drawHeight).toBeCloseTo(1333.333, 2);
    expect(contain.y).toBeCloseTo(333.333, 2);
    const cover = creator_export_layout(3000, 2000, preset({ sizeMode: "custom", customSize: { width: 2000, height: 2000, fit: "cover" } }));
    expect(cover).toEqual({ width: 2000, height: 2000, x: -500, y: 0, drawWidth: 3000, drawHeight: 2000 });
    expect(creator_export_layout(300, 200, preset({}))).toEqual({ width: 300, height: 200, x: 0, y: 0, drawWidth: 300, drawHeight: 200 });
    expect(creator_export_layout(300, 200, preset({ sizeMode: "custom" }))).toMatchObject({ width: 300, height: 200 });
  });
});

describe("creator_export_file_name", () => {
  it.each([
    [{ path: "D:\\Photos\\tote.bag.png" }, "jpg", "tote.bag-mockup.jpg"],
    [{ path: "shirt" }, "png", "shirt-mockup.png"],
    [{ path: "/photos/.hidden" }, "png", ".hidden-mockup.png"],
    [{ path: "/photos/  cup .webp" }, "png", "cup-mockup.png"],
    [{ path: "/photos/" }, "png", "photos-mockup.png"],
    [{}, "webp", "wendelark-mockup.webp"],
    [null, "webp", "wendelark-mockup.webp"],
    [{ path: "/x/ .png" }, "jpg", "wendelark-mockup.jpg"],
  ])("%o as %s gives %s", (entry, extension, name) => {
    expect(creator_export_file_name(entry, extension)).toBe(name);
  });
});

describe("export_creator_raster", () => {
  it("encodes natively, then compresses with the effective DPI", async () => {
    const encodeImage = vi.fn(async () => ({ bytes: new Uint8Array([1, 2, 3]), width: 20, height: 10, extension: "webp", dpi: 300 }));
    const compress = vi.fn(async (request: { bytes: Uint8Array | ArrayBuffer }) => ({
      bytes: new Uint8Array([9]),
      appliedQuality: 60,
      encoder: "webp",
      sourceByteLength: 3,
      byteLength: (request.bytes as Uint8Array).byteLength,
    }));
    const raster = { data: new Uint8Array(40 * 20 * 4), width: 40, height: 20 };
    const p = preset({ extension: "webp", sizeMode: "custom", customSize: { width: 20, height: 10, fit: "contain" }, compression: "medium", dpi: 300, dpiOverride: true });
    const result = await export_creator_raster({ raster, preset: p, exportDpi: 72 }, { client: { encodeImage }, compress });
    expect(encodeImage).toHaveBeenCalledWith(raster, p, 72);
    expect(compress).toHaveBeenCalledWith({ bytes: new Uint8Array([1, 2, 3]), extension: "webp", dpi: 300, level: "medium" });
    expect(result).toEqual({ bytes: new Uint8Array([9]), width: 20, height: 10, extension: "webp", dpi: 300 });
  });
});
