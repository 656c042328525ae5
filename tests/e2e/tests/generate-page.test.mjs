// The Generate page over the real executable: choosing designs and mockups, a batch rendered
// with its skeletons, previews, write stage and progress, the files named on disk and listed by
// the results wall; placements in odometer order and every blocker; collections and a PSD
// dropped from outside; chunks with pause, cancel, failures and deleting results; bad input;
// screenshots before, during and after a batch in light and dark.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, readdirSync, renameSync, rmSync, unlinkSync, writeFileSync } from "node:fs";
import { join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, describe, it } from "node:test";
import { appWithOwnData, env, inPage, screenshot, startApp, stopApp, waitForPage } from "../lib/app.mjs";
import { dropFiles, waitFor } from "../lib/library.mjs";
import { openGenerate, pauseAfter, renderedFiles, waitPaused } from "../lib/generate.mjs";

const repo = resolve(fileURLToPath(new URL("../../..", import.meta.url)));
const makeMockup = process.env.WENDELARK_MAKE_MOCKUP || join(repo, "build/make_mockup");

function buildLibrary(dir) {
  rmSync(dir, { recursive: true, force: true });
  const tees = join(dir, "Library", "Mockups", "Tees");
  mkdirSync(tees, { recursive: true });
  execFileSync(makeMockup, [join(tees, "tee-a.psd"), "400", "plain"]);
  execFileSync(makeMockup, [join(tees, "tee-b.psd"), "400", "perspective"]);
  execFileSync(makeMockup, [join(tees, "tee-c.psd"), "400", "plain"]);
  writeFileSync(join(tees, "broken.psd"), "plain text, not a document");
  const pairs = join(dir, "Library", "Mockups", "Pairs");
  mkdirSync(pairs, { recursive: true });
  execFileSync(makeMockup, [join(pairs, "two.psd"), "400", "plain,warped"]);
  const art = join(dir, "Library", "Designs", "Art");
  mkdirSync(art, { recursive: true });
  for (const [i, n] of ["alpha", "bravo", "charlie", "xray", "yankee"].entries()) execFileSync(makeMockup, ["--design", join(art, `${n}.png`), "160", "120", String(i + 1)]);
  const outside = join(dir, "outside");
  mkdirSync(outside, { recursive: true });
  execFileSync(makeMockup, [join(outside, "outside.psd"), "400", "plain"]);
  const small = join(dir, "Library", "Mockups", "Small");
  mkdirSync(small, { recursive: true });
  execFileSync(makeMockup, [join(small, "small.psd"), "160", "plain"]);
  const out = join(dir, "out");
  mkdirSync(out, { recursive: true });
  return { library: join(dir, "Library"), tees, pairs, art, outside, out };
}

const appWith = (dir, settings) => appWithOwnData(dir, settings).wrapper;

const click = (driver, css) => driver.executeScript(`const e = document.querySelector(arguments[0]); if (!e) throw new Error("no " + arguments[0]); e.click();`, css);
const text = (driver, css) => driver.executeScript(`return document.querySelector(arguments[0])?.textContent ?? null`, css);

async function clickButton(driver, name, scope = "") {
  const el = await waitFor(
    driver,
    `const root = arguments[1] ? document.querySelector(arguments[1]) : document;
     return root && [...root.querySelectorAll("button")].find((b) => b.offsetParent !== null && !b.closest("[hidden]") && !b.disabled && (b.getAttribute("aria-label") === arguments[0] || b.textContent.trim() === arguments[0]));`,
    [name, scope],
  );
  await driver.executeScript(`arguments[0].click()`, el);
}

async function expectMessage(driver, sentence) {
  await waitFor(driver, `return document.querySelector('[data-testid="generate-message"]')?.textContent === arguments[0]`, [sentence], 10000, `message ${sentence}`).catch(async (e) => {
    throw new Error(`${e.message}; shown: ${await text(driver, '[data-testid="generate-message"]')}`);
  });
}

/** Sets the mockup selection to exactly these file names, through the rows. */
async function selectMockups(driver, names) {
  const deselect = await driver.executeScript(`return [...document.querySelectorAll('[data-testid="generate-selected-mockup"]')].length`);
  if (deselect) await clickButton(driver, "Delete all", '[data-testid="generate-selected-mockups"]');
  for (const n of names) await click(driver, `[data-testid="generate-mockup-row"][aria-label="${n}"]`);
  await waitFor(driver, `return document.querySelectorAll('[data-testid="generate-selected-mockup"]').length === arguments[0]`, [names.length]);
}

async function clearDesigns(driver) {
  const any = await driver.executeScript(`return document.querySelectorAll('[data-testid="generate-design-chip"]').length + document.querySelectorAll('.generate-design-tile.selected').length`);
  if (any) await clickButton(driver, "Delete all", '[data-testid="generate-design-strip"]');
}

