// The Generate page's panels in the real web view: the results animation draws with WebGL and
// falls back when the context is refused, and the export settings panel, failure summary and
// placeholders look right in light and dark. On the page itself: unsaved preset edits reach the
// next render and the preset buttons write export-formats.json; the animation's state follows
// rendering, pausing and a refused WebGL context.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, readdirSync, rmSync } from "node:fs";
import { join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, describe, it } from "node:test";
import { appWithOwnData, decodePng, env, inPage, mainWindowSession, screenshot, startApp, stopApp, waitForPage } from "../lib/app.mjs";

async function until(driver, what, script, timeoutMs = 15000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await driver.executeScript(script);
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

async function mountProbe(driver, { refuseWebGL = false, active = true } = {}) {
  await inPage(
    driver,
    `async (t, a) => {
      window.__panelsProbe?.();
      t.refuseWebGL = a.refuseWebGL;
      window.__panelsProbe = t.mount_generate_panels_probe({ active: a.active });
    }`,
    { refuseWebGL, active },
  );
  await until(driver, "the probe", `return !!document.querySelector('[data-testid="generate-panels-probe"]')`);
}

describe("generate panels", () => {
  let driver;
  mainWindowSession((d) => (driver = d));

  it("the placeholders twinkle with WebGL while the layer is active", async () => {
    await mountProbe(driver);
    await until(driver, "running", `return document.querySelector('[data-testid="results-shader"]')?.dataset.state === "running"`);
    // Dots reach the placeholder canvases: some pixel there is not transparent.
    const drawn = await until(
      driver,
      "dots in a placeholder",
      `const c = document.querySelector('.result-skeleton-canvas');
       if (!c || c.width < 2) return false;
       const px = c.getContext("2d").getImageData(0, 0, c.width, c.height).data;
       let lit = 0;
       for (let i = 3; i < px.length; i += 4) if (px[i] > 0) lit++;
       return lit > 0 ? { lit, side: c.width } : false;`,
    );
    assert.ok(drawn.side >= 1 && drawn.side <= 256, JSON.stringify(drawn));
    assert.equal(await driver.executeScript(`return document.querySelector('[data-testid="results-shader-status"]')`), null);
  });

  it("a refused WebGL context shows the unavailable label and keeps the placeholders", async () => {
    await mountProbe(driver, { refuseWebGL: true });
    const status = await until(
      driver,
      "unavailable",
      `const s = document.querySelector('[data-testid="results-shader"]');
       const label = document.querySelector('[data-testid="results-shader-status"]');
       return s?.dataset.state === "unavailable" && label ? { text: label.textContent, tip: label.dataset.tooltip } : null;`,
    );
    assert.deepEqual(status, { text: "Background animation unavailable", tip: "Results shader requires WebGL" });
    assert.equal(await driver.executeScript(`return document.querySelectorAll('[data-testid="result-skeleton"]').length`), 3);
    await inPage(driver, `async (t) => { t.refuseWebGL = false; }`);
  });

  it("screenshots of the panels in light and dark", async () => {
    await mountProbe(driver);
    await until(driver, "the panel placed", `return document.querySelector('[data-testid="export-settings-panel"]')?.style.visibility === "visible"`);
    await driver.executeScript(`document.querySelectorAll('.render-failure-details').forEach((d) => (d.open = true))`);
    for (const theme of ["light", "dark"]) {
      await driver.executeScript(`document.documentElement.classList.toggle("dark", arguments[0] === "dark")`, theme);
      const png = await screenshot(driver, `generate-panels-${theme}`);
      assert.ok(decodePng(png).width > 0);
    }
    // An unsaved edit and the lower sections.
    await driver.executeScript(`[...document.querySelectorAll('[data-testid="export-settings-panel"] button')].find((b) => b.textContent === "High").click()`);
    await until(driver, "Update preset", `return !!document.querySelector('[data-testid="update-preset"]')`);
    for (const theme of ["light", "dark"]) {
      await driver.executeScript(`document.documentElement.classList.toggle("dark", arguments[0] === "dark")`, theme);
      await driver.executeScript(`document.querySelector(".export-settings-body").scrollTop = 0`);
      await screenshot(driver, `generate-panels-unsaved-${theme}`);
      await driver.executeScript(`const b = document.querySelector(".export-settings-body"); b.scrollTop = b.scrollHeight`);
      await screenshot(driver, `generate-panels-defaults-${theme}`);
    }
    await driver.executeScript(`document.documentElement.classList.remove("dark"); window.__panelsProbe?.(); window.__panelsProbe = null;`);
  });
});

// ---------- On the Generate page ----------

const repo = resolve(fileURLToPath(new URL("../../..", import.meta.url)));
const makeMockup = process.env.WENDELARK_MAKE_MOCKUP || join(repo, "build/make_mockup");

function buildLibrary(dir) {
  rmSync(dir, { recursive: true, force: true });
  const tees = join(dir, "Library", "Mockups", "Tees");
  const big = join(dir, "Library", "Mockups", "Big");
  const art = join(dir, "Library", "Designs", "Art");
  for (const d of [tees, big, art]) mkdirSync(d, { recursive: true });
  execFileSync(makeMockup, [join(tees, "tee.psd"), "400", "plain"]);
  for (const n of ["one", "two", "three"]) execFileSync(makeMockup, [join(big, `${n}.psd`), "2400", "perspective"]);
  for (const [i, n] of ["alpha", "bravo", "charlie", "delta"].entries()) execFileSync(makeMockup, ["--design", join(art, `${n}.png`), "900", "900", String(i + 1)]);
  const out = join(dir, "out");
  mkdirSync(out, { recursive: true });
  const { data, wrapper } = appWithOwnData(dir, { libraryRoot: join(dir, "Library"), outputRoot: out });
  return { out, data, wrapper };
}

function filesUnder(dir) {
  if (!existsSync(dir)) return [];
  return readdirSync(dir, { recursive: true }).map(String).filter((p) => /\.(jpg|png|webp)$/.test(p)).sort();
}

function storedPresets(data) {
  const file = join(data, "export-formats.json");
  return existsSync(file) ? JSON.parse(readFileSync(file, "utf8")) : null;
}

const clickCss = (driver, css) =>
  driver.executeScript(`const e = document.querySelector(arguments[0]); if (!e) throw new Error("no " + arguments[0]); e.click();`, css);

async function clickButton(driver, name, scope = "") {
  const found = await until(
    driver,
    `the button ${name}`,
    `const root = ${JSON.stringify(scope)} ? document.querySelector(${JSON.stringify(scope)}) : document;
     return root && [...root.querySelectorAll("button")].find((b) => b.offsetParent !== null && !b.closest("[hidden]") && !b.disabled &&
       (b.getAttribute("aria-label") === ${JSON.stringify(name)} || b.textContent.trim() === ${JSON.stringify(name)}));`,
  );
  await driver.executeScript(`arguments[0].click()`, found);
}

/** Exactly these mockups and designs for the next batch. */
async function choose(driver, mockups, designs) {
  if (await driver.executeScript(`return document.querySelectorAll('[data-testid="generate-selected-mockup"]').length`)) {
    await clickButton(driver, "Delete all", '[data-testid="generate-selected-mockups"]');
  }
  for (const n of mockups) await clickCss(driver, `[data-testid="generate-mockup-row"][aria-label="${n}"]`);
  await until(driver, "the mockups", `return document.querySelectorAll('[data-testid="generate-selected-mockup"]').length === ${mockups.length}`);
  if (await driver.executeScript(`return document.querySelectorAll('[data-testid="generate-design-chip"]').length`)) {
    await clickButton(driver, "Delete all", '[data-testid="generate-design-strip"]');
  }
  for (const n of designs) await clickCss(driver, `[data-testid="generate-design-tile"][aria-label="${n}"]`);
  await until(driver, "the designs", `return document.querySelectorAll('[data-testid="generate-design-chip"]').length === ${designs.length}`);
}

const idle = `const b = document.querySelector('[data-testid="generate-render-button"]'); return !!b && !b.textContent.includes("Rendering");`;

async function renderAndWait(driver) {
  await clickCss(driver, '[data-testid="generate-render-button"]');
  await until(driver, "the results", `return !!document.querySelector('[data-testid="generate-results"]')`);
  await until(driver, "the end of the run", idle, 180000);
}

async function closeResults(driver) {
  if (await driver.executeScript(`return !!document.querySelector('[data-testid="generate-results"]')`)) {
    await clickButton(driver, "Done", '[data-testid="generate-results"]');
  }
}

async function openExportSettings(driver) {
  if (!(await driver.executeScript(`return !!document.querySelector('[data-testid="export-settings-panel"]')`))) {
    await clickCss(driver, '[data-testid="export-settings-button"], [data-testid="generate-export-settings-button"]');
  }
  await until(driver, "the panel placed", `return document.querySelector('[data-testid="export-settings-panel"]')?.style.visibility === "visible"`);
}

describe("generate page panels", () => {
  let driver;
  let lib;
  before(async () => {
    lib = buildLibrary(join(env.tmpDir, "generate-panels"));
    driver = await startApp({ binary: lib.wrapper });
    await waitForPage(driver);
    await until(driver, "the shell", `return document.querySelector('[data-testid="desktop-shell"]')?.dataset.zoomReady === "true"`);
    await inPage(driver, `async (t) => { await t.invoke("__zoom", { level: 1 }); return true; }`);
    await clickCss(driver, '[data-testid="nav-render"]');
    await until(
      driver,
      "the scanned library",
      `return document.querySelector('.generate-view')?.dataset.busy === "false" && document.querySelectorAll('[data-testid="generate-mockup-row"]').length === 4`,
      60000,
    ).catch(async (error) => {
      await screenshot(driver, "generate-panels-page-not-ready");
      const seen = await driver.executeScript(
        `return [document.querySelector('.generate-view')?.dataset.busy, document.querySelectorAll('[data-testid="generate-mockup-row"]').length, document.querySelector('[data-testid="generate-mockups-count"]')?.textContent]`,
      );
      throw new Error(`${error.message}: ${JSON.stringify(seen)}`);
    });
  });
  after(async () => stopApp(driver));

  it("renders with unsaved preset edits; Update preset, New preset and Delete write export-formats.json", async () => {
    await choose(driver, ["tee.psd"], ["alpha.png"]);
    await openExportSettings(driver);
    await clickButton(driver, "PNG", '[data-testid="export-settings-panel"]');
    await until(driver, "the unsaved note", `return !!document.querySelector('[data-testid="unsaved-preset-note"]')`);
    const before = storedPresets(lib.data);
    assert.ok(before === null || before.find((p) => p.id === "etsy-jpg-300").extension === "jpg", "nothing saved yet");

    await renderAndWait(driver);
    assert.deepEqual(filesUnder(lib.out), ["alpha/tees__tee.png"], "the unsaved PNG choice was used");
    await closeResults(driver);

    await openExportSettings(driver);
    await clickCss(driver, '[data-testid="update-preset"]');
    await until(driver, "the note gone", `return !document.querySelector('[data-testid="unsaved-preset-note"]')`);
    assert.equal(storedPresets(lib.data).find((p) => p.id === "etsy-jpg-300").extension, "png");

    await clickCss(driver, '[data-testid="new-preset"]');
    await until(driver, "the form", `return !!document.querySelector('[data-testid="new-preset-name"]')`);
    await driver.executeScript(
      `const f = document.querySelector('[data-testid="new-preset-name"]');
       Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set.call(f, "Web JPG");
       f.dispatchEvent(new Event("input", { bubbles: true }));`,
    );
    await clickButton(driver, "Save preset", '[data-testid="export-settings-panel"]');
    await until(driver, "the new preset chosen", `return document.querySelector('[data-testid="export-format-select"]')?.value === "web-jpg"`);
    const added = storedPresets(lib.data);
    assert.deepEqual(added.map((p) => p.id), ["etsy-jpg-300", "amazon-png-300", "jpg-compressed", "web-jpg"]);
    assert.equal(added.at(-1).name, "Web JPG");
    assert.equal(added.at(-1).extension, "png", "copied from the preset in force");

    await clickButton(driver, "Delete Web JPG", '[data-testid="export-settings-panel"]');
    await until(driver, "the first preset chosen", `return document.querySelector('[data-testid="export-format-select"]')?.value === "etsy-jpg-300"`);
    assert.deepEqual(storedPresets(lib.data).map((p) => p.id), ["etsy-jpg-300", "amazon-png-300", "jpg-compressed"]);
    await clickCss(driver, '[data-testid="export-settings-done"]');
  });

  it("the results animation runs while rendering, idles when paused, and is unavailable when WebGL is refused", async () => {
    await choose(driver, ["one.psd", "two.psd", "three.psd"], ["alpha.png", "bravo.png", "charlie.png", "delta.png"]);
    // Render, catch the animation running, then pause at once (all in the page, so the batch cannot outrun it).
    const seen = await inPage(
      driver,
      `async () => {
        const state = () => document.querySelector('[data-testid="results-shader"]')?.dataset.state;
        const button = (name) => [...document.querySelectorAll('[data-testid="generate-results"] button')].find((b) => b.textContent.trim() === name && !b.disabled);
        const wait = async (what, test) => {
          const end = performance.now() + 60000;
          while (!test()) { if (performance.now() > end) throw new Error("no " + what + "; state " + state()); await new Promise((r) => setTimeout(r, 5)); }
        };
        document.querySelector('[data-testid="generate-render-button"]').click();
        await wait("running", () => state() === "running" && button("Pause"));
        const running = state();
        button("Pause").click();
        await wait("idle", () => state() === "idle");
        return { running, paused: state(), skeletons: document.querySelectorAll('[data-testid="result-skeleton"]').length };
      }`,
    );
    assert.ok(seen.value, seen.rejected);
    assert.equal(seen.value.running, "running");
    assert.equal(seen.value.paused, "idle");
    assert.ok(seen.value.skeletons > 0, "placeholders stay while paused");
    await clickButton(driver, "Resume", '[data-testid="generate-results"]');
    await until(driver, "the end of the run", idle, 180000);
    await until(driver, "the animation idle after the run", `return document.querySelector('[data-testid="results-shader"]')?.dataset.state === "idle"`, 5000);
    const rendered = filesUnder(lib.out).length;
    await closeResults(driver);

    // WebGL refused: the label shows, and the batch renders as usual.
    await inPage(driver, `async (t) => { t.refuseWebGL = true; }`);
    await choose(driver, ["one.psd"], ["alpha.png", "bravo.png"]);
    await clickCss(driver, '[data-testid="generate-render-button"]');
    const label = await until(
      driver,
      "the unavailable label",
      `const s = document.querySelector('[data-testid="results-shader"]');
       const l = document.querySelector('[data-testid="results-shader-status"]');
       return s?.dataset.state === "unavailable" && l ? { text: l.textContent, tip: l.dataset.tooltip } : null;`,
    );
    assert.deepEqual(label, { text: "Background animation unavailable", tip: "Results shader requires WebGL" });
    await until(driver, "the end of the run", idle, 180000);
    assert.equal(filesUnder(lib.out).length, rendered + 2, "the batch rendered normally");
    await inPage(driver, `async (t) => { t.refuseWebGL = false; }`);
    await closeResults(driver);
  });
});
