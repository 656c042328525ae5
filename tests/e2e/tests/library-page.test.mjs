// The Library page over the real executable: choosing the library folder, the walls with their
// captions and thumbnails, native drops and the import report, inline rename and delete checked
// on disk, selection with the marquee at several zooms, section delete, results with the
// lightbox, and screenshots of each section in light and dark.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { copyFileSync, existsSync, mkdirSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, describe, it } from "node:test";
import { By, Key, Origin } from "selenium-webdriver";
import { appWithOwnData, env, fixturesDir, inPage, screenshot, startApp, stopApp, waitForPage } from "../lib/app.mjs";
import { answerDialogs, cardNames, clickButton, count, dropFiles, selectedNames, showSection, typeInto, waitFor } from "../lib/library.mjs";

const repo = resolve(fileURLToPath(new URL("../../..", import.meta.url)));
const makeMockup = process.env.WENDELARK_MAKE_MOCKUP || join(repo, "build/make_mockup");
const psdFixture = (name) => join(fixturesDir, "psd", name);

function buildLibrary(name) {
  const root = join(env.tmpDir, name);
  rmSync(root, { recursive: true, force: true });
  const tees = join(root, "Mockups", "Tees");
  mkdirSync(tees, { recursive: true });
  execFileSync(makeMockup, [join(tees, "tee-plain.psd"), "600", "plain"]);
  execFileSync(makeMockup, [join(tees, "tee-perspective.psd"), "600", "perspective"]);
  execFileSync(makeMockup, [join(tees, "tee-two.psd"), "600", "plain,warped"]);
  copyFileSync(psdFixture("agpsd--smart-object.psd"), join(tees, "smart-object.psd"));
  writeFileSync(join(tees, "broken.psd"), "plain text, not a document");
  const art = join(root, "Designs", "Art");
  mkdirSync(art, { recursive: true });
  for (let i = 1; i <= 12; i++) execFileSync(makeMockup, ["--design", join(art, `design-${String(i).padStart(2, "0")}.png`), "320", "240", String(i)]);
  mkdirSync(join(root, "Mockup images", "Rooms"), { recursive: true });
  execFileSync(makeMockup, ["--design", join(root, "Mockup images", "Rooms", "room.png"), "640", "480", "77"]);
  return root;
}

