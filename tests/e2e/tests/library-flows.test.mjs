// The Library page's longer flows over the real executable, each checked on disk: the scan
// progress and paging, the dialog imports with their report, click selection and dragging a
// selection onto a collection, the marquee's auto-scroll, the actions menu (context menu, keys,
// rename, duplicate), files changed outside the app while shown, and section delete with
// failures. The drags come before the first right-click: after a driver-made context click the
// web view never sees that button's release, so later presses arrive chorded.

import assert from "node:assert/strict";
import { copyFileSync, existsSync, mkdirSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, afterEach, before, describe, it } from "node:test";
import { By, Key, Origin } from "selenium-webdriver";
import { env, screenshot, startApp, stopApp, waitForPage } from "../lib/app.mjs";
import {
  answerDialogs,
  dropFiles,
  cardNames,
  center,
  dialogRequests,
  findButton,
  makeDesign,
  makeMockup,
  pressButton,
  selectedNames,
  setUiZoom,
  showSection,
  typeInto,
  waitFor,
} from "../lib/library.mjs";

const pad = (n) => String(n).padStart(3, "0");
const filesUnder = (dir) => (existsSync(dir) ? readdirSync(dir, { recursive: true }).map(String) : []);

function buildLibrary(root) {
  rmSync(root, { recursive: true, force: true });
  const apparel = join(root, "Mockups", "Apparel");
  const bulk = join(root, "Mockups", "Bulk");
  mkdirSync(apparel, { recursive: true });
  mkdirSync(bulk, { recursive: true });
  makeMockup(join(apparel, "tee-a.psd"), 300, "plain");
  copyFileSync(join(apparel, "tee-a.psd"), join(apparel, "tee-b.psd"));
  copyFileSync(join(apparel, "tee-a.psd"), join(apparel, "tee-c.psd"));
  for (let i = 1; i <= 58; i++) copyFileSync(join(apparel, "tee-a.psd"), join(bulk, `bulk-${pad(i)}.psd`));
  const art = join(root, "Designs", "Art");
  mkdirSync(art, { recursive: true });
  makeDesign(join(art, "design-001.png"), 64, 48, 1);
  for (let i = 2; i <= 65; i++) copyFileSync(join(art, "design-001.png"), join(art, `design-${pad(i)}.png`));
  mkdirSync(join(root, "Mockup images", "Rooms"), { recursive: true });
  makeDesign(join(root, "Mockup images", "Rooms", "room.png"), 320, 240, 7);
}

function buildOutside(dir) {
  rmSync(dir, { recursive: true, force: true });
  const at = (...p) => {
    mkdirSync(join(dir, ...p.slice(0, -1)), { recursive: true });
    return join(dir, ...p);
  };
  makeMockup(at("files", "one.psd"), 300, "plain");
  makeDesign(at("files", "one.png"), 80, 60, 2);
  writeFileSync(at("files", "notes.txt"), "not an image");
  makeDesign(at("folder-a", "top.png"), 80, 60, 3);
  makeDesign(at("folder-a", "nested", "deep.png"), 80, 60, 4);
  makeDesign(at("design-pick", "pick-1.png"), 80, 60, 5);
  makeDesign(at("design-pick", "pick-2.png"), 80, 60, 6);
  makeDesign(at("design-folder", "sub", "df-1.png"), 80, 60, 8);
  makeDesign(at("bg", "bg-1.png"), 160, 120, 9);
  makeDesign(at("bg-folder", "bg-2.png"), 160, 120, 10);
  writeFileSync(at("drop", "readme.txt"), "text");
  writeFileSync(at("drop", "data.csv"), "a,b\n");
  return (...p) => join(dir, ...p);
}

