// The UI zoom on the real executable: at every zoom step, in a wide and in a narrow window, each
// page fits the window (no sideways scrolling, the Render button and the version on screen, no tab
// cut short), text scales with everything else, a pointer drag on the zoom slider lands under the
// pointer, and a screenshot of every page at 50 % and 200 % in light and dark.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, rmSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { afterPaint, appWithOwnData, env, screenshot, startApp, stopApp, untilInPage as until, waitForPage } from "../lib/app.mjs";
import { makeMockupTool } from "../lib/library.mjs";

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function buildLibrary() {
  const root = join(env.tmpDir, "zoom-layout", "library");
  rmSync(root, { recursive: true, force: true });
  const tees = join(root, "Mockups", "Tees");
  mkdirSync(tees, { recursive: true });
  execFileSync(makeMockupTool, [join(tees, "tee-plain.psd"), "400", "plain"]);
  const art = join(root, "Designs", "Art");
  mkdirSync(art, { recursive: true });
  for (let i = 1; i <= 6; i++) execFileSync(makeMockupTool, ["--design", join(art, `design-${i}.png`), "320", "240", String(i)]);
  mkdirSync(join(root, "Mockup images", "Rooms"), { recursive: true });
  execFileSync(makeMockupTool, ["--design", join(root, "Mockup images", "Rooms", "room.png"), "640", "480", "77"]);
  return root;
}

// Pages as the rail opens them (JS clicks: under the zoom the driver's own clicks can miss).
const PAGES = [
  { name: "generate", nav: "nav-render", ready: () => !!document.querySelector('[data-testid="generate-render-button"]') },
  { name: "creator", nav: "nav-creator", ready: () => !!document.querySelector('.mounted-view[data-section="creator"]:not([hidden])') },
  { name: "designs", nav: "nav-library-designs", ready: () => document.querySelector(".library-pipeline")?.dataset.activeSection === "designs" },
  { name: "mockups", nav: "nav-library-mockups", ready: () => document.querySelector(".library-pipeline")?.dataset.activeSection === "mockups" },
  { name: "mockup-images", nav: "nav-library-mockup-images", ready: () => document.querySelector(".library-pipeline")?.dataset.activeSection === "mockup-images" },
  { name: "results", nav: "nav-library-generated", ready: () => document.querySelector(".library-pipeline")?.dataset.activeSection === "generated" },
  { name: "settings", nav: "nav-settings", ready: () => !!document.querySelector(".settings-view") },
];
const ZOOMS = [50, 75, 100, 150, 200];

async function open(driver, page) {
  await driver.executeScript(`document.querySelector('[data-testid="${page.nav}"]').click();`);
  await until(driver, `the ${page.name} page`, page.ready);
  await afterPaint(driver);
}

/** The web view's zoom, measured: screen pixels per page pixel. */
const measuredZoom = (driver) => driver.executeScript("return Math.round(window.outerWidth / window.innerWidth * 100) / 100;");

async function setZoom(driver, percent) {
  await driver.executeScript(
    `document.querySelector('.status-app-zoom-panel button[data-tooltip="Scale the whole interface to ' + arguments[0] + '%"]').click();`,
    percent,
  );
  await until(driver, `zoom ${percent}%`, (p) => document.querySelector('[data-testid="status-app-zoom-value"]')?.textContent === p, `${percent}%`);
  const deadline = Date.now() + 5000;
  while (Math.abs((await measuredZoom(driver)) - percent / 100) > 0.01) {
    if (Date.now() > deadline) assert.equal(await measuredZoom(driver), percent / 100, "the web view's zoom level");
    await sleep(50);
  }
  await afterPaint(driver);
}

async function setWindow(driver, width, height) {
  await driver.manage().window().setRect({ width, height });
  const deadline = Date.now() + 5000;
  for (;;) {
    const size = await driver.executeScript("return [window.outerWidth, window.outerHeight];");
    if (size[0] === width && size[1] === height) return;
    if (Date.now() > deadline) assert.deepEqual(size, [width, height], "the window's size");
    await sleep(50);
  }
}

