// The creator canvas over the real executable, driven with WebDriver pointer actions and keys
// on "creator-stage-viewport": a photo from "Mockup images" with its centred first placement,
// a body drag, a rotation, one corner moved, the warp editor (an anchor added on an edge, a node
// dragged), multiply at 80 % opacity, undo and redo one step per gesture, Escape during a corner
// drag putting the quad and the history back, and screenshots with two placements (one warped)
// in light and dark.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, rmSync } from "node:fs";
import { join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, describe, it } from "node:test";
import { Key, Origin } from "selenium-webdriver";
import { env, inPage, screenshot, startApp, stopApp, waitForPage, pageValue as page } from "../lib/app.mjs";
import { waitFor } from "../lib/library.mjs";

const repo = resolve(fileURLToPath(new URL("../../..", import.meta.url)));
const makeMockup = process.env.WENDELARK_MAKE_MOCKUP || join(repo, "build/make_mockup");

function buildLibrary(name) {
  const root = join(env.tmpDir, name);
  rmSync(root, { recursive: true, force: true });
  mkdirSync(join(root, "Mockups"), { recursive: true });
  mkdirSync(join(root, "Mockup images", "Rooms"), { recursive: true });
  execFileSync(makeMockup, ["--design", join(root, "Mockup images", "Rooms", "room.png"), "1200", "800", "23"]);
  mkdirSync(join(root, "Designs", "Art"), { recursive: true });
  execFileSync(makeMockup, ["--design", join(root, "Designs", "Art", "art.png"), "300", "300", "9"]);
  return root;
}

const click = (driver, testId) =>
  waitFor(driver, `const b = document.querySelector('[data-testid="' + arguments[0] + '"]'); if (!b || b.disabled) return false; b.click(); return true;`, [testId]);

// The stage's nodes as the test reads them: Konva's own registry of stages.
// Settings for a fresh app-data folder, where read_settings answers null.
const SETTINGS = { settingsVersion: 2, defaultExportFormatId: "etsy-jpg-300", exportDpi: 72, defaultAlignment: "center", renderConcurrency: "auto", previewQuality: "fast", mockupViewMode: "grid", designViewMode: "grid" };
const STAGE = `const stage = (window.Konva?.stages ?? []).find((s) => s.container().isConnected);`;

/** The quad of a placement as its corner handles show it (document pixels). */
function quadOf(driver, id) {
  return driver.executeScript(
    `${STAGE} const g = stage?.findOne('#handles-' + arguments[0]); if (!g) return null;
     return ["top-left", "top-right", "bottom-right", "bottom-left"].map((n) => { const c = g.findOne('.placement-corner-' + n); return { x: c.x(), y: c.y() }; });`,
    id,
  );
}

/** A node's centre in viewport (CSS) pixels, found by name under a group id or the stage. */
function screenPoint(driver, name, groupId = null) {
  return driver.executeScript(
    `${STAGE} const root = arguments[1] ? stage.findOne('#' + arguments[1]) : stage;
     const node = root?.findOne('.' + arguments[0]); if (!node) return null;
     const box = stage.container().getBoundingClientRect();
     const r = node.getClientRect();
     return { x: box.left + r.x + r.width / 2, y: box.top + r.y + r.height / 2 };`,
    name,
    groupId,
  );
}

function stageState(driver) {
  return driver.executeScript(
    `${STAGE} const zoom = stage.scaleX(); const box = stage.container().getBoundingClientRect();
     return { zoom, x: stage.x() + box.left, y: stage.y() + box.top };`,
  );
}

function nodeNames(driver, prefix) {
  return driver.executeScript(`${STAGE} return stage.find((n) => (n.name() || "").startsWith(arguments[0])).map((n) => n.name());`, prefix);
}

const round = (v) => Math.round(v);

async function drag(driver, from, to, { steps = 6, before = null } = {}) {
  let actions = driver.actions({ async: true });
  if (before) actions = before(actions);
  actions = actions.move({ x: round(from.x), y: round(from.y), origin: Origin.VIEWPORT }).press();
  for (let i = 1; i <= steps; i++) {
    actions = actions.move({ x: round(from.x + ((to.x - from.x) * i) / steps), y: round(from.y + ((to.y - from.y) * i) / steps), origin: Origin.VIEWPORT, duration: 20 });
  }
  await actions.release().perform();
}

