// Results kept in the backend: a render keeps its bytes and preview behind handles, an <img>
// shows the preview from ipc://localhost/__result/<handle>, COMPRESS_IMAGE takes a kept result
// and keeps its own, write_rendered_file_raw writes by handle, release_engine_results drops
// them. Also the test switch that fails one render request at the transport level.

import assert from "node:assert/strict";
import { mkdtempSync, readFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { describe, it } from "node:test";
import { fixturesDir, inPage, mainWindowSession } from "../lib/app.mjs";

const template = join(fixturesDir, "psd", "agpsd--smart-object.psd");
const design = join(fixturesDir, "psd", "linked", "linked-layer.png");

// One request on a renderer channel, file references by path alone; every reply.
const SEND = `
  const send = (t, message) => new Promise((done) => {
    const channel = new t.EngineChannel("renderer");
    const seen = [];
    const timer = setTimeout(() => done({ seen, lost: true }), 120000);
    channel.onerror = (e) => { clearTimeout(timer); channel.terminate(); done({ seen, error: e.message }); };
    channel.onmessage = (event) => {
      seen.push(event.data);
      if (event.data.type === "PROGRESS") return;
      clearTimeout(timer);
      channel.terminate();
      done({ seen });
    };
    const files = (v) => v && typeof v === "object" && !Array.isArray(v)
      ? ("@path" in v ? new t.FileRef(v["@path"]) : Object.fromEntries(Object.entries(v).map(([k, x]) => [k, files(x)])))
      : v;
    channel.postMessage(files(message));
  });`;

function renderRequest(requestId, extra = {}) {
  return {
    type: "RENDER_PSD",
    requestId,
    templatePath: template,
    templateName: "agpsd--smart-object",
    templateBuffer: { "@path": template },
    primaryDesignName: "linked-layer",
    primaryDesignBuffer: { "@path": design },
    primaryDesignMimeType: "image/png",
    placementMode: { pastingMode: "contentFit", alignment: "center" },
    exportFormat: { extension: "jpg", dpi: 300, sizeMode: "custom", customSize: { width: 400, height: 200, fit: "contain" } },
    ...extra,
  };
}

describe("kept results", () => {
  let driver;
  mainWindowSession((d) => (driver = d));

  it("keeps a render and its preview, shows the preview in an <img>, compresses and writes by handle", async () => {
    const out = mkdtempSync(join(tmpdir(), "wendelark-kept-"));
    const reply = await inPage(
      driver,
      `async (t, a) => {
        ${SEND}
        const rendered = await send(t, a.render);
        const result = rendered.seen.at(-1);
        if (!result || result.type !== "RENDER_PSD_RESULT") return { rendered };
        const url = (h) => "ipc://localhost/__result/" + encodeURIComponent(h);
        const img = new Image();
        img.src = url(result.result.preview.$handle);
        await img.decode();
        const shown = [img.naturalWidth, img.naturalHeight];
        const first = await fetch(url(result.result.bytes.$handle));
        const again = await fetch(url(result.result.bytes.$handle));
        const compressed = await send(t, {
          type: "COMPRESS_IMAGE", requestId: "compress:1", bytes: { $result: result.result.bytes.$handle },
          extension: "jpg", dpi: 300, level: "high", $keepResults: true,
        });
        const gone = await fetch(url(result.result.bytes.$handle));
        const handle = compressed.seen.at(-1).result.bytes.$handle;
        const header = new TextEncoder().encode(JSON.stringify({ outputRoot: a.out, relativePath: "d/front.jpg", resultHandle: handle }));
        const frame = new Uint8Array(4 + header.length);
        new DataView(frame.buffer).setUint32(0, header.length, true);
        frame.set(header, 4);
        const written = await t.invokeRaw("write_rendered_file_raw", frame).catch((e) => ({ rejected: e }));
        const rewritten = await t.invokeRaw("write_rendered_file_raw", frame).catch((e) => ({ rejected: e }));
        await t.invoke("release_engine_results", { handles: [result.result.preview.$handle, "result:none"] });
        const released = await fetch(url(result.result.preview.$handle));
        return {
          result: result.result, shown,
          first: [first.status, first.headers.get("Content-Type"), (await first.arrayBuffer()).byteLength],
          again: again.status, gone: gone.status,
          compressed: compressed.seen.at(-1), written, rewritten, released: released.status,
        };
      }`,
      { render: renderRequest("render:kept", { previewMaxSize: 100, $keepResults: true }), out },
    );
    assert.ok(reply.value, `the page failed: ${reply.rejected}`);
    const v = reply.value;
    assert.ok(v.result, `no result: ${JSON.stringify(v.rendered)}`);
    assert.deepEqual([v.result.width, v.result.height], [400, 200]);
    assert.equal(typeof v.result.bytes.$handle, "string");
    assert.equal(typeof v.result.preview.$handle, "string");
    assert.deepEqual(v.shown, [100, 50], "the <img> shows the preview fitted in 100 x 100");
    assert.deepEqual(v.first, [200, "image/jpeg", v.result.bytes.byteLength]);
    assert.equal(v.again, 200, "serving does not take the result");
    assert.equal(v.gone, 404, "COMPRESS_IMAGE took the result");
    assert.equal(v.compressed.type, "COMPRESS_IMAGE_RESULT", JSON.stringify(v.compressed));
    assert.equal(v.compressed.result.appliedQuality, 0.4);
    assert.equal(v.compressed.result.encoder, "canvas");
    assert.equal(v.compressed.result.sourceByteLength, v.result.bytes.byteLength);
    assert.equal(v.written, join(out, "d", "front.jpg"));
    assert.deepEqual(v.rewritten, { rejected: "Render result is no longer available" });
    assert.equal(v.released, 404);
    const file = readFileSync(join(out, "d", "front.jpg"));
    assert.deepEqual([file[0], file[1]], [0xff, 0xd8]);
    assert.equal(file.length, v.compressed.result.byteLength);
  });

  it("fails one render at the transport level after its first progress, then serves the next", async () => {
    const reply = await inPage(
      driver,
      `async (t, a) => {
        ${SEND}
        await t.invoke("__test/fail_next_engine_request");
        const failed = await send(t, a.first);
        const served = await send(t, a.second);
        return { failed, served: served.seen.at(-1).type };
      }`,
      { first: renderRequest("render:dies"), second: renderRequest("render:next") },
    );
    assert.ok(reply.value, `the page failed: ${reply.rejected}`);
    const { failed, served } = reply.value;
    assert.deepEqual(failed.seen, [{ type: "PROGRESS", requestId: "render:dies", percent: 5, stage: "scan" }]);
    assert.equal(typeof failed.error, "string", "the request's fetch was rejected");
    assert.equal(served, "RENDER_PSD_RESULT");
  });
});