// Records every distinct state of an element while the page changes, so that short-lived states
// (a scan in progress, an import being copied) are seen without timing.
const READERS = {
  scan: `(el) => ({ state: el.dataset.state, label: el.querySelector("strong")?.textContent,
    count: el.querySelector(".library-scan-count")?.textContent ?? null, detail: el.querySelector(".library-scan-file")?.textContent ?? null })`,
  report: `(el) => ({ text: el.textContent })`,
};
async function recordStates(driver, name, selector) {
  await driver.executeScript(
    `const [name, selector] = arguments;
     const read = ${READERS[name]};
     const log = (window.__states ??= {})[name] = [];
     const look = () => { const el = document.querySelector(selector); const s = el ? JSON.stringify(read(el)) : null;
       if (s && log[log.length - 1] !== s) log.push(s); };
     new MutationObserver(look).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });`,
    name,
    selector,
  );
}
const recorded = async (driver, name) => (await driver.executeScript(`return window.__states?.[arguments[0]] ?? []`, name)).map((s) => JSON.parse(s));

const cardSelector = (wall, name) => `.${wall} [data-marquee-key$="/${name}"]`;
const card = (driver, wall, name) => driver.findElement(By.css(cardSelector(wall, name)));
const messageLine = (driver) => driver.executeScript(`return document.querySelector(".library-message")?.textContent ?? ""`);

// A point on the card's picture, away from its corner controls and its name.
async function onPicture(driver, el) {
  return await driver.executeScript(
    `arguments[0].scrollIntoView({ block: "nearest" });
     const r = arguments[0].getBoundingClientRect(); return { x: Math.round(r.left + r.width * 0.3), y: Math.round(r.top + r.height * 0.3) };`,
    el,
  );
}

async function clickCard(driver, wall, name, modifier = null) {
  const at = { ...(await onPicture(driver, await card(driver, wall, name))), origin: Origin.VIEWPORT };
  const actions = driver.actions();
  if (modifier) actions.keyDown(modifier);
  actions.move(at).press().release();
  if (modifier) actions.keyUp(modifier);
  await actions.perform();
}

async function search(driver, label, text) {
  await typeInto(driver, await driver.findElement(By.css(`[aria-label="Mockup library"] input[aria-label="${label}"]`)), text);
}