/** What the user would see clipped: in page pixels, against the page's own viewport. */
function layoutFaults() {
  const faults = [];
  const doc = document.scrollingElement;
  if (doc.scrollWidth !== doc.clientWidth) faults.push(`scrollWidth ${doc.scrollWidth} != clientWidth ${doc.clientWidth}`);
  if (doc.scrollHeight > doc.clientHeight) faults.push(`scrollHeight ${doc.scrollHeight} > clientHeight ${doc.clientHeight}`);
  const inside = (el, what) => {
    if (!el) return faults.push(`${what} missing`);
    const r = el.getBoundingClientRect();
    if (r.width === 0 || r.left < -0.5 || r.top < -0.5 || r.right > window.innerWidth + 0.5 || r.bottom > window.innerHeight + 0.5)
      faults.push(`${what} at ${Math.round(r.left)},${Math.round(r.top)}-${Math.round(r.right)},${Math.round(r.bottom)} in ${window.innerWidth}x${window.innerHeight}`);
  };
  inside(document.querySelector('[data-testid="status-version"]'), "the version");
  inside(document.querySelector(".status-app-zoom"), "the zoom control");
  for (const tab of document.querySelectorAll(".mounted-view:not([hidden]) .creator-tab"))
    if (tab.scrollWidth > tab.clientWidth) faults.push(`the creator tab "${tab.textContent}" is cut short`);
  const render = document.querySelector('.mounted-view:not([hidden]) [data-testid="generate-render-button"]');
  if (document.querySelector('.mounted-view[data-section="render"]:not([hidden])')) inside(render, "the Render button");
  return faults;
}

/** Rail labels drawn on more than one line. */
function wrappedRailLabels() {
  const wrapped = [];
  for (const el of document.querySelectorAll(".rail .rail-item-label, .rail .rail-child")) {
    const range = document.createRange();
    range.selectNodeContents(el);
    const lines = new Set([...range.getClientRects()].map((r) => Math.round(r.top)));
    if (lines.size > 1) wrapped.push(el.textContent);
  }
  return wrapped;
}

/** Text the user reads, by page: a rail label, the version, a Library card's title, a Settings label, a creator tab. */
const TEXTS = [
  { page: "generate", what: "a rail label", css: '[data-testid="nav-creator"] .rail-item-label' },
  { page: "generate", what: "the version", css: '[data-testid="status-version"]' },
  { page: "designs", what: "a Library card's title", css: '.mounted-view:not([hidden]) .mockup-card-name' },
  { page: "settings", what: "a Settings label", css: '.mounted-view:not([hidden]) .settings-row-label' },
  { page: "creator", what: "a creator tab", css: '[data-testid="creator-tab-mockups"]' },
];

/** A text's box on screen (screen pixels) and its font size times the zoom. */
const textOnScreen = (driver, css) =>
  driver.executeScript(
    `const el = document.querySelector(arguments[0]);
    const range = document.createRange();
    range.selectNodeContents(el);
    const r = range.getBoundingClientRect();
    const s = window.outerWidth / window.innerWidth;
    return { width: r.width * s, height: r.height * s, fontSize: Number.parseFloat(getComputedStyle(el).fontSize) * s };`,
    css,
  );

