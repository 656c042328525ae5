// The Library walls over a library of 150 PSDs and 150 designs: every card of the shown page
// asks for its picture as soon as the wall shows, without waiting for the scroll, so the page
// fills while nobody scrolls and no listable card is blank when it is scrolled to.

import assert from "node:assert/strict";
import { copyFileSync, mkdirSync, rmSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { appWithOwnData, env, screenshot, startApp, stopApp, waitForPage } from "../lib/app.mjs";
import { count, makeDesign, makeMockup, showSection, waitFor } from "../lib/library.mjs";

const PSDS = 150;
const DESIGNS = 150;
const PAGE = 60;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function buildLibrary(root) {
  rmSync(root, { recursive: true, force: true });
  const seeds = join(root, "seeds");
  mkdirSync(seeds, { recursive: true });
  makeMockup(join(seeds, "seed.psd"), "300", "plain");
  // larger than a card's copy, so each design is shrunk for its card
  makeDesign(join(seeds, "seed.png"), 900, 700, 5);
  const tees = join(root, "Mockups", "Tees");
  const art = join(root, "Designs", "Art");
  mkdirSync(tees, { recursive: true });
  mkdirSync(art, { recursive: true });
  for (let i = 0; i < PSDS; i++) copyFileSync(join(seeds, "seed.psd"), join(tees, `tote-${String(i).padStart(3, "0")}.psd`));
  for (let i = 0; i < DESIGNS; i++) copyFileSync(join(seeds, "seed.png"), join(art, `art-${String(i).padStart(3, "0")}.png`));
  rmSync(seeds, { recursive: true });
  return root;
}

// Per card of a wall, in order: its name and what its picture area shows.
//   PSD cards:    "image", "loading" (asked, being made), "failed", or "blank" (never asked)
//   design cards: "image", "waiting" (asked, copy being made), "failed", or "blank" (never asked)
const CARD_STATES = `(wall) =>
  [...document.querySelectorAll("." + wall + " [data-marquee-key]")].map((card) => {
    const img = card.querySelector("img.mockup-thumb");
    const state = img ? (img.complete && img.naturalWidth > 0 ? "image" : "loading")
      : card.querySelector(".mockup-thumb-placeholder.failed") ? "failed"
      : card.querySelector('.mockup-thumb-placeholder[role="status"]') ? "loading"
      : card.querySelector('.design-thumb-pending[data-requested="true"]') ? "waiting"
      : "blank";
    return [card.getAttribute("aria-label"), state];
  })`;
const states = (driver, wall) => driver.executeScript(`return (${CARD_STATES})(arguments[0])`, wall);
/** Waits until every card of the wall is in one of `wanted` states; the failure names the others. */
async function waitForCards(driver, wall, wanted, timeout) {
  const script = `return (${CARD_STATES})(arguments[0]).every(([, s]) => arguments[1].includes(s))`;
  await waitFor(driver, script, [wall, wanted], timeout).catch(async (e) => {
    throw new Error(`${e.message}: ${JSON.stringify((await states(driver, wall)).filter(([, s]) => !wanted.includes(s)))}`);
  });
}
const blank = (list) => list.filter(([, s]) => s === "blank").map(([n]) => n);
const scrollTop = (driver, wall) => driver.executeScript(`return document.querySelector("." + arguments[0]).scrollTop`, wall);

describe("library walls of 150 PSDs and 150 designs", () => {
  let driver;
  let library;
  before(async () => {
    library = buildLibrary(join(env.tmpDir, "library-walls"));
    const out = join(env.tmpDir, "library-walls-out");
    mkdirSync(out, { recursive: true });
    const app = appWithOwnData(join(env.tmpDir, "library-walls-app"), { libraryRoot: library, outputRoot: out });
    driver = await startApp({ binary: app.wrapper });
    assert.equal(await waitForPage(driver), "main");
    await waitFor(driver, `return document.querySelector('[data-testid="desktop-shell"]')?.dataset.zoomReady === "true"`);
  });
  after(async () => {
    await stopApp(driver);
  });

  it("the mockups wall: every card of the page asks at once, fills without a scroll, and is not blank when scrolled to", async () => {
    await showSection(driver, "mockups");
    await waitFor(driver, `return document.querySelector('[data-testid="library-mockups-count"]')?.textContent === "${PSDS}"`, [], 120000);
    await waitFor(driver, `return !document.querySelector('[data-testid="library-scan-progress"]')`, [], 120000);
    await waitFor(driver, `return document.querySelectorAll(".mockups-wall [data-marquee-key]").length === ${PAGE}`);
    assert.equal(await driver.executeScript(`return document.querySelector(".mockups-wall .library-wall-pager")?.textContent`), `Showing ${PAGE} of ${PSDS} — more load as you scroll.Show more`);

    await sleep(1000);
    const asked = await states(driver, "mockups-wall");
    assert.equal(asked.length, PAGE);
    assert.deepEqual(blank(asked), [], "cards that had not asked for their thumbnail 1 s after the wall showed");

    // Nobody scrolls, and the whole page fills.
    await waitForCards(driver, "mockups-wall", ["image"], 120000);
    assert.equal(await scrollTop(driver, "mockups-wall"), 0);
    await screenshot(driver, "library-walls-mockups");

    // The end of the page: its cards show their pictures, and the next page comes and asks at once.
    await driver.executeScript(`const b = document.querySelector(".mockups-wall"); b.scrollTop = b.scrollHeight;`);
    const atEnd = await states(driver, "mockups-wall");
    assert.deepEqual(atEnd.slice(0, PAGE).filter(([, s]) => s !== "image"), [], "cards of the first page not showing their picture at its end");
    await waitFor(driver, `return document.querySelectorAll(".mockups-wall [data-marquee-key]").length === ${2 * PAGE}`);
    await waitForCards(driver, "mockups-wall", ["image", "loading"], 10000);
  });

  it("the designs wall: every card of the page makes its copy at once, fills without a scroll, and is not blank when scrolled to", async () => {
    await showSection(driver, "designs");
    await waitFor(driver, `return document.querySelector('[data-testid="library-designs-count"]')?.textContent === "${DESIGNS}"`, [], 60000);
    await waitFor(driver, `return document.querySelectorAll(".designs-wall [data-marquee-key]").length === ${PAGE}`);
    await sleep(1000);
    const asked = await states(driver, "designs-wall");
    assert.equal(asked.length, PAGE);
    assert.deepEqual(blank(asked), [], "design cards that had not asked for their copy 1 s after the wall showed");

    await waitForCards(driver, "designs-wall", ["image"], 60000);
    assert.equal(await scrollTop(driver, "designs-wall"), 0);
    // each card shows the small copy, not the file itself, and the file's own size in its caption
    const shown = await driver.executeScript(
      `return [...document.querySelectorAll(".designs-wall img.mockup-thumb")].map((i) => [i.src.slice(0, 5), i.naturalWidth, i.closest("[data-marquee-key]").querySelector(".mockup-card-caption").textContent]);`,
    );
    for (const [scheme, width, caption] of shown) {
      assert.equal(scheme, "blob:");
      assert.equal(width, 512);
      assert.match(caption, /^900 × 700 · /);
    }
    await screenshot(driver, "library-walls-designs");

    await driver.executeScript(`const b = document.querySelector(".designs-wall"); b.scrollTop = b.scrollHeight;`);
    assert.deepEqual((await states(driver, "designs-wall")).filter(([, s]) => s !== "image"), [], "design cards not showing their picture at the end of the page");
    assert.equal(await count(driver, "library-designs-count"), String(DESIGNS));
  });
});
