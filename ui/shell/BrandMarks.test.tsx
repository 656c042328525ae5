import { cleanup, render } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import {
  BRAND_COLORS,
  BRAND_GLYPH_PATH,
  BrandLockup,
  BrandMark,
  LOCKUP_HEIGHT,
  LOCKUP_WIDTH,
  WORDMARK_ACCENT_PATH,
  WORDMARK_BOX,
  WORDMARK_PLAIN_PATH,
  brand_mark_svg,
} from "./BrandMarks";

afterEach(cleanup);

interface Box {
  left: number;
  top: number;
  right: number;
  bottom: number;
}

// The bounding box of an absolute path of M, L, H, V, A (no rotation) and Z commands, with each
// arc sampled from its centre form, so the arcs' bulges count.
function path_box(d: string): Box {
  const tokens = d.match(/[MLHVAZ]|-?\d*\.?\d+(?:e-?\d+)?/gi) ?? [];
  const box: Box = { left: Infinity, top: Infinity, right: -Infinity, bottom: -Infinity };
  const add = (x: number, y: number) => {
    box.left = Math.min(box.left, x);
    box.right = Math.max(box.right, x);
    box.top = Math.min(box.top, y);
    box.bottom = Math.max(box.bottom, y);
  };
  let i = 0;
  let command = "";
  let x = 0;
  let y = 0;
  let startX = 0;
  let startY = 0;
  const num = () => Number(tokens[i++]);
  while (i < tokens.length) {
    if (/^[A-Z]$/i.test(tokens[i] ?? "")) command = tokens[i++] ?? "";
    if (command === "Z") {
      x = startX;
      y = startY;
      continue;
    }
    if (command === "M") {
      x = startX = num();
      y = startY = num();
      command = "L";
    } else if (command === "L") {
      x = num();
      y = num();
    } else if (command === "H") x = num();
    else if (command === "V") y = num();
    else if (command === "A") {
      let rx = num();
      let ry = num();
      num();
      const large = num();
      const sweep = num();
      const x2 = num();
      const y2 = num();
      const hx = (x - x2) / 2;
      const hy = (y - y2) / 2;
      const lambda = (hx * hx) / (rx * rx) + (hy * hy) / (ry * ry);
      if (lambda > 1) {
        rx *= Math.sqrt(lambda);
        ry *= Math.sqrt(lambda);
      }
      const numerator = rx * rx * ry * ry - rx * rx * hy * hy - ry * ry * hx * hx;
      let factor = Math.sqrt(Math.max(0, numerator / (rx * rx * hy * hy + ry * ry * hx * hx)));
      if (large === sweep) factor = -factor;
      const cx = (factor * rx * hy) / ry + (x + x2) / 2;
      const cy = (-factor * ry * hx) / rx + (y + y2) / 2;
      const t1 = Math.atan2((y - cy) / ry, (x - cx) / rx);
      let dt = Math.atan2((y2 - cy) / ry, (x2 - cx) / rx) - t1;
      if (sweep && dt < 0) dt += 2 * Math.PI;
      if (!sweep && dt > 0) dt -= 2 * Math.PI;
      for (let k = 0; k <= 64; k += 1) {
        const t = t1 + (dt * k) / 64;
        add(cx + rx * Math.cos(t), cy + ry * Math.sin(t));
      }
      x = x2;
      y = y2;
    }
    add(x, y);
  }
  return box;
}

function union(a: Box, b: Box): Box {
  return {
    left: Math.min(a.left, b.left),
    top: Math.min(a.top, b.top),
    right: Math.max(a.right, b.right),
    bottom: Math.max(a.bottom, b.bottom),
  };
}

