// A real drag from another program onto the window: files dragged from a separate process
// (tests/e2e/tools/drag_source.c) with the pointer moved by xdotool reach the page's
// onDroppedFiles once, with their paths and the pointer's position in CSS pixels. The window
// is shown on the virtual screen for this (a wrapper starts the app with headless mode off).

import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { chmodSync, existsSync, mkdirSync, writeFileSync } from "node:fs";
import { join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, describe, it } from "node:test";
import { env, inPage, startApp, stopApp, waitForPage } from "../lib/app.mjs";

const here = resolve(fileURLToPath(new URL(".", import.meta.url)));
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const display = process.env.WENDELARK_E2E_DISPLAY;
const xdo = (...args) => execFileSync("xdotool", args, { env: { ...process.env, DISPLAY: display } }).toString().trim();

function haveXdotool() {
  try {
    execFileSync("xdotool", ["--version"]);
    return true;
  } catch {
    return false;
  }
}

describe("native drop", { skip: !haveXdotool() && "xdotool is missing (scripts/setup installs it)" }, () => {
  let driver;
  let source;
  const files = join(env.tmpDir, "native-drop");
  before(async () => {
    mkdirSync(files, { recursive: true });
    writeFileSync(join(files, "a b.png"), "x");
    writeFileSync(join(files, "c.psd"), "x");
    const tool = join(env.tmpDir, "drag_source");
    if (!existsSync(tool)) {
      const flags = execFileSync("pkg-config", ["--cflags", "--libs", "gtk+-3.0"]).toString().trim().split(/\s+/);
      execFileSync("cc", ["-o", tool, join(here, "..", "tools", "drag_source.c"), ...flags]);
    }
    const wrapper = join(env.tmpDir, "shown-app.sh");
    writeFileSync(wrapper, `#!/bin/sh\nWENDELARK_E2E_HEADLESS=0 exec "${env.app}" "$@"\n`);
    chmodSync(wrapper, 0o755);
    driver = await startApp({ binary: wrapper });
    assert.equal(await waitForPage(driver), "main");
    source = spawn(tool, [join(files, "a b.png"), join(files, "c.psd")], { env: { ...process.env, DISPLAY: display }, stdio: "ignore" });
    await sleep(1500);
  });
  after(async () => {
    source?.kill();
    await stopApp(driver);
  });

  it("reaches onDroppedFiles once, not the page's HTML drop, with the paths and the position in CSS pixels at a zoom", async () => {
    await inPage(
      driver,
      `async (t) => {
        window.__drops = [];
        window.__htmlDrops = 0;
        document.addEventListener("dragover", (e) => e.preventDefault());
        document.addEventListener("drop", (e) => { e.preventDefault(); window.__htmlDrops++; });
        t.adapter.onDroppedFiles((e) => window.__drops.push(e));
        await t.invoke("__zoom", { level: 1.25 });
      }`,
    );
    const [appWindow] = xdo("search", "--onlyvisible", "--name", "^Wendelark$").split("\n");
    const geometry = xdo("getwindowgeometry", "--shell", appWindow);
    const origin = Object.fromEntries(geometry.split("\n").map((line) => line.split("=")));
    const [sourceWindow] = xdo("search", "--onlyvisible", "--name", "^drag-source$").split("\n");
    xdo("windowmove", sourceWindow, "1000", "600");
    xdo("windowraise", sourceWindow);
    await sleep(500);
    xdo("mousemove", "1060", "660");
    xdo("mousedown", "1");
    for (const [x, y] of [[1040, 640], [1000, 600], [800, 500], [600, 400], [400, 300], [401, 301]]) {
      xdo("mousemove", String(x), String(y));
      await sleep(150);
    }
    xdo("mouseup", "1");
    let drops = [];
    for (let i = 0; i < 30; i++) {
      await sleep(200);
      drops = (await inPage(driver, `async () => window.__drops`)).value;
      if (drops.some((e) => e.type === "drop")) break;
    }
    await sleep(500);
    drops = (await inPage(driver, `async () => window.__drops`)).value;
    const dropped = drops.filter((e) => e.type === "drop");
    assert.equal(dropped.length, 1, JSON.stringify(drops));
    assert.deepEqual(dropped[0].paths, [join(files, "a b.png"), join(files, "c.psd")]);
    // Widget pixels divided by the UI zoom of 1.25.
    assert.ok(Math.abs(dropped[0].x - (401 - Number(origin.X)) / 1.25) <= 2, JSON.stringify({ dropped, origin }));
    assert.ok(Math.abs(dropped[0].y - (301 - Number(origin.Y)) / 1.25) <= 2, JSON.stringify({ dropped, origin }));
    assert.equal((await inPage(driver, `async () => window.__htmlDrops`)).value, 0, "the page saw no HTML drop as well");
    assert.ok(drops.some((e) => e.type === "over"), "the drag was seen moving over the window first");
  });
});
