// The Generate page's file actions, run refusals, lightbox, placement tabs, cancel and output
// folders over the real executable: context menus at the pointer on tiles, chips and rows with
// rename and delete acting on disk; a refused run said on the page; the lightbox showing the
// output itself, byte for byte the file written later; twelve placement tabs reached without the
// page ever moving sideways; a batch cancelled in its second chunk whose counts match the disk;
// a design saved again mid-batch rendered with its new content; a read-only output root refused
// before anything renders and a full disk stopping the batch.

import assert from "node:assert/strict";
import { execFileSync, spawnSync } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from "node:fs";
import { join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, describe, it } from "node:test";
import { Button, Key, Origin } from "selenium-webdriver";
import { appWithOwnData, env, inPage, readDebugEvents, screenshot, sha256, startApp, stopApp, waitForPage, waitUntil } from "../lib/app.mjs";
import { center, clickButton, dropFiles, typeInto, waitFor } from "../lib/library.mjs";
import { openGenerate, pauseAfter, renderedFiles, waitPaused } from "../lib/generate.mjs";

const repo = resolve(fileURLToPath(new URL("../../..", import.meta.url)));
const makeMockup = process.env.WENDELARK_MAKE_MOCKUP || join(repo, "build/make_mockup");

function buildLibrary(dir) {
  rmSync(dir, { recursive: true, force: true });
  const mockups = join(dir, "Library", "Mockups");
  const tees = join(mockups, "Tees");
  mkdirSync(tees, { recursive: true });
  execFileSync(makeMockup, [join(tees, "tee-a.psd"), "400", "plain"]);
  const small = join(mockups, "Small");
  mkdirSync(small, { recursive: true });
  execFileSync(makeMockup, [join(small, "small.psd"), "160", "plain"]);
  const multi = join(mockups, "Multi");
  mkdirSync(multi, { recursive: true });
  execFileSync(makeMockup, [join(multi, "twelve.psd"), "600", Array(12).fill("plain").join(",")]);
  const art = join(dir, "Library", "Designs", "Art");
  mkdirSync(art, { recursive: true });
  for (const [i, n] of ["alpha", "bravo", "charlie", "delta"].entries()) execFileSync(makeMockup, ["--design", join(art, `${n}.png`), "160", "120", String(i + 1)]);
  const many = join(dir, "Library", "Designs", "Many");
  mkdirSync(many, { recursive: true });
  // one design that is no image, so the batch holds a failed item beside written and unwritten ones
  writeFileSync(join(many, "m00-broken.png"), "not an image at all");
  for (let i = 1; i <= 39; i++) execFileSync(makeMockup, ["--design", join(many, `m${String(i).padStart(2, "0")}.png`), "48", "48", String(i)]);
  const outside = join(dir, "outside");
  mkdirSync(outside, { recursive: true });
  execFileSync(makeMockup, ["--design", join(outside, "dropped.png"), "120", "90", "7"]);
  execFileSync(makeMockup, [join(outside, "dropped.psd"), "160", "plain"]);
  const out = join(dir, "out");
  mkdirSync(out, { recursive: true });
  return { library: join(dir, "Library"), tees, small, art, many, outside, out, dir };
}

const click = (driver, css) => driver.executeScript(`const e = document.querySelector(arguments[0]); if (!e) throw new Error("no " + arguments[0]); e.click();`, css);
const text = (driver, css) => driver.executeScript(`return document.querySelector(arguments[0])?.innerText ?? null`, css);

async function selectMockups(driver, names) {
  if (await driver.executeScript(`return document.querySelectorAll('[data-testid="generate-selected-mockup"]').length`)) await clickButton(driver, "Delete all", '[data-testid="generate-selected-mockups"]');
  for (const n of names) await click(driver, `[data-testid="generate-mockup-row"][aria-label="${n}"]`);
  await waitFor(driver, `return document.querySelectorAll('[data-testid="generate-selected-mockup"]').length === arguments[0]`, [names.length]);
}

async function clearDesigns(driver) {
  if (await driver.executeScript(`return document.querySelectorAll('[data-testid="generate-design-chip"]').length`)) await clickButton(driver, "Delete all", '[data-testid="generate-design-strip"]');
}