const undoKey = (driver) => driver.actions().keyDown(Key.CONTROL).sendKeys("z").keyUp(Key.CONTROL).perform();
const redoKey = (driver) => driver.actions().keyDown(Key.CONTROL).keyDown(Key.SHIFT).sendKeys("z").keyUp(Key.SHIFT).keyUp(Key.CONTROL).perform();

function assertQuad(actual, expected, tolerance = 0.51, label = "quad") {
  assert.ok(actual, `${label}: no quad`);
  actual.forEach((p, i) => {
    assert.ok(Math.abs(p.x - expected[i].x) <= tolerance && Math.abs(p.y - expected[i].y) <= tolerance, `${label} corner ${i}: ${JSON.stringify(actual)} vs ${JSON.stringify(expected)}`);
  });
}

const disabled = (driver, testId) => driver.executeScript(`return document.querySelector('[data-testid="${testId}"]')?.disabled ?? null`);
const historyButtons = async (driver) => ({ undo: await disabled(driver, "creator-undo"), redo: await disabled(driver, "creator-redo") });

/** One gesture is one undo step: undo gives `before`, redo gives `after` again. */
async function assertOneStep(driver, id, beforeQuad, afterQuad, label) {
  await undoKey(driver);
  await waitFor(driver, `return true`);
  assertQuad(await quadOf(driver, id), beforeQuad, 0.51, `${label} undone`);
  await redoKey(driver);
  assertQuad(await quadOf(driver, id), afterQuad, 0.51, `${label} redone`);
}

