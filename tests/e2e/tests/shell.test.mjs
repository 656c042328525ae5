// The app shell on the real executable: navigation, theme, zoom, the settings page and a
// failed settings load. Each suite runs the app on an app-data folder of its own (through a
// wrapper that changes the app's environment), so restarts keep that folder.

import assert from "node:assert/strict";
import { existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { By, Key } from "selenium-webdriver";
import { appWithOwnData, env, inPage, screenshot, startApp, stopApp, untilInPage as until, waitForPage } from "../lib/app.mjs";

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const appWithData = (name) => appWithOwnData(join(env.tmpDir, "shell", name));

async function start(app) {
  const driver = await startApp({ binary: app.wrapper });
  assert.equal(await waitForPage(driver), "main");
  await until(driver, "the shell has loaded", () => !document.querySelector(".shell-loading") && !!document.querySelector(".mounted-view"));
  return driver;
}

const text = (driver, css) => driver.executeScript(`const e = document.querySelector(arguments[0]); return e ? e.textContent : null;`, css);
const attr = (driver, css, name) =>
  driver.executeScript(`const e = document.querySelector(arguments[0]); return e ? e.getAttribute(arguments[1]) : null;`, css, name);
/**
 * WebKitWebDriver sends pointer positions in widget pixels but computes element centres in
 * page pixels, which differ by the web view's zoom; so pointer actions here aim at the
 * element's centre (plus an offset) converted to widget pixels. The page itself then sees
 * the pointer where a real mouse there would be.
 */
async function widgetPoint(driver, css, dx = 0, dy = 0) {
  return await driver.executeScript(
    `const el = document.querySelector(arguments[0]);
     el.scrollIntoView({ block: "nearest" });
     const r = el.getBoundingClientRect();
     const zoom = window.outerWidth / window.innerWidth;
     const x = r.left + r.width / 2 + arguments[1], y = r.top + r.height / 2 + arguments[2];
     return { x: Math.round(x * zoom), y: Math.round(y * zoom), pageX: x, pageY: y };`,
    css,
    dx,
    dy,
  );
}
async function click(driver, css) {
  await until(driver, css, (c) => !!document.querySelector(c), css);
  const p = await widgetPoint(driver, css);
  await driver.actions().move({ x: p.x, y: p.y }).click().perform();
}
async function choose(driver, css, value) {
  await driver.executeScript(
    `const el = document.querySelector(arguments[0]);
     Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, "value").set.call(el, arguments[1]);
     el.dispatchEvent(new Event("change", { bubbles: true }));`,
    css,
    value,
  );
}
const zoomValue = (driver) => text(driver, '[data-testid="status-app-zoom-value"]');
/** The web view's zoom, measured: screen pixels per page pixel. */
const measuredZoom = (driver) => driver.executeScript("return Math.round(window.outerWidth / window.innerWidth * 100) / 100;");

async function waitZoom(driver, percent) {
  await until(driver, `zoom ${percent}%`, (p) => document.querySelector('[data-testid="status-app-zoom-value"]')?.textContent === p, `${percent}%`);
  const deadline = Date.now() + 5000;
  while ((await measuredZoom(driver)) !== percent / 100) {
    if (Date.now() > deadline) assert.equal(await measuredZoom(driver), percent / 100, "the web view's zoom level");
    await sleep(50);
  }
}

async function saveStatus(driver, state) {
  await until(driver, `save status ${state}`, (s) => document.querySelector('[data-testid="settings-save-status"]')?.dataset.state === s, state);
}

async function commitText(driver, id, value) {
  await click(driver, `#${id}`);
  await driver.actions().keyDown(Key.CONTROL).sendKeys("a").keyUp(Key.CONTROL).sendKeys(value, Key.ENTER).perform();
}

describe("app shell", () => {
  const app = appWithData("basics");
  let driver;
  before(async () => {
    driver = await start(app);
  });
  after(async () => stopApp(driver));

  it("opens into the rail, the top bar and the status bar, with pages created on first visit and then kept", async () => {
    assert.equal(await attr(driver, ".brand", "aria-label"), "Wendelark");
    assert.equal((await text(driver, '[data-testid="status-output"]')).trim(), "Output: not set");
    assert.equal(await text(driver, '[data-testid="status-version"]'), "v0.1.87");
    const labels = await driver.executeScript(`return [...document.querySelectorAll('.rail .rail-item-label, .rail .rail-child')].map((e) => e.textContent);`);
    assert.deepEqual(labels, ["Generate", "Create PSD mockup", "Library", "Designs", "Mockups PSDs", "Mockup images", "Results", "Updates", "System", "Settings"]);
    const mounted = () => driver.executeScript(`return [...document.querySelectorAll('.mounted-view')].map((e) => e.dataset.section + (e.hidden ? ':hidden' : ''));`);
    assert.deepEqual(await mounted(), ["render"]);
    await driver.executeScript(`document.querySelector('[data-testid="generate-view"]').dataset.mark = "kept";`);

    await click(driver, '[data-testid="nav-library-generated"]');
    await until(driver, "library shown", () => document.querySelector(".library-pipeline")?.dataset.activeSection === "generated");
    await click(driver, '[data-testid="nav-render"]');
    await click(driver, '[data-testid="nav-library"]');
    assert.equal(await attr(driver, ".library-pipeline", "data-active-section"), "generated", "Library keeps its section");
    assert.deepEqual(await mounted(), ["render:hidden", "library"]);
    assert.equal(await attr(driver, '[data-testid="generate-view"]', "data-mark"), "kept", "the Generate page was only hidden");
    assert.equal(await attr(driver, '[data-testid="nav-library-generated"]', "aria-current"), "page");
    assert.equal(
      await driver.executeScript(`return [...document.querySelectorAll(".view-toolbar-slot [aria-label]")].filter((e) => e.offsetParent).map((e) => e.getAttribute("aria-label")).join()`),
      "Current generated folder",
      "one page toolbar in the top bar",
    );
    await click(driver, '[data-testid="nav-creator"]');
    await until(driver, "the creator page mounted", () =>
      [...document.querySelectorAll(".mounted-view")].map((e) => e.dataset.section + (e.hidden ? ":hidden" : "")).join() === "render:hidden,library:hidden,creator",
    );
    await click(driver, '[data-testid="nav-render"]');
  });

  it("Tab from the shown page walks past the hidden pages", async () => {
    await until(driver, "Generate shown, the other pages hidden", () =>
      [...document.querySelectorAll(".mounted-view")].map((e) => e.dataset.section + (e.hidden ? ":hidden" : "")).join() === "render,library:hidden,creator:hidden",
    );
    await driver.executeScript(`document.querySelector('[data-testid="nav-render"]').focus()`);
    const where = () =>
      driver.executeScript(`const a = document.activeElement; const page = a?.closest(".mounted-view");
        return page ? page.dataset.section + (page.hidden ? ":hidden" : "") : a?.closest(".statusbar") ? "statusbar" : "other";`);
    const visited = new Set();
    for (let i = 0; i < 200 && !visited.has("statusbar"); i++) {
      await driver.actions().sendKeys(Key.TAB).perform();
      visited.add(await where());
    }
    assert.ok(visited.has("render"), "Tab reaches the shown page");
    assert.ok(visited.has("statusbar"), "Tab goes on to the status bar");
    assert.deepEqual([...visited].filter((w) => w.endsWith(":hidden")), [], "no hidden page takes the focus");
    const hiddenFocus = await driver.executeScript(`const b = document.querySelector(".mounted-view[hidden] button"); b.focus(); return document.activeElement === b;`);
    assert.equal(hiddenFocus, false, "a hidden page's button cannot be focused from a script either");
  });

  it("the update button checks when asked and shows a failed check", async () => {
    await click(driver, '[data-testid="update-check"]');
    await until(driver, "a finished check", () => ["current", "failed", "available"].includes(document.querySelector('[data-testid="update-check"]').dataset.state));
    const label = await attr(driver, '[data-testid="update-check"]', "aria-label");
    assert.match(label, /^Updates: (Up to date|Check failed|Update to v.+)$/);
  });
});

describe("theme and zoom", () => {
  const app = appWithData("appearance");
  let driver;
  before(async () => {
    driver = await start(app);
  });
  after(async () => stopApp(driver));

  const isDark = () => driver.executeScript("return document.documentElement.classList.contains('dark');");
  const setDesktop = (scheme) => inPage(driver, "async (t, a) => t.invoke('e2e_set_desktop_color_scheme', { scheme: a.scheme })", { scheme });

  it("cycles light, dark and system, survives a restart, and system follows the desktop live", async () => {
    await setDesktop("light");
    assert.equal(await attr(driver, '[data-testid="theme-toggle"]', "aria-label"), "Theme: System");
    await click(driver, '[data-testid="theme-toggle"]');
    assert.equal(await attr(driver, '[data-testid="theme-toggle"]', "aria-label"), "Theme: Light");
    await click(driver, '[data-testid="theme-toggle"]');
    assert.equal(await attr(driver, "html", "data-theme"), "dark");
    assert.equal(await isDark(), true);

    await stopApp(driver);
    driver = await start(app);
    assert.equal(await attr(driver, '[data-testid="theme-toggle"]', "aria-label"), "Theme: Dark");
    await until(driver, "dark after the restart", () => document.documentElement.classList.contains("dark"));

    await click(driver, '[data-testid="theme-toggle"]');
    assert.equal(await attr(driver, "html", "data-theme"), null);
    assert.equal(await driver.executeScript("return localStorage.getItem('wendelark-theme');"), null);
    await until(driver, "system resolves light", () => !document.documentElement.classList.contains("dark"));
    assert.deepEqual(await setDesktop("dark"), { value: null });
    await until(driver, "system follows the desktop to dark", () => document.documentElement.classList.contains("dark"));
    await setDesktop("light");
    await until(driver, "system follows the desktop to light", () => !document.documentElement.classList.contains("dark"));

    await click(driver, '[data-testid="theme-toggle"]'); // light
    await setDesktop("dark");
    await sleep(1500);
    assert.equal(await isDark(), false, "a light setting stays light");
    await setDesktop("light");
    await click(driver, '[data-testid="theme-toggle"]');
    await click(driver, '[data-testid="theme-toggle"]'); // back to system
  });

  it("starts at 75 %; keys, wheel, slider and presets change it and it survives a restart", async () => {
    await waitZoom(driver, 75);
    await click(driver, ".brand");
    await driver.actions().keyDown(Key.CONTROL).sendKeys("=").keyUp(Key.CONTROL).perform();
    await waitZoom(driver, 85);
    await driver.actions().keyDown(Key.CONTROL).sendKeys("-").keyUp(Key.CONTROL).perform();
    await driver.actions().keyDown(Key.CONTROL).sendKeys("-").keyUp(Key.CONTROL).perform();
    await waitZoom(driver, 65);
    await driver.actions().keyDown(Key.CONTROL).sendKeys("0").keyUp(Key.CONTROL).perform();
    await waitZoom(driver, 75);
    await driver.executeScript("window.dispatchEvent(new WheelEvent('wheel', { deltaY: -240, deltaMode: 0, ctrlKey: true, cancelable: true }));");
    await waitZoom(driver, 95);
    await driver.executeScript("document.querySelector('.status-app-zoom input[type=range]').focus();");
    await driver.actions().sendKeys(Key.ARROW_RIGHT).perform();
    await waitZoom(driver, 96);
    await click(driver, '[data-testid="status-app-zoom-menu"] > summary');
    await click(driver, '.status-app-zoom-panel button[data-tooltip="Scale the whole interface to 150%"]');
    await waitZoom(driver, 150);
    assert.equal(await attr(driver, '[data-testid="status-app-zoom-menu"]', "open"), null, "the preset menu closed");

    await stopApp(driver);
    driver = await start(app);
    await waitZoom(driver, 150);
  });

  for (const percent of [50, 75, 200]) {
    it(`at ${percent} % a context menu opens at the pointer and a tooltip touches its anchor`, async () => {
      // By keyboard: at a large zoom the status bar lies outside what the driver can point at.
      await driver.executeScript("document.querySelector('[data-testid=status-app-zoom-menu] > summary').focus();");
      await driver.actions().sendKeys(Key.ENTER).perform();
      await driver.executeScript("document.querySelector(arguments[0]).focus();", `.status-app-zoom-panel button[data-tooltip="Scale the whole interface to ${percent}%"]`);
      await driver.actions().sendKeys(Key.ENTER).perform();
      await waitZoom(driver, percent);
      await inPage(driver, "async (t) => { window.__probe?.(); window.__probe = t.mount_context_menu_probe(); }");
      await until(driver, "the probe", () => !!document.querySelector('[data-testid="context-menu-probe"]'));
      const aim = await widgetPoint(driver, '[data-testid="context-menu-probe"]', 10, 10);
      await driver.actions().move({ x: aim.x, y: aim.y }).contextClick().perform();
      const placed = await until(driver, "the menu placed", () => {
        const menu = document.querySelector(".context-menu[data-placed='true']");
        if (!menu) return null;
        const m = menu.getBoundingClientRect();
        const p = document.querySelector('[data-testid="context-menu-probe"]').getBoundingClientRect();
        return {
          menu: { left: m.left, top: m.top, bottom: m.bottom },
          placement: menu.dataset.placement,
          pointer: { x: Number(document.body.dataset.probeX), y: Number(document.body.dataset.probeY) },
          expected: { x: p.left + p.width / 2 + 10, y: p.top + p.height / 2 + 10 },
          zoom: window.outerWidth / window.innerWidth,
        };
      });
      // Rounding to whole widget pixels moves the pointer by up to one widget pixel.
      const slack = 1 / placed.zoom + 0.5;
      assert.ok(Math.abs(placed.pointer.x - placed.expected.x) <= slack && Math.abs(placed.pointer.y - placed.expected.y) <= slack, JSON.stringify(placed));
      assert.ok(Math.abs(placed.menu.left - placed.pointer.x) <= 1, JSON.stringify(placed));
      const corner = placed.placement === "below" ? placed.menu.top : placed.menu.bottom;
      assert.ok(Math.abs(corner - placed.pointer.y) <= 1, JSON.stringify(placed));
      await driver.actions().sendKeys(Key.ESCAPE).perform();
      await until(driver, "the menu closed", () => !document.querySelector(".context-menu"));

      // The anchor sits near the top-left corner, so that its widget position is inside the
      // area the driver accepts at every zoom.
      const anchor = '[data-testid="nav-creator"]';
      const hover = await widgetPoint(driver, anchor);
      await driver.actions().move({ x: hover.x, y: hover.y }).perform();
      const tip = await until(driver, "the tooltip placed", (css) => {
        const t = document.querySelector('[data-testid="app-tooltip"][data-ready="true"]');
        if (!t) return null;
        const r = t.getBoundingClientRect();
        const a = document.querySelector(css).getBoundingClientRect();
        return { text: t.textContent, placement: t.dataset.placement, top: r.top, bottom: r.bottom, left: r.left, centre: r.left + r.width / 2, anchor: { top: a.top, bottom: a.bottom, centre: a.left + a.width / 2 } };
      }, anchor);
      assert.equal(tip.text, "Create PSD mockup: turn a photo into a reusable smart-object PSD");
      const gap = tip.placement === "above" ? tip.anchor.top - tip.bottom : tip.top - tip.anchor.bottom;
      assert.ok(Math.abs(gap - 6) <= 1, JSON.stringify(tip));
      // Centred on the anchor unless the window's left edge holds it in.
      assert.ok(Math.abs(tip.centre - tip.anchor.centre) <= 1 || Math.abs(tip.left - 8) <= 1, JSON.stringify(tip));
      await screenshot(driver, `shell-zoom-${percent}`);
    });
  }

  after(async () => {
    await inPage(driver, "async () => { window.__probe?.(); }").catch(() => {});
  });
});

describe("settings page", () => {
  const app = appWithData("settings");
  let driver;
  before(async () => {
    driver = await start(app);
    await click(driver, '[data-testid="nav-settings"]');
    await until(driver, "the settings page", () => !!document.querySelector(".settings-view"));
  });
  after(async () => stopApp(driver));

  const stored = () => JSON.parse(readFileSync(app.settings, "utf8"));

  it("writes settings.json on every committed change and Escape restores a field without writing", async () => {
    assert.equal(await attr(driver, '[data-testid="settings-save-status"]', "data-state"), "idle");
    const out = join(app.dir, "renders");
    await commitText(driver, "settings-output-root", out);
    await saveStatus(driver, "saved");
    assert.equal(stored().outputRoot, out);
    assert.equal((await text(driver, '[data-testid="status-output"]')).trim(), `Output: ${out}`);

    const before = readFileSync(app.settings);
    const value = () => driver.executeScript("return document.getElementById('settings-library-root').value;");
    const saved = await value();
    await click(driver, "#settings-library-root");
    await driver.actions().sendKeys(Key.END, "-typed").perform();
    assert.equal(await value(), saved + "-typed");
    await driver.actions().sendKeys(Key.ESCAPE).perform();
    assert.equal(await value(), saved);
    await click(driver, ".settings-header h2");
    await sleep(300);
    assert.ok(readFileSync(app.settings).equals(before), "Escape wrote nothing");
  });

  it("a chosen folder is saved, and a folder that vanished cannot be opened, with the reason under its row", async () => {
    const chosen = join(app.dir, "chosen-output");
    mkdirSync(chosen, { recursive: true });
    await inPage(driver, "async (t, a) => t.invoke('__dialog_answers', { answers: [a.path] })", { path: chosen });
    await click(driver, 'button[aria-label="Choose output root"]');
    await until(driver, "the chosen folder in the field", (p) => document.getElementById("settings-output-root").value === p, chosen);
    await saveStatus(driver, "saved");
    assert.equal(stored().outputRoot, chosen);

    const before = readFileSync(app.settings);
    rmSync(chosen, { recursive: true });
    await click(driver, 'button[aria-label="Open output root in Files"]');
    const error = await until(driver, "the open error", () => {
      const row = document.getElementById("settings-output-root").closest(".settings-row");
      return row.querySelector("[role=alert]")?.textContent;
    });
    assert.equal(error, `Could not open this folder: Nothing exists at ${chosen} (it was moved or deleted).`);
    assert.ok(readFileSync(app.settings).equals(before), "opening wrote nothing");
  });

  it("shows Not saved with the backend's sentence when the write fails, and Saved after", async () => {
    const original = readFileSync(app.settings);
    rmSync(app.settings);
    mkdirSync(join(app.settings, "blocker"), { recursive: true });
    try {
      await choose(driver, "#settings-export-dpi", "300");
      await saveStatus(driver, "failed");
      const error = await until(driver, "the row error", () => document.querySelector("#settings-section-rendering [role=alert]")?.textContent);
      assert.match(error, /^Not saved: .+/);
      assert.equal((await text(driver, '[data-testid="settings-save-status"]')).trim(), "Not saved");
    } finally {
      rmSync(app.settings, { recursive: true, force: true });
      writeFileSync(app.settings, original);
    }
    await choose(driver, "#settings-export-dpi", "150");
    await saveStatus(driver, "saved");
    assert.equal(stored().exportDpi, 150);
  });

  it("two quick saves where the first fails end Saved with both changes in the file", async () => {
    await inPage(
      driver,
      `async (t) => {
        const real = t.adapter.writeSettings;
        let first = true;
        t.adapter.writeSettings = (record) => {
          if (first) {
            first = false;
            // Held until the test has seen "Saving…" with both changes queued.
            return new Promise((_, reject) => (window.__failFirstWrite = () => reject("Could not write settings.json")));
          }
          t.adapter.writeSettings = real;
          return real(record);
        };
      }`,
    );
    await click(driver, '[data-testid="settings-alignment-options"] button[aria-label="Top"]');
    await choose(driver, "#settings-render-concurrency", "1");
    await saveStatus(driver, "saving");
    await until(driver, "the held write", () => typeof window.__failFirstWrite === "function");
    await driver.executeScript("window.__failFirstWrite();");
    await saveStatus(driver, "saved");
    const saveErrors = await driver.executeScript(
      "return [...document.querySelectorAll('.settings-row-error')].filter((e) => e.textContent.startsWith('Not saved')).length;",
    );
    assert.equal(saveErrors, 0, "the failed save's error is gone");
    const record = stored();
    assert.equal(record.defaultAlignment, "top");
    assert.equal(record.renderConcurrency, 1);
  });

  it("offers render concurrency up to the machine's cores minus two", async () => {
    const cores = (await inPage(driver, "async (t) => await t.invoke('detect_render_concurrency', {})")).value;
    const options = await driver.executeScript("return [...document.querySelectorAll('#settings-render-concurrency option')].map((o) => o.value);");
    const max = Math.max(1, cores - 2);
    assert.deepEqual(options, ["auto", ...Array.from({ length: max }, (_, i) => String(i + 1))]);
    const hint = await text(driver, '[data-testid="settings-concurrency-hint"]');
    assert.match(hint, new RegExp(`^${cores} parallel renders? reported · Auto uses \\d+$`));
  });

  it("looks finished in light and dark at 75 %", async () => {
    await driver.executeScript("localStorage.setItem('wendelark-theme', 'light'); document.documentElement.setAttribute('data-theme','light'); document.documentElement.classList.remove('dark');");
    await screenshot(driver, "settings-light-75");
    await driver.executeScript("document.documentElement.setAttribute('data-theme','dark'); document.documentElement.classList.add('dark');");
    await screenshot(driver, "settings-dark-75");
    await click(driver, '[data-testid="nav-render"]');
    await screenshot(driver, "generate-dark-75");
    await driver.executeScript("document.documentElement.setAttribute('data-theme','light'); document.documentElement.classList.remove('dark');");
    await screenshot(driver, "generate-light-75");
  });
});

describe("a settings file that cannot be read", () => {
  const app = appWithData("corrupt");
  let driver;
  const corrupt = '{"libraryRoot": "/somewhere", "outputRoot": ';
  before(async () => {
    writeFileSync(app.settings, corrupt);
    driver = await start(app);
  });
  after(async () => stopApp(driver));

  it("shows the error with a retry, and no change in the app alters the file", async () => {
    await until(driver, "the load error", () => !!document.querySelector('[data-testid="shell-load-error"]'));
    assert.match(await text(driver, '[data-testid="status-bridge-warning"]'), /Native bridge: offline/);
    await screenshot(driver, "load-error-light-75");
    await click(driver, '[data-testid="nav-settings"]');
    await commitText(driver, "settings-output-root", join(app.dir, "out"));
    await saveStatus(driver, "failed");
    await click(driver, '[data-testid="settings-alignment-options"] button[aria-label="Left"]');
    await saveStatus(driver, "failed");
    assert.equal(readFileSync(app.settings, "utf8"), corrupt);
    assert.equal(existsSync(join(app.data, "export-formats.json")), false);

    // Mended: a later successful load restores saving.
    writeFileSync(app.settings, JSON.stringify({ libraryRoot: join(app.dir, "lib"), settingsVersion: 2, outputRoot: "", defaultExportFormatId: "etsy-jpg-300", renderConcurrency: "auto", previewQuality: "fast" }));
    await click(driver, '[data-testid="shell-load-retry"]');
    await until(driver, "the error gone", () => !document.querySelector('[data-testid="shell-load-error"]'));
    await choose(driver, "#settings-export-dpi", "300");
    await saveStatus(driver, "saved");
    const record = JSON.parse(readFileSync(app.settings, "utf8"));
    assert.equal(record.exportDpi, 300);
    assert.equal(record.libraryRoot, join(app.dir, "lib"));
  });
});
