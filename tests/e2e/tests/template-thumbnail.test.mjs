// TEMPLATE_THUMBNAIL through the real executable: the page's "thumbnail" engine channel, a PSD
// handed over by file reference, a JPEG of the right size back as binary; and the compositor's
// text as TEMPLATE_THUMBNAIL_ERROR for a document it cannot draw.

import assert from "node:assert/strict";
import { readFileSync, statSync } from "node:fs";
import { join } from "node:path";
import { describe, it } from "node:test";
import { fixturesDir, inPage, mainWindowSession } from "../lib/app.mjs";

function fileRef(name) {
  const path = join(fixturesDir, "psd", name);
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

// Sends the requests on one channel and collects replies until `finals` arrived; JPEG bytes
// come back summarised as their length, first bytes and decoded size (the page decodes them).
async function thumbnails(driver, requests, finals) {
  const reply = await inPage(
    driver,
    `async (t, a) => {
      const channel = new t.EngineChannel("thumbnail");
      const seen = [];
      return await new Promise((done) => {
        let remaining = a.finals;
        const timer = setTimeout(() => done({ seen, lost: true }), 120000);
        channel.onmessage = async (event) => {
          const m = event.data;
          const copy = { ...m };
          if (m.result && m.result.bytes instanceof ArrayBuffer) {
            const bytes = m.result.bytes;
            const bitmap = await createImageBitmap(new Blob([bytes], { type: "image/jpeg" }));
            copy.result = {
              ...m.result,
              bytes: { length: bytes.byteLength, head: [...new Uint8Array(bytes, 0, 3)] },
              decoded: [bitmap.width, bitmap.height],
            };
          }
          seen.push(copy);
          if (--remaining === 0) {
            clearTimeout(timer);
            setTimeout(() => { channel.terminate(); done({ seen }); }, 50);
          }
        };
        for (const r of a.requests) {
          const f = r.file;
          channel.postMessage({ type: r.type, requestId: r.requestId, maxSize: r.maxSize,
                                buffer: new t.FileRef(f.path, f.size, f.modifiedMs) });
        }
      });
    }`,
    { requests, finals },
  );
  assert.ok(reply.value, `the page failed: ${reply.rejected}`);
  assert.equal(reply.value.lost, undefined, `replies were lost; got ${JSON.stringify(reply.value.seen)}`);
  return reply.value.seen;
}

describe("template thumbnail", () => {
  let driver;
  mainWindowSession((d) => (driver = d));

  it("composites a mockup into a JPEG of the thumbnail size", async () => {
    const psd = fileRef("psdrb--example.psd"); // 900 x 600
    const seen = await thumbnails(
      driver,
      [{ type: "TEMPLATE_THUMBNAIL", requestId: "thumbnail:1", maxSize: 320, file: psd }],
      1,
    );
    assert.equal(seen.length, 1, "exactly one reply, no progress");
    const [reply] = seen;
    assert.equal(reply.type, "TEMPLATE_THUMBNAIL_RESULT", JSON.stringify(reply));
    assert.equal(reply.requestId, "thumbnail:1");
    assert.equal(psd.width, 900);
    assert.deepEqual([reply.result.width, reply.result.height], [320, 213]);
    assert.deepEqual(reply.result.decoded, [320, 213]);
    assert.deepEqual(reply.result.bytes.head, [0xff, 0xd8, 0xff], "a JPEG");
  });

  it("answers TEMPLATE_THUMBNAIL_ERROR with the compositor's text, and nothing to other types", async () => {
    const seen = await thumbnails(
      driver,
      [
        { type: "THUMBNAIL", requestId: "thumbnail:2", maxSize: 320, file: fileRef("psdrb--example.psd") },
        { type: "TEMPLATE_THUMBNAIL", requestId: "thumbnail:3", maxSize: 320, file: fileRef("webtoon--example.psd") },
      ],
      1,
    );
    assert.deepEqual(seen, [
      {
        type: "TEMPLATE_THUMBNAIL_ERROR",
        requestId: "thumbnail:3",
        message: 'Layer "Layer 3 + shadow": layer effects are not supported (drop shadow)',
      },
    ]);
  });
});