async function searchDesigns(driver, value) {
  await typeInto(driver, await driver.findElement({ css: 'input[aria-label="Search designs"]' }), value);
}

async function expectMessage(driver, sentence) {
  await waitFor(driver, `return document.querySelector('[data-testid="generate-message"]')?.textContent === arguments[0]`, [sentence], 20000, `message ${sentence}`).catch(async (e) => {
    throw new Error(`${e.message}; shown: ${await text(driver, '[data-testid="generate-message"]')}`);
  });
}

const running = (driver) => driver.executeScript(`return !!document.querySelector('[data-testid="generate-render-button"]')?.textContent.includes("Rendering")`);

async function waitForRunEnd(driver) {
  await waitFor(driver, `return !document.querySelector('[data-testid="generate-render-button"]').textContent.includes("Rendering")`, [], 600000);
}

const tiles = (driver) =>
  driver.executeScript(
    `return [...document.querySelectorAll('[data-testid="generate-result-tile"]')].map((t) => ({ id: t.dataset.itemId, status: t.dataset.status, path: t.dataset.outputPath, caption: t.querySelector('[data-testid="generate-result-status"]')?.textContent ?? "" }))`,
  );

const failureGroups = (driver) =>
  driver.executeScript(
    `return [...document.querySelectorAll('[data-testid="render-failure-group"]')].map((g) => ({ message: g.querySelector(".render-failure-message").textContent, count: Number(g.dataset.count) }))`,
  );

async function closeResults(driver) {
  if (!(await driver.executeScript(`return !!document.querySelector('[data-testid="generate-results"]')`))) return;
  await clickButton(driver, "Done", '[data-testid="generate-results"]');
  await waitFor(driver, `return !document.querySelector('[data-testid="generate-results"]')`);
}

async function setOutputRoot(driver, root) {
  const r = await inPage(driver, `async (t, a) => { const s = await t.adapter.readSettings(); await t.adapter.writeSettings({ ...s, outputRoot: a.root }); return true; }`, { root });
  assert.ok(r.value, r.rejected);
}

async function shot(driver, name) {
  const png = await screenshot(driver, name);
  if (process.env.GENERATE_SHOTS_DIR) writeFileSync(join(process.env.GENERATE_SHOTS_DIR, `${name}.png`), png);
}

async function setTheme(driver, dark) {
  await driver.executeScript(`document.documentElement.classList.toggle("dark", arguments[0])`, dark);
}

/** A real right press at the element's centre; answers the point. */
async function rightClick(driver, css) {
  const el = await driver.findElement({ css });
  await driver.executeScript(`arguments[0].scrollIntoView({ block: "nearest" })`, el);
  const at = await center(driver, el);
  await driver.actions().move({ ...at, origin: Origin.VIEWPORT }).press(Button.RIGHT).release(Button.RIGHT).perform();
  return at;
}

/** The open actions menu: its anchor, its box and its entries. */
const openMenu = (driver) =>
  driver.executeScript(`const m = document.querySelector(".mockup-actions-menu"); if (!m || m.style.visibility === "hidden") return null;
    const r = m.getBoundingClientRect(); return { anchor: m.dataset.anchor, label: m.getAttribute("aria-label"), left: r.left, top: r.top, right: r.right, bottom: r.bottom, entries: [...m.querySelectorAll("button")].map((b) => b.innerText.trim().split("\\n")[0]) };`);

async function expectMenuAt(driver, at, label) {
  await waitFor(driver, `const m = document.querySelector(".mockup-actions-menu"); return m && m.style.visibility !== "hidden"`, [], 10000, `the actions menu of ${label}`);
  const menu = await openMenu(driver);
  assert.equal(menu.anchor, "pointer");
  assert.equal(menu.label, `Actions for ${label}`);
  // one corner of the menu sits at the pointer (it flips away from the window's edges)
  const near = (a, b) => Math.abs(a - b) <= 2;
  assert.ok((near(menu.left, at.x) || near(menu.right, at.x)) && (near(menu.top, at.y) || near(menu.bottom, at.y)), JSON.stringify({ menu, at }));
  assert.equal(menu.entries[0], "Open");
  assert.ok(menu.entries.includes("Rename") && menu.entries.includes("Delete"), menu.entries.join(","));
  return menu;
}

