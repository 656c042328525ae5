// Render runs through the page's adapter on the real executable: designs and PSD mockups
// chosen by path go through the native engine, are recompressed, named and written under the
// output root, with progress, previews, pause, resume and cancel.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { copyFileSync, existsSync, mkdirSync, readFileSync, readdirSync, rmSync } from "node:fs";
import { dirname, join, relative } from "node:path";
import { before, describe, it } from "node:test";
import { env, inPage, mainWindowSession } from "../lib/app.mjs";

const tool = () => join(dirname(env.app), "make_mockup");

function listFiles(root) {
  if (!existsSync(root)) return [];
  const out = [];
  const walk = (dir) => {
    for (const entry of readdirSync(dir, { withFileTypes: true })) {
      const path = join(dir, entry.name);
      if (entry.isDirectory()) walk(path);
      else out.push(relative(root, path));
    }
  };
  walk(root);
  return out.sort();
}

function jpegFacts(b) {
  assert.deepEqual([b[0], b[1]], [0xff, 0xd8], "a JPEG");
  const facts = { icc: false, density: null };
  for (let at = 2; at + 4 <= b.length; ) {
    const marker = b[at + 1];
    if (marker === 0xda || marker === 0xd9) break;
    const length = b.readUInt16BE(at + 2);
    const body = b.subarray(at + 4, at + 2 + length);
    if (marker === 0xe0 && body.subarray(0, 5).toString("latin1") === "JFIF\0") facts.density = [body[7], body.readUInt16BE(8)];
    if (marker === 0xe2 && body.subarray(0, 12).toString("latin1") === "ICC_PROFILE\0") facts.icc = true;
    at += 2 + length;
  }
  return facts;
}

function pngFacts(b) {
  assert.equal(b.subarray(1, 4).toString("latin1"), "PNG");
  const chunks = [];
  for (let at = 8; at < b.length; ) {
    const length = b.readUInt32BE(at);
    chunks.push(b.subarray(at + 4, at + 8).toString("latin1"));
    at += 12 + length;
  }
  return { colorType: b[25], chunks };
}

// Runs a staged render in the page and records what a user of the handlers would see.
const STAGED = `async (t, a) => {
  const events = [];
  const loads = [];
  const control = a.control || {};
  const adapter = t.adapter;
  const handlers = {
    onStage: (s) => events.push("stage:" + s),
    onPreview: (item) => {
      events.push("preview:" + item.id);
      loads.push(new Promise((done) => {
        const img = new Image();
        img.onload = () => done(img.naturalWidth > 0);
        img.onerror = () => done(false);
        img.src = item.previewUrl;
      }));
      if (control.cancelOnPreview) adapter.cancelRenderJobs();
    },
    onWriteStart: (id) => events.push("writeStart:" + id),
    onWritten: (record) => {
      events.push("written:" + record.outputPath);
      if (control.cancelOnWritten) adapter.cancelRenderJobs();
    },
    onItemFailed: (id, message) => events.push("failed:" + id + ":" + message),
  };
  const presets = a.presets || (await adapter.readExportFormats());
  const results = await adapter.renderJobsStaged(a.jobs, presets, handlers);
  const previewsLoaded = await Promise.all(loads);
  return { events, results, previewsLoaded };
}`;

