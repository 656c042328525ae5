// The mockup creator page over the real executable: a photo from the library's "Mockup images"
// wall with its first placement, "Save to library" into Mockups/Created under the suggested
// name (the written PSD scans usable, shows in the Library and renders from the Generate page
// with a design, the file checked on disk), a taken
// name refused with the first file kept, "Export PSD" and "Export mockup image" through the
// native save dialog (answered by the test hook), a dialog name without the extension that
// never replaces the file with it, bad input, and screenshots in light and dark.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, readdirSync, renameSync, rmSync, statSync, writeFileSync } from "node:fs";
import { join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, describe, it } from "node:test";
import { env, inPage, readDebugEvents, screenshot, sha256, startApp, stopApp, waitForPage, waitUntil, pageValue as page } from "../lib/app.mjs";
import { waitFor } from "../lib/library.mjs";

const repo = resolve(fileURLToPath(new URL("../../..", import.meta.url)));
const makeMockup = process.env.WENDELARK_MAKE_MOCKUP || join(repo, "build/make_mockup");

function buildLibrary(name) {
  const root = join(env.tmpDir, name);
  rmSync(root, { recursive: true, force: true });
  mkdirSync(join(root, "Mockups", "Tees"), { recursive: true });
  execFileSync(makeMockup, [join(root, "Mockups", "Tees", "mockup-3.psd"), "400", "plain"]);
  mkdirSync(join(root, "Mockup images", "Rooms"), { recursive: true });
  execFileSync(makeMockup, ["--design", join(root, "Mockup images", "Rooms", "room.png"), "960", "640", "41"]);
  writeFileSync(join(root, "Mockup images", "Rooms", "broken.png"), "not an image at all");
  // One pixel wider than a mockup holds; two rows keep the file small.
  execFileSync(makeMockup, ["--design", join(root, "Mockup images", "Rooms", "wide.png"), "30001", "2", "5"]);
  mkdirSync(join(root, "Designs", "Art"), { recursive: true });
  execFileSync(makeMockup, ["--design", join(root, "Designs", "Art", "art.png"), "300", "300", "9"]);
  return root;
}

const answerDialogs = (driver, answers) => page(driver, `async (t, a) => { await t.invoke("__dialog_answers", { answers: a.answers }); return true; }`, { answers });
const dialogRequests = (driver) => page(driver, `async (t) => await t.invoke("__dialog_requests")`);
const click = (driver, testId) =>
  waitFor(driver, `const b = document.querySelector('[data-testid="' + arguments[0] + '"]'); if (!b || b.disabled) return false; b.click(); return true;`, [testId]);
const textOf = (driver, testId) => driver.executeScript(`return document.querySelector('[data-testid="${testId}"]')?.textContent ?? null`);
const message = (driver) =>
  driver.executeScript(`const m = document.querySelector('[data-testid="creator-save-message"]'); return m ? { text: m.textContent, className: m.className } : null`);

async function waitMessage(driver, pattern) {
  await waitFor(driver, `const m = document.querySelector('[data-testid="creator-save-message"]'); return m && new RegExp(arguments[0]).test(m.textContent)`, [pattern.source], 60000, `message ${pattern}`);
  return message(driver);
}

// Replaces a field's text as typing would.
async function typeInto(driver, testId, text) {
  await driver.executeScript(
    `const field = document.querySelector('[data-testid="' + arguments[0] + '"]');
     const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set;
     set.call(field, arguments[1]); field.dispatchEvent(new Event("input", { bubbles: true }));`,
    testId,
    text,
  );
}

// The selected placement's centre in viewport pixels: its corner handles are drawn last.
const SELECTED_CENTRE = `const stage = (window.Konva?.stages ?? []).find((s) => s.container().isConnected); if (!stage) return null;
  const box = stage.container().getBoundingClientRect();
  const pts = ["top-left", "bottom-right"].map((n) => stage.find(".placement-corner-" + n).at(-1)?.getClientRect());
  if (!pts[0] || !pts[1]) return null;
  return { x: Math.round(box.left + (pts[0].x + pts[1].x) / 2 + 6), y: Math.round(box.top + (pts[0].y + pts[1].y) / 2 + 6) };`;