describe("brand marks", () => {
  it("draws the mark in a 100 by 100 box: the rounded square, then the glyph filling its box", () => {
    const { getByTestId } = render(<BrandMark size={40} />);
    const svg = getByTestId("brand-mark");
    expect(svg.getAttribute("width")).toBe("40");
    expect(svg.getAttribute("height")).toBe("40");
    expect(svg.getAttribute("viewBox")).toBe("0 0 100 100");
    expect(svg.getAttribute("aria-hidden")).toBe("true");
    expect(svg.getAttribute("focusable")).toBe("false");
    const [square, glyph] = [...svg.children] as [Element, Element];
    expect(square.tagName.toLowerCase()).toBe("rect");
    expect(
      ["x", "y", "width", "height", "rx", "fill", "stroke", "stroke-width"].map((name) => square.getAttribute(name)),
    ).toEqual(["2.5", "2.5", "95", "95", "23.5", BRAND_COLORS.white, BRAND_COLORS.deep, "5"]);
    expect(glyph.getAttribute("d")).toBe(BRAND_GLYPH_PATH);
    expect(["fill", "stroke", "stroke-width", "stroke-linejoin", "paint-order"].map((name) => glyph.getAttribute(name))).toEqual([
      BRAND_COLORS.deep,
      BRAND_COLORS.deep,
      "3",
      "round",
      "stroke",
    ]);
    const box = path_box(BRAND_GLYPH_PATH);
    expect(box.left).toBeCloseTo(24.8, 5);
    expect(box.top).toBeCloseTo(27.41, 5);
    expect(box.right).toBeCloseTo(75.2, 5);
    expect(box.bottom).toBeCloseTo(77.81, 5);
  });

  it("keeps the lockup's width at height times 1008.6 / 122.8 and its mark 118 units wide", () => {
    const { getByTestId } = render(<BrandLockup height={22} decorative />);
    const svg = getByTestId("brand-lockup");
    expect(Number(svg.getAttribute("width"))).toBeCloseTo((22 * 1008.6) / 122.8, 6);
    expect(svg.getAttribute("height")).toBe("22");
    expect(svg.getAttribute("viewBox")).toBe(`0 0 ${LOCKUP_WIDTH} ${LOCKUP_HEIGHT}`);
    expect(svg.getAttribute("viewBox")).toBe("0 0 1008.6 122.8");
    expect(svg.getAttribute("role")).toBe("presentation");
    expect(svg.getAttribute("aria-hidden")).toBe("true");
    expect(svg.querySelector("g")!.getAttribute("transform")).toBe("scale(1.18)");
    cleanup();
    const named = render(<BrandLockup />).getByTestId("brand-lockup");
    expect(named.getAttribute("role")).toBe("img");
    expect(named.getAttribute("aria-label")).toBe("Wendelark");
    expect(named.getAttribute("height")).toBe("28");
    expect(named.getAttribute("focusable")).toBe("false");
  });

  it("fills the wordmark's outlines, plain part in the text colour and the accent in green, from x 144 to the right edge", () => {
    const { getByTestId } = render(<BrandLockup textColor="#123456" />);
    const words = [...getByTestId("brand-lockup").querySelectorAll("[data-wordmark] path")];
    expect(words.map((path) => [path.getAttribute("fill"), path.getAttribute("stroke")])).toEqual([
      ["#123456", null],
      [BRAND_COLORS.green, null],
    ]);
    expect(words.map((path) => path.getAttribute("d"))).toEqual([WORDMARK_PLAIN_PATH, WORDMARK_ACCENT_PATH]);
    const plain = path_box(WORDMARK_PLAIN_PATH);
    const accent = path_box(WORDMARK_ACCENT_PATH);
    const box = union(plain, accent);
    expect(box.left).toBeCloseTo(WORDMARK_BOX.x, 1);
    expect(box.left).toBeCloseTo(144, 1);
    expect(box.right).toBeCloseTo(1008.6, 1);
    expect(box.top).toBeCloseTo(25.3, 1);
    expect(Math.abs(box.bottom - 97.3)).toBeLessThan(0.1);
    // Capital letters 72 units high, the accent part to the right of the plain part.
    expect(box.bottom - box.top).toBeGreaterThan(71.9);
    expect(box.bottom - box.top).toBeLessThan(72.1);
    expect(accent.left).toBeGreaterThan(plain.right);
  });

  it("writes the mark as markup text, with the backdrop first when one is given", () => {
    const markup = brand_mark_svg({ backdrop: "#000000" });
    const doc = new DOMParser().parseFromString(`<svg xmlns="http://www.w3.org/2000/svg">${markup}</svg>`, "image/svg+xml");
    const shapes = [...doc.documentElement.children] as [Element, Element, Element];
    expect(shapes.map((el) => el.tagName)).toEqual(["rect", "rect", "path"]);
    expect(shapes[0].getAttribute("width")).toBe("100");
    expect(shapes[0].getAttribute("fill")).toBe("#000000");
    expect(shapes[1].getAttribute("rx")).toBe("23.5");
    expect(shapes[2].getAttribute("d")).toBe(BRAND_GLYPH_PATH);
    expect(brand_mark_svg().startsWith("<rect x=\"2.5\"")).toBe(true);
  });
});
