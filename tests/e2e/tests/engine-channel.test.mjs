// The page's engine channel against the native engine threads: frames, progress events,
// file references and binary results, through the real web view.

import assert from "node:assert/strict";
import { readFileSync, readdirSync, statSync } from "node:fs";
import { join } from "node:path";
import { describe, it } from "node:test";
import { fixturesDir, inPage, mainWindowSession } from "../lib/app.mjs";

// Posts `messages` to one channel and collects every reply until `finals` non-progress
// replies arrived. In the messages, {"@text": s} stands for the bytes of s and
// {"@file": {...}} for a FileRef; in the replies each ArrayBuffer is summarised as
// {"@bytes": length, head: [first bytes]}.
async function exchange(driver, kind, messages, finals) {
  const reply = await inPage(
    driver,
    `async (t, a) => {
      const materialize = (v) => {
        if (Array.isArray(v)) return v.map(materialize);
        if (v && typeof v === "object") {
          if ("@text" in v) return new TextEncoder().encode(v["@text"]).buffer;
          if ("@file" in v) return new t.FileRef(v["@file"].path, v["@file"].size, v["@file"].modifiedMs);
          return Object.fromEntries(Object.entries(v).map(([k, x]) => [k, materialize(x)]));
        }
        return v;
      };
      const summarize = (v) => {
        if (v instanceof ArrayBuffer) return { "@bytes": v.byteLength, head: [...new Uint8Array(v, 0, Math.min(4, v.byteLength))] };
        if (Array.isArray(v)) return v.map(summarize);
        if (v && typeof v === "object") return Object.fromEntries(Object.entries(v).map(([k, x]) => [k, summarize(x)]));
        return v;
      };
      const channel = new t.EngineChannel(a.kind);
      const seen = [], errors = [], detached = [];
      return await new Promise((done) => {
        let remaining = a.finals;
        // Only a safety net so a lost reply fails the test instead of hanging it.
        const timer = setTimeout(() => done({ seen, errors, detached, lost: true }), 120000);
        channel.onmessage = (event) => {
          seen.push(summarize(event.data));
          if (event.data.type !== "PROGRESS" && --remaining === 0) {
            clearTimeout(timer);
            setTimeout(() => { channel.terminate(); done({ seen, errors, detached }); }, 50);
          }
        };
        channel.onerror = (event) => errors.push(event.message);
        for (const m of a.messages) {
          const message = materialize(m);
          const transfer = Object.values(message).filter((v) => v instanceof ArrayBuffer);
          channel.postMessage(message, transfer);
          // As with a Worker, the sender no longer owns what it transferred.
          detached.push(transfer.every((b) => b.byteLength === 0));
        }
      });
    }`,
    { kind, messages, finals },
  );
  assert.ok(reply.value, `the page failed: ${reply.rejected}`);
  assert.deepEqual(reply.value.errors, [], "channel error events");
  assert.equal(reply.value.lost, undefined, `replies were lost; got ${JSON.stringify(reply.value.seen)}`);
  assert.ok(reply.value.detached.every(Boolean), "transferred buffers were left with the sender");
  return reply.value.seen;
}

function fixture() {
  const dir = join(fixturesDir, "psd");
  const name = readdirSync(dir)
    .filter((n) => n.endsWith(".psd"))
    .sort()[0];
  assert.ok(name, `no PSD fixture in ${dir}`);
  const path = join(dir, name);
  const header = readFileSync(path).subarray(0, 26);
  const stat = statSync(path);
  return {
    path,
    size: stat.size,
    modifiedMs: Math.floor(stat.mtimeMs),
    height: header.readUInt32BE(14),
    width: header.readUInt32BE(18),
  };
}

