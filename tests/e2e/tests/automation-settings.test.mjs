// The main window's side of automation: "Open in Wendelark" paths imported and shown, a failed
// one reported; the "CLI & right-click actions" section installing the file manager's menu
// (our registry layer and the files the file managers read), saving quick edits once more,
// and copying the command-line documentation.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { chmodSync, copyFileSync, existsSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, describe, it } from "node:test";
import { By } from "selenium-webdriver";
import { env, inPage, invokeInPage, screenshot, startApp, stopApp, waitForPage } from "../lib/app.mjs";
import { makeAutomationContext, startExecutable, waitFor, wrapperFor, writeAppSettings, writeCollections } from "../lib/cli-driver.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const tool = () => join(dirname(env.app), "make_mockup");

/** Every string value of a JSON document. */
function strings(value, out = []) {
  if (typeof value === "string") out.push(value);
  else if (Array.isArray(value)) value.forEach((v) => strings(v, out));
  else if (value && typeof value === "object") Object.entries(value).forEach(([k, v]) => (out.push(k), strings(v, out)));
  return out;
}

const quoteExecutable = (path) => `"${path.replace(/"/g, '\\"')}"`;
const shellQuote = (text) => `'${text.replace(/'/g, "'\\''")}'`;
// A desktop entry's Exec argument as the file holds it: quoted, \ " ` $ escaped, then the
// file's own string escapes.
const execArgument = (arg) => `"${arg.replace(/[\\"`$]/g, (c) => `\\${c}`).replace(/%/g, "%%")}"`.replace(/\\/g, "\\\\");

/** A click as the user makes it (the clipboard takes text only from such a gesture). */
async function userClick(driver, element) {
  await driver.executeScript("arguments[0].scrollIntoView({ block: 'center' })", element);
  const p = await driver.executeScript(
    `const r = arguments[0].getBoundingClientRect(); const zoom = window.outerWidth / window.innerWidth;
     return { x: Math.round((r.left + r.width / 2) * zoom), y: Math.round((r.top + r.height / 2) * zoom) };`,
    element,
  );
  await driver.actions().move({ x: p.x, y: p.y }).click().perform();
}
const jsClick = async (driver, element) => driver.executeScript("arguments[0].click()", element);