async function clickDesigns(driver, names) {
  for (const n of names) await click(driver, `[data-testid="generate-design-tile"][aria-label="${n}"]`);
}

/** Records in the page what the results dialog showed during the run. */
async function watchRun(driver) {
  await driver.executeScript(`
    const seen = (window.__runSeen = { skeleton: 0, preview: 0, queued: 0, writeStage: 0, progressRow: 0, statuses: [] });
    const look = () => {
      if (document.querySelector('[data-testid="generate-result-skeleton"]')) seen.skeleton++;
      for (const t of document.querySelectorAll('[data-testid="generate-result-tile"]')) {
        if (t.dataset.status === "preview") seen.preview++;
        if (t.dataset.status === "queued") seen.queued++;
      }
      if (document.querySelector('[data-testid="generate-stage"][data-stage="write"]')) seen.writeStage++;
      if (document.querySelector('[data-testid="generate-progress-row"]')) seen.progressRow++;
      const stage = document.querySelector('[data-testid="generate-stage"]')?.textContent ?? "";
      if ((window.__chunks?.length ?? 0) >= 2 && stage.includes("nothing written")) seen.lateNothing = (seen.lateNothing ?? 0) + 1;
      if (stage.includes("files already written are kept")) seen.keptText = (seen.keptText ?? 0) + 1;
      const shader = document.querySelector('[data-testid="results-shader"]')?.dataset.state;
      if (shader) (seen.shader ??= {})[shader] = true;
    };
    window.__runObserver?.disconnect();
    window.__runObserver = new MutationObserver(look);
    window.__runObserver.observe(document.body, { subtree: true, childList: true, attributes: true });
  `);
}

/** Wraps the page adapter's staged render to count chunks (the page looks the operation up per chunk). */
async function countChunks(driver) {
  await inPage(
    driver,
    `async (t) => {
      const a = t.adapter;
      if (!a.__original) a.__original = a.renderJobsStaged;
      window.__chunks = [];
      a.renderJobsStaged = async (jobs, presets, handlers) => {
        window.__chunks.push({ size: jobs.length, append: handlers?.append === true, done: false, compression: presets[0]?.compression });
        const entry = window.__chunks.at(-1);
        try {
          return await a.__original(jobs, presets, handlers);
        } finally {
          entry.done = true;
          // a pause pressed right as a chunk ends must hold the next chunk
          if (window.__pauseAfterChunk === window.__chunks.length) {
            [...document.querySelectorAll('[data-testid="generate-results"] button')].find((b) => b.textContent.trim() === "Pause")?.click();
          }
        }
      };
      return true;
    }`,
  );
}

/** The results dialog's failure groups: message and count. */
const failureGroups = (driver) =>
  driver.executeScript(
    `return [...document.querySelectorAll('[data-testid="render-failure-group"]')].map((g) => ({ message: g.querySelector(".render-failure-message").textContent, count: Number(g.dataset.count), files: [...g.querySelectorAll('[data-testid="render-failure-file"]')].map((l) => l.dataset.tooltip) }))`,
  );

/**
 * Presses Pause at the first preview and again at the first written file, so a run that takes
 * a fraction of a second still stays long enough in each stage for the page to show it.
 */
async function holdAtStages(driver) {
  await inPage(
    driver,
    `async (t) => {
      const a = t.adapter;
      if (!a.__unheld) a.__unheld = a.renderJobsStaged;
      const pause = () => [...document.querySelectorAll('[data-testid="generate-results"] button')].find((b) => b.textContent.trim() === "Pause")?.click();
      let previewed = false;
      let written = false;
      a.renderJobsStaged = (jobs, presets, handlers) =>
        a.__unheld(jobs, presets, {
          ...handlers,
          onPreview: (item) => {
            handlers?.onPreview?.(item);
            if (!previewed) (previewed = true), pause();
          },
          onWritten: (record) => {
            handlers?.onWritten?.(record);
            if (!written) (written = true), pause();
          },
        });
    }`,
  );
}

async function resumeWhen(driver, condition) {
  await waitFor(driver, condition);
  await clickButton(driver, "Resume", '[data-testid="generate-results"]');
}

async function renderAndWait(driver) {
  await click(driver, '[data-testid="generate-render-button"]');
  await waitFor(driver, `return !!document.querySelector('[data-testid="generate-results"]')`);
  await waitForRunEnd(driver);
}

async function waitForRunEnd(driver) {
  await waitFor(driver, `return document.querySelector('[data-testid="generate-render-button"]')?.textContent.includes("Render") && !document.querySelector('[data-testid="generate-render-button"]').textContent.includes("Rendering")`, [], 600000);
}

const tileStates = (driver) =>
  driver.executeScript(`return [...document.querySelectorAll('[data-testid="generate-result-tile"]')].map((t) => ({ id: t.dataset.itemId, status: t.dataset.status, path: t.dataset.outputPath }))`);

