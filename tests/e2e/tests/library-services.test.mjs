// The page services over the real executable: listing and scanning a library with the scan
// cache across restarts, injected drops and the import flow, collections, template thumbnails
// with the thumbnail cache, saving a created PSD, native dialog answers and the local-file
// scheme.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { copyFileSync, existsSync, mkdirSync, readFileSync, readdirSync, rmSync, statSync, utimesSync, writeFileSync } from "node:fs";
import { join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, describe, it } from "node:test";
import { env, fixturesDir, inPage, invokeInPage, readDebugEvents, startApp, stopApp, waitForPage, waitUntil } from "../lib/app.mjs";

const repo = resolve(fileURLToPath(new URL("../../..", import.meta.url)));
const generator = process.env.WENDELARK_MOCKUP_GEN || join(repo, "build/bench/mockup_gen");
const psdFixture = (name) => join(fixturesDir, "psd", name);
const pngFixture = psdFixture("agpsd--smart-object.expected.png");

function generate(folder, count, prefix) {
  execFileSync(generator, [folder, String(count), "400", "300", prefix]);
}

function buildLibrary(name) {
  const root = join(env.tmpDir, name);
  rmSync(root, { recursive: true, force: true });
  const fixtures = join(root, "Mockups", "Fixtures");
  mkdirSync(fixtures, { recursive: true });
  copyFileSync(psdFixture("agpsd--smart-object.psd"), join(fixtures, "smart-object.psd"));
  copyFileSync(psdFixture("webtoon--example.psd"), join(fixtures, "webtoon.psd"));
  writeFileSync(join(fixtures, "not-a-psd.psd"), "plain text, not a document");
  generate(join(root, "Mockups", "Generated"), 2, "tee");
  mkdirSync(join(root, "Designs"), { recursive: true });
  mkdirSync(join(root, "Mockup images"), { recursive: true });
  return root;
}

// Points the settings at a library root and waits for the page's store to finish its pass.
async function scanLibrary(driver, libraryRoot, { countScans = true } = {}) {
  const reply = await inPage(
    driver,
    `async (t, a) => {
      const settings = await t.adapter.readSettings();
      await t.adapter.writeSettings({ ...settings, libraryRoot: a.libraryRoot });
      const real = t.adapter.scanPsdTemplate;
      const scanned = [];
      t.adapter.scanPsdTemplate = async (file) => { scanned.push(file.path); return await real(file); };
      const store = t.libraryStoreFor(t.adapter);
      const done = new Promise((resolve) => {
        const stop = store.subscribe(() => {
          const s = store.getState();
          if (s.libraryRoot === a.libraryRoot && s.phase === "idle" && s.listingRun > 0) { stop(); resolve(); }
        });
      });
      store.setRoots(a.libraryRoot);
      await done;
      t.adapter.scanPsdTemplate = real;
      const s = store.getState();
      const scans = {};
      for (const [path, r] of Object.entries(s.scans)) {
        scans[path.slice(a.libraryRoot.length + 1)] = { status: r.status, placements: r.placements.length, reason: r.unsupportedReason ?? null };
      }
      return { sets: s.sets.map((x) => x.name), scans, scanned: scanned.map((p) => p.slice(a.libraryRoot.length + 1)).sort(), error: s.error };
    }`,
    { libraryRoot, countScans },
  );
  assert.ok(reply.value, `the page failed: ${reply.rejected}`);
  return reply.value;
}

function scanCacheFile() {
  return JSON.parse(readFileSync(join(env.appDataDir, "library-scan-cache.json"), "utf8"));
}

