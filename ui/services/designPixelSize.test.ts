import { describe, expect, it } from "vitest";
import { read_svg_render_size, svg_render_size } from "./designPixelSize";

const svg = (attrs: string) => `<svg xmlns="http://www.w3.org/2000/svg" ${attrs}><rect width="10" height="10"/></svg>`;

describe("the size an SVG design renders at", () => {
  it.each([
    ['viewBox="0 0 1000 1000"', { width: 1000, height: 1000 }],
    ['viewBox="0,0,1000,500"', { width: 1000, height: 500 }],
    ['width="100%" height="100%" viewBox="0 0 640 480"', { width: 640, height: 480 }],
    ['width="200" viewBox="0 0 1000 500"', { width: 200, height: 100 }],
    ['height="3in" viewBox="0 0 100 50"', { width: 576, height: 288 }],
    ['width="10mm" height="1cm"', { width: 38, height: 38 }],
    ['width="12pt" height="2em"', { width: 16, height: 32 }],
    ['width="300.2px" height="150"', { width: 301, height: 150 }],
  ])("%s", (attrs, size) => {
    expect(svg_render_size(svg(attrs))).toEqual(size);
  });

  it.each([['width="50%"'], ['viewBox="0 0 0 10"'], [""]])("none for %s", (attrs) => {
    expect(svg_render_size(svg(attrs))).toBeNull();
  });

  it("none for a file that is no SVG document", () => {
    expect(svg_render_size("just text")).toBeNull();
    expect(svg_render_size("<html><body/></html>")).toBeNull();
  });

  it("reads the file behind a preview address once", async () => {
    let reads = 0;
    const fetcher = (async () => {
      reads++;
      return new Response(svg('viewBox="0 0 1000 1000"'));
    }) as unknown as typeof fetch;
    expect(await read_svg_render_size("app://preview/a.svg", fetcher)).toEqual({ width: 1000, height: 1000 });
    expect(await read_svg_render_size("app://preview/a.svg", fetcher)).toEqual({ width: 1000, height: 1000 });
    expect(reads).toBe(1);
  });
});
