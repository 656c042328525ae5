// The creator's PSD writer through the real executable: the page's creator client encodes a
// background and three placements (plain, perspective warped 4 x 4, warped 7 x 7) on the
// native engine; our scan finds the three smart objects with their content ids, the file saved
// through write_rendered_file_raw appears in the library as a mockup, and rendering it with
// the design gives the creator's own composite of the same document.

import assert from "node:assert/strict";
import { mkdirSync, statSync } from "node:fs";
import { join } from "node:path";
import { describe, it } from "node:test";
import { decodePng, inPage, mainWindowSession } from "../lib/app.mjs";

const scratch = process.env.WENDELARK_E2E_TMP;

describe("creator PSD", () => {
  let driver;
  mainWindowSession((d) => (driver = d));

  it("encodes a mockup the engine scans, lists and renders like the creator's composite", async () => {
    const libraryRoot = join(scratch, "creator-library");
    mkdirSync(join(libraryRoot, "Mockups"), { recursive: true });
    const reply = await inPage(
      driver,
      `async (t, a) => {
        const W = 180, H = 120;
        const background = () => {
          const d = new Uint8Array(W * H * 4);
          for (let y = 0; y < H; y++) for (let x = 0; x < W; x++) {
            const i = 4 * (y * W + x);
            d[i] = 40 + Math.floor(x * 150 / W); d[i + 1] = 60 + Math.floor(y * 120 / H); d[i + 2] = 90 + (x + y) % 50; d[i + 3] = 255;
          }
          return { data: d, width: W, height: H };
        };
        const design = { data: new Uint8Array(64 * 48 * 4), width: 64, height: 48 };
        for (let y = 0; y < 48; y++) for (let x = 0; x < 64; x++) {
          const i = 4 * (y * 64 + x), on = (Math.floor(x / 8) + Math.floor(y / 8)) % 2;
          design.data.set([on ? 230 : 20, Math.floor(x * 255 / 64), on ? 40 : 200, 255], i);
        }
        const grid = (n, amount) => {
          const rows = 3 * n + 1, points = [];
          for (let r = 0; r < rows; r++) for (let c = 0; c < rows; c++) {
            const u = c / (rows - 1), v = r / (rows - 1);
            points.push({ x: u + amount * Math.sin(Math.PI * v) * (u - 0.5), y: v + amount * Math.sin(Math.PI * u) * 0.5 * (v - 0.5) });
          }
          return { rows, cols: rows, points };
        };
        const q = (...c) => c.map(([x, y]) => ({ x, y }));
        const placements = [
          { id: "placement-1", label: "Plain", targetQuad: q([10, 12], [70, 12], [70, 60], [10, 60]), opacity: 1, blendMode: "normal", displacement: false },
          { id: "placement-2", label: "Perspective", targetQuad: q([90, 10], [170, 20], [160, 90], [95, 80]), opacity: 0.94, blendMode: "multiply", alignment: "top", warp: grid(1, 0.2), displacement: false },
          { id: "placement-3", label: "Warped", targetQuad: q([20, 70], [100, 70], [100, 110], [20, 110]), opacity: 1, blendMode: "normal", warp: grid(2, 0.3), displacement: true, displacementStrength: 40 },
        ];
        const client = new t.CreatorPsdWorkerClient();
        const psd = await client.encode({ width: W, height: H, background: background(), placements, alignment: "center", design: { design } });
        const composite = await client.composite({ width: W, height: H, background: background(), placements,
          rasters: Object.fromEntries(placements.map((p) => [p.id, design])) });
        const designPng = await client.encodeImage(design, { extension: "png", sizeMode: "mockup-original" }, 72);

        const engine = (kind, message) => new Promise((done) => {
          const channel = new t.EngineChannel(kind);
          channel.onerror = (e) => done({ error: e.message });
          channel.onmessage = (event) => { if (event.data.type !== "PROGRESS") { channel.terminate(); done(event.data); } };
          channel.postMessage(message);
        });
        const scan = await engine("renderer", { type: "SCAN_PSD", requestId: "scan:1", path: "created.psd", name: "created", buffer: psd.slice().buffer });
        const path = await t.frame_rendered_file(a.libraryRoot + "/Mockups", "Created/mockup-1.psd", psd);
        const sets = await t.invoke("list_template_sets", { libraryRoot: a.libraryRoot });
        const stat = await t.invoke("stat_file", { path });
        const render = await engine("renderer", {
          type: "RENDER_PSD", requestId: "render:1", templatePath: path, templateName: "mockup-1",
          templateBuffer: new t.FileRef(path, stat.size, stat.modifiedMs), primaryDesignName: "design", primaryDesignBuffer: designPng.bytes.slice().buffer,
          primaryDesignMimeType: "image/png", placementDesignBuffers: {},
          placementMode: { pastingMode: "contentFit", alignment: "center" },
          placementModesByLinkedFileId: { "00000000-0000-4000-8000-000000000003": { pastingMode: "contentFit", alignment: "top" } },
          exportFormat: { extension: "png", sizeMode: "mockup-original" },
        });
        const base64 = (bytes) => {
          let s = "";
          for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
          return btoa(s);
        };
        return {
          psdLength: psd.byteLength,
          signature: String.fromCharCode(...psd.subarray(0, 4)),
          scan: scan.result ?? scan,
          path,
          sets,
          composite: { width: composite.width, height: composite.height, base64: base64(composite.data) },
          render: render.result && render.result.bytes instanceof ArrayBuffer ? base64(new Uint8Array(render.result.bytes)) : null,
          renderReply: render.result ? Object.keys(render.result) : render,
        };
      }`,
      { libraryRoot },
    );
    assert.ok(reply.value, `the page failed: ${reply.rejected}`);
    const r = reply.value;
    assert.equal(r.signature, "8BPS");
    assert.equal(r.scan.status, "usable", JSON.stringify(r.scan));
    assert.deepEqual(
      r.scan.placements.map((p) => p.contentLinkedFileId),
      ["00000000-0000-4000-8000-000000000001", "00000000-0000-4000-8000-000000000003", "00000000-0000-4000-8000-000000000005"],
    );
    assert.equal(statSync(r.path).size, r.psdLength);
    const listed = r.sets.flatMap((set) => set.psdFiles.map((f) => f.path));
    assert.ok(
      listed.some((p) => String(p).replace(/\\/g, "/").endsWith("Mockups/Created/mockup-1.psd")),
      `the saved mockup is listed: ${JSON.stringify(r.sets)}`,
    );
    assert.equal(r.composite.width, 180);
    const expected = Buffer.from(r.composite.base64, "base64");
    assert.ok(r.render, `the render gave an image: ${JSON.stringify(r.renderReply)}`);
    const rendered = decodePng(Buffer.from(r.render, "base64"));
    assert.equal(rendered.width, 180);
    let total = 0;
    let off = 0;
    for (let i = 0; i < expected.length; i++) {
      const d = Math.abs(expected[i] - rendered.pixels[i]);
      total += d;
      if (d > 2) off++;
    }
    // Measured natively on the same document: mean 0.013, no byte off by more than 1.
    assert.ok(total / expected.length < 0.05, `mean difference ${total / expected.length}`);
    assert.equal(off, 0, "bytes off by more than 2");
  });
});