async function escape(driver) {
  await driver.actions().sendKeys(Key.ESCAPE).perform();
  await waitFor(driver, `return !document.querySelector(".mockup-actions-menu")`);
}

/** Horizontal scroll offsets of the page and of every element around the tabs. */
const sideways = (driver) =>
  driver.executeScript(`const out = [document.scrollingElement.scrollLeft, window.scrollX];
    for (let e = document.querySelector('[data-testid="generate-placement-tabs"]')?.parentElement; e; e = e.parentElement) out.push(e.scrollLeft);
    return Math.max(...out);`);

function tryMount(args) {
  return spawnSync("mount", args, { encoding: "utf8" }).status === 0;
}

describe("generate page: file actions, refusals, lightbox, tabs, cancel and output folders", () => {
  let driver;
  let lib;
  let appData;
  const mounts = [];
  const dir = join(env.tmpDir, "generate-finish");

  before(async () => {
    lib = buildLibrary(dir);
    const app = appWithOwnData(dir, { libraryRoot: lib.library, outputRoot: lib.out, renderConcurrency: 1 });
    appData = app.data;
    driver = await startApp({ binary: app.wrapper });
    assert.equal(await waitForPage(driver), "main");
    await openGenerate(driver);
  });
  after(async () => {
    for (const m of mounts.reverse()) spawnSync("umount", ["-l", m]);
    await stopApp(driver);
  });

  it("opens the actions menu at the pointer on a design tile, a chip and a mockup row; rename and delete from a chip act on disk and in both columns", async () => {
    await selectMockups(driver, ["tee-a.psd"]);
    await clearDesigns(driver);
    await click(driver, '[data-testid="generate-design-tile"][aria-label="charlie.png"]');
    await click(driver, '[data-testid="generate-design-tile"][aria-label="delta.png"]');

    let at = await rightClick(driver, '[data-testid="generate-design-tile"][aria-label="alpha.png"]');
    await expectMenuAt(driver, at, "alpha.png");
    await escape(driver);
    const chosen = () => driver.executeScript(`return [...document.querySelectorAll('[data-testid="generate-selected-mockup"]')].map((r) => r.dataset.path.split("/").pop())`);
    at = await rightClick(driver, '[data-testid="generate-mockup-row"][aria-label="small.psd"]');
    const psdMenu = await expectMenuAt(driver, at, "small.psd");
    assert.ok(psdMenu.entries.includes("Open in Photopea"), psdMenu.entries.join(","));
    assert.deepEqual(await chosen(), ["tee-a.psd"], "a right press selects nothing");
    await escape(driver);
    assert.deepEqual(await chosen(), ["tee-a.psd"], "closing the menu selects nothing");
    at = await rightClick(driver, '[data-testid="generate-selected-mockup"]');
    await expectMenuAt(driver, at, "tee-a.psd");
    await escape(driver);
    const chip = '[data-testid="generate-design-chip"][data-design-id$="charlie.png"]';
    at = await rightClick(driver, chip);
    await expectMenuAt(driver, at, "charlie.png");

    // rename from the chip's menu: the file on disk, the chip and the library shelf follow
    await clickButton(driver, "Rename", ".mockup-actions-menu");
    const field = await waitFor(driver, `return document.querySelector("#mockup-rename-input")`);
    await typeInto(driver, field, "cherry");
    await clickButton(driver, "Rename", ".mockup-actions-menu form");
    await waitFor(driver, `return [...document.querySelectorAll('[data-testid="generate-design-chip"] .generate-chip-name')].some((n) => n.textContent === "cherry.png")`);
    assert.ok(existsSync(join(lib.art, "cherry.png")) && !existsSync(join(lib.art, "charlie.png")));
    await waitFor(driver, `return !!document.querySelector('[data-testid="generate-design-tile"][aria-label="cherry.png"]') && !document.querySelector('[data-testid="generate-design-tile"][aria-label="charlie.png"]')`);

    // quick delete on a chip opens the same menu's confirmation; the file goes from disk and both columns
    await driver.executeScript(`document.querySelector('[data-testid="generate-design-chip"][data-design-id$="delta.png"] .library-quick-delete').click()`);
    await waitFor(driver, `return !!document.querySelector(".mockup-actions-delete")`);
    await clickButton(driver, "Delete", ".mockup-actions-delete");
    await waitFor(driver, `return !document.querySelector('[data-testid="generate-design-chip"][data-design-id$="delta.png"]') && !document.querySelector('[data-testid="generate-design-tile"][aria-label="delta.png"]')`);
    assert.ok(!existsSync(join(lib.art, "delta.png")));
    assert.deepEqual(await driver.executeScript(`return [...document.querySelectorAll('[data-testid="generate-design-chip"] .generate-chip-name')].map((n) => n.textContent)`), ["cherry.png"]);

    // the selected mockups follow the mockup view: tiles with thumbnails in grid, lines in list
    assert.equal(await driver.executeScript(`return document.querySelectorAll('.generate-selected-list.view-grid .generate-selected-thumb').length`), 1);
    await clickButton(driver, "List view");
    await waitFor(driver, `return !!document.querySelector('.generate-selected-list.view-list') && !document.querySelector('.generate-selected-thumb')`);
    await clickButton(driver, "Grid view");
  });

  it("routes a PNG and a PSD dropped together to the batch and to the temporary mockups", async () => {
    await dropFiles(driver, [join(lib.outside, "dropped.png"), join(lib.outside, "dropped.psd")], { x: 40, y: 40 });
    await waitFor(driver, `return !!document.querySelector('[data-testid="generate-design-chip"][data-design-id$="dropped.png"]') && !!document.querySelector('[data-testid="generate-selected-mockup"][data-path$="dropped.psd"]')`);
    await dropFiles(driver, [join(lib.outside, "notes.txt")], { x: 40, y: 40 });
    await expectMessage(driver, "Drop design images (PNG, JPG, JPEG, WEBP, SVG) or PSD mockups.");
    await clearDesigns(driver);
  });

  it("a run refused before it starts says so on the page", async () => {
    // another run holds the renderer: a direct run held by a pause after its first pair
    await selectMockups(driver, ["tee-a.psd"]);
    await click(driver, '[data-testid="generate-design-tile"][aria-label="alpha.png"]');
    const started = await inPage(
      driver,
      `async (t, a) => {
        const job = { designId: "path:" + a.design, primaryDesignPath: a.design, selectedTemplateSetPath: a.set, templatePaths: [a.psd, a.psd], placementInputs: {}, exportFormatId: "x" };
        let paused = false;
        window.__heldRun = t.adapter.renderJobs([job], await t.adapter.readExportFormats(), () => { if (!paused) { paused = true; t.adapter.pauseRenderJobs(); } });
        return true;
      }`,
      { design: join(lib.art, "alpha.png"), set: lib.tees, psd: join(lib.tees, "tee-a.psd") },
    );
    assert.ok(started.value, started.rejected);
    await click(driver, '[data-testid="generate-render-button"]');
    await expectMessage(driver, "Render failed: A render is already running. Wait for it to finish.");
    await inPage(driver, `async (t) => { t.adapter.cancelRenderJobs(); await window.__heldRun; return true; }`);
    await waitForRunEnd(driver);
    await closeResults(driver);
    await clearDesigns(driver);
  });

  it("the lightbox of a staged result shows the output at its full size, byte for byte the file written later", async () => {
    await selectMockups(driver, ["tee-a.psd"]);
    await click(driver, '[data-testid="generate-design-tile"][aria-label="bravo.png"]');
    await pauseAfter(driver, "preview", 1);
    await click(driver, '[data-testid="generate-render-button"]');
    await waitPaused(driver);
    await click(driver, '[data-testid="generate-result-tile"] .generate-result-inspect');
    const img = await waitFor(driver, `const i = document.querySelector(".lightbox-stage img"); return i && i.complete && i.naturalWidth > 0 ? i : null`);
    const shown = await inPage(
      driver,
      `async (t, a, h) => {
        const i = document.querySelector(".lightbox-stage img");
        const bytes = new Uint8Array(await (await fetch(i.src)).arrayBuffer());
        return { src: i.src, width: i.naturalWidth, height: i.naturalHeight, sha: await h.sha256(bytes), tile: document.querySelector(".generate-result-img").naturalWidth };
      }`,
    );
    assert.ok(shown.value, shown.rejected);
    assert.match(shown.value.src, /^ipc:\/\/localhost\/__result\//);
    assert.ok(shown.value.width > shown.value.tile && shown.value.width > 384, JSON.stringify(shown.value));
    assert.equal(await text(driver, '[data-testid="generate-inspect-note"]'), "Full-size render — not saved to your output folder yet.");
    assert.ok(img);
    await driver.actions().sendKeys(Key.ESCAPE).perform();
    await clickButton(driver, "Resume", '[data-testid="generate-results"]');
    await waitForRunEnd(driver);
    const written = (await tiles(driver))[0];
    assert.equal(written.status, "written");
    assert.equal(sha256(readFileSync(written.path)), shown.value.sha);
    await closeResults(driver);
    await clearDesigns(driver);
  });

  it("twelve placement tabs are each reached by wheel and by keyboard, and the page never scrolls sideways", async (t) => {
    await selectMockups(driver, ["twelve.psd"]);
    await click(driver, '[data-testid="generate-design-tile"][aria-label="alpha.png"]');
    await waitFor(driver, `return document.querySelectorAll('[role="tab"][id^="generate-placement-"]').length === 12`);
    const strip = '[data-testid="generate-placement-tabs"]';
    const geometry = await driver.executeScript(`const s = document.querySelector(arguments[0]); return { scroll: s.scrollWidth, client: s.clientWidth }`, strip);
    assert.ok(geometry.scroll > geometry.client, `the tabs overflow the strip: ${JSON.stringify(geometry)}`);
    const inStrip = (i) =>
      driver.executeScript(
        `const s = document.querySelector(arguments[0]).getBoundingClientRect(); const t = document.getElementById("generate-placement-" + arguments[1]).getBoundingClientRect();
         return t.left >= s.left - 1 && t.right <= s.right + 1;`,
        strip,
        i,
      );
    // the wheel: real wheel turns over the strip walk it to its end
    const stripEl = await driver.findElement({ css: strip });
    const at = await center(driver, stripEl);
    await driver.executeScript(`window.__wheels = 0; document.querySelector(arguments[0]).addEventListener("wheel", () => window.__wheels++)`, strip);
    let synthetic = false;
    for (let turn = 0; turn < 40 && !(await inStrip(11)); turn++) {
      const heard = await driver.executeScript(`return window.__wheels`);
      if (!synthetic) await driver.actions().scroll(0, 0, 0, 120, stripEl).perform().catch(() => {});
      // a driver that sends no (further) wheel input: the page gets the same wheel event from a script
      if (!synthetic && (await driver.executeScript(`return window.__wheels`)) === heard) synthetic = true;
      if (synthetic) await driver.executeScript(`arguments[0].dispatchEvent(new WheelEvent("wheel", { deltaY: 120, bubbles: true, cancelable: true, clientX: arguments[1], clientY: arguments[2] }))`, stripEl, at.x, at.y);
      assert.equal(await sideways(driver), 0);
    }
    if (synthetic) t.diagnostic("the driver has no wheel input: wheel events were dispatched by script");
    assert.ok(await inStrip(11), `the last tab is brought in by the wheel: ${JSON.stringify(await driver.executeScript(`return { wheels: window.__wheels, left: document.querySelector(arguments[0]).scrollLeft, synthetic: arguments[1] }`, strip, synthetic))}`);
    // the keyboard: the arrow keys walk every tab, each shown inside the strip
    await driver.executeScript(`document.getElementById("generate-placement-0").focus()`);
    for (let i = 1; i < 12; i++) {
      await driver.actions().sendKeys(Key.ARROW_RIGHT).perform();
      assert.equal(await driver.executeScript(`return document.activeElement.id`), `generate-placement-${i}`);
      assert.ok(await inStrip(i), `tab ${i + 1} is in view`);
      assert.equal(await sideways(driver), 0, `no sideways scroll at tab ${i + 1}`);
    }
    await driver.actions().sendKeys(Key.ENTER).perform();
    await waitFor(driver, `return document.getElementById("generate-placement-11").getAttribute("aria-selected") === "true"`);
    const designsColumn = await driver.executeScript(`const r = document.querySelector('section[aria-label="Designs"]').getBoundingClientRect(); return r.left`);
    assert.ok(designsColumn >= 0, "the designs column is not cut off");
    await shot(driver, "generate-twelve-tabs");
    await clearDesigns(driver);
  });

  it("a batch cancelled in its second chunk tells written, not written and failed apart, and its counts match the disk", async () => {
    await selectMockups(driver, ["small.psd"]);
    await clearDesigns(driver);
    await searchDesigns(driver, "m");
    await clickButton(driver, "Select all");
    await waitFor(driver, `return document.querySelector('[data-testid="generate-designs-count"]').textContent.startsWith("40 of")`);
    await searchDesigns(driver, "");
    for (const dark of [false, true]) {
      await setTheme(driver, dark);
      await shot(driver, `generate-cancel-before-${dark ? "dark" : "light"}`);
    }
    await setTheme(driver, false);
    const before = renderedFiles(lib.out).length;
    // 31 files of the first chunk (its broken design fails), then 3 of the second: paused there, then cancelled
    await pauseAfter(driver, "written", 34);
    await click(driver, '[data-testid="generate-render-button"]');
    await waitPaused(driver);
    for (const dark of [false, true]) {
      await setTheme(driver, dark);
      await shot(driver, `generate-cancel-during-${dark ? "dark" : "light"}`);
    }
    await setTheme(driver, false);
    await clickButton(driver, "Cancel", '[data-testid="generate-results"]');
    await waitForRunEnd(driver);

    const onDisk = renderedFiles(lib.out).length - before;
    const all = await tiles(driver);
    const by = (s) => all.filter((t) => t.status === s);
    assert.equal(all.length, 40);
    assert.equal(by("written").length, onDisk);
    assert.ok(onDisk >= 34 && onDisk < 39, `written ${onDisk}`);
    assert.equal(by("failed").length, 1);
    assert.equal(by("cancelled").length, 40 - onDisk - 1);
    assert.ok(by("cancelled").every((t) => t.caption === "Not written" && t.path === ""));
    assert.ok(by("written").every((t) => existsSync(t.path)));
    assert.equal(await text(driver, '[data-testid="generate-results-count"]'), `${onDisk} written · ${40 - onDisk - 1} not written · 1 failed`);
    const groups = await failureGroups(driver);
    assert.deepEqual(groups, [
      { message: 'Design "m00-broken.png" could not be decoded as image/png: Not a PNG file', count: 1 },
      { message: "cancelled", count: 40 - onDisk - 1 },
    ]);
    // an unwritten image says so in the lightbox, without a spinner that never ends
    await driver.executeScript(`document.querySelector('[data-testid="generate-result-tile"][data-status="cancelled"] .generate-result-inspect')?.click()`);
    await waitFor(driver, `return !!document.querySelector('[data-testid="generate-inspect-note"]')`);
    assert.equal(await text(driver, '[data-testid="generate-inspect-note"]'), "Not written — the batch was cancelled before this image was saved.");
    assert.equal(await driver.executeScript(`return !!document.querySelector('[aria-label="Write in progress"]')`), false);
    await driver.actions().sendKeys(Key.ESCAPE).perform();
    // the end of the grid: the last written tiles, the unwritten ones and the failure summary
    await driver.executeScript(`const b = document.querySelector(".generate-results-body"); b.scrollTop = b.scrollHeight;`);
    for (const dark of [false, true]) {
      await setTheme(driver, dark);
      await shot(driver, `generate-cancel-after-${dark ? "dark" : "light"}`);
    }
    await setTheme(driver, false);
    await closeResults(driver);
    await clearDesigns(driver);
  });

  it("a design saved again during the batch is rendered with its new content and fails no pair", async () => {
    await selectMockups(driver, ["tee-a.psd", "small.psd"]);
    await clearDesigns(driver);
    await click(driver, '[data-testid="generate-design-tile"][aria-label="bravo.png"]');
    const before = new Set(renderedFiles(lib.out));
    await pauseAfter(driver, "preview", 1);
    await click(driver, '[data-testid="generate-render-button"]');
    await waitPaused(driver);
    // saved again from an editor: other pixels, another size
    execFileSync(makeMockup, ["--design", join(lib.art, "bravo.png"), "200", "150", "99"]);
    await clickButton(driver, "Resume", '[data-testid="generate-results"]');
    await waitForRunEnd(driver);
    assert.deepEqual((await tiles(driver)).map((x) => x.status), ["written", "written"]);
    assert.deepEqual(await failureGroups(driver), []);
    // the engine refused the old identity, and the design was read again
    const changed = await waitUntil(() => readDebugEvents(appData, "adapter.renderSingleJob.designChanged").at(-1), "the design read again");
    assert.deepEqual(changed.payload.paths, [join(lib.art, "bravo.png")]);
    const made = renderedFiles(lib.out).filter((f) => !before.has(f));
    assert.equal(made.length, 2, made.join(","));
    await closeResults(driver);
    await clearDesigns(driver);
  });

  it("a read-only output root is refused before the first render; a full disk stops the batch with one sentence and keeps what was written", async (t) => {
    await selectMockups(driver, ["tee-a.psd"]);
    await clearDesigns(driver);
    for (const n of ["alpha.png", "bravo.png", "cherry.png"]) await click(driver, `[data-testid="generate-design-tile"][aria-label="${n}"]`);
    const ro = join(lib.dir, "ro");
    const full = join(lib.dir, "full");
    mkdirSync(ro, { recursive: true });
    mkdirSync(full, { recursive: true });
    // a read-only bind mount, and a tmpfs room for one rendered file and a half
    const sample = renderedFiles(lib.out).map((f) => statSync(join(lib.out, f)).size).filter((n) => n > 4000);
    const room = Math.ceil((Math.max(...sample) * 1.5) / 4096) * 4096 + 4096;
    const canMount = tryMount(["--bind", ro, ro]) && tryMount(["-o", "remount,bind,ro", ro]);
    if (canMount) mounts.push(ro);
    const tiny = canMount && tryMount(["-t", "tmpfs", "-o", `size=${room}`, "tmpfs", full]);
    if (tiny) mounts.push(full);
    if (!canMount || !tiny) t.diagnostic("mount is not permitted here: the full disk is simulated through the test hook and the read-only root is skipped");

    await pauseAfter(driver, "none", 1);
    if (canMount) {
      await setOutputRoot(driver, ro);
      await click(driver, '[data-testid="generate-render-button"]');
      await expectMessage(driver, `Render failed: Cannot write into the output folder ${ro}: it is on a read-only file system. Choose another output folder in Settings.`);
      assert.equal(await running(driver), false);
      assert.equal(await driver.executeScript(`return window.__previews`), 0, "nothing was rendered");
      await closeResults(driver);
    }

    const target = tiny ? full : join(lib.dir, "simulated");
    await setOutputRoot(driver, target);
    if (!tiny) await inPage(driver, `async (t) => { await t.invoke("__full_disk", { afterFiles: 1 }); return true; }`);
    await click(driver, '[data-testid="generate-render-button"]');
    await waitForRunEnd(driver);
    if (!tiny) await inPage(driver, `async (t) => { await t.invoke("__full_disk", { afterFiles: null }); return true; }`);
    await expectMessage(driver, `Cannot write into the output folder ${target}: the disk it is on is full. Free some space or choose another output folder in Settings.`);
    const kept = renderedFiles(target);
    assert.deepEqual(kept, ["alpha/tees__tee-a.jpg"]);
    const bytes = readFileSync(join(target, kept[0]));
    assert.ok(bytes.length > 1000 && bytes[0] === 0xff && bytes[1] === 0xd8 && bytes.at(-2) === 0xff && bytes.at(-1) === 0xd9, "the written file is whole");
    assert.deepEqual((await tiles(driver)).map((x) => x.status), ["written", "failed", "cancelled"]);
    const groups = await failureGroups(driver);
    assert.equal(groups[0].message, `Could not write bravo/tees__tee-a.jpg into ${target}: the disk it is on is full.`);
    // no half-written file is left where the second one failed
    assert.deepEqual(existsSync(join(target, "bravo")) ? readdirSync(join(target, "bravo")) : [], []);
    await closeResults(driver);
    await setOutputRoot(driver, lib.out);
  });
});
