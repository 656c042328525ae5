// The Generate page's panels in the real web view: the results animation draws with WebGL and
// falls back when the context is refused, and the export settings panel, failure summary and
// placeholders look right in light and dark.

import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { decodePng, inPage, mainWindowSession, screenshot } from "../lib/app.mjs";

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
