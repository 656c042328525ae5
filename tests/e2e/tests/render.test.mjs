// RENDER_PSD through the real executable: the page's engine channel sends one render request
// per format; the native engine answers progress in the protocol's order and an encoded image
// of the export size with its DPI and colour profile. Also: the page engine module is served
// from the embedded page and runs in the web view.

import assert from "node:assert/strict";
import { statSync } from "node:fs";
import { join } from "node:path";
import { describe, it } from "node:test";
import { fixturesDir, inPage, mainWindowSession } from "../lib/app.mjs";

function fileRef(path) {
  const stat = statSync(path);
  return { path, size: stat.size, modifiedMs: Math.floor(stat.mtimeMs) };
}

// Sends one message on a renderer channel; returns every reply, result bytes as base64.
async function render(driver, message) {
  const reply = await inPage(
    driver,
    `async (t, a) => {
      const m = a.message;
      const materialize = (v) => {
        if (v && typeof v === "object" && "@file" in v) return new t.FileRef(v["@file"].path, v["@file"].size, v["@file"].modifiedMs);
        if (v && typeof v === "object" && "@bytes" in v) return new Uint8Array(v["@bytes"]).buffer;
        if (v && typeof v === "object" && !Array.isArray(v)) return Object.fromEntries(Object.entries(v).map(([k, x]) => [k, materialize(x)]));
        return v;
      };
      const base64 = (buffer) => {
        const bytes = new Uint8Array(buffer);
        let s = "";
        for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
        return btoa(s);
      };
      const channel = new t.EngineChannel("renderer");
      return await new Promise((done) => {
        const seen = [];
        const timer = setTimeout(() => done({ seen, lost: true }), 120000);
        channel.onerror = (e) => { clearTimeout(timer); done({ seen, error: e.message }); };
        channel.onmessage = (event) => {
          const d = event.data;
          if (d.type === "PROGRESS") { seen.push(d); return; }
          if (d.result && d.result.bytes instanceof ArrayBuffer) d.result.bytes = { base64: base64(d.result.bytes) };
          seen.push(d);
          clearTimeout(timer);
          channel.terminate();
          done({ seen });
        };
        channel.postMessage(materialize(m));
      });
    }`,
    { message },
  );
  assert.ok(reply.value, `the page failed: ${reply.rejected}`);
  assert.equal(reply.value.error, undefined, "channel error");
  assert.equal(reply.value.lost, undefined, `no final reply; got ${JSON.stringify(reply.value.seen)}`);
  return reply.value.seen;
}

function pngFacts(b) {
  assert.equal(b.subarray(1, 4).toString("latin1"), "PNG");
  const facts = { width: b.readUInt32BE(16), height: b.readUInt32BE(20), chunks: [] };
  for (let at = 8; at < b.length; ) {
    const length = b.readUInt32BE(at);
    const type = b.subarray(at + 4, at + 8).toString("latin1");
    facts.chunks.push(type);
    if (type === "pHYs") facts.ppm = b.readUInt32BE(at + 8);
    at += 12 + length;
  }
  return facts;
}

function jpegFacts(b) {
  assert.deepEqual([b[0], b[1]], [0xff, 0xd8]);
  const facts = { icc: false };
  for (let at = 2; at + 4 <= b.length; ) {
    const marker = b[at + 1];
    const length = b.readUInt16BE(at + 2);
    const body = b.subarray(at + 4, at + 2 + length);
    if (marker === 0xe0 && body.subarray(0, 5).toString("latin1") === "JFIF\0") facts.density = [body[7], body.readUInt16BE(8)];
    if (marker === 0xe2 && body.subarray(0, 12).toString("latin1") === "ICC_PROFILE\0") facts.icc = true;
    if (marker === 0xc0 || marker === 0xc2) [facts.height, facts.width] = [body.readUInt16BE(1), body.readUInt16BE(3)];
    if (marker === 0xda) break;
    at += 2 + length;
  }
  return facts;
}

function webpFacts(b) {
  assert.equal(b.subarray(0, 4).toString("latin1"), "RIFF");
  assert.equal(b.subarray(8, 12).toString("latin1"), "WEBP");
  const chunk = b.subarray(12, 16).toString("latin1");
  if (chunk === "VP8X") return { chunk, width: b.readUIntLE(24, 3) + 1, height: b.readUIntLE(27, 3) + 1, text: b.toString("latin1") };
  if (chunk === "VP8L") {
    const bits = b.readUInt32LE(21);
    return { chunk, width: (bits & 0x3fff) + 1, height: ((bits >> 14) & 0x3fff) + 1, text: b.toString("latin1") };
  }
  return { chunk, width: b.readUInt16LE(26) & 0x3fff, height: b.readUInt16LE(28) & 0x3fff, text: b.toString("latin1") };
}

