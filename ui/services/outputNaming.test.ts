import { describe, expect, it } from "vitest";
import {
  build_beside_design_output_path,
  build_design_folder_output_path,
  cut_name_segment,
  derive_render_design_name,
  encode_rendered_file_frame,
  make_name_slug,
} from "./outputNaming";

describe("output naming", () => {
  it.each([
    ["Cat Design.PNG", "Tees (2024)", "Front View.psd", "cat-design/tees-2024__front-view.jpg", "cat-design__tees-2024__front-view.jpg"],
    ["Été 2024.png", "Mugs", "mug.psd", "t-2024/mugs__mug.jpg", "t-2024__mugs__mug.jpg"],
    ["***.png", "A", "B.psd", "item/a__b.jpg", "item__a__b.jpg"],
    [
      "p1-cat-p2-dog-e7419694ed1879e2",
      "Tees",
      "front.psd",
      "p1-cat-p2-dog-e7419694ed1879e2/tees__front.jpg",
      "p1-cat-p2-dog-e7419694ed1879e2__tees__front.jpg",
    ],
  ])("%s on %s / %s", (designName, templateSetName, mockupName, folderPath, besideName) => {
    const parts = { designName, templateSetName, mockupName, extension: "jpg" };
    expect(build_design_folder_output_path(parts)).toBe(folderPath);
    expect(build_beside_design_output_path(parts)).toBe(besideName);
  });

  it.each([
    ["Poster.final copy", "poster"],
    ["  Shirt  ", "shirt"],
    ["name.", "name"],
    ["", "item"],
  ])("slug of %j is %j", (text, slug) => expect(make_name_slug(text)).toBe(slug));

  it("cuts a long slug at 80 and drops the dash at the cut", () => {
    const slug = "a".repeat(79) + "-" + "b".repeat(5);
    expect(cut_name_segment(slug)).toBe("a".repeat(79));
    expect(cut_name_segment("a".repeat(80))).toBe("a".repeat(80));
  });

  it("derives the design name of the worked example", () => {
    const job = {
      primaryDesignPath: "D:\\Designs\\cat.png",
      templatePaths: ["D:\\Mockups\\Tee\\front.psd"],
      placementInputs: { "placement-1": "D:\\Designs\\cat.png", "placement-2": "D:\\Designs\\dog.png" },
    };
    expect(derive_render_design_name(job)).toBe("p1-cat-p2-dog-e7419694ed1879e2");
    const swapped = { ...job, placementInputs: { "placement-1": "D:\\Designs\\dog.png", "placement-2": "D:\\Designs\\cat.png" } };
    expect(derive_render_design_name(swapped)).not.toBe(derive_render_design_name(job));
    expect(derive_render_design_name({ primaryDesignPath: "/d/Shirt.png", placementInputs: { a: "/d/other.png" } })).toBe("Shirt.png");
  });

  it("keeps 60 characters of long joined parts before the hash", () => {
    const name = derive_render_design_name({
      primaryDesignPath: "/d/x.png",
      placementInputs: { a: `/d/${"x".repeat(40)}.png`, b: `/d/${"y".repeat(40)}.png` },
    });
    expect(name).toMatch(/^p1-x{40}-p2-y{13}-[0-9a-f]{16}$/);
  });

  it("frames a header by its UTF-8 byte length", () => {
    const frame = encode_rendered_file_frame("/out/Été", "a/b.jpg", new Uint8Array([1, 2, 3]));
    const n = new DataView(frame.buffer).getUint32(0, true);
    const header = new TextDecoder().decode(frame.subarray(4, 4 + n));
    expect(header).toBe('{"outputRoot":"/out/Été","relativePath":"a/b.jpg"}');
    expect(n).toBe(new TextEncoder().encode(header).byteLength);
    expect([...frame.subarray(4 + n)]).toEqual([1, 2, 3]);
  });
});