describe("library flows", () => {
  let driver;
  let library;
  let outside;
  before(async () => {
    library = join(env.tmpDir, "library-flows");
    buildLibrary(library);
    outside = buildOutside(join(env.tmpDir, "library-flows-outside"));
    driver = await startApp();
    assert.equal(await waitForPage(driver), "main");
    await waitFor(driver, `return document.querySelector('[data-testid="desktop-shell"]')?.dataset.zoomReady === "true"`);
    await setUiZoom(driver, 1);
  });
  after(async () => {
    await stopApp(driver);
  });
  afterEach(async (t) => {
    await screenshot(driver, `flows-after-${t.name.slice(0, 40).replace(/[^a-z0-9]+/gi, "-")}`).catch(() => {});
  });

  it("shows the scan progress while the mockups are checked, then pages 60 cards by scrolling and by Show more", async () => {
    await showSection(driver, "mockups");
    await recordStates(driver, "scan", '[data-testid="library-scan-progress"]');
    await answerDialogs(driver, [[library]]);
    await pressButton(driver, "Change…");
    await waitFor(driver, `return document.querySelector('[data-testid="library-mockups-count"]')?.textContent === "61"`);
    await waitFor(driver, `return !document.querySelector('[data-testid="library-scan-progress"]')`, [], 60000);
    const states = await recorded(driver, "scan");
    const counting = states.filter((s) => s.state === "counting");
    assert.ok(counting.length > 0, `no counted scan progress among ${JSON.stringify(states)}`);
    for (const s of counting) {
      assert.equal(s.label, "Checking your mockups…");
      assert.match(s.count, /^\d+ of 61$/);
      if (s.detail !== null) assert.match(s.detail, /^(Apparel\/tee-[abc]|Bulk\/bulk-\d{3})\.psd$/);
    }
    assert.ok(counting.some((s) => s.detail !== null), "the file being checked is named");
    assert.ok(states.some((s) => s.state === "indeterminate" && s.label === "Reading your mockup folder…"), JSON.stringify(states));

    const pager = (wall) => driver.executeScript(`return document.querySelector(".${wall} .library-wall-pager span")?.textContent`);
    assert.equal((await cardNames(driver, "mockups-wall")).length, 60);
    assert.equal(await pager("mockups-wall"), "Showing 60 of 61 — more load as you scroll.");
    await findButton(driver, "Show more", ".mockups-wall");
    // the sentinel after the grid pages on by itself once it scrolls into view
    await driver.executeScript(`const w = document.querySelector(".mockups-wall"); w.scrollTop = w.scrollHeight`);
    await waitFor(driver, `return document.querySelectorAll(".mockups-wall [data-marquee-key]").length === 61`);
    assert.equal(await pager("mockups-wall"), "Showing 61 of 61.");
    assert.equal(await driver.executeScript(`return [...document.querySelectorAll(".mockups-wall button")].some((b) => b.textContent === "Show more")`), false);

    await showSection(driver, "designs");
    await waitFor(driver, `return document.querySelector('[data-testid="library-designs-count"]')?.textContent === "65"`);
    assert.equal((await cardNames(driver, "designs-wall")).length, 60);
    assert.equal(await pager("designs-wall"), "Showing 60 of 65");
    await pressButton(driver, "Show more", ".designs-wall");
    await waitFor(driver, `return document.querySelectorAll(".designs-wall [data-marquee-key]").length === 65`);
    assert.equal(await pager("designs-wall"), "Showing 65 of 65.");
    await driver.executeScript(`document.querySelector(".designs-wall").scrollTop = 0`);
  });

  it("imports through Files…, Folders…, Add images and Add folder with the report, and refuses a drop of unsupported files", async () => {
    await showSection(driver, "designs");
    await dialogRequests(driver); // forget earlier requests
    await recordStates(driver, "report", '[role="dialog"][aria-label="Add to library"]');

    // Files…: a PSD, an image and a text file; the report stays open (a mockup was added, one file skipped)
    await pressButton(driver, "Add files / folders");
    const focused = await waitFor(driver, `const m = document.querySelector('[role="menu"][aria-label="Add to library"]'); return m && document.activeElement?.closest('[role="menu"]') === m && document.activeElement.textContent`);
    assert.match(focused, /^Files…/);
    await answerDialogs(driver, [[outside("files", "one.psd"), outside("files", "one.png"), outside("files", "notes.txt")]]);
    await pressButton(driver, "Files…");
    const report = await waitFor(driver, `const d = document.querySelector('[role="dialog"][aria-label="Add to library"]'); return d && d.textContent.includes("Added to library") && d.textContent`);
    assert.match(report, /1 mockup and 1 design added\. 1 file skipped\./);
    const skipped = await driver.executeScript(`return [...document.querySelectorAll('[aria-label="Files skipped"] li')].map((li) => li.textContent)`);
    assert.equal(skipped.length, 1);
    assert.match(skipped[0], /^notes\.txt: /);
    const states = await recorded(driver, "report");
    assert.ok(states.some((s) => s.text.includes("Adding to library") && /\d of 2 files copied\./.test(s.text)), JSON.stringify(states.map((s) => s.text)));
    const [files] = await dialogRequests(driver);
    assert.equal(files.multiple, true);
    assert.ok(!files.directory);
    assert.ok(filesUnder(join(library, "Mockups")).some((p) => p.endsWith("one.psd")));
    assert.ok(filesUnder(join(library, "Designs")).some((p) => p.endsWith("one.png")));
    assert.ok(!filesUnder(library).some((p) => p.endsWith("notes.txt")));
    await pressButton(driver, "Close", '[aria-label="Add to library"]');
    await waitFor(driver, `return !document.querySelector('[role="dialog"][aria-label="Add to library"]')`);
    await waitFor(driver, `return document.querySelector('[data-testid="library-designs-count"]')?.textContent === "66"`);

    // Folders…: images only, nested folders included; the clean report closes by itself
    await pressButton(driver, "Add files / folders");
    await answerDialogs(driver, [[outside("folder-a")]]);
    await pressButton(driver, "Folders…");
    await waitFor(driver, `return document.querySelector('[data-testid="library-designs-count"]')?.textContent === "68"`);
    await waitFor(driver, `return !document.querySelector('[role="dialog"][aria-label="Add to library"]')`);
    assert.ok(existsSync(join(library, "Designs", "folder-a", "top.png")));
    assert.ok(existsSync(join(library, "Designs", "folder-a", "nested", "deep.png")));
    const [folders] = await dialogRequests(driver);
    assert.equal(folders.directory, true);

    // the designs wall's own Add images and Add folder
    await answerDialogs(driver, [[outside("design-pick", "pick-1.png"), outside("design-pick", "pick-2.png")]]);
    await pressButton(driver, "Add design images");
    await waitFor(driver, `return document.querySelector('[data-testid="library-designs-count"]')?.textContent === "70"`);
    assert.deepEqual(filesUnder(join(library, "Designs")).filter((p) => /pick-\d\.png$/.test(p)).length, 2);
    await answerDialogs(driver, [outside("design-folder")]);
    await pressButton(driver, "Add design folder");
    await waitFor(driver, `return document.querySelector('[data-testid="library-designs-count"]')?.textContent === "71"`);
    assert.ok(existsSync(join(library, "Designs", "design-folder", "sub", "df-1.png")));
    assert.ok(existsSync(outside("design-folder", "sub", "df-1.png")), "the source stays");

    // the mockup images wall's Add images and Add folder
    await showSection(driver, "mockup-images");
    await waitFor(driver, `return document.querySelector('[data-testid="library-mockup-images-count"]')?.textContent === "1"`);
    await answerDialogs(driver, [[outside("bg", "bg-1.png")]]);
    await pressButton(driver, "Add mockup images");
    await waitFor(driver, `return document.querySelector('[data-testid="library-mockup-images-count"]')?.textContent === "2"`);
    assert.ok(filesUnder(join(library, "Mockup images")).some((p) => p.endsWith("bg-1.png")));
    await answerDialogs(driver, [outside("bg-folder")]);
    await pressButton(driver, "Add mockup images folder");
    await waitFor(driver, `return document.querySelector('[data-testid="library-mockup-images-count"]')?.textContent === "3"`);
    assert.ok(existsSync(join(library, "Mockup images", "bg-folder", "bg-2.png")));
    assert.ok(!filesUnder(join(library, "Designs")).some((p) => /bg-\d\.png$/.test(p)), "mockup images stay out of Designs");

    // a drop of files the library does not take: the sentence, no report, nothing copied
    await showSection(driver, "designs");
    const before = filesUnder(library).sort();
    await dropFiles(driver, [outside("drop", "readme.txt"), outside("drop", "data.csv")]);
    const said = await waitFor(driver, `const t = document.querySelector(".library-message")?.textContent; return t && t.startsWith("Nothing added.") && t`);
    assert.match(said, /^Nothing added\. 2 files skipped\. readme\.txt: .+; data\.csv: .+/);
    assert.equal(await driver.executeScript(`return !!document.querySelector('[role="dialog"][aria-label="Add to library"]')`), false);
    assert.deepEqual(filesUnder(library).sort(), before);
  });

  it("selects by click, Shift and Ctrl, and drags the selection onto a collection", async () => {
    await showSection(driver, "mockups");
    await waitFor(driver, `return document.querySelector('[data-testid="library-collections"]')?.dataset.state === "ready"`);
    await pressButton(driver, "New collection");
    const name = await driver.findElement(By.css('[data-testid="library-collection-name"]'));
    await typeInto(driver, name, "Shirts");
    await name.sendKeys(Key.ENTER);
    await waitFor(driver, `return document.querySelector('[data-testid="library-collections-status"]')?.textContent?.startsWith('Created "Shirts".')`);
    await search(driver, "Search mockups", "tee-");
    await waitFor(driver, `return document.querySelectorAll(".mockups-wall [data-marquee-key]").length === 3`);
    const order = await cardNames(driver, "mockups-wall");
    assert.deepEqual([...order].sort(), ["tee-a.psd", "tee-b.psd", "tee-c.psd"]);

    await clickCard(driver, "mockups-wall", order[0]);
    assert.deepEqual(await selectedNames(driver, "mockups-wall"), [order[0]]);
    await clickCard(driver, "mockups-wall", order[2], Key.SHIFT);
    assert.deepEqual(await selectedNames(driver, "mockups-wall"), [...order].sort());
    await clickCard(driver, "mockups-wall", order[1], Key.CONTROL);
    const chosen = [order[0], order[2]].sort();
    assert.deepEqual(await selectedNames(driver, "mockups-wall"), chosen);

    // dragging a selected card carries the whole selection
    const from = await onPicture(driver, await card(driver, "mockups-wall", order[2]));
    const zone = await center(driver, await driver.findElement(By.css('[data-testid="library-collection-entry"]')));
    await driver
      .actions()
      .move({ ...from, origin: Origin.VIEWPORT })
      .press()
      .move({ x: from.x + 12, y: from.y + 8, origin: Origin.VIEWPORT })
      .move({ x: zone.x, y: zone.y, origin: Origin.VIEWPORT })
      .perform();
    const pill = await waitFor(driver, `return document.querySelector('[data-testid="library-collection-drag-feedback"]')?.textContent`);
    assert.equal(pill, 'Add 2 mockups to "Shirts"');
    await driver.actions().release().perform();
    await waitFor(driver, `return document.querySelector('[data-testid="library-collection-count"]')?.textContent === "2"`);
    const stored = JSON.parse(readFileSync(join(library, "collections.json"), "utf8")).collections[0].psds;
    assert.deepEqual([...stored].sort(), chosen.map((n) => `Apparel/${n}`).sort());
    assert.deepEqual(await selectedNames(driver, "mockups-wall"), chosen, "the drag's release does not change the selection");
    await search(driver, "Search mockups", "");
  });
  it("scrolls the wall while the marquee is held at its bottom edge and selects what it reaches", async () => {
    await showSection(driver, "designs");
    await driver.executeScript(
      `const s = document.querySelector('.designs-column input[type="range"]');
       const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set;
       set.call(s, "250"); s.dispatchEvent(new Event("input", { bubbles: true }));`,
    );
    await waitFor(driver, `return document.querySelector('[data-testid="library-designs-zoom-value"]').textContent === "250%"`);
    const geo = await driver.executeScript(`
      const wall = document.querySelector(".designs-wall");
      wall.scrollTop = 0;
      const w = wall.getBoundingClientRect();
      window.__scrolls = [];
      wall.addEventListener("scroll", () => window.__scrolls.push(wall.scrollTop));
      window.addEventListener("pointermove", (e) => (window.__lastMove = { x: e.clientX, y: e.clientY, inner: window.innerHeight }));
      return { left: w.left, top: w.top, bottom: w.top + wall.clientHeight, width: wall.clientWidth, height: wall.clientHeight, content: wall.scrollHeight };`);
    assert.ok(geo.content > geo.height * 2, "the wall overflows");
    const from = { x: Math.round(geo.left + 4), y: Math.round(geo.top + 4) };
    const to = { x: Math.round(geo.left + geo.width / 2), y: Math.round(geo.bottom - 8) };
    await driver
      .actions()
      .move({ ...from, origin: Origin.VIEWPORT })
      .press()
      .move({ x: from.x + 20, y: from.y + 20, origin: Origin.VIEWPORT })
      .move({ ...to, origin: Origin.VIEWPORT })
      .perform();
    // held still in the bottom band, the wall keeps scrolling frame by frame
    await waitFor(driver, `return document.querySelector(".designs-wall").scrollTop >= arguments[0]`, [geo.height], 30000).catch(async (e) => {
      throw new Error(`${e.message}: ${JSON.stringify(await driver.executeScript(`return { scrolls: window.__scrolls, last: window.__lastMove, to: arguments[0] }`, to))}`);
    });
    await driver.actions().release().perform();
    const after = await driver.executeScript(`
      const wall = document.querySelector(".designs-wall");
      const w = wall.getBoundingClientRect();
      const box = { left: arguments[0].x - w.left, top: arguments[0].y - w.top, right: arguments[1].x - w.left, bottom: arguments[1].y - w.top + wall.scrollTop };
      const expected = [...wall.querySelectorAll("[data-marquee-key]")].filter((c) => { const r = c.getBoundingClientRect();
        const top = r.top - w.top + wall.scrollTop, left = r.left - w.left;
        return left <= box.right && box.left <= left + r.width && top <= box.bottom && box.top <= top + r.height; })
        .map((c) => c.getAttribute("aria-label")).sort();
      return { scrollTop: wall.scrollTop, scrolls: window.__scrolls, expected, height: wall.clientHeight };`, from, to);
    assert.ok(after.scrollTop > 0, "the wall scrolled");
    let previous = 0;
    for (const at of after.scrolls) {
      assert.ok(at - previous <= 18 && at >= previous, `a step of ${at - previous} px`);
      previous = at;
    }
    const selected = await selectedNames(driver, "designs-wall");
    assert.deepEqual(selected, after.expected);
    const reached = await driver.executeScript(
      `const wall = document.querySelector(".designs-wall"); const w = wall.getBoundingClientRect();
       return [...wall.querySelectorAll('[data-selected="true"]')].some((c) => c.getBoundingClientRect().top - w.top + wall.scrollTop > arguments[0]);`,
      after.height,
    );
    assert.ok(reached, "cards that were below the first screen are selected");
    await driver.executeScript(
      `const s = document.querySelector('.designs-column input[type="range"]');
       const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set;
       set.call(s, "150"); s.dispatchEvent(new Event("input", { bubbles: true }));`,
    );
  });
  it("opens the actions menu at the pointer and from its trigger, moves with the keys, duplicates and renames on disk", async () => {
    await showSection(driver, "designs");
    await search(driver, "Search designs", "design-01");
    await waitFor(driver, `return document.querySelectorAll(".designs-wall [data-marquee-key]").length === 10`);
    const art = join(library, "Designs", "Art");

    // right-click: the menu opens at the pointer with the kind's actions
    const target = await card(driver, "designs-wall", "design-010.png");
    const c = await onPicture(driver, target);
    await driver.actions().move({ ...c, origin: Origin.VIEWPORT }).contextClick().perform();
    const menu = await waitFor(
      driver,
      `const m = document.querySelector('.mockup-actions-menu[data-anchor="pointer"]'); if (!m || m.style.visibility === "hidden") return null;
       const r = m.getBoundingClientRect(); return { left: r.left, top: r.top, bottom: r.bottom, placement: m.dataset.placement,
         ids: [...m.querySelectorAll(".mockup-action-option")].map((b) => b.dataset.actionId) };`,
    );
    assert.deepEqual(menu.ids, ["open", "reveal", "rename", "duplicate", "delete"]);
    assert.ok(Math.abs(menu.left - c.x) <= 1, `menu left ${menu.left} vs pointer ${c.x}`);
    assert.ok(menu.placement === "below" ? Math.abs(menu.top - c.y) <= 1 : Math.abs(menu.bottom - c.y) <= 1, JSON.stringify(menu));
    await screenshot(driver, "library-context-menu-light");
    await pressButton(driver, "Duplicate", ".mockup-actions-menu");
    await waitFor(driver, `return !!document.querySelector(arguments[0])`, [cardSelector("designs-wall", "design-010-2.png")], 20000, "no duplicate card");
    assert.ok(existsSync(join(art, "design-010-2.png")) && existsSync(join(art, "design-010.png")));
    assert.deepEqual(readFileSync(join(art, "design-010-2.png")), readFileSync(join(art, "design-010.png")));

    // the trigger: arrow keys move among the entries, Escape closes and gives the focus back
    const trigger = await driver.findElement(By.css(`${cardSelector("designs-wall", "design-011.png")} .mockup-actions-trigger`));
    await driver.actions().move({ ...(await center(driver, trigger)), origin: Origin.VIEWPORT }).press().release().perform();
    await waitFor(driver, `const m = document.querySelector('.mockup-actions-menu[data-anchor="trigger"]'); return m && m.style.visibility !== "hidden"`);
    const focusedId = () => driver.executeScript(`return document.activeElement?.dataset.actionId ?? document.activeElement?.className`);
    await driver.actions().sendKeys(Key.ARROW_DOWN).perform();
    assert.equal(await focusedId(), "open");
    await driver.actions().sendKeys(Key.END).perform();
    assert.equal(await focusedId(), "delete");
    await driver.actions().sendKeys(Key.ARROW_DOWN).perform();
    assert.equal(await focusedId(), "open");
    await driver.actions().sendKeys(Key.ESCAPE).perform();
    await waitFor(driver, `return !document.querySelector(".mockup-actions-menu")`);
    assert.equal(await driver.executeScript(`return document.activeElement === arguments[0]`, trigger), true);

    // the menu's Rename hands over to the card's own field, which shows the rule's sentences
    await driver.actions().move({ ...(await center(driver, trigger)), origin: Origin.VIEWPORT }).press().release().perform();
    await pressButton(driver, "Rename", ".mockup-actions-menu");
    const field = await waitFor(driver, `return document.querySelector(arguments[0])`, [`${cardSelector("designs-wall", "design-011.png")} .mockup-card-name-input`]);
    for (const [typed, sentence] of [
      ["   ", "Enter a name."],
      ["bad/name", 'A name cannot contain \\ / : * ? " < > |'],
      ["..", "Enter a real name."],
      ["design-011", "That is already the name."],
      ["menu-renamed.webp", "Keep the .png ending."],
    ]) {
      await typeInto(driver, field, typed);
      await field.sendKeys(Key.ENTER);
      await waitFor(driver, `return document.querySelector(".mockup-card-rename-error")?.textContent === arguments[0]`, [sentence], 5000, `no "${sentence}" for "${typed}"`);
    }
    await typeInto(driver, field, "menu-renamed");
    await field.sendKeys(Key.ENTER);
    await waitFor(driver, `return !document.querySelector(arguments[0])`, [cardSelector("designs-wall", "design-011.png")], 20000, "the card keeps its old name");
    assert.ok(existsSync(join(art, "menu-renamed.png")) && !existsSync(join(art, "design-011.png")));

    // a mockup duplicates through its context menu too
    await search(driver, "Search designs", "");
    await showSection(driver, "mockups");
    await search(driver, "Search mockups", "tee-a");
    const tee = await card(driver, "mockups-wall", "tee-a.psd");
    await driver.actions().move({ ...(await onPicture(driver, tee)), origin: Origin.VIEWPORT }).contextClick().perform();
    await pressButton(driver, "Duplicate", ".mockup-actions-menu");
    await waitFor(driver, `return !!document.querySelector(arguments[0])`, [cardSelector("mockups-wall", "tee-a-2.psd")], 20000, "no duplicated mockup card");
    assert.ok(existsSync(join(library, "Mockups", "Apparel", "tee-a-2.psd")));
    await search(driver, "Search mockups", "");
  });
  it("reports files changed outside the app and names the file system refuses, and keeps every other file", async () => {
    await showSection(driver, "designs");
    await search(driver, "Search designs", "design-02");
    await waitFor(driver, `return document.querySelectorAll(".designs-wall [data-marquee-key]").length === 10`);
    const art = join(library, "Designs", "Art");
    const renameInline = async (name, typed) => {
      // through the menu: a double-click's two presses may land too far apart on a loaded machine
      const trigger = await driver.findElement(By.css(`${cardSelector("designs-wall", name)} .mockup-actions-trigger`));
      await driver.executeScript(`arguments[0].scrollIntoView({ block: "nearest" })`, trigger);
      await driver.actions().move({ ...(await center(driver, trigger)), origin: Origin.VIEWPORT }).press().release().perform();
      await pressButton(driver, "Rename", ".mockup-actions-menu");
      const field = await waitFor(driver, `return document.querySelector(arguments[0])`, [`${cardSelector("designs-wall", name)} .mockup-card-name-input`], 20000, `no rename field on ${name}`);
      await typeInto(driver, field, typed);
      await field.sendKeys(Key.ENTER);
    };

    // renamed away outside the app while shown
    rmSync(join(art, "design-020.png"));
    await renameInline("design-020.png", "gone");
    const gone = await waitFor(driver, `const t = document.querySelector(".library-message")?.textContent; return t && t.startsWith("Could not rename") && t`);
    assert.match(gone, /^Could not rename design-020\.png: .+/);
    assert.ok(!existsSync(join(art, "gone.png")));

    // duplicated after it was deleted outside the app
    rmSync(join(art, "design-021.png"));
    const c = await onPicture(driver, await card(driver, "designs-wall", "design-021.png"));
    await driver.actions().move({ ...c, origin: Origin.VIEWPORT }).contextClick().perform();
    await pressButton(driver, "Duplicate", ".mockup-actions-menu");
    const dup = await waitFor(driver, `const t = document.querySelector(".library-message")?.textContent; return t && t.startsWith("Could not duplicate") && t`);
    assert.match(dup, /^Could not duplicate the design: .+/);
    assert.ok(!filesUnder(art).some((p) => p.startsWith("design-021")));

    // a name longer than the file system takes
    await renameInline("design-022.png", "x".repeat(300));
    const long = await waitFor(driver, `const t = document.querySelector(".library-message")?.textContent; return t && t.startsWith("Could not rename design-022.png") && t`);
    assert.match(long, /^Could not rename design-022\.png: .+/);
    assert.ok(existsSync(join(art, "design-022.png")), "the file keeps its name");

    // section delete of a selection where two files went missing: one line, the rest deleted
    await driver.executeScript(`document.activeElement?.blur?.()`);
    await clickCard(driver, "designs-wall", "design-023.png");
    for (const name of ["design-024.png", "design-025.png", "design-026.png"]) await clickCard(driver, "designs-wall", name, Key.CONTROL);
    assert.deepEqual(await selectedNames(driver, "designs-wall"), ["design-023.png", "design-024.png", "design-025.png", "design-026.png"]);
    rmSync(join(art, "design-024.png"));
    rmSync(join(art, "design-025.png"));
    await pressButton(driver, "Delete selected designs");
    const text = await waitFor(driver, `return document.querySelector(".library-section-delete-modal")?.textContent`);
    assert.match(text, /4 files will be deleted from your computer\. It cannot be undone\./);
    await pressButton(driver, "Delete", ".library-section-delete-modal");
    const failures = await waitFor(driver, `const t = document.querySelector(".library-message")?.textContent; return t && t.startsWith("Could not delete") && t`);
    assert.match(failures, /^Could not delete design-024\.png: .+ \(and 1 more\)$/);
    assert.ok(!existsSync(join(art, "design-023.png")) && !existsSync(join(art, "design-026.png")));
    // the wall relists: the deleted and the vanished files leave it, everything else stays on disk
    await waitFor(driver, `return document.querySelectorAll(".designs-wall [data-marquee-key]").length === 4`);
    const kept = ["design-022.png", "design-027.png", "design-028.png", "design-029.png"];
    assert.deepEqual((await cardNames(driver, "designs-wall")).sort(), kept);
    for (const n of kept) assert.ok(existsSync(join(art, n)));
    await search(driver, "Search designs", "");
  });
  it("screenshots of the actions menu and the import report in dark", async () => {
    await driver.executeScript(`document.documentElement.classList.add("dark")`);
    await showSection(driver, "designs");
    const c = await onPicture(driver, (await driver.findElements(By.css(".designs-wall [data-marquee-key]")))[0]);
    await driver.actions().move({ ...c, origin: Origin.VIEWPORT }).contextClick().perform();
    await waitFor(driver, `const m = document.querySelector('.mockup-actions-menu'); return m && m.style.visibility !== "hidden"`);
    await screenshot(driver, "library-context-menu-dark");
    await driver.actions().sendKeys(Key.ESCAPE).perform();
    await pressButton(driver, "Add files / folders");
    await screenshot(driver, "library-add-menu-dark");
    await driver.actions().sendKeys(Key.ESCAPE).perform();
    await driver.executeScript(`document.documentElement.classList.remove("dark")`);
  });
});