describe("the UI zoom", () => {
  let driver;
  before(async () => {
    const library = buildLibrary();
    const app = appWithOwnData(join(env.tmpDir, "zoom-layout", "app"), { libraryRoot: library, outputRoot: join(env.tmpDir, "zoom-layout", "out") });
    driver = await startApp({ binary: app.wrapper });
    assert.equal(await waitForPage(driver), "main");
    await until(driver, "the shell has loaded", () => !document.querySelector(".shell-loading") && !!document.querySelector(".mounted-view"));
    // every page created once, so that each switch below only shows it
    for (const page of PAGES) await open(driver, page);
  });
  after(async () => stopApp(driver));

  for (const [width, height] of [
    [1440, 900],
    [1040, 720],
  ]) {
    it(`in a ${width} × ${height} window every page fits at every zoom step and no rail label wraps`, async () => {
      await setWindow(driver, width, height);
      const faults = [];
      for (const zoom of ZOOMS) {
        await setZoom(driver, zoom);
        for (const page of PAGES) {
          await open(driver, page);
          for (const fault of await driver.executeScript(`return (${layoutFaults})()`)) faults.push(`${zoom} % ${page.name}: ${fault}`);
          if (zoom === 50) for (const label of await driver.executeScript(`return (${wrappedRailLabels})()`)) faults.push(`${zoom} % ${page.name}: "${label}" wraps`);
        }
      }
      assert.deepEqual(faults, []);
    });
  }

  it("text scales with the zoom like everything else", async () => {
    await setWindow(driver, 1440, 900);
    // The scaled faces are found here, so the page keeps its type scale (no fallback to plain fonts).
    const type = await driver.executeScript(`
      const faces = [];
      document.fonts.forEach((f) => { if (f.family.includes("Wendelark")) faces.push(f.family + " " + f.status); });
      return { scale: getComputedStyle(document.documentElement).getPropertyValue("--type-scale").trim(), faces };`);
    assert.equal(type.scale, "4", JSON.stringify(type));
    assert.deepEqual(type.faces.map((f) => f.replaceAll('"', "")).sort(), ["Wendelark Mono loaded", "Wendelark UI loaded"]);
    const seen = {};
    for (const zoom of [100, 50, 200]) {
      await setZoom(driver, zoom);
      for (const text of TEXTS) {
        await open(driver, PAGES.find((p) => p.name === text.page));
        seen[`${zoom} ${text.what}`] = await textOnScreen(driver, text.css);
      }
    }
    // On screen each text is the zoom times its size at 100 %: no smallest font size holds it up
    // (that would draw 13-pixel text at 9 pixels at 50 %, not 6.5). Heights and font sizes within
    // a pixel; widths within what hinting adds to small glyphs' advances (up to about a tenth).
    const faults = [];
    for (const text of TEXTS) {
      const base = seen[`100 ${text.what}`];
      for (const zoom of [50, 200]) {
        const at = seen[`${zoom} ${text.what}`];
        const k = zoom / 100;
        if (Math.abs(at.height - base.height * k) > 1 || Math.abs(at.fontSize - base.fontSize * k) > 1 || Math.abs(at.width / (base.width * k) - 1) > 0.15)
          faults.push(`${zoom} % ${text.what}: ${JSON.stringify(at)} against ${JSON.stringify(base)} at 100 %`);
      }
    }
    assert.deepEqual(faults, []);
  });

  it("a pointer drag on the zoom slider from 75 % to 150 % ends at 150 %", async () => {
    await setWindow(driver, 1440, 900);
    await setZoom(driver, 75);
    // The slider's screen positions of 75 % and 150 %, as the user sees them when the drag starts.
    const at = await driver.executeScript(`
      const r = document.querySelector('.status-app-zoom input[type=range]').getBoundingClientRect();
      const s = window.outerWidth / window.innerWidth;
      const x = (p) => Math.round((r.left + 5 + ((p - 50) / 150) * (r.width - 10)) * s);
      return { from: x(75), to: x(150), y: Math.round((r.top + r.height / 2) * s) };`);
    const actions = driver.actions();
    actions.move({ x: at.from, y: at.y }).press();
    for (let i = 1; i <= 6; i++) actions.move({ x: Math.round(at.from + ((at.to - at.from) * i) / 6), y: at.y, duration: 30 });
    await actions.release().perform();
    // Whole screen pixels and whole page pixels round the last position by up to one percent.
    await until(driver, "the drag's end", () => Number.parseInt(document.querySelector('[data-testid="status-app-zoom-value"]')?.textContent, 10) >= 140);
    await sleep(300);
    const final = Number.parseInt(await driver.executeScript(`return document.querySelector('[data-testid="status-app-zoom-value"]').textContent`), 10);
    assert.ok(Math.abs(final - 150) <= 1, `the drag ended at ${final} %`);
  });

  it("screenshots of every page at 50 % and 200 %, light and dark", async () => {
    await setWindow(driver, 1440, 900);
    for (const theme of ["light", "dark"]) {
      await driver.executeScript(`
        const want = arguments[0];
        for (let i = 0; i < 3 && !document.querySelector('[data-testid="theme-toggle"]').getAttribute("aria-label").endsWith(want); i++)
          document.querySelector('[data-testid="theme-toggle"]').click();`, theme === "light" ? "Light" : "Dark");
      await until(driver, theme, (dark) => document.documentElement.classList.contains("dark") === dark, theme === "dark");
      for (const zoom of [50, 200]) {
        await setZoom(driver, zoom);
        for (const page of PAGES) {
          await open(driver, page);
          await screenshot(driver, `zoom-${zoom}-${theme}-${page.name}`);
        }
      }
    }
  });
});