async function closeResults(driver) {
  await clickButton(driver, "Done", '[data-testid="generate-results"]');
  await waitFor(driver, `return !document.querySelector('[data-testid="generate-results"]')`);
}

async function dropOn(driver, css, paths) {
  const rect = await driver.executeScript(`const r = document.querySelector(arguments[0]).getBoundingClientRect(); return { x: r.left + r.width / 2, y: r.top + Math.min(r.height / 2, 30) }`, css);
  await dropFiles(driver, paths, { x: Math.round(rect.x), y: Math.round(rect.y) });
}

/** A screenshot in the run's artifacts, also kept in GENERATE_SHOTS_DIR when that is set. */
async function shot(driver, name) {
  const png = await screenshot(driver, name);
  if (process.env.GENERATE_SHOTS_DIR) writeFileSync(join(process.env.GENERATE_SHOTS_DIR, `${name}.png`), png);
}

async function setTheme(driver, dark) {
  await driver.executeScript(`document.documentElement.classList.toggle("dark", arguments[0])`, dark);
}

describe("generate page", () => {
  let driver;
  let lib;
  const dir = join(env.tmpDir, "generate-page");

  before(async () => {
    lib = buildLibrary(dir);
    driver = await startApp({ binary: appWith(dir, { libraryRoot: lib.library, outputRoot: lib.out }) });
    assert.equal(await waitForPage(driver), "main");
    await openGenerate(driver);
  });
  after(async () => stopApp(driver));

  it("renders 2 mockups × 3 designs with skeletons, previews, the write stage and progress, names the 6 files and lists them on the results wall", async () => {
    // the first listing selects every usable PSD by itself
    await waitFor(driver, `return document.querySelector('[data-testid="generate-mockups-count"]')?.textContent === "5 of 5"`);
    const captions = await driver.executeScript(`return Object.fromEntries([...document.querySelectorAll('[data-testid="generate-mockup-row"]')].map((r) => [r.getAttribute("aria-label"), r.querySelector(".mockup-card-caption").textContent]))`);
    assert.equal(captions["tee-a.psd"], "Tees · 1 smart object");
    assert.equal(captions["two.psd"], "Pairs · 2 smart objects");
    assert.equal(captions["broken.psd"], "File is not a valid PSD");
    assert.equal(await driver.executeScript(`return [...document.querySelectorAll('[data-testid="generate-mockup-row"]')].at(-1).getAttribute("aria-label")`), "broken.psd");

    await selectMockups(driver, ["tee-a.psd", "tee-b.psd"]);
    await clickDesigns(driver, ["alpha.png", "bravo.png", "charlie.png"]);
    assert.equal(await text(driver, '[data-testid="generate-designs-count"]'), "3 of 5");
    const tooltip = await driver.executeScript(`return document.querySelector('[data-testid="generate-render-button"]').dataset.tooltip`);
    assert.match(tooltip, /^3 designs × 2 mockups 6 images · ~\d+ s$/);
    await shot(driver, "generate-before-light");
    await setTheme(driver, true);
    await shot(driver, "generate-before-dark");
    await setTheme(driver, false);

    await watchRun(driver);
    await holdAtStages(driver);
    await click(driver, '[data-testid="generate-render-button"]');
    await resumeWhen(driver, `return !!document.querySelector('[data-testid="generate-result-tile"][data-status="preview"], [data-testid="generate-result-tile"][data-status="queued"]')`);
    await resumeWhen(driver, `return !!document.querySelector('[data-testid="generate-stage"][data-stage="write"]')`);
    // The last files may be written before a press on Render could land: only wait.
    await waitForRunEnd(driver);
    await inPage(driver, `async (t) => { t.adapter.renderJobsStaged = t.adapter.__unheld; }`);
    const seen = await driver.executeScript(`return window.__runSeen`);
    assert.ok(seen.skeleton > 0, "skeletons shown");
    assert.ok(seen.preview + seen.queued > 0, "previews shown before their write");
    assert.ok(seen.writeStage > 0, "the write stage shown");
    assert.ok(seen.progressRow > 0, "progress rows shown");
    const tiles = await tileStates(driver);
    assert.equal(tiles.length, 6);
    assert.ok(tiles.every((t) => t.status === "written"));
    assert.equal(await text(driver, '[data-testid="generate-results-count"]'), "6 images");
    assert.deepEqual(renderedFiles(lib.out), [
      "alpha/tees__tee-a.jpg",
      "alpha/tees__tee-b.jpg",
      "bravo/tees__tee-a.jpg",
      "bravo/tees__tee-b.jpg",
      "charlie/tees__tee-a.jpg",
      "charlie/tees__tee-b.jpg",
    ]);
    await waitFor(driver, `return [...document.querySelectorAll('.generate-result-img')].every((i) => i.complete && i.naturalWidth > 0)`);
    await shot(driver, "generate-after-light");
    await setTheme(driver, true);
    await shot(driver, "generate-after-dark");
    await setTheme(driver, false);
    await closeResults(driver);

    // the results wall lists them without a refresh
    await click(driver, '[data-testid="nav-library"]');
    await waitFor(driver, `return !!document.querySelector('[data-testid="nav-library-generated"]')`);
    await click(driver, '[data-testid="nav-library-generated"]');
    await waitFor(driver, `return document.querySelectorAll('[data-library-section="generated"] [data-marquee-key]').length === 6`);
    await click(driver, '[data-testid="nav-render"]');
    await waitFor(driver, `return !document.querySelector('.generate-view').closest("[hidden]")`);
  });

  it("renders a two-placement PSD in odometer order and names every blocker", async () => {
    await clearDesigns(driver);
    await selectMockups(driver, []);
    await click(driver, '[data-testid="generate-render-button"]');
    await expectMessage(driver, "Add at least one design image first.");

    await selectMockups(driver, ["two.psd"]);
    await waitFor(driver, `return document.querySelectorAll('[role="tab"][id^="generate-placement-"]').length === 2`);
    await clickDesigns(driver, ["alpha.png", "bravo.png"]);
    // the first design also fills the empty placement 2; take it out there again
    await click(driver, "#generate-placement-1");
    assert.equal(await text(driver, "#generate-placement-1 .generate-tab-count"), "1");
    await click(driver, `[data-testid="generate-design-tile"][aria-label="alpha.png"]`);
    await click(driver, '[data-testid="generate-render-button"]');
    await expectMessage(driver, "Select at least one design for Placement 2.");
    await clickDesigns(driver, ["charlie.png", "xray.png", "yankee.png"]);
    assert.equal(await text(driver, '[data-testid="generate-designs-count"]'), "3 of 5");
    const tooltip = await driver.executeScript(`return document.querySelector('[data-testid="generate-render-button"]').dataset.tooltip`);
    assert.match(tooltip, /^2 × 3 designs per placement · 1 mockup 6 images/);

    const before = new Set(renderedFiles(lib.out));
    await watchRun(driver);
    await renderAndWait(driver);
    const tiles = await tileStates(driver);
    assert.equal(tiles.length, 6);
    const order = tiles.map((t) => {
      const json = t.id.slice(t.id.indexOf("::[") + 2, t.id.lastIndexOf(":"));
      return JSON.parse(json)[1].map((id) => id.split("/").pop()[0]).join("");
    });
    assert.deepEqual(order, ["ac", "ax", "ay", "bc", "bx", "by"]);
    const made = renderedFiles(lib.out).filter((f) => !before.has(f));
    assert.equal(made.length, 6);
    assert.ok(made.every((f) => /__two\.jpg$/.test(f)), made.join(","));
    await closeResults(driver);

    // a selected PSD that turns unusable on a rescan blocks the run with a sentence
    await selectMockups(driver, ["tee-c.psd"]);
    writeFileSync(join(lib.tees, "tee-c.psd"), "no longer a document");
    await clickButton(driver, "Rescan");
    await waitFor(driver, `return document.querySelector('[data-testid="generate-mockup-row"][aria-label="tee-c.psd"]')?.classList.contains("unsupported") && document.querySelector('.generate-view').dataset.busy === "false"`);
    assert.equal(await text(driver, '[data-testid="generate-mockups-count"]'), "1 of 4");
    await click(driver, '[data-testid="generate-render-button"]');
    await expectMessage(driver, "None of the selected mockups can be rendered.");
    await selectMockups(driver, []);
    await click(driver, '[data-testid="generate-render-button"]');
    await expectMessage(driver, "Select at least one mockup.");
  });

  it("selects a collection's usable PSDs with notes, refuses an unusable library PSD dropped on the list, and renders a PSD dropped from outside", async () => {
    const collections = {
      version: 1,
      collections: [{ id: "col-favs", name: "Favs", psds: ["Tees/tee-a.psd", "Tees/broken.psd", "Tees/gone.psd"] }],
    };
    const r = await inPage(driver, `async (t, a) => { await t.adapter.writeLibraryCollections(a.root, a.value); return true; }`, { root: lib.library, value: collections });
    assert.ok(r.value, r.rejected);
    const chip = '[data-testid="generate-collection-chip"][data-collection-id="col-favs"]';
    await waitFor(driver, `return !!document.querySelector(arguments[0])`, [chip]);
    assert.equal(await driver.executeScript(`return document.querySelector(arguments[0]).dataset.tooltip`, chip), "Select the 1 mockup of “Favs” (1 unsupported PSD skipped, 1 missing)");
    await click(driver, chip);
    await waitFor(driver, `return document.querySelector(arguments[0]).getAttribute("aria-pressed") === "true"`, [chip]);
    assert.deepEqual(await driver.executeScript(`return [...document.querySelectorAll('[data-testid="generate-selected-mockup"]')].map((r) => r.dataset.path.split("/").pop())`), ["tee-a.psd"]);

    // a library PSD whose scan is unusable is not selected by a drop; its reason shows
    await dropOn(driver, '[data-testid="generate-selected-mockups"]', [join(lib.tees, "broken.psd")]);
    await waitFor(driver, `return document.querySelector('[data-testid="generate-message"]')?.textContent === "Adding broken.psd failed: File is not a valid PSD"`);

    await dropOn(driver, '[data-testid="generate-selected-mockups"]', [join(lib.outside, "outside.psd")]);
    await waitFor(driver, `return document.querySelectorAll('[data-testid="generate-selected-mockup"]').length === 2`);
    assert.equal(await driver.executeScript(`return document.querySelector('.generate-selected-row.temporary .generate-selected-set').textContent`), "Temporary batch");
    await clearDesigns(driver);
    await clickDesigns(driver, ["xray.png"]);
    const before = new Set(renderedFiles(lib.out));
    await renderAndWait(driver);
    const made = renderedFiles(lib.out).filter((f) => !before.has(f));
    assert.deepEqual(made.sort(), ["xray/outside__outside.jpg", "xray/tees__tee-a.jpg"]);
    await closeResults(driver);
  });

  it("renders with unsaved preset edits, and Update preset, New preset and Delete write export-formats.json", async () => {
    const formatsFile = join(dir, "data", "export-formats.json");
    const stored = () => JSON.parse(readFileSync(formatsFile, "utf8"));
    const list = (value) => (Array.isArray(value) ? value : value.presets ?? value.exportFormats ?? []);
    await selectMockups(driver, ["tee-a.psd"]);
    await clearDesigns(driver);
    await clickDesigns(driver, ["bravo.png"]);
    await click(driver, '[data-testid="export-settings-button"]');
    await waitFor(driver, `return !!document.querySelector('[data-testid="export-settings-panel"]')`);
    await clickButton(driver, "High", '[data-testid="export-settings-panel"]');
    await waitFor(driver, `return !!document.querySelector('[data-testid="unsaved-preset-note"]')`);
    await shot(driver, "generate-export-settings");
    await click(driver, '[data-testid="export-settings-done"]');
    await countChunks(driver);
    await renderAndWait(driver);
    assert.equal(await driver.executeScript(`return window.__chunks[0].compression`), "high", "the unsaved edit is rendered");
    await closeResults(driver);

    await click(driver, '[data-testid="export-settings-button"]');
    await click(driver, '[data-testid="update-preset"]');
    await waitFor(driver, `return !document.querySelector('[data-testid="unsaved-preset-note"]')`);
    await driver.wait(() => existsSync(formatsFile) && list(stored()).find((p) => p.id === "etsy-jpg-300")?.compression === "high", 10000, "Update preset writes the file");

    await click(driver, '[data-testid="new-preset"]');
    const field = await waitFor(driver, `return document.querySelector('[data-testid="new-preset-name"]')`);
    await driver.executeScript(
      `const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set; set.call(arguments[0], "Web JPG"); arguments[0].dispatchEvent(new Event("input", { bubbles: true }));`,
      field,
    );
    await click(driver, '[data-testid="save-preset"]');
    await waitFor(driver, `return document.querySelector('[data-testid="delete-preset"]')?.getAttribute("aria-label") === "Delete Web JPG"`);
    await driver.wait(() => list(stored()).some((p) => p.name === "Web JPG"), 10000, "New preset writes the file");
    const added = list(stored()).find((p) => p.name === "Web JPG");
    await click(driver, '[data-testid="delete-preset"]');
    await waitFor(driver, `return document.querySelector('[data-testid="delete-preset"]')?.getAttribute("aria-label") !== "Delete Web JPG"`);
    await driver.wait(() => !list(stored()).some((p) => p.id === added.id), 10000, "Delete writes the file");
    await click(driver, '[data-testid="export-settings-done"]');
  });

  it("runs 70 jobs as chunks of 32, 32 and 6 with a pause held between chunks, keeps written files on cancel and deletes a result's file", async () => {
    const many = join(lib.library, "Designs", "Many");
    mkdirSync(many, { recursive: true });
    for (let i = 1; i <= 70; i++) execFileSync(makeMockup, ["--design", join(many, `m${String(i).padStart(2, "0")}.png`), "48", "48", String(i)]);
    await clickButton(driver, "Refresh design library");
    await waitFor(driver, `return document.querySelectorAll('[data-testid="generate-design-tile"]').length === 75`);
    await selectMockups(driver, ["small.psd"]);
    await clearDesigns(driver);
    await inPage(driver, `async () => { const i = document.querySelector('input[aria-label="Search designs"]'); const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set; set.call(i, "m"); i.dispatchEvent(new Event("input", { bubbles: true })); return true; }`);
    await clickButton(driver, "Select all");
    await waitFor(driver, `return document.querySelector('[data-testid="generate-designs-count"]').textContent.startsWith("70 of")`);
    await countChunks(driver);

    const before = renderedFiles(lib.out).length;
    await driver.executeScript(`window.__pauseAfterChunk = 1`);
    await click(driver, '[data-testid="generate-render-button"]');
    // paused as the first chunk ends: the next chunk waits for Resume
    await waitFor(driver, `return window.__chunks.length === 1 && window.__chunks[0].done`, [], 600000);
    await waitFor(driver, `return document.querySelector('[data-testid="generate-status"]')?.textContent === "Paused — the current file finishes, then the batch waits."`);
    await shot(driver, "generate-during-light");
    await setTheme(driver, true);
    await shot(driver, "generate-during-dark");
    await setTheme(driver, false);
    assert.equal(await driver.executeScript(`return window.__chunks.length`), 1, "the next chunk waits while paused");
    assert.equal(await driver.executeScript(`return document.querySelector('[data-testid="results-shader"]')?.dataset.state`), "idle", "the dots rest while paused");
    assert.equal(renderedFiles(lib.out).length, before + 32);
    assert.equal(
      await driver.executeScript(`return document.querySelector('[data-testid="generate-results"] button.danger').dataset.tooltip`),
      "Stop the batch. Files already written are kept.",
    );
    await watchRun(driver);
    // Held again at the second chunk's first preview, so its rendering stage is shown however
    // fast the machine renders the chunk.
    await pauseAfter(driver, "preview", 1);
    await clickButton(driver, "Resume", '[data-testid="generate-results"]');
    await waitFor(driver, `return window.__chunks.length >= 2`);
    await waitPaused(driver, 120000);
    await clickButton(driver, "Resume", '[data-testid="generate-results"]');
    await waitFor(driver, `return !document.querySelector('[data-testid="generate-render-button"]').textContent.includes("Rendering")`, [], 900000);
    const seen = await driver.executeScript(`return window.__runSeen`);
    assert.ok(!seen.lateNothing && seen.keptText > 0, JSON.stringify(seen));
    assert.ok(seen.shader?.running, "the dots run while rendering");
    assert.deepEqual(await driver.executeScript(`return window.__chunks.map((c) => [c.size, c.append])`), [
      [32, false],
      [32, true],
      [6, true],
    ]);
    assert.equal(renderedFiles(lib.out).length, before + 70);

    // deleting a written result removes its file
    const tile = (await tileStates(driver)).find((t) => t.status === "written");
    assert.ok(existsSync(tile.path));
    await driver.executeScript(`document.querySelector('[data-testid="generate-result-tile"][data-item-id="' + CSS.escape(arguments[0]) + '"] .generate-result-delete').click()`, tile.id);
    await waitFor(driver, `return !document.querySelector('[data-testid="generate-result-tile"][data-item-id="' + CSS.escape(arguments[0]) + '"]')`, [tile.id]);
    await waitFor(driver, `return document.querySelector('[data-testid="generate-results-count"]').textContent === "69 images · 1 deleted"`);
    assert.ok(!existsSync(tile.path), "the file is gone");

    // cancel while the first chunk writes: what was written stays, the rest is "cancelled". The run
    // is held by a pause at its first written file; else a fast machine writes the whole chunk
    // before the click lands, and the chunks never started are not items of the run.
    const beforeCancel = renderedFiles(lib.out).length;
    await driver.executeScript(`window.__pauseAfterChunk = 0`);
    await pauseAfter(driver, "written", 1);
    await click(driver, '[data-testid="generate-render-button"]');
    await waitPaused(driver, 120000);
    await waitFor(driver, `return window.__chunks.length === 4 && !!document.querySelector('[data-testid="generate-result-tile"][data-status="written"]')`, [], 600000);
    await clickButton(driver, "Cancel", '[data-testid="generate-results"]');
    await waitFor(driver, `return !document.querySelector('[data-testid="generate-render-button"]').textContent.includes("Rendering")`, [], 600000);
    assert.equal(await driver.executeScript(`return window.__chunks.length`), 4, "no chunk after the cancel");
    const kept = renderedFiles(lib.out).length - beforeCancel;
    assert.ok(kept >= 1 && kept < 70, `kept ${kept}`);
    assert.equal(await driver.executeScript(`return document.querySelectorAll('[data-testid="generate-result-tile"][data-status="written"]').length`), kept);
    await waitFor(driver, `return document.querySelector('[data-testid="render-failure-summary"]')?.textContent.includes("cancelled")`);
    await closeResults(driver);
  });

  it("ends a design deleted and a PSD broken before their turn with their sentences and keeps the other files", async () => {
    await inPage(driver, `async () => { const i = document.querySelector('input[aria-label="Search designs"]'); const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set; set.call(i, ""); i.dispatchEvent(new Event("input", { bubbles: true })); return true; }`);
    await clearDesigns(driver);
    const lone = join(lib.library, "Mockups", "Lone");
    mkdirSync(lone, { recursive: true });
    execFileSync(makeMockup, [join(lone, "lone.psd"), "400", "plain"]);
    execFileSync(makeMockup, ["--design", join(lib.art, "zulu.png"), "160", "120", "9"]);
    await clickButton(driver, "Rescan");
    await waitFor(driver, `return !!document.querySelector('[data-testid="generate-mockup-row"][aria-label="lone.psd"]:not(.disabled)') && document.querySelector('.generate-view').dataset.busy === "false"`);
    await clickButton(driver, "Refresh design library");
    await waitFor(driver, `return !!document.querySelector('[data-testid="generate-design-tile"][aria-label="zulu.png"]')`);
    await selectMockups(driver, ["tee-a.psd", "lone.psd"]);
    await clickDesigns(driver, ["alpha.png", "zulu.png"]);
    unlinkSync(join(lib.art, "zulu.png"));
    writeFileSync(join(lone, "lone.psd"), "broken after its scan");
    const before = new Set(renderedFiles(lib.out));
    await renderAndWait(driver);
    const made = renderedFiles(lib.out).filter((f) => !before.has(f));
    assert.equal(made.length, 1, made.join(","));
    assert.match(made[0], /^alpha\/tees__tee-a/);
    const summary = await text(driver, '[data-testid="render-failure-summary"]');
    assert.ok(summary && summary.length > 0, "the failures are summed up");
    assert.match(summary, /zulu\.png/);
    assert.match(summary, /Lone/);
    await closeResults(driver);
  });
});