describe("engine channel", () => {
  let driver;
  mainWindowSession((d) => (driver = d));

  it("scans bytes that are no PSD: progress first, then the result", async () => {
    const seen = await exchange(
      driver,
      "renderer",
      [{ type: "SCAN_PSD", requestId: "scan:1", path: "/x/notes.psd", name: "notes", buffer: { "@text": "just text" } }],
      1,
    );
    assert.deepEqual(seen[0], { type: "PROGRESS", requestId: "scan:1", percent: 10, stage: "parse" });
    assert.equal(seen.length, 2);
    assert.equal(seen[1].type, "SCAN_PSD_RESULT");
    assert.equal(seen[1].requestId, "scan:1");
    assert.equal(seen[1].result.status, "unsupported");
    assert.equal(seen[1].result.unsupportedReason, "File is not a valid PSD");
  });

  it("scans a PSD that the engine reads itself through a file reference", async () => {
    const psd = fixture();
    const seen = await exchange(
      driver,
      "renderer",
      [{ type: "SCAN_PSD", requestId: "scan:2", path: psd.path, name: "f", buffer: { "@file": psd } }],
      1,
    );
    const result = seen.at(-1);
    assert.equal(result.type, "SCAN_PSD_RESULT", JSON.stringify(result));
    assert.equal(result.result.width, psd.width);
    assert.equal(result.result.height, psd.height);
  });

  it("answers a stale file reference with ERROR for that request only", async () => {
    const psd = fixture();
    const seen = await exchange(
      driver,
      "renderer",
      [
        { type: "SCAN_PSD", requestId: "scan:3", path: psd.path, name: "f", buffer: { "@file": { ...psd, size: psd.size + 1 } } },
        { type: "SCAN_PSD", requestId: "scan:4", path: "/n", name: "n", buffer: { "@text": "x" } },
      ],
      2,
    );
    const finals = seen.filter((m) => m.type !== "PROGRESS");
    const byId = Object.fromEntries(finals.map((m) => [m.requestId, m.type]));
    assert.deepEqual(byId, { "scan:3": "ERROR", "scan:4": "SCAN_PSD_RESULT" });
    assert.equal(typeof finals.find((m) => m.type === "ERROR").message, "string");
  });

  it("returns a thumbnail's JPEG as binary, and nothing for CLEAR", async () => {
    const psd = fixture();
    const seen = await exchange(
      driver,
      "renderer",
      [
        { type: "CLEAR" },
        { type: "THUMB_PSD", requestId: "thumb:1", path: psd.path, buffer: { "@file": psd }, maxSize: 64 },
      ],
      1,
    );
    const result = seen.at(-1);
    assert.equal(result.type, "THUMB_PSD_RESULT", JSON.stringify(result));
    assert.equal(result.requestId, "thumb:1");
    assert.deepEqual(result.result.bytes.head.slice(0, 2), [0xff, 0xd8], "a JPEG");
    assert.ok(Math.max(result.result.width, result.result.height) <= 64);
    assert.ok(seen.every((m) => m.requestId === "thumb:1"), "no reply for CLEAR");
  });

  it("encodes a page raster as WebP with the native encoder", async () => {
    const seen = await exchange(
      driver,
      "renderer",
      [{ type: "ENCODE_IMAGE", requestId: "enc:1", width: 2, height: 1, extension: "webp", pixels: { "@text": "\u00ff\u0000\u0000\u00ff" } }],
      1,
    );
    // Two pixels need eight bytes; "@text" gives six here (UTF-8), so the engine refuses it.
    assert.equal(seen.at(-1).type, "ERROR", JSON.stringify(seen));
    const ok = await exchange(
      driver,
      "renderer",
      [{ type: "ENCODE_IMAGE", requestId: "enc:2", width: 2, height: 1, extension: "webp", pixels: { "@text": "abcdefgh" } }],
      1,
    );
    const result = ok.at(-1);
    assert.equal(result.type, "ENCODE_IMAGE_RESULT", JSON.stringify(result));
    assert.equal(result.mimeType, "image/webp");
    assert.deepEqual(result.bytes.head, [0x52, 0x49, 0x46, 0x46], "a RIFF (WebP) file");
  });
});