describe("creator canvas", () => {
  let driver;
  const id = "placement-1";

  before(async () => {
    const library = buildLibrary("creator-canvas-library");
    driver = await startApp();
    assert.equal(await waitForPage(driver), "main");
    await waitFor(driver, `return document.querySelector('[data-testid="desktop-shell"]')?.dataset.zoomReady === "true"`);
    await page(
      driver,
      `async (t, a) => { const s = (await t.invoke("read_settings")) ?? a.defaults; await t.invoke("write_settings", { settings: { ...s, libraryRoot: a.root, outputRoot: a.root + "/Output" } }); return true; }`,
      { root: library, defaults: SETTINGS },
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

  it("picks a mockup image and gets a centred first placement", async () => {
    await waitFor(driver, `return document.querySelector('[data-testid="creator-library-mockup-image-0"] .creator-design-library-pick')`);
    await driver.executeScript(`document.querySelector('[data-testid="creator-library-mockup-image-0"] .creator-design-library-pick').click()`);
    await waitFor(driver, `${STAGE} return stage?.findOne('#handles-placement-1')`);
    const quad = await quadOf(driver, id);
    // 0.28 x 800 high, 2800 : 4200 wide, in the middle of 1200 x 800.
    const h = 0.28 * 800;
    const w = (h * 2800) / 4200;
    assertQuad(quad, [
      { x: 600 - w / 2, y: 400 - h / 2 },
      { x: 600 + w / 2, y: 400 - h / 2 },
      { x: 600 + w / 2, y: 400 + h / 2 },
      { x: 600 - w / 2, y: 400 + h / 2 },
    ], 1e-6);
    assert.deepEqual(await historyButtons(driver), { undo: false, redo: true });
  });

  it("drags the placement by its body as one undo step", async () => {
    const before = await quadOf(driver, id);
    const view = await stageState(driver);
    const from = { x: view.x + 600 * view.zoom, y: view.y + 400 * view.zoom };
    await drag(driver, from, { x: from.x + 80, y: from.y + 40 });
    const after = await quadOf(driver, id);
    const dx = 80 / view.zoom;
    const dy = 40 / view.zoom;
    assertQuad(after, before.map((p) => ({ x: p.x + dx, y: p.y + dy })), 1.5 / view.zoom, "moved");
    await assertOneStep(driver, id, before, after, "move");
  });

  it("rotates with the rotation handle as one undo step", async () => {
    const before = await quadOf(driver, id);
    const view = await stageState(driver);
    const handle = await screenPoint(driver, "placement-rotate", `handles-${id}`);
    const c = { x: view.x + (before.reduce((s, p) => s + p.x, 0) / 4) * view.zoom, y: view.y + (before.reduce((s, p) => s + p.y, 0) / 4) * view.zoom };
    // A quarter turn clockwise around the centroid.
    const r = Math.hypot(handle.x - c.x, handle.y - c.y);
    await drag(driver, handle, { x: c.x + r, y: c.y }, { steps: 8 });
    const after = await quadOf(driver, id);
    const angle = (Math.atan2(after[1].y - after[0].y, after[1].x - after[0].x) * 180) / Math.PI;
    assert.ok(Math.abs(angle - 90) < 3, `top edge at ${angle} degrees`);
    await assertOneStep(driver, id, before, after, "rotate");
    // Back to upright for the next steps.
    await undoKey(driver);
    assertQuad(await quadOf(driver, id), before, 0.51, "rotation undone");
  });

  it("moves one corner in perspective mode as one undo step", async () => {
    await click(driver, "creator-mode-perspective");
    const before = await quadOf(driver, id);
    const from = await screenPoint(driver, "placement-corner-bottom-right", `handles-${id}`);
    const view = await stageState(driver);
    await drag(driver, from, { x: from.x + 50, y: from.y + 30 });
    const after = await quadOf(driver, id);
    assertQuad(after.slice(0, 2).concat([after[3]]), before.slice(0, 2).concat([before[3]]), 1e-6, "other corners");
    assert.ok(Math.abs(after[2].x - (before[2].x + 50 / view.zoom)) < 2 / view.zoom && Math.abs(after[2].y - (before[2].y + 30 / view.zoom)) < 2 / view.zoom);
    await assertOneStep(driver, id, before, after, "corner");
  });

  it("puts the quad and the history back when Escape is pressed during a corner drag", async () => {
    // An undo first leaves a redo step that must survive the cancelled drag.
    const moved = await quadOf(driver, id);
    await undoKey(driver);
    const before = await quadOf(driver, id);
    assert.notDeepEqual(before, moved);
    const buttons = await historyButtons(driver);
    assert.deepEqual(buttons, { undo: false, redo: false });
    const from = await screenPoint(driver, "placement-corner-top-left", `handles-${id}`);
    await driver
      .actions()
      .move({ x: round(from.x), y: round(from.y), origin: Origin.VIEWPORT })
      .press()
      .move({ x: round(from.x - 30), y: round(from.y - 20), origin: Origin.VIEWPORT, duration: 30 })
      .move({ x: round(from.x - 60), y: round(from.y - 40), origin: Origin.VIEWPORT, duration: 30 })
      .perform();
    assert.notDeepEqual(await quadOf(driver, id), before, "the drag moved the corner");
    await driver.actions().sendKeys(Key.ESCAPE).perform();
    await driver.actions().move({ x: round(from.x - 90), y: round(from.y - 50), origin: Origin.VIEWPORT, duration: 30 }).release().perform();
    assertQuad(await quadOf(driver, id), before, 1e-9, "after Escape");
    assert.deepEqual(await historyButtons(driver), buttons);
    await redoKey(driver);
    assertQuad(await quadOf(driver, id), moved, 1e-9, "the redo step survived");
  });

  it("warps with the warp editor: starter mesh, an anchor added on the top edge, a node dragged", async () => {
    await click(driver, "creator-mode-warp");
    await waitFor(driver, `${STAGE} return stage.findOne('.warp-anchor-top-0-3')`);
    assert.equal(await driver.executeScript(`return document.querySelector('[data-testid="creator-warp-anchors-u"]')?.textContent`), "1");
    // Closer in, then a click on the top edge where no node or corner handle is near: two
    // segments become three.
    for (let i = 0; i < 3; i++) {
      const zoom = (await stageState(driver)).zoom;
      await driver.actions().keyDown(Key.CONTROL).sendKeys("=").keyUp(Key.CONTROL).perform();
      await waitFor(driver, `${STAGE} return stage.scaleX() > arguments[0] + 0.2`, [zoom]);
    }
    const quad = await quadOf(driver, id);
    const view = await stageState(driver);
    const at = await driver.executeScript(
      `${STAGE} const box = stage.container().getBoundingClientRect();
       const nodes = stage.findOne('#handles-' + arguments[0]).find('Circle').map((n) => { const r = n.getClientRect(); return { x: r.x + r.width / 2, y: r.y + r.height / 2, reach: n.name().startsWith("placement-corner") ? 20 : 12 }; });
       const [a, b] = arguments[1].map((p) => ({ x: stage.x() + p.x * stage.scaleX(), y: stage.y() + p.y * stage.scaleY() }));
       let best = null;
       for (let u = 0.05; u <= 0.95; u += 0.01) {
         const p = { x: a.x + (b.x - a.x) * u, y: a.y + (b.y - a.y) * u };
         const room = Math.min(...nodes.map((n) => Math.hypot(n.x - p.x, n.y - p.y) - n.reach));
         if (!best || room > best.room) best = { x: box.left + p.x, y: box.top + p.y, room };
       }
       return best;`,
      id,
      quad.slice(0, 2),
    );
    assert.ok(at.room > 2, `no free spot on the top edge (${at.room})`);
    await driver.actions().move({ x: round(at.x), y: round(at.y), origin: Origin.VIEWPORT }).click().perform();
    await waitFor(driver, `return document.querySelector('[data-testid="creator-warp-anchors-u"]')?.textContent === "2"`);
    const anchors = await nodeNames(driver, "warp-anchor-top");
    assert.deepEqual(anchors.sort(), ["warp-anchor-top-0-3", "warp-anchor-top-0-6"]);
    // The first anchor dragged 40 pixels up bends the top edge: the outline leaves the quad.
    const node = await screenPoint(driver, "warp-anchor-top-0-3");
    await drag(driver, node, { x: node.x, y: node.y - 40 });
    const moved = await screenPoint(driver, "warp-anchor-top-0-3");
    assert.ok(Math.abs(moved.y - (node.y - 40)) < 1.5, `anchor at ${moved.y}, wanted ${node.y - 40}`);
    const outlineTop = await driver.executeScript(
      `${STAGE} const pts = stage.findOne('#body-placement-1').findOne('.placement-plane').points(); let top = Infinity; for (let i = 1; i < pts.length; i += 2) top = Math.min(top, pts[i]); return top;`,
    );
    assert.ok(outlineTop < Math.min(quad[0].y, quad[1].y) - 20 / view.zoom, `outline top ${outlineTop}`);
    // One step: undo puts the anchor back, redo bends it again.
    await undoKey(driver);
    assert.ok(Math.abs((await screenPoint(driver, "warp-anchor-top-0-3")).y - node.y) < 1.5);
    await redoKey(driver);
    assert.ok(Math.abs((await screenPoint(driver, "warp-anchor-top-0-3")).y - moved.y) < 1.5);
  });

  it("sets multiply and 80 % opacity, each undoable", async () => {
    await driver.executeScript(
      `const s = document.querySelector('[data-testid="creator-options-blend"]'); s.value = "multiply"; s.dispatchEvent(new Event("change", { bubbles: true }));`,
    );
    await waitFor(driver, `return document.querySelector('[data-testid="creator-options-blend"]').value === "multiply"`);
    const slider = await driver.findElement({ css: '[data-testid="creator-options-opacity"]' });
    await driver.executeScript(
      `const f = arguments[0]; const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set;
       for (const v of ["0.9", "0.85", "0.8"]) { set.call(f, v); f.dispatchEvent(new Event("input", { bubbles: true })); }
       f.dispatchEvent(new PointerEvent("pointerup", { bubbles: true })); f.blur();`,
      slider,
    );
    await waitFor(driver, `return document.querySelector('[data-testid="creator-options-opacity-value"]')?.textContent === "80%"`);
    // The slider's three values are one step; the blend change is the one before.
    await driver.executeScript(`document.activeElement?.blur()`);
    await undoKey(driver);
    await waitFor(driver, `return document.querySelector('[data-testid="creator-options-opacity-value"]')?.textContent === "94%"`);
    assert.equal(await driver.executeScript(`return document.querySelector('[data-testid="creator-options-blend"]').value`), "multiply");
    await undoKey(driver);
    await waitFor(driver, `return document.querySelector('[data-testid="creator-options-blend"]').value === "normal"`);
    await redoKey(driver);
    await redoKey(driver);
    await waitFor(driver, `return document.querySelector('[data-testid="creator-options-opacity-value"]')?.textContent === "80%"`);
  });

  it("shows a photo with two placements, one warped, in light and dark", async () => {
    await click(driver, "creator-mode-resize");
    await driver.actions().keyDown(Key.CONTROL).sendKeys("0").keyUp(Key.CONTROL).perform();
    await waitFor(driver, `${STAGE} return stage.scaleX() < 1`);
    await driver.executeScript(`document.querySelector('button[aria-label="Add design"]').click()`);
    await waitFor(driver, `${STAGE} return stage.findOne('#handles-placement-2')`);
    const copy = await quadOf(driver, "placement-2");
    const view = await stageState(driver);
    const centre = { x: view.x + ((copy[0].x + copy[2].x) / 2) * view.zoom, y: view.y + ((copy[0].y + copy[2].y) / 2) * view.zoom };
    await drag(driver, centre, { x: centre.x - 330 * view.zoom, y: centre.y - 60 * view.zoom });
    for (const theme of ["light", "dark"]) {
      await driver.executeScript(
        `document.documentElement.setAttribute("data-theme", arguments[0]); document.documentElement.classList.toggle("dark", arguments[0] === "dark")`,
        theme,
      );
      const shot = await screenshot(driver, `creator-canvas-${theme}`);
      assert.ok(shot.length > 0);
    }
  });

  // WebDriver's two quick presses do not make a Konva double-click in this web view (the first
  // press reaches the stage instead of the node under it), so each double-click is fired on its
  // node as Konva fires it, which runs the page's own handlers in the real application.
  it("double-clicks: an edge anchor goes, a moved knot lets go, the empty canvas fits the view", async () => {
    // The first placement chosen by a click on its body (the second one lies to its left).
    const own = await quadOf(driver, id);
    const view = await stageState(driver);
    const centre = { x: view.x + ((own[0].x + own[2].x) / 2) * view.zoom, y: view.y + ((own[0].y + own[2].y) / 2) * view.zoom };
    await driver.actions().move({ x: round(centre.x), y: round(centre.y), origin: Origin.VIEWPORT }).click().perform();
    await waitFor(driver, `return document.querySelector('[data-testid="creator-placement-quick-actions"]')?.getAttribute("aria-label") === "Placement 1 actions"`);
    await click(driver, "creator-mode-warp");
    await waitFor(driver, `${STAGE} return stage.findOne('.warp-anchor-top-0-6')`);
    assert.equal(await driver.executeScript(`return document.querySelector('[data-testid="creator-warp-anchors-u"]')?.textContent`), "2");
    const doubleClick = (selector) =>
      driver.executeScript(
        `${STAGE} const node = arguments[0] ? stage.findOne(arguments[0]) : stage; if (!node) return false;
         node.fire("dblclick", { evt: new MouseEvent("dblclick", { bubbles: true }) }, true); return true;`,
        selector,
      );
    // The second anchor of the top edge: three segments become two.
    assert.ok(await doubleClick(".warp-anchor-top-0-6"));
    await waitFor(driver, `return document.querySelector('[data-testid="creator-warp-anchors-u"]')?.textContent === "1"`);
    assert.equal(await driver.executeScript(`${STAGE} return stage.findOne('.warp-anchor-top-0-6') ? "left" : "gone"`), "gone");
    // The middle knot dragged is pinned (filled); a double-click lets it go back to the mesh.
    const knot = `${STAGE} const k = stage.findOne('.warp-interior-3-3'); return k ? { fill: k.fill(), x: k.x(), y: k.y() } : null;`;
    const before = await waitFor(driver, knot);
    assert.equal(before.fill, "#ffffff");
    const at = await screenPoint(driver, "warp-interior-3-3");
    await drag(driver, at, { x: at.x + 30, y: at.y + 20 });
    const pinned = await driver.executeScript(knot);
    assert.notEqual(pinned.fill, "#ffffff");
    assert.ok(Math.hypot(pinned.x - before.x, pinned.y - before.y) > 5, `knot did not move: ${JSON.stringify(pinned)}`);
    assert.ok(await doubleClick(".warp-interior-3-3"));
    await waitFor(driver, `${STAGE} return stage.findOne('.warp-interior-3-3')?.fill() === "#ffffff"`);
    const released = await driver.executeScript(knot);
    assert.ok(Math.hypot(released.x - before.x, released.y - before.y) < 0.5, `knot not back: ${JSON.stringify(released)} vs ${JSON.stringify(before)}`);
    // The view closer in, then a double-click on the stage itself: fitted again.
    await driver.actions().keyDown(Key.CONTROL).sendKeys("0").keyUp(Key.CONTROL).perform();
    await driver.sleep(200);
    const fitted = (await stageState(driver)).zoom;
    for (let i = 0; i < 2; i++) {
      const zoom = (await stageState(driver)).zoom;
      await driver.actions().keyDown(Key.CONTROL).sendKeys("=").keyUp(Key.CONTROL).perform();
      await waitFor(driver, `${STAGE} return stage.scaleX() > arguments[0] * 1.05`, [zoom]);
    }
    // A double-click on a node that is not the stage leaves the view alone.
    assert.ok(await doubleClick(".placement-plane"));
    await driver.sleep(200);
    assert.ok((await stageState(driver)).zoom > fitted * 1.1);
    assert.ok(await doubleClick(null));
    await waitFor(driver, `${STAGE} return Math.abs(stage.scaleX() - arguments[0]) < 1e-6`, [fitted]);
  });

  it("opens a placement's context menu in the Placements panel: hide, duplicate and delete", async () => {
    await click(driver, "creator-mode-resize");
    await click(driver, "creator-tab-placements");
    const count = () => driver.executeScript(`return document.querySelector('[data-testid="creator-placement-count"]')?.textContent`);
    const before = Number(await count());
    const menuFor = async (placementId) => {
      await driver.executeScript(
        `const entry = document.querySelector('[data-testid="creator-design-entry-' + arguments[0] + '"]'); const r = entry.getBoundingClientRect();
         entry.dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, cancelable: true, clientX: r.left + 20, clientY: r.top + 10 }));`,
        placementId,
      );
      return waitFor(driver, `const m = document.querySelector(".context-menu"); return m && { label: m.getAttribute("aria-label"), actions: [...m.querySelectorAll("[data-action-id]")].map((b) => b.dataset.actionId + ":" + b.querySelector("strong").textContent) }`);
    };
    const choose = (actionId) =>
      driver.executeScript(`document.querySelector('.context-menu [data-action-id="' + arguments[0] + '"]').click()`, actionId);
    const menu = await menuFor(id);
    assert.equal(menu.label, "Actions for Placement 1");
    assert.deepEqual(menu.actions, ["rename:Rename", "visibility:Hide", "change-design:Change design…", "duplicate:Duplicate placement", "delete:Delete"]);
    await choose("visibility");
    await waitFor(driver, `return !document.querySelector(".context-menu")`);
    await waitFor(driver, `return document.querySelector('[data-testid="creator-placement-visibility-${id}"]')?.getAttribute("aria-pressed") === "true"`);
    assert.deepEqual((await menuFor(id)).actions[1], "visibility:Show");
    await choose("visibility");
    await waitFor(driver, `return document.querySelector('[data-testid="creator-placement-visibility-${id}"]')?.getAttribute("aria-pressed") === "false"`);
    await menuFor(id);
    await choose("duplicate");
    await waitFor(driver, `return document.querySelector('[data-testid="creator-placement-count"]')?.textContent === arguments[0]`, [String(before + 1)]);
    const ids = await driver.executeScript(`return [...document.querySelectorAll("[data-creator-placement-id]")].map((e) => e.dataset.creatorPlacementId)`);
    const copy = ids.find((p) => p !== id && p !== "placement-2");
    assert.ok(copy, `no copy among ${ids}`);
    await menuFor(copy);
    await choose("delete");
    await waitFor(driver, `return document.querySelector('[data-testid="creator-placement-count"]')?.textContent === arguments[0]`, [String(before)]);
    assert.ok(!(await driver.executeScript(`return document.querySelector('[data-testid="creator-design-entry-' + arguments[0] + '"]') !== null`, copy)));
    // Undo brings the deleted copy back.
    await driver.executeScript(`document.activeElement?.blur()`);
    await undoKey(driver);
    await waitFor(driver, `return document.querySelector('[data-testid="creator-placement-count"]')?.textContent === arguments[0]`, [String(before + 1)]);
  });
});