describe("automation in the main window", () => {
  let ctx;
  let driver;
  let exe;
  let dataHome;

  before(async () => {
    ctx = makeAutomationContext("main");
    // The executable in a folder whose name every format must quote, with its companion tool.
    const folder = join(ctx.root, `Apps 'o' "q"`);
    mkdirSync(folder, { recursive: true });
    exe = join(folder, "wendelark-desktop");
    copyFileSync(env.app, exe);
    chmodSync(exe, 0o755);
    // The real companion tool beside it, as the build and the install place it.
    copyFileSync(join(dirname(env.app), "wendelark"), join(folder, "wendelark"));
    chmodSync(join(folder, "wendelark"), 0o755);
    const wrapper = wrapperFor(ctx).replace(/start-app\.sh$/, "start-copy.sh");
    writeFileSync(wrapper, readFileSync(wrapperFor(ctx), "utf8").replace(`'${env.app}'`, shellQuote(exe)));
    chmodSync(wrapper, 0o755);
    dataHome = ctx.env.XDG_DATA_HOME;
    for (const folder of ["Mockups", "Designs", "Mockup images"]) mkdirSync(join(ctx.library, folder), { recursive: true });
    writeCollections(ctx, [{ id: "tees", name: "Tees & Tops", psds: [] }]);
    writeAppSettings(ctx);
    driver = await startApp({ binary: wrapper });
    assert.equal(await waitForPage(driver), "main");
  });

  after(async () => {
    await stopApp(driver);
  });

  it('imports "Open in Wendelark" paths and shows them; a failure is shown in the window', async () => {
    const incoming = join(ctx.root, "incoming");
    mkdirSync(incoming, { recursive: true });
    execFileSync(tool(), [join(incoming, "front.psd"), "400", "plain"]);
    assert.equal((await startExecutable(ctx, ["--open", join(incoming, "front.psd")]).exited).code, 0);
    await waitFor(async () => (await driver.findElements(By.css('[data-testid="nav-library-mockups"][aria-current="page"]'))).length === 1, "the Mockup PSDs section");
    const copied = [];
    const walk = (dir) => readdirSync(dir, { withFileTypes: true }).forEach((e) => (e.isDirectory() ? walk(join(dir, e.name)) : copied.push(e.name)));
    walk(join(ctx.library, "Mockups"));
    assert.deepEqual(copied, ["front.psd"]);

    assert.equal((await startExecutable(ctx, ["--open", join(incoming, "missing.psd")]).exited).code, 0);
    const notice = await waitFor(async () => (await driver.findElements(By.css('[data-testid="automation-open-failure"]')))[0], "the failure notice");
    const text = await notice.getAttribute("textContent");
    assert.match(text, /could not be added to the library/);
    assert.match(text, /missing\.psd/);
    await screenshot(driver, "automation-open-failure-light");
    await jsClick(driver, await notice.findElement(By.css("button")));
    assert.equal((await driver.findElements(By.css('[data-testid="automation-open-failure"]'))).length, 0);
  });

  it("the switch installs the menu in the registry layer and the file managers' files, and removes it again", async () => {
    await driver.executeScript("arguments[0].click()", await driver.findElement(By.css('[data-testid="nav-settings"]')));
    const section = await waitFor(async () => (await driver.findElements(By.css('[data-testid="automation-settings"][data-state="ready"]')))[0], "the section");
    const pill = () => driver.findElement(By.css('[data-testid="automation-explorer-status"]')).getAttribute("textContent");
    await waitFor(async () => (await pill()) === "Not installed", "the pill before");
    await driver.executeScript("arguments[0].scrollIntoView()", section);
    await jsClick(driver, await driver.findElement(By.css('[data-testid="automation-explorer-enabled"]')));
    await waitFor(async () => (await pill()) === "Installed", "the Installed pill");
    assert.equal(await driver.findElement(By.css('[data-testid="automation-explorer-enabled"]')).isSelected(), true);

    // Our registry layer holds the menu's tree with the quoted executable.
    const registry = strings(JSON.parse(readFileSync(join(ctx.appData, "registry.json"), "utf8")));
    for (const value of [
      `${quoteExecutable(exe)} --open "%1"`,
      `${quoteExecutable(exe)} --open "%V"`,
      `${quoteExecutable(exe)} --run-collection tees "%1"`,
      `${quoteExecutable(exe)} --add-to-library mockup-psds "%1"`,
      "Tees && Tops",
      exe,
    ]) {
      assert.ok(registry.includes(value), `registry value ${value}`);
    }
    // The files the file managers read, each with its own quoting.
    const entry = readFileSync(join(dataHome, "applications", "com.wendelark.desktop-open.desktop"), "utf8");
    assert.ok(entry.includes(`Exec=${execArgument(exe)} --open %F`) || entry.includes(`Exec=${execArgument(exe)} --open %f`), entry);
    assert.match(entry, /MimeType=.*image\/vnd\.adobe\.photoshop/);
    const script = readFileSync(join(dataHome, "nautilus", "scripts", "Wendelark", "Render with", "Tees & Tops"), "utf8");
    assert.ok(script.includes(shellQuote(exe)), script);
    const nemoScript = join(dataHome, "nemo", "actions", "com.wendelark.desktop-scripts", "image-render-001.sh");
    assert.ok(readFileSync(nemoScript, "utf8").includes(shellQuote(exe)));
    assert.ok(readFileSync(join(dataHome, "nemo", "actions", "com.wendelark.desktop-image-render-001.nemo_action"), "utf8").includes(`Exec=${shellQuote(nemoScript)} %F`));
    const caja = readFileSync(join(ctx.env.XDG_CONFIG_HOME, "caja", "scripts", "Wendelark", "Render with", "Tees & Tops"), "utf8");
    assert.ok(caja.includes(shellQuote(exe)), caja);
    const kde = readFileSync(join(dataHome, "kio", "servicemenus", "com.wendelark.desktop-image.desktop"), "utf8");
    assert.ok(kde.includes(execArgument(exe)), kde);
    assert.match(kde, /Tees && Tops|Tees & Tops/);
    const status = (await invokeInPage(driver, "get_explorer_integration_status", {})).value;
    assert.equal(status.installed, true);
    assert.equal(status.collectionCount, 1);
    await screenshot(driver, "automation-settings-light");
    await inPage(driver, "async () => document.documentElement.classList.add('dark')");
    await screenshot(driver, "automation-settings-dark");
    await inPage(driver, "async () => document.documentElement.classList.remove('dark')");

    // A collection renamed behind the app's back leaves the menu stale until the next install;
    // the section reads the status again when it is shown again.
    const showSectionAgain = async () => {
      await jsClick(driver, await driver.findElement(By.css('[data-testid="nav-render"]')));
      // A few frames on the other page, as a person's two clicks take: the section learns it was
      // hidden from a frame's intersection check, and two clicks within one frame would skip it.
      await inPage(driver, "async () => { for (let i = 0; i < 3; i++) await new Promise((r) => requestAnimationFrame(r)); return true; }");
      await jsClick(driver, await driver.findElement(By.css('[data-testid="nav-settings"]')));
      await driver.executeScript("arguments[0].scrollIntoView()", await driver.findElement(By.css('[data-testid="automation-settings"]')));
    };
    writeCollections(ctx, [{ id: "tees", name: "Shirts", psds: [] }]);
    assert.equal((await invokeInPage(driver, "get_explorer_integration_status", {})).value.installed, false);
    await showSectionAgain();
    await waitFor(async () => (await pill()) === "Needs repair", "the Needs repair pill");
    await screenshot(driver, "automation-settings-needs-repair");
    assert.equal((await invokeInPage(driver, "ensure_right_click_menus", {})).value, "reinstalled");
    await showSectionAgain();
    await waitFor(async () => (await pill()) === "Installed", "the Installed pill after the repair");
    assert.ok(existsSync(join(dataHome, "nautilus", "scripts", "Wendelark", "Render with", "Shirts")));
    assert.equal(existsSync(join(dataHome, "nautilus", "scripts", "Wendelark", "Render with", "Tees & Tops")), false);

    await jsClick(driver, await driver.findElement(By.css('[data-testid="automation-explorer-enabled"]')));
    await waitFor(async () => (await pill()) === "Not installed", "the Not installed pill");
    for (const place of [
      join(dataHome, "applications", "com.wendelark.desktop-open.desktop"),
      join(dataHome, "nautilus", "scripts", "Wendelark"),
      join(dataHome, "kio", "servicemenus", "com.wendelark.desktop-folder.desktop"),
      join(dataHome, "kio", "servicemenus", "com.wendelark.desktop-image.desktop"),
      join(dataHome, "kio", "servicemenus", "com.wendelark.desktop-psd.desktop"),
      join(dataHome, "nemo", "actions", "com.wendelark.desktop-scripts"),
      join(dataHome, "nemo", "actions", "com.wendelark.desktop-image-render-001.nemo_action"),
      join(ctx.env.XDG_CONFIG_HOME, "caja", "scripts", "Wendelark"),
    ]) {
      assert.equal(existsSync(place), false, place);
    }
    const left = strings(JSON.parse(readFileSync(join(ctx.appData, "registry.json"), "utf8")));
    assert.equal(left.some((s) => s.includes("--run-collection") || s.includes("--open")), false);
    const stored = JSON.parse(readFileSync(join(ctx.appData, "automation-settings.json"), "utf8"));
    assert.equal(stored.explorer.enabled, false);

    // The Render with summary follows the collections: the rename behind the app's back, then an
    // edit through the page's collections store (as the Library page makes it) with the section open.
    const summary = () => driver.findElement(By.css('[data-testid="automation-collections-summary"]')).getAttribute("textContent");
    await waitFor(async () => (await summary()) === "1 collection: Shirts", "the summary after the rename");
    await inPage(
      driver,
      `async (t, a) => t.adapter.writeLibraryCollections(a.root, { version: 1, collections: [{ id: "tees", name: "Shirts", psds: [] }, { id: "mugs", name: "Mugs", psds: [] }] })`,
      { root: ctx.library },
    );
    await waitFor(async () => (await summary()) === "2 collections: Shirts, Mugs", "the summary after an edit in the page");
  });

  it("three quick edits during a write give exactly one further write; the docs copy is read_cli_docs' bytes", async () => {
    // Holds the first settings write until the three edits are made, and counts the writes.
    await inPage(
      driver,
      `async () => {
        const original = window.fetch;
        window.__settingsWrites = [];
        let release;
        window.__releaseWrite = new Promise((r) => (release = r));
        window.__release = release;
        window.fetch = async (url, init) => {
          if (String(url).endsWith("/write_automation_settings")) {
            const first = window.__settingsWrites.length === 0;
            window.__settingsWrites.push(JSON.parse(JSON.parse(init.body).json).output.mode);
            if (first) await window.__releaseWrite;
          }
          return original(url, init);
        };
      }`,
    );
    const select = await driver.findElement(By.css('[data-testid="automation-output-mode"]'));
    const choose = (value) =>
      driver.executeScript(
        `const s = arguments[0]; const set = Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, "value").set;
         set.call(s, arguments[1]); s.dispatchEvent(new Event("change", { bubbles: true }));`,
        select,
        value,
      );
    await choose("same-folder");
    await waitFor(async () => (await driver.executeScript("return window.__settingsWrites.length")) === 1, "the first write");
    for (const value of ["subfolder", "custom", "default"]) await choose(value);
    await driver.executeScript("window.__release()");
    await waitFor(async () => (await driver.findElement(By.css('[data-testid="automation-settings"]')).getAttribute("data-automation-saving")) === "false", "the saves");
    assert.deepEqual(await driver.executeScript("return window.__settingsWrites"), ["same-folder", "default"]);
    assert.equal(JSON.parse(readFileSync(join(ctx.appData, "automation-settings.json"), "utf8")).output.mode, "default");

    await userClick(driver, await driver.findElement(By.css('[data-testid="automation-copy-docs"]')));
    await waitFor(async () => (await driver.findElements(By.css('[data-testid="automation-copy-state"]'))).length === 1, "the copy state");
    assert.equal(await driver.findElement(By.css('[data-testid="automation-copy-state"]')).getAttribute("textContent"), "Copied");
    const clipboard = execFileSync("/usr/bin/python3", [join(here, "..", "tools", "read-clipboard.py")], {
      env: { ...process.env, DISPLAY: process.env.WENDELARK_E2E_DISPLAY },
    });
    const docs = (await invokeInPage(driver, "read_cli_docs", {})).value;
    assert.equal(clipboard.toString("utf8"), docs);
  });
});