describe("library page", () => {
  let driver;
  let library;
  before(async () => {
    library = buildLibrary("library-page");
    // remembered output folders of earlier suites would show on the results wall
    driver = await startApp({ binary: appWithOwnData(join(env.tmpDir, "library-page-app")).wrapper });
    assert.equal(await waitForPage(driver), "main");
    // the shell opens at 75 %; pointer gestures below pick their own zoom
    await waitFor(driver, `return document.querySelector('[data-testid="desktop-shell"]')?.dataset.zoomReady === "true"`);
    await inPage(driver, `async (t) => { await t.invoke("__zoom", { level: 1 }); return true; }`);
  });
  after(async () => {
    await stopApp(driver);
  });

  it("chooses the library folder and shows designs with size captions and mockups with scan captions and thumbnails", async () => {
    await showSection(driver, "designs");
    await answerDialogs(driver, [[library]]);
    await clickButton(driver, "Change…");
    await waitFor(driver, `return document.querySelector('[data-testid="library-designs-count"]')?.textContent === "12"`);
    assert.equal(await driver.executeScript(`return document.querySelector(".library-folder-path").textContent`), join(library, "Designs"));
    await waitFor(driver, `return [...document.querySelectorAll(".designs-wall .mockup-card-caption")].every((c) => /^320 × 240 · /.test(c.textContent))`);

    await showSection(driver, "mockups");
    await waitFor(driver, `return document.querySelector('[data-testid="library-mockups-count"]')?.textContent === "5"`);
    await waitFor(driver, `return !document.querySelector('[data-testid="library-scan-progress"]')`);
    const captions = await driver.executeScript(
      `return Object.fromEntries([...document.querySelectorAll(".mockups-wall [data-marquee-key]")].map((c) => [c.getAttribute("aria-label"), c.querySelector(".mockup-card-caption").textContent]))`,
    );
    assert.match(captions["tee-plain.psd"], /^\d+ × \d+ · 1 spot$/);
    assert.match(captions["tee-two.psd"], /^\d+ × \d+ · 2 spots$/);
    assert.equal(captions["broken.psd"], "File is not a valid PSD");
    const names = await cardNames(driver, "mockups-wall");
    assert.equal(names.at(-1), "broken.psd", "the unsupported PSD sorts last");
    await waitFor(driver, `return document.querySelectorAll(".mockups-wall img.mockup-thumb").length === 4`);
    await waitFor(
      driver,
      `return [...document.querySelectorAll(".mockups-wall img.mockup-thumb")].every((i) => i.complete && i.naturalWidth > 0)`,
    );
  });

  it("imports one native drop of a PSD and a PNG exactly once and keeps the report open", async () => {
    await showSection(driver, "designs");
    const outside = join(env.tmpDir, "outside-drop");
    rmSync(outside, { recursive: true, force: true });
    mkdirSync(outside, { recursive: true });
    execFileSync(makeMockup, [join(outside, "dropped.psd"), "400", "plain"]);
    execFileSync(makeMockup, ["--design", join(outside, "dropped.png"), "200", "200", "5"]);
    await dropFiles(driver, [join(outside, "dropped.psd"), join(outside, "dropped.png")]);
    await waitFor(driver, `const d = document.querySelector('[role="dialog"][aria-label="Add to library"]'); return d && d.textContent.includes("Added to library")`);
    const text = await driver.executeScript(`return document.querySelector('[role="dialog"][aria-label="Add to library"]').textContent`);
    assert.match(text, /1 mockup and 1 design added\./);
    const all = (dir) => readdirSync(dir, { recursive: true }).map(String);
    const psds = all(join(library, "Mockups")).filter((p) => p.includes("dropped"));
    const pngs = all(join(library, "Designs")).filter((p) => p.includes("dropped"));
    assert.equal(psds.filter((p) => p.endsWith(".psd")).length, 1);
    assert.equal(pngs.filter((p) => p.endsWith(".png")).length, 1);
    assert.ok(![...psds, ...pngs].some((p) => /-2\./.test(p)), "no -2 copies");
    await clickButton(driver, "Close", '[aria-label="Add to library"]');
    await waitFor(driver, `return document.querySelector('[data-testid="library-designs-count"]')?.textContent === "13"`);
    await screenshot(driver, "library-import-done");
  });

  it("renames inline with its sentences, and deletes by quick delete and the Delete key, on disk", async () => {
    await showSection(driver, "designs");
    const card = await driver.findElement(By.css(`.designs-wall [data-marquee-key$="design-01.png"]`));
    await driver.actions().doubleClick(card).perform();
    const field = await waitFor(driver, `return document.querySelector(".designs-wall .mockup-card-name-input")`);
    // the field starts with the name selected, so typing replaces it
    await field.sendKeys("renamed.jpg", Key.ENTER);
    await waitFor(driver, `return document.querySelector(".mockup-card-rename-error")?.textContent === "Keep the .png ending."`);
    await typeInto(driver, field, "renamed");
    await waitFor(driver, `return !document.querySelector(".mockup-card-rename-error")`);
    await field.sendKeys(Key.ENTER);
    const art = join(library, "Designs", "Art");
    await waitFor(driver, `return !!document.querySelector('.designs-wall [data-marquee-key$="renamed.png"]')`, [], 20000).catch(async (e) => {
      const state = await driver.executeScript(`return [document.querySelector(".designs-column").innerText.slice(0, 600), document.querySelector(".library-message")?.textContent]`);
      throw new Error(`${e.message}: ${JSON.stringify(state)} disk ${readdirSync(join(library, "Designs", "Art")).join(",")}`);
    });
    assert.ok(existsSync(join(art, "renamed.png")) && !existsSync(join(art, "design-01.png")));

    // quick delete with its confirmation
    await driver.executeScript(`document.querySelector('.designs-wall [data-marquee-key$="design-02.png"] .library-quick-delete').click()`);
    await waitFor(driver, `return document.querySelector(".mockup-actions-delete")`);
    await clickButton(driver, "Delete", ".mockup-actions-delete");
    await waitFor(driver, `return !document.querySelector('.designs-wall [data-marquee-key$="design-02.png"]')`);
    assert.ok(!existsSync(join(art, "design-02.png")));

    // the Delete key on a focused card
    const third = await driver.findElement(By.css(`.designs-wall [data-marquee-key$="design-03.png"]`));
    await driver.executeScript(`arguments[0].focus()`, third);
    await driver.actions().sendKeys("\uE017").perform();
    await waitFor(driver, `return document.querySelector(".mockup-actions-delete")`);
    await clickButton(driver, "Delete", ".mockup-actions-delete");
    await waitFor(driver, `return !document.querySelector('.designs-wall [data-marquee-key$="design-03.png"]')`);
    assert.ok(!existsSync(join(art, "design-03.png")));
  });

  for (const [uiZoom, wallZoom] of [
    [1, 1.5],
    [0.75, 1.5],
    [0.5, 1.5],
    [2, 1.5],
    [1, 2.5],
  ]) {
    it(`marquee selects exactly the cards under it at UI zoom ${uiZoom * 100} % and wall zoom ${wallZoom * 100} %`, async () => {
      await showSection(driver, "designs");
      // The layout fits the window at every zoom, so at 200 % a window of the usual size is a
      // page of half its width with one card across: a larger window keeps two cards side by side.
      const windowRect = await driver.manage().window().getRect();
      if (uiZoom === 2) await driver.manage().window().setRect({ width: 2400, height: 1500 });
      await inPage(driver, `async (t, a) => { await t.invoke("__zoom", { level: a.z }); return true; }`, { z: uiZoom });
      // set the wall zoom through its slider
      await driver.executeScript(
        `const s = document.querySelector('.designs-column input[type="range"]');
         const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set;
         set.call(s, String(arguments[0])); s.dispatchEvent(new Event("input", { bubbles: true }));`,
        Math.round(wallZoom * 100),
      );
      await waitFor(driver, `return document.querySelector('[data-testid="library-designs-zoom-value"]').textContent === arguments[0]`, [`${Math.round(wallZoom * 100)}%`]);
      await driver.executeScript(`document.querySelector(".designs-wall").scrollTop = 0`);
      // the rectangle from the wall's padding to the middle of the second card (in CSS px)
      const geo = await driver.executeScript(`
        const wall = document.querySelector(".designs-wall");
        const w = wall.getBoundingClientRect();
        const cards = [...wall.querySelectorAll("[data-marquee-key]")];
        const r = cards[1].getBoundingClientRect();
        const from = { x: w.left + 4, y: w.top + 4 };
        const to = { x: r.left + r.width / 2, y: r.top + r.height / 2 };
        const box = { left: from.x, top: from.y, right: to.x, bottom: to.y };
        const expected = cards.filter((c) => { const b = c.getBoundingClientRect();
          return b.left <= box.right && box.left <= b.right && b.top <= box.bottom && box.top <= b.bottom; })
          .map((c) => c.getAttribute("aria-label")).sort();
        return { from, to, expected };`);
      assert.ok(geo.expected.length >= 2);
      // WebDriver points may be widget pixels rather than the page's CSS pixels under a UI zoom:
      // measure where a move lands and scale the gesture so it happens at the CSS points.
      await driver.executeScript(`window.__probe = null; window.addEventListener("pointermove", (e) => (window.__probe = { x: e.clientX, y: e.clientY }), { once: true })`);
      await driver.actions().move({ x: 300, y: 300, origin: Origin.VIEWPORT }).perform();
      const probe = await waitFor(driver, `return window.__probe`);
      const f = probe.x / 300;
      const at = (p) => ({ x: Math.round(p.x / f), y: Math.round(p.y / f) });
      geo.from = { ...geo.from, ...at(geo.from) };
      geo.to = { ...geo.to, ...at(geo.to) };
      const actions = driver.actions();
      // WebDriver points are CSS pixels of the page's viewport
      await actions
        .move({ x: Math.round(geo.from.x), y: Math.round(geo.from.y), origin: Origin.VIEWPORT })
        .press()
        .move({ x: Math.round(geo.from.x + 20 / f), y: Math.round(geo.from.y + 20 / f), origin: Origin.VIEWPORT })
        .move({ x: Math.round(geo.to.x), y: Math.round(geo.to.y), origin: Origin.VIEWPORT })
        .release()
        .perform();
      assert.deepEqual(await selectedNames(driver, "designs-wall"), geo.expected);
      if (uiZoom === 0.75) {
        await screenshot(driver, "library-designs-75");
      }
      // Escape during a marquee restores the selection from before the press
      await driver
        .actions()
        .move({ x: Math.round(geo.from.x), y: Math.round(geo.from.y), origin: Origin.VIEWPORT })
        .press()
        .move({ x: Math.round(geo.from.x + 30), y: Math.round(geo.from.y + 30), origin: Origin.VIEWPORT })
        .perform();
      await driver.actions().sendKeys("\uE00C").perform();
      await driver.actions().release().perform();
      assert.deepEqual(await selectedNames(driver, "designs-wall"), geo.expected);
      await inPage(driver, `async (t) => { await t.invoke("__zoom", { level: 1 }); return true; }`);
      if (uiZoom === 2) await driver.manage().window().setRect({ width: windowRect.width, height: windowRect.height });
    });
  }

  it("keeps collections: create, rename, drag a card onto one, outline, delete; a deleted PSD shows as missing", async () => {
    await showSection(driver, "mockups");
    await waitFor(driver, `return document.querySelector('[data-testid="library-collections"]')?.dataset.state === "ready"`);
    await clickButton(driver, "New collection");
    const name = await driver.findElement(By.css('[data-testid="library-collection-name"]'));
    await name.sendKeys("Tees", Key.ENTER);
    await waitFor(driver, `return document.querySelector('[data-testid="library-collections-status"]')?.textContent === 'Created "Tees". Drag mockups onto it to fill it.'`);
    const collectionsFile = () => JSON.parse(readFileSync(join(library, "collections.json"), "utf8"));
    assert.deepEqual(collectionsFile().collections.map((c) => c.name), ["Tees"]);

    // drag one unselected card onto the collection
    const geo = await driver.executeScript(`
      const card = document.querySelector('.mockups-wall [data-marquee-key$="tee-plain.psd"]').getBoundingClientRect();
      const zone = document.querySelector('[data-testid="library-collection-entry"]').getBoundingClientRect();
      return { from: { x: card.left + card.width / 2, y: card.top + card.height / 3 }, to: { x: zone.left + zone.width / 2, y: zone.top + 12 } };`);
    await driver
      .actions()
      .move({ x: Math.round(geo.from.x), y: Math.round(geo.from.y), origin: Origin.VIEWPORT })
      .press()
      .move({ x: Math.round(geo.from.x + 20), y: Math.round(geo.from.y + 10), origin: Origin.VIEWPORT })
      .move({ x: Math.round(geo.to.x), y: Math.round(geo.to.y), origin: Origin.VIEWPORT })
      .perform();
    const pill = await waitFor(driver, `return document.querySelector('[data-testid="library-collection-drag-feedback"]')?.textContent`);
    assert.equal(pill, 'Add 1 mockup to "Tees"');
    await driver.actions().release().perform();
    await waitFor(driver, `return document.querySelector('[data-testid="library-collection-count"]')?.textContent === "1"`);
    assert.deepEqual(collectionsFile().collections[0].psds, ["Tees/tee-plain.psd"]);
    await waitFor(driver, `return document.querySelectorAll('.mockups-wall [data-testid="library-card-collection-dot"]').length === 1`);

    // outline toggle
    await driver.executeScript(`document.querySelector(".library-collection-toggle").click()`);
    await waitFor(driver, `return document.querySelector('.mockups-wall [data-collection-highlighted="true"]')?.getAttribute("aria-label") === "tee-plain.psd"`);
    await driver.executeScript(`document.querySelector(".library-collection-toggle").click()`);
    await waitFor(driver, `return !document.querySelector('.mockups-wall [data-collection-highlighted="true"]')`);

    // rename
    await clickButton(driver, 'Rename collection "Tees"');
    const rename = await driver.findElement(By.css('[data-testid="library-collection-name"]'));
    await typeInto(driver, rename, "Shirts");
    await rename.sendKeys(Key.ENTER);
    await waitFor(driver, `return document.querySelector('[data-testid="library-collections-status"]')?.textContent === 'Renamed to "Shirts".'`);

    // the PSD deleted outside the app stays in the collection as missing once relisted
    rmSync(join(library, "Mockups", "Tees", "tee-plain.psd"));
    await clickButton(driver, "Refresh mockups");
    await waitFor(driver, `return document.querySelector('[data-testid="library-collection-mini"]')?.dataset.missing === "true"`);
    await screenshot(driver, "library-collections");

    // delete the collection: the PSDs stay
    await clickButton(driver, 'Delete collection "Shirts"');
    const text = await waitFor(driver, `const d = document.querySelector('.library-collections-shelf [role="dialog"]'); return d && d.getAttribute("aria-label") === 'Delete collection "Shirts"?' && d.textContent`);
    assert.match(text, /its 1 PSD stay in the library/);
    await clickButton(driver, "Delete collection");
    // the notice comes once the file is saved
    await waitFor(driver, `return document.querySelector('[data-testid="library-collections-status"]')?.textContent === 'Deleted collection "Shirts". Its PSDs stay in the library.'`);
    assert.equal(await driver.executeScript(`return document.querySelector('[data-testid="library-collection-entry"]')`), null);
    assert.deepEqual(collectionsFile().collections, []);
    assert.ok(existsSync(join(library, "Mockups", "Tees", "tee-two.psd")));
  });

  it("lists results from two output roots, steps the lightbox with arrows and Escape, deletes a result, and adds a root", async () => {
    const outA = join(env.tmpDir, "out-a");
    const outB = join(env.tmpDir, "out-b");
    for (const dir of [outA, outB]) {
      rmSync(dir, { recursive: true, force: true });
      mkdirSync(join(dir, "batch"), { recursive: true });
    }
    execFileSync(makeMockup, ["--design", join(outA, "batch", "a-1.png"), "300", "200", "1"]);
    execFileSync(makeMockup, ["--design", join(outA, "batch", "a-2.png"), "300", "200", "2"]);
    execFileSync(makeMockup, ["--design", join(outB, "batch", "b-1.png"), "300", "200", "3"]);
    await showSection(driver, "generated");
    await answerDialogs(driver, [[outA]]);
    await clickButton(driver, "Browse output folder");
    await waitFor(driver, `return document.querySelector('[data-testid="library-generated-count"]')?.textContent === "2"`);
    await answerDialogs(driver, [[outB]]);
    await clickButton(driver, "Browse output folder");
    await waitFor(driver, `return document.querySelector('[data-testid="library-generated-count"]')?.textContent === "3"`);
    const options = await driver.executeScript(`return [...document.querySelectorAll("#library-generated-folder option")].map((o) => o.value).filter(Boolean)`);
    assert.deepEqual(options.sort(), [`${outA}/batch`, `${outB}/batch`].sort());

    await driver.executeScript(`document.querySelector(".generated-wall .generated-preview-button").click()`);
    await waitFor(driver, `return document.querySelector('[data-testid="inspect-position"]')?.textContent === "1 of 3"`);
    await driver.actions().sendKeys("\uE012").perform();
    await waitFor(driver, `return document.querySelector('[data-testid="inspect-position"]')?.textContent === "3 of 3"`);
    await driver.actions().sendKeys("\uE014").perform();
    await waitFor(driver, `return document.querySelector('[data-testid="inspect-position"]')?.textContent === "1 of 3"`);
    await screenshot(driver, "library-results-lightbox");
    await driver.actions().sendKeys("\uE00C").perform();
    await waitFor(driver, `return !document.querySelector(".lightbox")`);

    await driver.executeScript(`document.querySelector('.generated-wall [data-marquee-key$="b-1.png"] .library-quick-delete').click()`);
    await waitFor(driver, `return document.querySelector(".mockup-actions-delete")`);
    await clickButton(driver, "Delete", ".mockup-actions-delete");
    await waitFor(driver, `return document.querySelector('[data-testid="library-generated-count"]')?.textContent === "2"`);
    assert.ok(!existsSync(join(outB, "batch", "b-1.png")));
  });

  it("screenshots of each section in light and dark at 75 %", async () => {
    await inPage(driver, `async (t) => { await t.invoke("__zoom", { level: 0.75 }); return true; }`);
    for (const theme of ["light", "dark"]) {
      await driver.executeScript(`document.documentElement.classList.toggle("dark", arguments[0] === "dark")`, theme);
      for (const section of ["designs", "mockups", "mockup-images", "generated"]) {
        await showSection(driver, section);
        await screenshot(driver, `library-${section}-${theme}`);
      }
    }
    await driver.executeScript(`document.documentElement.classList.remove("dark")`);
    await inPage(driver, `async (t) => { await t.invoke("__zoom", { level: 1 }); return true; }`);
  });
  it("Ctrl+A selects every shown design; section delete with a search names the hidden files and deletes them too", async () => {
    await showSection(driver, "designs");
    await driver.executeScript(`document.querySelector(".designs-wall").focus?.(); document.activeElement?.blur?.()`);
    await driver.actions().keyDown("\uE009").sendKeys("a").keyUp("\uE009").perform();
    const total = Number(await count(driver, "library-designs-count"));
    assert.equal((await selectedNames(driver, "designs-wall")).length, total);
    const search = await driver.findElement(By.css('[aria-label="Mockup library"] input[aria-label="Search designs"]'));
    await search.sendKeys("design-1");
    await waitFor(driver, `return document.querySelectorAll(".designs-wall [data-marquee-key]").length === 3`);
    await clickButton(driver, "Delete all designs");
    const dialog = await waitFor(driver, `return document.querySelector(".library-section-delete-modal")?.textContent`);
    assert.match(dialog, new RegExp(`including the ${total - 3} hidden by your search or filters\\.`));
    await clickButton(driver, "Delete", ".library-section-delete-modal");
    await waitFor(driver, `return document.querySelector('[data-testid="library-designs-count"]')?.textContent === "0"`);
    const left = readdirSync(join(library, "Designs"), { recursive: true }).map(String).filter((p) => p.endsWith(".png"));
    assert.deepEqual(left, []);
    await search.clear();
  });


  it("imports a native drop onto the Mockup images section there, and counts a design that is no image apart", async () => {
    const outside = join(env.tmpDir, "outside-drop-2");
    rmSync(outside, { recursive: true, force: true });
    mkdirSync(outside, { recursive: true });
    execFileSync(makeMockup, ["--design", join(outside, "backdrop.png"), "300", "200", "8"]);
    execFileSync(makeMockup, ["--design", join(outside, "good.png"), "120", "90", "3"]);
    writeFileSync(join(outside, "notes.png"), "these are notes, not a picture\n");

    await showSection(driver, "mockup-images");
    const before = Number(await count(driver, "library-mockup-images-count"));
    const centre = await driver.executeScript(
      `const r = document.querySelector(".mockup-images-column").getBoundingClientRect(); return { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2) };`,
    );
    await dropFiles(driver, [join(outside, "backdrop.png")], centre);
    // Images alone, all added: the report closes by itself.
    await waitFor(driver, `return document.querySelector('[data-testid="library-mockup-images-count"]')?.textContent === arguments[0]`, [String(before + 1)]);
    const images = readdirSync(join(library, "Mockup images"), { recursive: true }).map(String);
    assert.equal(images.filter((p) => p.endsWith("backdrop.png")).length, 1);
    assert.ok(!readdirSync(join(library, "Designs"), { recursive: true }).map(String).some((p) => p.includes("backdrop")));
    // The lists are read again before the import's last state comes, so the count may show first.
    await waitFor(driver, `return !document.querySelector('[role="dialog"][aria-label="Add to library"]')`);
    await waitFor(driver, `return document.querySelector('.mockup-images-wall [data-marquee-key$="backdrop.png"]')`);

    // On the Designs section: the text file named .png is copied, reported apart with its reason
    // and shown unreadable on its card.
    await showSection(driver, "designs");
    // The search of the case before, emptied as typing would.
    await driver.executeScript(
      `const f = document.querySelector('[aria-label="Mockup library"] input[aria-label="Search designs"]');
       const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set;
       set.call(f, ""); f.dispatchEvent(new Event("input", { bubbles: true }));`,
    );
    await dropFiles(driver, [join(outside, "good.png"), join(outside, "notes.png")]);
    await waitFor(driver, `const d = document.querySelector('[role="dialog"][aria-label="Add to library"]'); return d && d.textContent.includes("Added to library") && d.querySelector('[data-testid="library-import-unreadable"]')`);
    const report = await driver.executeScript(`return document.querySelector('[role="dialog"][aria-label="Add to library"]').textContent`);
    assert.match(report, /1 design added\. 1 unreadable file added\./);
    const listed = await driver.executeScript(`return document.querySelector('[data-testid="library-import-unreadable"]').textContent`);
    assert.match(listed, /notes\.png/);
    assert.match(listed, /The file is named \.png but does not hold a PNG image\./);
    await clickButton(driver, "Close", '[aria-label="Add to library"]');
    await waitFor(driver, `return document.querySelectorAll(".designs-wall [data-marquee-key]").length === 2`).catch(async (error) => {
      throw new Error(`${error.message}: ${JSON.stringify(await cardNames(driver, "designs-wall"))}`);
    });
    const caption = await waitFor(
      driver,
      `const c = document.querySelector('.designs-wall [data-marquee-key$="notes.png"] [data-testid="design-unreadable"]'); return c && { text: c.textContent, tip: c.dataset.tooltip }`,
    );
    assert.match(caption.text, /^Unreadable · /);
    assert.equal(caption.tip, "The file is named .png but does not hold a PNG image.");
    await waitFor(driver, `return /^120 × 90 · /.test(document.querySelector('.designs-wall [data-marquee-key$="good.png"] .mockup-card-caption')?.textContent ?? "")`);
    await screenshot(driver, "library-unreadable-design");

    // The Generate page's design shelf shows it unreadable too, with the reason in its tooltip.
    await driver.executeScript(`document.querySelector('[data-testid="nav-render"]').click()`);
    const tip = await waitFor(
      driver,
      `const t = [...document.querySelectorAll('[data-testid="generate-design-tile"]')].find((e) => e.dataset.path?.endsWith("notes.png"));
       return t && t.querySelector('[data-testid="generate-design-unreadable"]') ? t.dataset.tooltip : null`,
    );
    assert.equal(tip, "notes.png — The file is named .png but does not hold a PNG image.");
  });

  it("zooms the designs wall with Ctrl and the mouse wheel over it, leaving the UI zoom alone", async () => {
    await showSection(driver, "designs");
    const wallZoom = () => driver.executeScript(`return document.querySelector('[data-testid="library-designs-zoom-value"]').textContent`);
    // Back to 100 % through the slider, as the other cases set it.
    await driver.executeScript(
      `const s = document.querySelector('.designs-column input[type="range"]');
       const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set;
       set.call(s, "100"); s.dispatchEvent(new Event("input", { bubbles: true }));`,
    );
    await waitFor(driver, `return document.querySelector('[data-testid="library-designs-zoom-value"]').textContent === "100%"`);
    const appZoom = () => driver.executeScript(`return document.querySelector('.status-app-zoom-menu > summary')?.textContent ?? ""`);
    const appBefore = await appZoom();
    // WebKitWebDriver's wheel actions carry no modifier keys, so the wheel events are sent as the
    // web view sends them, over the wall's middle, through the page's own listeners (as the
    // shell's UI zoom case does).
    const wheel = (init) =>
      driver.executeScript(
        `const wall = document.querySelector(".designs-wall"); const r = wall.getBoundingClientRect();
         const event = new WheelEvent("wheel", { ...arguments[0], clientX: r.left + r.width / 2, clientY: r.top + r.height / 2, bubbles: true, cancelable: true });
         wall.dispatchEvent(event); return event.defaultPrevented;`,
        init,
      );
    // Two notches up with Ctrl held: 100 % becomes 120 %, and the wall takes the event over.
    assert.equal(await wheel({ deltaY: -240, deltaMode: 0, ctrlKey: true }), true);
    await waitFor(driver, `return document.querySelector('[data-testid="library-designs-zoom-value"]').textContent === "120%"`);
    // One line-mode step of 3 lines down with Alt (48 px): 120 % less 4 becomes 116 %.
    assert.equal(await wheel({ deltaY: 3, deltaMode: 1, altKey: true }), true);
    await waitFor(driver, `return document.querySelector('[data-testid="library-designs-zoom-value"]').textContent === "116%"`);
    assert.equal(await appZoom(), appBefore, "the UI zoom did not change");
    // Without a modifier the wheel is the wall's scrolling: not taken over, the zoom stays.
    assert.equal(await wheel({ deltaY: 120, deltaMode: 0 }), false);
    await driver.sleep(200);
    assert.equal(await wallZoom(), "116%");
    assert.equal(await appZoom(), appBefore);
  });
});