describe("render", () => {
  let driver;
  mainWindowSession((d) => (driver = d));

  const template = join(fixturesDir, "psd", "agpsd--smart-object.psd");
  const design = join(fixturesDir, "psd", "linked", "linked-layer.png");
  const profile = Array.from({ length: 600 }, (_, i) => (i * 7) & 0xff);

  for (const extension of ["png", "jpg", "webp"]) {
    it(`renders ${extension} at the export size with DPI and profile, after the protocol's progress`, async () => {
      const requestId = `render:${extension}`;
      const seen = await render(driver, {
        type: "RENDER_PSD",
        requestId,
        templatePath: template,
        templateName: "agpsd--smart-object",
        templateBuffer: { "@file": fileRef(template) },
        primaryDesignName: "linked-layer",
        primaryDesignBuffer: { "@file": fileRef(design) },
        primaryDesignMimeType: "image/png",
        placementDesignBuffers: {},
        placementMode: { pastingMode: "contentFit", alignment: "center" },
        exportFormat: { extension, dpi: 150, sizeMode: "custom", customSize: { width: 120, height: 80, fit: "contain" } },
        iccProfileBuffer: { "@bytes": profile },
      });
      const progress = seen.filter((m) => m.type === "PROGRESS");
      const result = seen.at(-1);
      assert.equal(result.type, "RENDER_PSD_RESULT", JSON.stringify(result));
      assert.ok(seen.every((m) => m.requestId === requestId));
      assert.deepEqual(progress.slice(0, 2).map((p) => [p.percent, p.stage]), [[5, "scan"], [15, "decode"]]);
      assert.deepEqual([progress.at(-1).percent, progress.at(-1).stage], [95, "encode"]);
      const renders = progress.slice(2, -1);
      assert.ok(renders.length >= 2 && renders.every((p) => p.stage === "render"));
      assert.deepEqual([renders[0].percent, renders.at(-1).percent], [23, 90]);
      assert.ok(renders.every((p, i) => i === 0 || p.percent >= renders[i - 1].percent), "render progress rises");
      assert.deepEqual(
        [result.result.width, result.result.height, result.result.extension, result.result.templateName],
        [120, 80, extension, "agpsd--smart-object"],
      );
      const bytes = Buffer.from(result.result.bytes.base64, "base64");
      if (extension === "png") {
        const f = pngFacts(bytes);
        assert.deepEqual([f.width, f.height], [120, 80]);
        assert.equal(f.ppm, Math.round(150 / 0.0254));
        assert.deepEqual(f.chunks.slice(0, 3).sort(), ["IHDR", "iCCP", "pHYs"].sort());
      } else if (extension === "jpg") {
        const f = jpegFacts(bytes);
        assert.deepEqual([f.width, f.height], [120, 80]);
        assert.deepEqual(f.density, [1, 150]);
        assert.equal(f.icc, true);
      } else {
        const f = webpFacts(bytes);
        assert.deepEqual([f.width, f.height], [120, 80]);
        assert.ok(!f.text.includes("ICCP"), "WebP is written without a profile");
      }
    });
  }

  it("ends an unsupported request with ERROR after the scan", async () => {
    const seen = await render(driver, {
      type: "RENDER_PSD",
      requestId: "render:bad",
      templatePath: "/x/notes.psd",
      templateName: "notes",
      templateBuffer: { "@bytes": [104, 105] },
      primaryDesignBuffer: { "@bytes": [1, 2, 3] },
      primaryDesignMimeType: "image/png",
      exportFormat: { extension: "png", sizeMode: "mockup-original" },
    });
    assert.deepEqual(seen, [
      { type: "PROGRESS", requestId: "render:bad", percent: 5, stage: "scan" },
      { type: "ERROR", requestId: "render:bad", message: "File is not a valid PSD" },
    ]);
  });

  it("loads the page engine module from the embedded page and runs it", async () => {
    const reply = await inPage(
      driver,
      `async () => {
        const url = new URL("engine/page-engine.mjs", document.baseURI).href;
        const wasm = await fetch(new URL("engine/page-engine.wasm", document.baseURI));
        const { default: create } = await import(url);
        const M = await create();
        return { revision: M.UTF8ToString(M._wendelark_page_renderer_revision()), type: wasm.headers.get("Content-Type") };
      }`,
    );
    assert.ok(reply.value, `the page failed: ${reply.rejected}`);
    assert.deepEqual(reply.value, { revision: "0.1.0-r6", type: "application/wasm" });
  });
});
