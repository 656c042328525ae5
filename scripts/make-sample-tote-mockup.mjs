#!/usr/bin/env node
// Draws the sample tote-bag mockup the page build embeds (ui/public/sample-tote-mockup.png):
// a canvas tote with its handles, hem and stitching on a studio backdrop, 1448 x 1086, 8-bit
// RGB. Shapes are signed distances, so their edges come out smooth without supersampling. The
// output is the same on every run; after changing the drawing, run it again and commit the file:
//   node scripts/make-sample-tote-mockup.mjs [OUT]
import { writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { crc32, deflateSync } from "node:zlib";

const W = 1448;
const H = 1086;
const out = process.argv[2] ?? join(dirname(fileURLToPath(import.meta.url)), "..", "ui", "public", "sample-tote-mockup.png");

const clamp = (v, lo = 0, hi = 1) => Math.min(hi, Math.max(lo, v));
const mix = (a, b, t) => a + (b - a) * t;
const mixColor = (a, b, t) => [mix(a[0], b[0], t), mix(a[1], b[1], t), mix(a[2], b[2], t)];
const smooth = (e0, e1, x) => {
  const t = clamp((x - e0) / (e1 - e0));
  return t * t * (3 - 2 * t);
};
/** Coverage of a shape at a pixel from its signed distance (negative inside). */
const cover = (d) => clamp(0.5 - d);

// The bag: a slightly flared body, its top edge at TOP.
const CX = W / 2;
const TOP = 392;
const BOTTOM = 968;
const HALF_TOP = 318;
const HALF_BOTTOM = 342;
const halfAt = (y) => mix(HALF_TOP, HALF_BOTTOM, clamp((y - TOP) / (BOTTOM - TOP)));

function bodyDistance(x, y) {
  // The flare is slight, so the horizontal distance stands in for the distance to the side.
  const side = Math.abs(x - CX) - halfAt(y);
  const top = TOP - y;
  // the bottom sags a little in the middle, as a loaded bag does
  const bottom = y - (BOTTOM + 10 * (1 - ((x - CX) / HALF_BOTTOM) ** 2));
  const r = 10;
  const qx = Math.max(side + r, 0);
  const qy = Math.max(Math.max(top, bottom) + r, 0);
  return Math.min(Math.max(side, top, bottom) + r, 0) + Math.hypot(qx, qy) - r;
}

/**
 * A handle: a strap along half an ellipse standing on its two feet at `baseY`, as a field of
 * distances from the strap's middle line (sampled densely), so its width stays even.
 */
function handleField(feetHalf, rise, baseY, shift) {
  const points = [];
  for (let i = 0; i <= 900; i++) {
    const t = -Math.PI / 2 + (Math.PI * i) / 900;
    points.push([CX + shift + feetHalf * Math.sin(t), baseY - rise * Math.cos(t)]);
  }
  const x0 = Math.floor(CX + shift - feetHalf - 40);
  const y0 = Math.floor(baseY - rise - 40);
  const w = Math.ceil(2 * feetHalf + 80);
  const h = Math.ceil(rise + 60);
  const field = new Float32Array(w * h).fill(1e9);
  for (let y = 0; y < h; y++) {
    for (let x = 0; x < w; x++) {
      let best = 1e18;
      for (const [px, py] of points) {
        const dx = x0 + x - px;
        const dy = y0 + y - py;
        const d = dx * dx + dy * dy;
        if (d < best) best = d;
      }
      field[y * w + x] = Math.sqrt(best);
    }
  }
  return (x, y) => {
    const fx = x - x0;
    const fy = y - y0;
    return fx < 0 || fy < 0 || fx >= w || fy >= h ? 1e9 : field[fy * w + fx];
  };
}
const backHandle = handleField(148, 292, TOP + 8, 16);
const frontHandle = handleField(132, 322, TOP + 72, 0);

const WALL_TOP = [231, 233, 234];
const WALL_LOW = [206, 209, 211];
const CANVAS = [236, 226, 204];
const CANVAS_SHADE = [196, 184, 160];
const THREAD = [168, 150, 118];
const STRAP = [222, 209, 182];
const STRAP_BACK = [176, 163, 137];

const rgb = Buffer.alloc(W * H * 3);
for (let y = 0; y < H; y++) {
  for (let x = 0; x < W; x++) {
    // Backdrop: a gradient with a soft light behind the bag.
    let c = mixColor(WALL_TOP, WALL_LOW, smooth(0, H, y));
    const glow = Math.exp(-(((x - CX) / 620) ** 2) - (((y - 520) / 460) ** 2));
    c = c.map((v) => v + 12 * glow);
    // The bag's shadow on the floor below it, and a faint one beside it.
    const sx = (x - CX - 18) / 430;
    const sy = (y - BOTTOM - 6) / 34;
    const shadow = Math.exp(-(sx * sx + sy * sy) * 2.2) * 0.34 + Math.exp(-(((x - CX - 40) / 380) ** 2) - ((y - 700) / 330) ** 2) * 0.06;
    c = c.map((v) => v * (1 - shadow));

    // The back handle, seen through between the front handle's feet.
    const back = y < TOP + 8 ? cover(backHandle(x, y) - 16) : 0;
    if (back > 0) {
      const shade = 0.8 + 0.2 * smooth(TOP - 290, TOP, y);
      c = mixColor(c, STRAP_BACK.map((v) => v * shade), back);
    }

    // The body.
    const inside = cover(bodyDistance(x, y));
    if (inside > 0) {
      const u = (x - CX) / halfAt(y); // -1 .. 1 across the bag
      const v = clamp((y - TOP) / (BOTTOM - TOP)); // 0 .. 1 down the bag
      // rounded across, darker toward the bottom and the right (the light comes from the left)
      let light = 1 - 0.1 * u * u - 0.05 * u - 0.06 * v * v;
      // two soft folds from the handles' pull
      light -= 0.05 * Math.exp(-(((u + 0.42) / 0.07) ** 2)) * (1 - v) ** 2;
      light -= 0.04 * Math.exp(-(((u - 0.46) / 0.08) ** 2)) * (1 - v) ** 2;
      light += 0.03 * Math.exp(-(((u + 0.3) / 0.2) ** 2));
      // the sag of the bottom edge casts a little shade just above it
      light -= 0.08 * smooth(0.9, 1, v);
      let bag = mixColor(CANVAS_SHADE, CANVAS, clamp(light * 1.25 - 0.25));
      // canvas weave: a faint grid of threads
      if (x % 3 === 0 || y % 3 === 0) bag = bag.map((b) => b - 3);
      // the hem at the top: a folded band with its stitching
      const hem = y - TOP;
      if (hem < 52) {
        bag = bag.map((b) => b * (hem < 50 ? 0.96 : 0.88));
        const stitch = Math.abs(hem - 42) < 1.2 && (Math.floor((x - CX + 2000) / 11) % 2 === 0);
        if (stitch && Math.abs(u) < 0.97) bag = mixColor(bag, THREAD, 0.8);
      }
      c = mixColor(c, bag, inside);
    }

    // The front handle over the hem, with its stitched feet.
    const strapD = frontHandle(x, y) - 20;
    const strap = y < TOP + 84 ? cover(strapD) : 0;
    if (strap > 0) {
      const edge = smooth(-8, -1, strapD); // darker along its edges
      const shade = 0.9 + 0.1 * smooth(TOP - 250, TOP - 60, y) - 0.12 * edge;
      let s = STRAP.map((v) => v * shade);
      if (x % 3 === 0 || y % 3 === 0) s = s.map((b) => b - 3);
      // stitching along both edges of the strap
      if (Math.abs(strapD + 5) < 0.9 && (Math.floor((x + y) / 9) % 2 === 0)) s = mixColor(s, THREAD, 0.7);
      c = mixColor(c, s, strap);
    }
    // a shadow under the front handle's feet on the hem
    if (y >= TOP + 84 && y < TOP + 92 && inside > 0) {
      const feet = cover(Math.abs(Math.abs(x - CX) - 132) - 22);
      c = c.map((v) => v * (1 - 0.12 * feet * (1 - (y - TOP - 84) / 8)));
    }
    // the box-and-cross stitch of each foot
    const fx = Math.abs(x - CX) - 132;
    const fy = y - (TOP + 46);
    if (Math.abs(fx) < 16 && Math.abs(fy) < 22) {
      const box = Math.abs(Math.max(Math.abs(fx) - 14, Math.abs(fy) - 20)) < 1;
      const cross = Math.abs(Math.abs(fx) * (20 / 14) - Math.abs(fy)) < 1.3;
      if (box || cross) c = mixColor(c, THREAD, 0.75);
    }

    const o = (y * W + x) * 3;
    rgb[o] = Math.round(clamp(c[0], 0, 255));
    rgb[o + 1] = Math.round(clamp(c[1], 0, 255));
    rgb[o + 2] = Math.round(clamp(c[2], 0, 255));
  }
}

// PNG: every row with the Paeth filter, which suits gradients.
function paeth(a, b, c) {
  const p = a + b - c;
  const pa = Math.abs(p - a);
  const pb = Math.abs(p - b);
  const pc = Math.abs(p - c);
  return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}
const stride = W * 3;
const raw = Buffer.alloc((stride + 1) * H);
for (let y = 0; y < H; y++) {
  raw[y * (stride + 1)] = 4;
  for (let i = 0; i < stride; i++) {
    const cur = rgb[y * stride + i];
    const left = i >= 3 ? rgb[y * stride + i - 3] : 0;
    const up = y > 0 ? rgb[(y - 1) * stride + i] : 0;
    const upLeft = y > 0 && i >= 3 ? rgb[(y - 1) * stride + i - 3] : 0;
    raw[y * (stride + 1) + 1 + i] = (cur - paeth(left, up, upLeft)) & 255;
  }
}
function chunk(type, data) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length, 0);
  head.write(type, 4, "latin1");
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])) >>> 0, 0);
  return Buffer.concat([head, data, crc]);
}
const ihdr = Buffer.alloc(13);
ihdr.writeUInt32BE(W, 0);
ihdr.writeUInt32BE(H, 4);
ihdr[8] = 8; // bits per channel
ihdr[9] = 2; // RGB
const png = Buffer.concat([
  Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
  chunk("IHDR", ihdr),
  chunk("IDAT", deflateSync(raw, { level: 9 })),
  chunk("IEND", Buffer.alloc(0)),
]);
writeFileSync(out, png);
console.log(`${out}: ${W} x ${H}, ${png.length} bytes`);