function pngFacts(b) {
  assert.equal(b.subarray(1, 4).toString("latin1"), "PNG");
  const facts = { width: b.readUInt32BE(16), height: b.readUInt32BE(20) };
  for (let at = 8; at < b.length; ) {
    const length = b.readUInt32BE(at);
    const type = b.subarray(at + 4, at + 8).toString("latin1");
    if (type === "pHYs") facts.ppm = b.readUInt32BE(at + 8);
    at += 12 + length;
  }
  return facts;
}

const debugEvents = (name) => readDebugEvents(env.appDataDir, name);

describe("creator page", () => {
  let driver;
  let library;
  const out = join(env.tmpDir, "creator-out");
  const rendered = join(env.tmpDir, "creator-rendered");

  before(async () => {
    library = buildLibrary("creator-library");
    for (const dir of [out, rendered]) {
      rmSync(dir, { recursive: true, force: true });
      mkdirSync(dir, { recursive: true });
    }
    driver = await startApp();
    assert.equal(await waitForPage(driver), "main");
    await waitFor(driver, `return document.querySelector('[data-testid="desktop-shell"]')?.dataset.zoomReady === "true"`);
    await page(
      driver,
      `async (t, a) => {
        const defaults = {
          libraryRoot: "", outputRoot: "", defaultExportFormatId: "etsy-jpg-300", exportDpi: 72, defaultAlignment: "center",
          renderConcurrency: "auto", previewQuality: "fast", mockupViewMode: "grid", designViewMode: "grid",
        };
        const settings = (await t.invoke("read_settings")) ?? {};
        await t.invoke("write_settings", { settings: { ...defaults, ...settings, libraryRoot: a.root, outputRoot: a.rendered, exportDpi: 150 } });
        return true;
      }`,
      { root: library, rendered },
    );
    await driver.navigate().refresh();
    await waitFor(driver, `return document.querySelector('[data-testid="desktop-shell"]')?.dataset.zoomReady === "true"`);
    await page(driver, `async (t) => { await t.invoke("__zoom", { level: 1 }); return true; }`);
    await click(driver, "nav-creator");
    await waitFor(driver, `return document.querySelector('[data-testid="creator-stage-viewport"]')`);
  });
  after(async () => {
    await stopApp(driver);
  });

  it("starts empty: no photo, Add and the save actions disabled", async () => {
    assert.equal(await textOf(driver, "creator-stage-empty"), "Import a mockup image");
    assert.equal(await driver.executeScript(`return document.querySelector('[data-testid="creator-save-library"]').disabled`), true);
    assert.equal(await driver.executeScript(`return !!document.querySelector('[data-testid="creator-options-bar"]')`), false);
  });

  it("refuses a photo that does not decode with one sentence and keeps the document", async () => {
    await waitFor(driver, `return document.querySelector('[data-testid="creator-mockup-image-library-count"]')?.textContent === "3"`);
    const index = await driver.executeScript(
      `return [...document.querySelectorAll('.creator-mockup-image-library .creator-design-library-tile')].findIndex((t) => t.dataset.path.endsWith("broken.png"))`,
    );
    await driver.executeScript(`document.querySelector('[data-testid="creator-library-mockup-image-${index}"] .creator-design-library-pick').click()`);
    await waitFor(driver, `return document.querySelector(".creator-sidebar-error")?.textContent === "Adding mockup images failed: Image could not be decoded."`);
    assert.equal(await textOf(driver, "creator-stage-empty"), "Import a mockup image");
    assert.equal(await driver.executeScript(`return document.querySelector('[data-testid="creator-undo"]').disabled`), true);
  });

  it("uses a library photo as the mockup with a centred first placement and adds a second one", async () => {
    const index = await driver.executeScript(
      `return [...document.querySelectorAll('.creator-mockup-image-library .creator-design-library-tile')].findIndex((t) => t.dataset.path.endsWith("room.png"))`,
    );
    await driver.executeScript(`document.querySelector('[data-testid="creator-library-mockup-image-${index}"] .creator-design-library-pick').click()`);
    await waitFor(driver, `return document.querySelector('[data-testid="creator-placement-count"]')?.textContent === "1"`);
    await waitFor(driver, `return document.querySelector('[data-testid="creator-size-width"]')?.value === "960"`);
    assert.equal(await driver.executeScript(`return document.querySelector('[data-testid="creator-size-height"]').value`), "640");
    assert.equal(await driver.executeScript(`return document.querySelector('[data-testid="creator-library-mockup-image-${index}"]').dataset.applied`), "true");
    await click(driver, "creator-tab-placements");
    await driver.executeScript(`[...document.querySelectorAll(".creator-units-group button")].find((b) => b.getAttribute("aria-label") === "Add design").click()`);
    await waitFor(driver, `return document.querySelector('[data-testid="creator-placement-count"]')?.textContent === "2"`);
    assert.deepEqual(
      await driver.executeScript(`return [...document.querySelectorAll(".creator-design-entry")].map((e) => e.dataset.creatorPlacementId)`),
      ["placement-1", "placement-2"],
    );
    // multiply at 80 % on the selected placement, one undo step each
    await driver.executeScript(
      `const s = document.querySelector('[data-testid="creator-options-blend"]');
       Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, "value").set.call(s, "multiply");
       s.dispatchEvent(new Event("change", { bubbles: true }));`,
    );
    await waitFor(driver, `return document.querySelector('[data-testid="creator-options-blend"]').value === "multiply"`);
  });

  it("puts a clicked library design into the selected placement", async () => {
    await click(driver, "creator-tab-designs");
    await waitFor(driver, `return document.querySelector('[data-testid="creator-design-library-count"]')?.textContent === "1"`);
    await driver.executeScript(`document.querySelector('[data-testid="creator-library-design-0"] .creator-design-library-pick').click()`);
    await waitFor(driver, `return document.querySelector('[data-testid="creator-library-design-0"]')?.dataset.applied === "true"`);
    assert.equal(await driver.executeScript(`return document.querySelector('[data-testid="creator-library-default-design"]').dataset.applied`), "false");
    await click(driver, "creator-tab-placements");
    assert.equal(
      await driver.executeScript(`return document.querySelector('[data-testid="creator-design-entry-placement-2"] .creator-design-entry-name').textContent`),
      "art.png",
    );
  });

  it("imports image files dropped on the Designs panel and gives a placement the file dropped on it", async () => {
    const outside = join(env.tmpDir, "creator-drops");
    rmSync(outside, { recursive: true, force: true });
    mkdirSync(outside, { recursive: true });
    execFileSync(makeMockup, ["--design", join(outside, "dropped.png"), "200", "100", "5"]);
    writeFileSync(join(outside, "ignored.gif"), "GIF89a");
    const drop = (x, y, paths) =>
      page(driver, `async (t, a) => { await t.invoke("__drop", { type: "over", x: a.x, y: a.y }); await t.invoke("__drop", { type: "drop", x: a.x, y: a.y, paths: a.paths }); return true; }`, { x, y, paths });

    await click(driver, "creator-tab-designs");
    const panel = await driver.executeScript(`const r = document.getElementById("creator-panel-designs").getBoundingClientRect(); return { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height - 40) }`);
    await drop(panel.x, panel.y, [join(outside, "dropped.png"), join(outside, "ignored.gif")]);
    await waitFor(driver, `return document.querySelector('[data-testid="creator-design-library-status"]')?.textContent === "Added 1 design to the library."`, [], 30000);
    const designs = readdirSync(join(library, "Designs"), { recursive: true }).map(String);
    assert.equal(designs.filter((p) => p.endsWith("dropped.png")).length, 1, designs.join());
    assert.ok(!designs.some((p) => p.endsWith(".gif")));
    await waitFor(driver, `return document.querySelector('[data-testid="creator-design-library-count"]')?.textContent === "2"`);

    // the first placement is under the second one; the drop lands on the one drawn on top
    const centre = await waitFor(
      driver,
      SELECTED_CENTRE,
    );
    await drop(centre.x, centre.y, [join(outside, "dropped.png")]);
    await click(driver, "creator-tab-placements");
    await waitFor(
      driver,
      `return document.querySelector('[data-testid="creator-design-entry-placement-2"] .creator-design-entry-name')?.textContent === "dropped.png"`,
    );
    assert.equal(await textOf(driver, "creator-placement-count"), "2");
  });

  it("saves to the library under the suggested mockup-N.psd, scans usable and shows it in the Library", async () => {
    await click(driver, "creator-save-library");
    await waitFor(driver, `return document.querySelector('[data-testid="creator-name-input"]')?.value === "mockup-4.psd"`);
    const selection = await driver.executeScript(
      `const i = document.querySelector('[data-testid="creator-name-input"]'); return [document.activeElement === i, i.selectionStart, i.selectionEnd]`,
    );
    assert.deepEqual(selection, [true, 0, 8], "the name is selected up to .psd");
    const validationsBefore = debugEvents("creator.savePsd.validationPassed").length;
    await click(driver, "creator-name-confirm");
    const done = await waitMessage(driver, /^Saved to:/);
    const written = join(library, "Mockups", "Created", "mockup-4.psd");
    assert.ok(done.className.includes("inline-success"), JSON.stringify(done));
    assert.ok(done.text.includes(written), done.text);
    assert.ok(existsSync(written));
    assert.equal(readFileSync(written).subarray(0, 4).toString("latin1"), "8BPS");
    await waitFor(driver, `return document.querySelector('[data-testid="creator-name-popover"]')?.dataset.state !== "saving"`);
    await waitFor(driver, `return !!document.querySelector('[data-testid="creator-saved-action-inspect-library"]')`);
    // the page's log lines reach the file a little after the save
    const passed = await waitUntil(() => {
      const events = debugEvents("creator.savePsd.validationPassed");
      return events.length > validationsBefore && events;
    }, "the validation logged");
    assert.equal(passed.at(-1).payload.placements, 2, JSON.stringify(passed));

    await click(driver, "nav-library-mockups");
    await waitFor(driver, `return [...document.querySelectorAll(".mockups-wall [data-marquee-key]")].some((c) => c.getAttribute("aria-label") === "mockup-4.psd")`, [], 30000);
    await click(driver, "nav-creator");
    await waitFor(driver, `return document.querySelector('.mounted-view[data-section="creator"]')?.hidden === false`);
  });

  it("renders the saved mockup with a design from the Generate page", async () => {
    await click(driver, "nav-render");
    await waitFor(driver, `return document.querySelector('.generate-view')?.dataset.busy === "false" && !!document.querySelector('[data-testid="generate-mockup-row"][aria-label="mockup-4.psd"]')`, [], 60000);
    // Exactly the saved PSD and the library design.
    await waitFor(
      driver,
      `const rows = [...document.querySelectorAll('[data-testid="generate-selected-mockup"]')];
       const other = rows.find((r) => !r.dataset.path.endsWith("/mockup-4.psd"));
       if (other) { other.click(); return false; }
       if (rows.length === 0) document.querySelector('[data-testid="generate-mockup-row"][aria-label="mockup-4.psd"]').click();
       return rows.length === 1;`,
    );
    await waitFor(driver, `const t = document.querySelector('[data-testid="generate-design-tile"][aria-label="art.png"]'); if (t?.dataset.selected === "false") t.click(); return t?.dataset.selected === "true"`);
    assert.match(await textOf(driver, "generate-designs-count"), /^1 of/);
    await click(driver, "generate-render-button");
    const file = await waitFor(driver, `const t = [...document.querySelectorAll('[data-testid="generate-result-tile"]')].find((t) => t.dataset.status === "written"); return t?.dataset.outputPath`, [], 120000);
    // Named by the design of each of the two placements, under the output folder.
    assert.ok(file.startsWith(rendered + "/") && file.endsWith("/created__mockup-4.jpg"), file);
    assert.ok(existsSync(file), `${file} written`);
    const bytes = readFileSync(file);
    assert.deepEqual([...bytes.subarray(0, 3)], [0xff, 0xd8, 0xff]);
    await waitFor(driver, `const b = [...document.querySelectorAll('[data-testid="generate-results"] button')].find((b) => b.textContent.trim() === "Done"); b?.click(); return !!b`);
    await click(driver, "nav-creator");
    await waitFor(driver, `return document.querySelector('.mounted-view[data-section="creator"]')?.hidden === false`);
  });

  it("refuses a taken name in Created and leaves the first file as it was", async () => {
    const written = join(library, "Mockups", "Created", "mockup-4.psd");
    const before = sha256(readFileSync(written));
    await waitFor(driver, `return !document.querySelector('[data-testid="creator-name-popover"]')`);
    await click(driver, "creator-save-library");
    await waitFor(driver, `return document.querySelector('[data-testid="creator-name-input"]')?.value === "mockup-5.psd"`);
    await typeInto(driver, "creator-name-input", "mockup-4");
    await click(driver, "creator-name-confirm");
    const failed = await waitMessage(driver, /exists/);
    assert.ok(failed.className.includes("inline-alert"), JSON.stringify(failed));
    assert.equal(sha256(readFileSync(written)), before);
    assert.ok(!existsSync(join(library, "Mockups", "Created", "mockup-4-2.psd")));
    assert.equal(await textOf(driver, "creator-placement-count"), "2", "the document stays");
  });

  it("says so when the library folder vanished, writes nothing there and keeps the document", async () => {
    const moved = `${library}-moved`;
    renameSync(library, moved);
    try {
      await waitFor(driver, `return !document.querySelector('[data-testid="creator-name-popover"]')`);
      await click(driver, "creator-save-library");
      await waitFor(driver, `return !!document.querySelector('[data-testid="creator-name-input"]')`);
      await click(driver, "creator-name-confirm");
      const failed = await waitMessage(driver, /missing/);
      assert.equal(failed.text, `The library folder '${library}' is missing. Choose your library folder again in Settings › Folders, then save.`);
      assert.ok(!existsSync(library), "the library folder was not made again");
      assert.equal(await textOf(driver, "creator-placement-count"), "2");
      assert.equal(await driver.executeScript(`return document.querySelector('[data-testid="creator-undo"]').disabled`), false);
    } finally {
      renameSync(moved, library);
    }
  });

  it("exports a PSD through the native dialog, proposing the full name with its filter", async () => {
    await dialogRequests(driver);
    const target = join(out, "exported.psd");
    await answerDialogs(driver, [target]);
    await click(driver, "creator-save-folder");
    const done = await waitMessage(driver, /^Exported to:/);
    assert.ok(done.text.includes(target));
    const [request] = await dialogRequests(driver);
    assert.equal(request.kind, "save");
    assert.equal(request.title, "Export PSD");
    assert.equal(request.defaultPath, "wendelark-mockup.psd");
    assert.deepEqual(request.filters, [{ name: "Photoshop document", extensions: ["psd"] }]);
    assert.equal(readFileSync(target).subarray(0, 4).toString("latin1"), "8BPS");
  });

  it("never replaces a file the save dialog did not ask about", async () => {
    const taken = join(out, "taken.psd");
    writeFileSync(taken, "the user's own file");
    await answerDialogs(driver, [join(out, "taken")]);
    await click(driver, "creator-save-folder");
    const refused = await waitMessage(driver, /already exists/);
    assert.equal(refused.text, `'${taken}' already exists. Choose that file in the save dialog to replace it, or pick another name.`);
    assert.equal(readFileSync(taken, "utf8"), "the user's own file");
    assert.ok(!existsSync(join(out, "taken")));
  });

  it("exports the mockup image with the PNG preset's size and DPI through the native dialog", async () => {
    await dialogRequests(driver);
    await click(driver, "creator-export-image");
    await waitFor(driver, `return document.querySelector('[data-testid="creator-export-popover"]')?.dataset.state === "settings"`);
    const pngId = await driver.executeScript(
      `return [...document.querySelector('[data-testid="creator-export-preset"]').options].find((o) => o.textContent === "Preset 2")?.value`,
    );
    assert.equal(pngId, "amazon-png-300");
    await driver.executeScript(
      `const s = document.querySelector('[data-testid="creator-export-preset"]');
       Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, "value").set.call(s, arguments[0]);
       s.dispatchEvent(new Event("change", { bubbles: true }));`,
      pngId,
    );
    await waitFor(driver, `return /^PNG · /.test(document.querySelector('[data-testid="creator-export-summary"]').textContent)`);
    const summary = await textOf(driver, "creator-export-summary");
    const target = join(out, "room-mockup.png");
    await answerDialogs(driver, [target]);
    await click(driver, "creator-export-confirm");
    const done = await waitMessage(driver, /^Exported to:/);
    assert.ok(done.text.includes(target), done.text);
    const [request] = await dialogRequests(driver);
    assert.equal(request.title, "Export mockup image");
    assert.equal(request.defaultPath, "room-mockup.png");
    assert.deepEqual(request.filters, [{ name: "PNG image", extensions: ["png"] }]);
    const facts = pngFacts(readFileSync(target));
    const dpi = Number(/ (\d+) DPI/.exec(summary)[1]);
    const size = /(\d+)×(\d+) px|(\d+) px/.exec(summary);
    const expected = size ? (size[3] ? [Number(size[3]), Number(size[3])] : [Number(size[1]), Number(size[2])]) : [960, 640];
    assert.deepEqual([facts.width, facts.height], expected, summary);
    assert.equal(facts.ppm, Math.round(dpi / 0.0254));
  });

  it("drags a design tile onto empty canvas to make a placement there, with the drop label on the way", async () => {
    await click(driver, "creator-tab-designs");
    const from = await waitFor(
      driver,
      `const r = document.querySelector('[data-testid="creator-library-design-0"] .creator-design-library-pick')?.getBoundingClientRect();
       return r && { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2) };`,
    );
    const to = await driver.executeScript(
      `const r = document.querySelector('[data-testid="creator-page-backdrop"]').getBoundingClientRect(); return { x: Math.round(r.left + 90), y: Math.round(r.top + 90) };`,
    );
    await driver
      .actions()
      .move({ x: from.x, y: from.y })
      .press()
      .move({ x: from.x + 3, y: from.y + 2, duration: 50 })
      .move({ x: Math.round((from.x + to.x) / 2), y: to.y, duration: 100 })
      .move({ x: to.x, y: to.y, duration: 100 })
      .perform();
    await waitFor(driver, `return document.querySelector('[data-testid="creator-library-drag-feedback"]')?.dataset.action === "create"`);
    assert.equal((await textOf(driver, "creator-library-drag-feedback")).trim(), "Create placement");
    await driver.actions().release().perform();
    await waitFor(driver, `return document.querySelector('[data-testid="creator-placement-count"]')?.textContent === "3"`);
    assert.equal(await driver.executeScript(`return !!document.querySelector('[data-testid="creator-library-drag-feedback"]')`), false);
    await click(driver, "creator-undo");
    await waitFor(driver, `return document.querySelector('[data-testid="creator-placement-count"]')?.textContent === "2"`);
  });

  it("shows the page in light and dark, with two placements and one of them warped", async () => {
    await click(driver, "creator-tab-placements");
    // move the second placement off the first, then warp it: warp mode gives it the starter
    // mesh, then its top anchor is pulled up
    await driver.executeScript(`document.querySelector('[data-testid="creator-design-entry-placement-2"] .creator-design-entry-select').click()`);
    const body = await waitFor(
      driver,
      SELECTED_CENTRE,
    );
    await driver
      .actions()
      .move({ x: body.x, y: body.y })
      .press()
      .move({ x: body.x + 120, y: body.y + 10, duration: 100 })
      .move({ x: body.x + 240, y: body.y + 20, duration: 100 })
      .release()
      .perform();
    await click(driver, "creator-mode-warp");
    const stage = `const stage = (window.Konva?.stages ?? []).find((s) => s.container().isConnected);`;
    const anchor = await waitFor(
      driver,
      `${stage} const node = stage?.findOne('.warp-anchor-top-0-3'); if (!node) return null;
       const box = stage.container().getBoundingClientRect(); const r = node.getClientRect();
       return { x: Math.round(box.left + r.x + r.width / 2), y: Math.round(box.top + r.y + r.height / 2) };`,
    );
    await driver
      .actions()
      .move({ x: anchor.x, y: anchor.y })
      .press()
      .move({ x: anchor.x, y: anchor.y - 20, duration: 100 })
      .move({ x: anchor.x + 10, y: anchor.y - 45, duration: 100 })
      .release()
      .perform();
    await click(driver, "creator-mode-resize");
    await click(driver, "creator-tab-mockups");
    for (const theme of ["light", "dark"]) {
      await driver.executeScript(`document.documentElement.classList.toggle("dark", arguments[0] === "dark")`, theme);
      await screenshot(driver, `creator-page-${theme}`);
    }
    await driver.executeScript(`document.documentElement.classList.remove("dark")`);
  });

  it("refuses a photo larger than a mockup holds with one sentence and keeps the open document", async () => {
    const tileIndex = (name) =>
      driver.executeScript(
        `return [...document.querySelectorAll('.creator-mockup-image-library .creator-design-library-tile')].findIndex((t) => t.dataset.path.endsWith(arguments[0]))`,
        name,
      );
    const state = () =>
      driver.executeScript(`const stage = (window.Konva?.stages ?? []).find((s) => s.container().isConnected);
        return {
          entries: [...document.querySelectorAll(".creator-design-entry")].map((e) => e.dataset.creatorPlacementId),
          size: [document.querySelector('[data-testid="creator-size-width"]').value, document.querySelector('[data-testid="creator-size-height"]').value],
          undo: document.querySelector('[data-testid="creator-undo"]').disabled,
          outlines: stage.find((n) => /^body-placement-/.test(n.id())).map((n) => {
            const r = n.getClientRect({ skipTransform: true });
            return [n.id(), ...[r.x, r.y, r.width, r.height].map(Math.round)];
          }),
        };`);
    const room = await tileIndex("room.png");
    const wide = await tileIndex("wide.png");
    const before = await state();
    assert.equal(before.entries.length, 2);
    await click(driver, "creator-tab-mockups");
    await driver.executeScript(`document.querySelector('[data-testid="creator-library-mockup-image-${wide}"] .creator-design-library-pick').click()`);
    await waitFor(
      driver,
      `return document.querySelector(".creator-sidebar-error")?.textContent === "Adding mockup images failed: The photo is 30001 x 2 pixels; a mockup holds at most 30000 x 30000."`,
    );
    assert.deepEqual(await state(), before);
    assert.equal(await driver.executeScript(`return document.querySelector('[data-testid="creator-library-mockup-image-${room}"]').dataset.applied`), "true");
    assert.equal(await driver.executeScript(`return document.querySelector('[data-testid="creator-library-mockup-image-${wide}"]').dataset.applied`), "false");
  });
});