describe("library services", () => {
  let driver;
  let library;
  before(async () => {
    library = buildLibrary("library-a");
    driver = await startApp();
    assert.equal(await waitForPage(driver), "main");
  });
  after(async () => {
    await stopApp(driver);
  });

  it("lists and scans a library, caches the scans across a restart and rescans only a touched PSD", async () => {
    const first = await scanLibrary(driver, library);
    assert.deepEqual(first.sets, ["Fixtures", "Generated"]);
    assert.equal(first.error, "");
    const scans = first.scans;
    assert.deepEqual(scans["Mockups/Generated/tee-1.psd"], { status: "usable", placements: 2, reason: null });
    assert.deepEqual(scans["Mockups/Generated/tee-2.psd"], { status: "usable", placements: 2, reason: null });
    assert.equal(scans["Mockups/Fixtures/smart-object.psd"].status, "usable");
    assert.deepEqual(scans["Mockups/Fixtures/not-a-psd.psd"], { status: "unsupported", placements: 0, reason: "File is not a valid PSD" });
    assert.equal(scans["Mockups/Fixtures/webtoon.psd"].status, "unsupported");
    assert.match(scans["Mockups/Fixtures/webtoon.psd"].reason, /effects|shadow/i);
    assert.equal(first.scanned.length, 5);
    const cache = scanCacheFile();
    assert.equal(cache.version, 2);
    assert.equal(Object.keys(cache.entries).filter((p) => p.startsWith(library)).length, 5);

    await stopApp(driver);
    driver = await startApp();
    assert.equal(await waitForPage(driver), "main");
    const warm = await scanLibrary(driver, library);
    assert.deepEqual(warm.scanned, [], "nothing is scanned again after a restart");
    assert.deepEqual(warm.scans, scans);

    const touched = join(library, "Mockups", "Generated", "tee-2.psd");
    const later = new Date(statSync(touched).mtimeMs + 5000);
    utimesSync(touched, later, later);
    const refreshed = await inPage(
      driver,
      `async (t) => {
        const real = t.adapter.scanPsdTemplate;
        const scanned = [];
        t.adapter.scanPsdTemplate = async (file) => { scanned.push(file.name); return await real(file); };
        await t.libraryStoreFor(t.adapter).refreshMockups();
        t.adapter.scanPsdTemplate = real;
        return scanned;
      }`,
    );
    assert.deepEqual(refreshed.value, ["tee-2.psd"]);
  });

  it("leaves no result of the old root after a change of root mid-scan, and reports bad roots and vanished PSDs", async () => {
    const other = join(env.tmpDir, "library-b");
    rmSync(other, { recursive: true, force: true });
    generate(join(other, "Mockups", "Only"), 1, "solo");
    const fresh = buildLibrary("library-c");
    const reply = await inPage(
      driver,
      `async (t, a) => {
        const store = t.libraryStoreFor(t.adapter);
        // Settles once a listing of that root has run and ended.
        const idle = (root) => new Promise((resolve) => {
          const before = store.getState().listingRun;
          const check = () => { const s = store.getState(); if (s.libraryRoot === root && s.listingRun > before && s.phase === "idle") { stop(); resolve(); } };
          const stop = store.subscribe(check);
        });
        store.setRoots(a.fresh);
        await new Promise((r) => setTimeout(r, 0));
        const settled = idle(a.other);
        store.setRoots(a.other);
        await settled;
        await new Promise((r) => setTimeout(r, 500));
        const paths = Object.keys(store.getState().scans);
        const missing = await t.adapter.scanPsdTemplate({ path: a.fresh + "/Mockups/Generated/gone.psd", name: "gone.psd", sizeBytes: 1, modifiedMs: 1 }).then(() => null, (e) => String(e.message ?? e));
        const badRoot = a.other + "/nope";
        const failed = idle(badRoot);
        store.setRoots(badRoot);
        await failed;
        return { paths, missing, error: store.getState().error };
      }`,
      { fresh, other },
    );
    assert.ok(reply.value, reply.rejected);
    assert.deepEqual(reply.value.paths, [join(other, "Mockups", "Only", "solo-1.psd")]);
    assert.match(reply.value.missing, /^Cannot read the file ".*gone\.psd": No such file or directory$/);
    assert.equal(reply.value.error, "Library scan failed: Library root does not exist");
  });

  it("hands an injected drop to onDroppedFiles once, in CSS pixels at any zoom, and imports it", async () => {
    const dropped = join(env.tmpDir, "dropped");
    rmSync(dropped, { recursive: true, force: true });
    generate(join(dropped, "Shirts"), 2, "shirt");
    copyFileSync(pngFixture, join(dropped, "Shirts", "art.png"));
    writeFileSync(join(dropped, "readme.txt"), "not for the library");
    const reply = await inPage(
      driver,
      `async (t, a) => {
        const events = [];
        const stop = t.adapter.onDroppedFiles((e) => events.push(e));
        await t.invoke("__zoom", { level: 1.25 });
        await t.invoke("__drop", { type: "over", x: 250, y: 125 });
        await t.invoke("__drop", { type: "drop", x: 250, y: 125, paths: [a.dropped] });
        await t.invoke("__drop", { type: "leave" });
        await new Promise((r) => setTimeout(r, 300));
        await t.invoke("__zoom", { level: 1 });
        stop();
        const drops = events.filter((e) => e.type === "drop");
        const states = [];
        const outcome = await t.runLibraryImport({
          adapter: t.adapter, libraryRoot: a.library, sourcePaths: drops[0].paths, debugScope: "library.import",
          onState: (s) => states.push(s.phase + ":" + s.processed),
        });
        const added = outcome.copied.map((c) => c.item);
        return { events, states, summary: t.importSummaryText({ added, failed: outcome.errors.length, skipped: outcome.skipped.length }), copied: outcome.copied.map((c) => c.path) };
      }`,
      { dropped, library },
    );
    assert.ok(reply.value, reply.rejected);
    const { events, states, summary, copied } = reply.value;
    assert.deepEqual(events, [
      { type: "over", x: 200, y: 100 },
      { type: "drop", paths: [dropped], x: 200, y: 100 },
      { type: "leave" },
    ]);
    assert.equal(summary, "2 mockups and 1 design added. 1 file skipped.");
    assert.equal(states.at(-1), "complete:3");
    assert.equal(copied.length, 3);
    for (const path of copied) assert.ok(existsSync(path), path);
  });

  it("keeps collections in collections.json through renames, and never loses a corrupt file", async () => {
    const collectionsFile = join(library, "collections.json");
    const listed = join(library, "Mockups", "Generated", "tee-1.psd");
    const reply = await inPage(
      driver,
      `async (t, a) => {
        const c = t.collections;
        let value = await t.adapter.readLibraryCollections(a.library);
        value = c.create_collection(value, "Shirts", "shirts");
        value = c.add_to_collection(value, "shirts", ["Generated/tee-1.psd"]);
        value = c.create_collection(value, "Mugs", "mugs");
        value = c.rename_collection(value, "mugs", "Mugs and cups");
        await t.adapter.writeLibraryCollections(a.library, value);
        const renamed = await t.adapter.renameLibraryMockup(a.library, a.listed, "tee-one.psd");
        return { renamed, read: await t.adapter.readLibraryCollections(a.library) };
      }`,
      { library, listed },
    );
    assert.ok(reply.value, reply.rejected);
    const stored = JSON.parse(readFileSync(collectionsFile, "utf8"));
    assert.deepEqual(stored, {
      version: 1,
      collections: [
        { id: "shirts", name: "Shirts", psds: ["Generated/tee-one.psd"] },
        { id: "mugs", name: "Mugs and cups", psds: [] },
      ],
    });
    assert.deepEqual(reply.value.read, stored);

    const before = readFileSync(collectionsFile);
    const unlisted = await inPage(
      driver,
      `async (t, a) => await t.adapter.renameLibraryMockup(a.library, a.path, "tee-two.psd")`,
      { library, path: join(library, "Mockups", "Generated", "tee-2.psd") },
    );
    assert.ok(unlisted.value, unlisted.rejected);
    assert.deepEqual(readFileSync(collectionsFile), before, "an unlisted rename leaves the file's bytes alone");

    // A failing collections write: the rename still succeeds, and the failure is logged.
    const failing = await inPage(
      driver,
      `async (t, a) => {
        const realFetch = window.fetch;
        window.fetch = (url, init) => String(url).endsWith("/write_library_collections")
          ? Promise.resolve(new Response(JSON.stringify("Failed to write collections: disk full"), { status: 400, headers: { "X-Reply-Kind": "error" } }))
          : realFetch(url, init);
        try {
          return await t.adapter.renameLibraryMockup(a.library, a.path, "tee-1.psd");
        } finally {
          window.fetch = realFetch;
        }
      }`,
      { library, path: join(library, "Mockups", "Generated", "tee-one.psd") },
    );
    assert.equal(failing.value, join(library, "Mockups", "Generated", "tee-1.psd"));
    assert.deepEqual(readFileSync(collectionsFile), before);

    // A corrupt file: reading fails with its sentence, a rename leaves the bytes as they are.
    writeFileSync(collectionsFile, "{ not json");
    const corrupt = await inPage(
      driver,
      `async (t, a) => {
        const read = await t.adapter.readLibraryCollections(a.library).then(() => "read", (e) => e.message);
        const renamed = await t.adapter.renameLibraryMockup(a.library, a.path, "tee-one.psd");
        return { read, renamed };
      }`,
      { library, path: join(library, "Mockups", "Generated", "tee-1.psd") },
    );
    assert.ok(corrupt.value, corrupt.rejected);
    assert.match(corrupt.value.read, /^collections\.json is not valid JSON \(.+\)$/);
    assert.equal(readFileSync(collectionsFile, "utf8"), "{ not json");
    // the page's log lines reach the file a little after the calls return
    await waitUntil(() => readDebugEvents(env.appDataDir, "adapter.collections.referenceUpdateFailed").length === 2, "both failures logged");
  });

  it("fills the thumbnail cache, answers a cached thumbnail by asset URL, and goes on after a request that never answers", async () => {
    // Outside the library, so no page has asked for these thumbnails before.
    const extra = join(env.tmpDir, "thumbs");
    rmSync(extra, { recursive: true, force: true });
    generate(extra, 3, "thumb");
    const more = ["thumb-1.psd", "thumb-2.psd", "thumb-3.psd"].map((name) => {
      const path = join(extra, name);
      const s = statSync(path);
      return { path, name, sizeBytes: s.size, modifiedMs: Math.floor(s.mtimeMs) };
    });
    const reply = await inPage(
      driver,
      `async (t, a) => {
        const size = (url) => new Promise((resolve, reject) => {
          const img = new Image();
          img.onload = () => resolve([img.naturalWidth, img.naturalHeight]);
          img.onerror = () => reject("image did not load: " + url);
          img.src = url;
        });
        const file = a.more[2];
        const first = await t.adapter.getTemplateThumbnail(file);
        const firstSize = await size(first);
        let second = null;
        for (let i = 0; i < 50 && !(second && second.startsWith("asset:")); i++) {
          await new Promise((r) => setTimeout(r, 100));
          second = await t.adapter.getTemplateThumbnail(file);
        }
        const secondSize = await size(second);

        // A thumbnail worker that swallows the first request.
        const client = t.thumbnailClient;
        const timeout = client.timeoutMs;
        let swallowed = false;
        client.useWorkerFactory(() => {
          const real = new t.EngineChannel("thumbnail");
          const fake = {
            onmessage: null, onerror: null,
            postMessage(message, transfer) { if (!swallowed) { swallowed = true; return; } real.postMessage(message, transfer); },
            terminate() { real.terminate(); },
          };
          real.onmessage = (e) => fake.onmessage && fake.onmessage(e);
          real.onerror = (e) => fake.onerror && fake.onerror(e);
          return fake;
        });
        client.timeoutMs = 1500;
        const stuck = t.adapter.getTemplateThumbnail(a.more[0]).then(() => "answered", (e) => e.message);
        const next = t.adapter.getTemplateThumbnail(a.more[1]);
        const outcome = await stuck;
        const nextSize = await size(await next);
        client.timeoutMs = timeout;
        client.useWorkerFactory(() => new t.EngineChannel("thumbnail"));
        return { first: first.slice(0, 5), firstSize, second: second.slice(0, 18), secondSize, outcome, nextSize };
      }`,
      { more },
    );
    assert.ok(reply.value, reply.rejected);
    assert.deepEqual(reply.value, {
      first: "blob:",
      firstSize: [320, 240],
      second: "asset://localhost/",
      secondSize: [320, 240],
      outcome: "Thumbnail worker failed",
      nextSize: [320, 240],
    });
    assert.ok(readdirSync(join(env.appDataDir, "thumbnails")).some((n) => n.endsWith(".jpg")));
  });

  it("saves a created PSD into the library once, answers dialogs from the test queue, and serves only allowed files", async () => {
    const outside = join(env.tmpDir, "outside");
    rmSync(outside, { recursive: true, force: true });
    mkdirSync(outside, { recursive: true });
    copyFileSync(pngFixture, join(outside, "picked.png"));
    copyFileSync(pngFixture, join(outside, "secret.png"));
    writeFileSync(join(library, "Designs", "notes.txt"), "text");
    const psdBytes = [...readFileSync(join(library, "Mockups", "Fixtures", "smart-object.psd"))];
    const reply = await inPage(
      driver,
      `async (t, a) => {
        const bytes = new Uint8Array(a.psdBytes);
        const saved = await t.adapter.savePsd(bytes, "library", " Tote ");
        const again = await t.adapter.savePsd(bytes, "library", "Tote").then(() => "saved twice", (e) => String(e.message ?? e));
        const validated = await t.adapter.validateSavedPsd({ path: saved.path, name: "Tote.psd" }).then((r) => r.status, (e) => "failed: " + (e.message ?? e));

        await t.invoke("__dialog_requests");
        await t.invoke("__dialog_answers", { answers: [[a.picked], null] });
        const picked = await t.adapter.pickDesignFiles({ defaultPath: a.outside });
        const cancelled = await t.adapter.pickLibraryImportSources("folders");
        const requests = await t.invoke("__dialog_requests");
        const size = await new Promise((resolve) => {
          const img = new Image();
          img.onload = () => resolve(img.naturalWidth);
          img.onerror = () => resolve(0);
          img.src = picked[0].previewUrl;
        });
        const status = async (path) => (await fetch(t.adapter.previewUrlForPath(path))).status;
        return {
          saved, again, validated, picked: picked.map((p) => [p.name, p.path]), cancelled, requests, size,
          secret: await status(a.secret), passwd: await status("/etc/passwd"), text: await status(a.text),
          libraryPsd: await status(saved.path),
          type: (await fetch(t.adapter.previewUrlForPath(a.picked))).headers.get("content-type"),
        };
      }`,
      {
        psdBytes,
        outside,
        picked: join(outside, "picked.png"),
        secret: join(outside, "secret.png"),
        text: join(library, "Designs", "notes.txt"),
      },
    );
    assert.ok(reply.value, reply.rejected);
    const v = reply.value;
    const created = join(library, "Mockups", "Created", "Tote.psd");
    assert.deepEqual(v.saved, { path: created, message: "Saved to:", revealPath: created });
    assert.deepEqual(readFileSync(created), readFileSync(join(library, "Mockups", "Fixtures", "smart-object.psd")));
    assert.notEqual(v.again, "saved twice");
    assert.equal(v.again, "Output target already exists");
    assert.deepEqual(readdirSync(join(library, "Mockups", "Created")), ["Tote.psd"], "nothing else written");
    assert.equal(v.validated, "usable");
    assert.deepEqual(v.picked, [["picked.png", join(outside, "picked.png")]]);
    assert.deepEqual(v.cancelled, []);
    assert.deepEqual(v.requests, [
      {
        kind: "open", title: "", defaultPath: outside, multiple: true, directory: false,
        filters: [{ name: "Design images", extensions: ["png", "jpg", "jpeg", "webp", "svg"] }],
      },
      { kind: "open", title: "", defaultPath: null, multiple: true, directory: true, filters: [] },
    ]);
    assert.ok(v.size > 0, "the picked design shows in an <img>");
    assert.equal(v.type, "image/png");
    assert.deepEqual([v.secret, v.passwd, v.text, v.libraryPsd], [403, 403, 403, 200]);
  });

  it("reaches the creator's PSD writer through its client: composites, capability errors and plain errors", async () => {
    const reply = await inPage(
      driver,
      `async (t) => {
        const client = new t.CreatorPsdWorkerClient();
        const raster = () => ({ data: new Uint8Array(4 * 4 * 4).fill(200), width: 4, height: 4 });
        const background = raster();
        const composite = await client.composite({ width: 4, height: 4, background, placements: [] });
        const encoded = await client.encode({ width: 4, height: 4, background: raster(), placements: [] }).then(
          (bytes) => String.fromCharCode(...bytes.slice(0, 4)),
          (e) => e.name + ": " + e.message,
        );
        const bad = await client.composite({ width: 4, height: 4, background: { data: new Uint8Array(4), width: 1, height: 1 }, placements: [] })
          .then(() => "composited", (e) => e.name + ": " + e.message);
        return { size: [composite.width, composite.height], bytes: [...composite.data.slice(0, 4)], taken: background.data.byteLength, encoded, bad };
      }`,
    );
    assert.ok(reply.value, reply.rejected);
    assert.deepEqual(reply.value.size, [4, 4]);
    assert.deepEqual(reply.value.bytes, [200, 200, 200, 200]);
    assert.equal(reply.value.taken, 0, "the background's buffer was handed over");
    assert.equal(reply.value.encoded, "PsdCapabilityError: At least one placement is required before saving a PSD");
    assert.equal(reply.value.bad, "Error: The background is not of the composite's size.");
  });
});