describe("render runs", () => {
  let driver;
  mainWindowSession((d) => (driver = d));

  const work = join(env.tmpDir, "render-run");
  const set = join(work, "Library", "Mockups", "Tees");
  const designs = join(work, "designs");
  const out = join(work, "out");
  const job = (name, extra = {}) => ({
    designId: name,
    primaryDesignPath: join(designs, `${name}.png`),
    selectedTemplateSetPath: set,
    placementInputs: {},
    exportFormatId: "etsy-jpg-300",
    ...extra,
  });

  before(async () => {
    rmSync(work, { recursive: true, force: true });
    mkdirSync(set, { recursive: true });
    mkdirSync(designs, { recursive: true });
    execFileSync(tool(), [join(set, "front.psd"), "600", "plain", "--icc"]);
    execFileSync(tool(), [join(set, "back.psd"), "600", "perspective"]);
    execFileSync(tool(), [join(set, "side.psd"), "600", "warped"]);
    execFileSync(tool(), ["--design", join(designs, "cat.png"), "300", "360", "3"]);
    execFileSync(tool(), ["--design", join(designs, "dog.png"), "300", "360", "4"]);
    const settings = await inPage(
      driver,
      `async (t, a) => {
        const s = await t.adapter.readSettings();
        // Other files of the run may have chosen another export DPI in the shared app data.
        await t.adapter.writeSettings({ ...s, libraryRoot: a.library, outputRoot: a.out, exportDpi: 72 });
        return await t.adapter.readSettings();
      }`,
      { library: join(work, "Library"), out },
    );
    assert.equal(settings.value?.outputRoot, out, settings.rejected);
  });

  it("makes every preview before the first write, then writes the files named by design, set and mockup", async () => {
    const reply = await inPage(driver, STAGED, { jobs: [job("cat"), job("dog")] });
    assert.ok(reply.value, reply.rejected);
    const { events, results, previewsLoaded } = reply.value;
    const previews = events.filter((e) => e.startsWith("preview:"));
    const firstWrite = events.findIndex((e) => e.startsWith("writeStart:"));
    assert.equal(previews.length, 6);
    assert.ok(events.slice(firstWrite).every((e) => !e.startsWith("preview:")), "every preview before any write");
    assert.deepEqual(events.filter((e) => e.startsWith("stage:")), ["stage:preview", "stage:write"]);
    assert.deepEqual(previewsLoaded, [true, true, true, true, true, true], "each preview shows in an <img>");

    const expected = ["cat/tees__back.jpg", "cat/tees__front.jpg", "cat/tees__side.jpg", "dog/tees__back.jpg", "dog/tees__front.jpg", "dog/tees__side.jpg"];
    assert.deepEqual(listFiles(out), expected);
    const recorded = results.flatMap((r) => r.files.map((f) => relative(out, f.outputPath))).sort();
    assert.deepEqual(recorded, expected, "the records hold the paths the backend answered");
    assert.ok(results.every((r) => r.status === "success"));
    for (const file of expected) {
      const facts = jpegFacts(readFileSync(join(out, file)));
      assert.deepEqual(facts.density, [1, 72], `${file}: JFIF density of the app's export DPI`);
      assert.equal(facts.icc, file.endsWith("front.jpg"), `${file}: the template's colour profile`);
    }
  });

  it("refuses a second run while one is going, holds a pause until resume, and lets a cancel keep what was written", async () => {
    const reply = await inPage(
      driver,
      `async (t, a) => {
        const adapter = t.adapter;
        const seen = [];
        const presets = await adapter.readExportFormats();
        const run = adapter.renderJobs(a.jobs, presets, (e) => {
          seen.push(e.stage);
          if (e.stage === "starting") adapter.pauseRenderJobs();
        });
        const second = await adapter.renderJobsStaged(a.jobs, []).then(() => "admitted", (e) => e.message || String(e));
        await new Promise((r) => setTimeout(r, 1500));
        const whilePaused = seen.filter((s) => s === "rendered").length;
        adapter.resumeRenderJobs();
        const results = await run;
        return { second, whilePaused, rendered: seen.filter((s) => s === "rendered").length, paused: seen.includes("paused"), results };
      }`,
      { jobs: [job("cat")] },
    );
    assert.ok(reply.value, reply.rejected);
    assert.equal(reply.value.second, "A render is already running. Wait for it to finish.");
    assert.ok(reply.value.paused, "the pipeline reported the pause");
    assert.equal(reply.value.whilePaused, 0, "nothing rendered while paused");
    assert.equal(reply.value.rendered, 3);

    const before = listFiles(out);
    const cancelled = await inPage(driver, STAGED, { jobs: [job("cat"), job("dog")], control: { cancelOnPreview: true } });
    assert.ok(cancelled.value, cancelled.rejected);
    assert.deepEqual(listFiles(out), before, "a cancel in the preview stage writes nothing");
    assert.ok(!cancelled.value.events.includes("stage:write"));

    const writing = await inPage(driver, STAGED, { jobs: [job("cat"), job("dog")], control: { cancelOnWritten: true } });
    assert.ok(writing.value, writing.rejected);
    // A few writes run side by side: those already going when the cancel lands complete, the rest stop.
    const written = writing.value.events.filter((e) => e.startsWith("written:"));
    assert.ok(written.length >= 1 && written.length <= 6, `${written.length} written: the writes in progress complete, the rest stop`);
    assert.equal(listFiles(out).length, before.length + written.length);
    const errors = writing.value.results.flatMap((r) => r.fileErrors ?? []);
    assert.equal(errors.filter((e) => e.message === "cancelled").length, 6 - written.length);
  });

  it("compresses PNG to an indexed PNG with its DPI, writes WebP as WebP, and numbers names that slug alike", async () => {
    const other = join(work, "other");
    mkdirSync(other, { recursive: true });
    copyFileSync(join(designs, "cat.png"), join(other, "Cat!.png"));
    const single = join(work, "Single");
    mkdirSync(single, { recursive: true });
    copyFileSync(join(set, "back.psd"), join(single, "Front View.psd"));
    const base = { dpi: 150, dpiOverride: true, sizeMode: "mockup-original", pastingMode: "contentFit", alignment: "center", alignmentOverride: false };
    const presets = [
      { ...base, id: "png", name: "PNG", extension: "png", compression: "very-high" },
      { ...base, id: "webp", name: "WebP", extension: "webp", compression: "low" },
      { ...base, id: "jpg", name: "JPG", extension: "jpg", compression: "high" },
    ];
    const target = { selectedTemplateSetPath: single };
    const reply = await inPage(driver, STAGED, {
      presets,
      jobs: [
        job("cat", { ...target, exportFormatId: "png", designId: "cat-png" }),
        job("cat", { ...target, exportFormatId: "webp", designId: "cat-webp" }),
        job("cat", { ...target, exportFormatId: "jpg", designId: "cat-jpg" }),
        job("cat2", { ...target, exportFormatId: "jpg", primaryDesignPath: join(other, "Cat!.png") }),
      ],
    });
    assert.ok(reply.value, reply.rejected);
    const paths = reply.value.results.map((r) => relative(out, r.files[0]?.outputPath ?? "?"));
    assert.deepEqual(paths, ["cat/single__front-view.png", "cat/single__front-view.webp", "cat/single__front-view.jpg", "cat/single__front-view-2.jpg"]);
    const png = pngFacts(readFileSync(join(out, paths[0])));
    assert.equal(png.colorType, 3, "an indexed PNG");
    assert.ok(png.chunks.includes("pHYs"));
    const webp = readFileSync(join(out, paths[1]));
    assert.equal(webp.subarray(0, 4).toString("latin1"), "RIFF");
    assert.equal(webp.subarray(8, 12).toString("latin1"), "WEBP");
    assert.deepEqual(jpegFacts(readFileSync(join(out, paths[3]))).density, [1, 150]);
  });

  it("a dead engine request fails its template with the worker sentence and the next render succeeds", async () => {
    const reply = await inPage(
      driver,
      `async (t, a) => {
        await t.invoke("__test/fail_next_engine_request");
        const presets = await t.adapter.readExportFormats();
        const first = await t.adapter.renderJobs(a.jobs, presets);
        const second = await t.adapter.renderJobs(a.jobs, presets);
        t.adapter.releaseRenderPreviews();
        // Releases are sent without waiting; give them a moment to arrive.
        let kept = await t.invoke("__test/engine_results");
        for (let i = 0; i < 50 && kept.count > 0; i++) {
          await new Promise((r) => setTimeout(r, 100));
          kept = await t.invoke("__test/engine_results");
        }
        return { first: first[0], second: second[0], kept };
      }`,
      { jobs: [job("dog", { templatePaths: [join(set, "back.psd")] })] },
    );
    assert.ok(reply.value, reply.rejected);
    assert.equal(reply.value.first.status, "failed");
    assert.equal(reply.value.first.error, "back.psd: Renderer worker failed");
    assert.equal(reply.value.second.status, "success", JSON.stringify(reply.value.second));
    assert.equal(reply.value.kept.count, 0, "no run leaves a result kept in the backend");
  });
});