describe("generate page bad input during a batch", () => {
  let driver;
  let lib;
  const dir = join(env.tmpDir, "generate-bad-input");
  const designs = ["d1.png", "d2.png", "d3.png"];

  before(async () => {
    lib = buildLibrary(dir);
    const late = join(lib.library, "Mockups", "Late");
    mkdirSync(late, { recursive: true });
    for (const n of ["late-a", "late-b"]) execFileSync(makeMockup, [join(late, `${n}.psd`), "400", "plain"]);
    for (const [i, n] of designs.entries()) execFileSync(makeMockup, ["--design", join(lib.art, n), "160", "120", String(i + 3)]);
    // One image at a time, so a pause holds exactly the next one.
    driver = await startApp({ binary: appWith(dir, { libraryRoot: lib.library, outputRoot: lib.out, renderConcurrency: 1 }) });
    assert.equal(await waitForPage(driver), "main");
    await openGenerate(driver);
  });
  after(async () => {
    await inPage(driver, `async (t) => { await t.invoke("__full_disk", { afterFiles: null }); return true; }`).catch(() => {});
    await stopApp(driver);
  });

  it("ends a design and a mockup deleted during the batch with their sentences and keeps the file written", async () => {
    await selectMockups(driver, ["late-a.psd", "late-b.psd"]);
    await clearDesigns(driver);
    await clickDesigns(driver, ["d1.png", "d2.png"]);
    await pauseAfter(driver, "preview", 1);
    await click(driver, '[data-testid="generate-render-button"]');
    await waitPaused(driver, 120000);
    // d1 on late-a is rendered; d1 on late-b and all of d2 are still to come.
    unlinkSync(join(lib.library, "Mockups", "Late", "late-b.psd"));
    unlinkSync(join(lib.art, "d2.png"));
    await clickButton(driver, "Resume", '[data-testid="generate-results"]');
    await waitFor(driver, `return !document.querySelector('[data-testid="generate-render-button"]').textContent.includes("Rendering")`, [], 300000);
    assert.deepEqual(renderedFiles(lib.out), ["d1/late__late-a.jpg"]);
    assert.deepEqual(
      (await tileStates(driver)).map((t) => t.status),
      ["written", "failed"],
    );
    const groups = await failureGroups(driver);
    assert.equal(groups.length, 1, JSON.stringify(groups));
    assert.match(groups[0].message, /No such file or directory/);
    assert.deepEqual(groups[0].files, ["d2.png → Late"]);
    // a file that failed before it was rendered still has its tile, with its sentence
    const failedTile = await driver.executeScript(`return document.querySelector('[data-testid="generate-result-tile"][data-status="failed"]').dataset.tooltip`);
    assert.match(failedTile, /late-b\.psd.*No such file or directory/);
    await closeResults(driver);
  });

  it("a full output disk stops the batch at the first file that no longer fits, with one sentence, and keeps those written", async () => {
    await click(driver, '[data-testid="nav-render"]');
    await clickButton(driver, "Rescan");
    await waitFor(driver, `return document.querySelector('.generate-view').dataset.busy === "false" && !document.querySelector('[data-testid="generate-mockup-row"][aria-label="late-b.psd"]')`);
    await selectMockups(driver, ["late-a.psd"]);
    await clearDesigns(driver);
    await clickDesigns(driver, ["alpha.png", "bravo.png", "charlie.png"]);
    await inPage(driver, `async (t) => { await t.invoke("__full_disk", { afterFiles: 1 }); return true; }`);
    await renderAndWait(driver);
    await inPage(driver, `async (t) => { await t.invoke("__full_disk", { afterFiles: null }); return true; }`);
    assert.deepEqual(renderedFiles(lib.out), ["alpha/late__late-a.jpg", "d1/late__late-a.jpg"]);
    assert.ok(readFileSync(join(lib.out, "alpha", "late__late-a.jpg")).length > 1000);
    // one file failed with its sentence; the one after it was never tried and says so
    assert.deepEqual((await tileStates(driver)).map((t) => t.status), ["written", "failed", "cancelled"]);
    const groups = await failureGroups(driver);
    assert.deepEqual(groups.map((g) => [g.message, g.count]), [
      [`Could not write bravo/late__late-a.jpg into ${lib.out}: the disk it is on is full.`, 1],
      ["cancelled", 1],
    ]);
    await expectMessage(driver, `Cannot write into the output folder ${lib.out}: the disk it is on is full. Free some space or choose another output folder in Settings.`);
    // no partial file left behind
    assert.deepEqual(readdirSync(join(lib.out, "bravo"), { withFileTypes: true }).filter((e) => e.isFile()).map((e) => e.name), []);
    await closeResults(driver);
  });

  it("an output folder that vanished mid-batch is made again, and one that cannot be fails the rest with its sentence", async () => {
    await clearDesigns(driver);
    await clickDesigns(driver, ["d1.png", "d3.png", "xray.png"]);
    await pauseAfter(driver, "written", 1);
    await click(driver, '[data-testid="generate-render-button"]');
    await waitPaused(driver, 120000);
    // the first file is written: the folder vanishes (moved away with its files)
    renameSync(lib.out, `${lib.out}-gone-1`);
    await pauseAfter(driver, "written", 1);
    await clickButton(driver, "Resume", '[data-testid="generate-results"]');
    await waitPaused(driver, 120000);
    // the second went into the folder made again; now something that is no folder takes its place
    renameSync(lib.out, `${lib.out}-gone-2`);
    writeFileSync(lib.out, "not a folder");
    await clickButton(driver, "Resume", '[data-testid="generate-results"]');
    await waitFor(driver, `return !document.querySelector('[data-testid="generate-render-button"]').textContent.includes("Rendering")`, [], 300000);
    assert.deepEqual(renderedFiles(`${lib.out}-gone-1`), ["alpha/late__late-a.jpg", "d1/late__late-a-2.jpg", "d1/late__late-a.jpg"]);
    assert.deepEqual(renderedFiles(`${lib.out}-gone-2`), ["d3/late__late-a.jpg"]);
    assert.deepEqual((await tileStates(driver)).map((t) => t.status), ["written", "written", "failed"]);
    const groups = await failureGroups(driver);
    assert.deepEqual(groups.map((g) => [g.message, g.count]), [[`Could not write xray/late__late-a.jpg into ${lib.out}: a file that is not a folder stands in its place.`, 1]]);
    await closeResults(driver);
    unlinkSync(lib.out);
    mkdirSync(lib.out);
  });
});

describe("generate page setup", () => {
  it("shows only the setup card without a library folder and switches to the page once the folder is saved", async () => {
    const dir = join(env.tmpDir, "generate-setup");
    rmSync(dir, { recursive: true, force: true });
    mkdirSync(join(dir, "Library", "Mockups"), { recursive: true });
    const driver = await startApp({ binary: appWith(dir, { libraryRoot: "", outputRoot: "" }) });
    try {
      assert.equal(await waitForPage(driver), "main");
      await waitFor(driver, `return document.querySelector('[data-testid="desktop-shell"]')?.dataset.zoomReady === "true"`);
      await click(driver, '[data-testid="nav-render"]');
      await waitFor(driver, `return !!document.querySelector('.generate-setup')`);
      assert.equal(await text(driver, ".generate-setup h2"), "Set up your mockup library");
      await shot(driver, "generate-setup");
      await inPage(driver, `async (t, a) => { await t.invoke("__dialog_answers", { answers: [a.dir] }); return true; }`, { dir: join(dir, "Library") });
      await clickButton(driver, "Choose library folder");
      await waitFor(driver, `return !!document.querySelector('.generate-view[aria-label="Render workflow"]')`);
    } finally {
      await stopApp(driver);
    }
  });
});

