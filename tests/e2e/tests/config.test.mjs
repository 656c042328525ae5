// Application configuration through the real executable: the window icon, page serving with
// its content types, fallbacks and security policy, and the permission check of platform
// commands.
import { createServer } from "node:http";
import { execFileSync } from "node:child_process";
import { readFileSync, readdirSync, statSync } from "node:fs";
import { dirname, join, relative } from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { decodePng, env, inPage, invokeInPage, sha256, startApp, stopApp } from "../lib/app.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const repo = join(here, "..", "..", "..");
const dist = join(repo, "ui", "dist");
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const CSP =
  "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; worker-src 'self'; connect-src 'self' ipc: asset: blob: data:; " +
  "img-src 'self' asset: ipc: blob: data:; style-src 'self' 'unsafe-inline'; font-src 'self' data:; " +
  "media-src 'self' asset: blob:; object-src 'none'; frame-src 'none'; base-uri 'none'; form-action 'none'";

const TYPES = { html: "text/html", js: "text/javascript", mjs: "text/javascript", css: "text/css", wasm: "application/wasm", png: "image/png" };

function distFiles(dir = dist) {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    return statSync(path).isDirectory() ? distFiles(path) : [relative(dist, path)];
  });
}

async function waitFor(check, what, deadlineMs = 15000) {
  const deadline = Date.now() + deadlineMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`gave up waiting for ${what}`);
    await sleep(100);
  }
}

async function labelOf(driver) {
  return await driver.executeScript("return window.__WENDELARK__ && window.__WENDELARK__.label");
}

// Switches the session to the window with this label.
async function switchToLabel(driver, label) {
  for (const handle of await driver.getAllWindowHandles()) {
    await driver.switchTo().window(handle);
    if ((await labelOf(driver)) === label) return;
  }
  throw new Error(`no window labelled ${label}`);
}

describe("configuration", () => {
  let driver;
  before(async () => {
    // Automation work alone opens the processing window; the popup command adds main.
    driver = await startApp({ args: ["--add-to-library", "design-images", join(env.tmpDir, "not-there.png")] });
    await waitFor(async () => (await labelOf(driver)) !== null, "a page");
    await invokeInPage(driver, "open_main_window_from_popup", {});
    await waitFor(async () => (await driver.getAllWindowHandles()).length === 2, "both windows");
    await switchToLabel(driver, "main");
  });
  after(async () => stopApp(driver));

  it("both windows carry the 32-pixel icon", async () => {
    const tool = join(here, "..", "tools", "window-icons.py");
    // The processing window names itself; both are looked up by the product's name.
    await invokeInPage(driver, "plugin:window|set_title", { label: "automation", value: "Wendelark" });
    const windows = JSON.parse(
      execFileSync("/usr/bin/python3", [tool, "Wendelark"], { env: { ...process.env, DISPLAY: process.env.WENDELARK_E2E_DISPLAY } }),
    );
    assert.equal(windows.length, 2);
    const expected = decodePng(readFileSync(join(dirname(env.app), "icons", "32x32.png")));
    for (const images of windows) {
      const icon = images.find((i) => i.width === 32 && i.height === 32);
      assert.ok(icon, `no 32 x 32 icon among ${JSON.stringify(images.map((i) => [i.width, i.height]))}`);
      let worst = 0;
      for (let p = 0; p < 32 * 32; p++) {
        const argb = icon.argb[p];
        const got = [(argb >>> 16) & 255, (argb >>> 8) & 255, argb & 255, argb >>> 24];
        for (let c = 0; c < 4; c++) {
          // Fully transparent pixels carry no colour.
          if (c < 3 && expected.pixels[p * 4 + 3] === 0) continue;
          worst = Math.max(worst, Math.abs(got[c] - expected.pixels[p * 4 + c]));
        }
      }
      assert.ok(worst <= 1, `the window icon differs from the drawn icon by ${worst}`);
      assert.equal(icon.argb[0] >>> 24, 0, "the top-left pixel is transparent");
    }
  });

  it('"/", "/nope" and every asset answer with their content types and the policy', async () => {
    const files = distFiles();
    assert.ok(files.includes("index.html"));
    const reply = await inPage(
      driver,
      `async (t, a, h) => {
        const out = {};
        for (const path of a.paths) {
          const r = await fetch(path);
          out[path] = { status: r.status, type: r.headers.get("content-type"), csp: r.headers.get("content-security-policy"),
                        sha: await h.sha256(await r.arrayBuffer()) };
        }
        return out;
      }`,
      { paths: ["/", "/nope", "/assets/nope/deeper", ...files.map((f) => "/" + f)] },
    );
    assert.ok(reply.value, reply.rejected);
    const page = sha256(readFileSync(join(dist, "index.html")));
    for (const path of ["/", "/nope", "/assets/nope/deeper"]) {
      assert.deepEqual(reply.value[path], { status: 200, type: "text/html", csp: CSP, sha: page }, path);
    }
    for (const file of files) {
      const ext = file.split(".").pop().toLowerCase();
      const got = reply.value["/" + file];
      assert.equal(got.type, TYPES[ext] ?? got.type, file);
      assert.equal(got.sha, sha256(readFileSync(join(dist, file))), file);
      assert.equal(got.csp, CSP, file);
    }
  });

  it("serves the sample tote mockup as a 1448 x 1086 RGB PNG, and the page at a nested path starts with its rail", async () => {
    const image = await inPage(
      driver,
      `async () => {
        const r = await fetch("/sample-tote-mockup.png");
        const v = new DataView(await r.arrayBuffer());
        const tag = String.fromCharCode(v.getUint8(12), v.getUint8(13), v.getUint8(14), v.getUint8(15));
        return { status: r.status, type: r.headers.get("content-type"), tag, width: v.getUint32(16), height: v.getUint32(20), depth: v.getUint8(24), color: v.getUint8(25) };
      }`,
    );
    assert.deepEqual(image.value, { status: 200, type: "image/png", tag: "IHDR", width: 1448, height: 1086, depth: 8, color: 2 });
    try {
      await driver.get("app://localhost/library/anything");
      const shown = await waitFor(
        async () =>
          await driver.executeScript(`
            const rail = document.querySelector('aside.rail[aria-label="Primary navigation"]');
            return rail && rail.querySelector(".rail-item-label") ? {
              path: location.pathname,
              title: document.title,
              // the script ran (the rail is there); the style sheet came with its rules
              loaded: [
                ...[...document.scripts].map((e) => new URL(e.src).pathname),
                ...[...document.styleSheets].filter((e) => e.href && e.cssRules.length > 0).map((e) => new URL(e.href).pathname),
              ].sort(),
            } : null;`),
        "the rail at the nested path",
      );
      assert.equal(shown.path, "/library/anything");
      assert.equal(shown.title, "Wendelark");
      const named = [...readFileSync(join(dist, "index.html"), "utf8").matchAll(/(?:src|href)="([^"]+)"/g)].map((m) => m[1]).sort();
      assert.ok(named.length >= 2 && named.every((p) => p.startsWith("/assets/")), JSON.stringify(named));
      assert.deepEqual(shown.loaded, named);
      // the page engine module the script loads from the root, and its WebAssembly, answer there too
      const engine = await inPage(
        driver,
        `async () => {
          const url = new URL("/engine/page-engine.mjs", location.href).href;
          const create = (await import(url)).default;
          return { url, kind: typeof create, wasm: (await fetch(new URL("page-engine.wasm", url))).headers.get("content-type") };
        }`,
      );
      assert.deepEqual(engine.value, { url: "app://localhost/engine/page-engine.mjs", kind: "function", wasm: "application/wasm" });
    } finally {
      await driver.get("app://localhost/index.html");
      await waitFor(async () => (await labelOf(driver)) === "main", "the page again");
    }
  });

  it("a page script cannot read a file outside the allowed places through any scheme", async () => {
    const secret = join(env.tmpDir, "secret.txt");
    execFileSync("sh", ["-c", `printf 'TOP-SECRET' > '${secret}'`]);
    const reply = await inPage(
      driver,
      `async (t, a) => {
        const attempt = async (url) => {
          try {
            const r = await fetch(url);
            const text = await r.text();
            return { status: r.status, leaked: text.includes("TOP-SECRET") };
          } catch (e) {
            return { failed: true };
          }
        };
        const out = {};
        for (const url of a.urls) out[url] = await attempt(url);
        // Markup that sneaks into the page cannot run scripts.
        document.body.insertAdjacentHTML("beforeend", '<img src="data:," onerror="window.__leak1 = 1">');
        const script = document.createElement("script");
        script.textContent = "window.__leak2 = 1";
        document.body.appendChild(script);
        let imported = "no";
        try { await import("data:text/javascript,window.__leak3=1"); imported = "yes"; } catch { imported = "refused"; }
        await new Promise((r) => setTimeout(r, 300));
        out.inline = { leak1: window.__leak1 ?? null, leak2: window.__leak2 ?? null, leak3: window.__leak3 ?? null, imported };
        return out;
      }`,
      {
        urls: [
          "file://" + secret,
          "app://localhost/../../../../.." + secret,
          "app://localhost/%2e%2e/%2e%2e/%2e%2e/%2e%2e" + secret,
          "asset://localhost" + encodeURI(secret),
          "asset://localhost/" + encodeURIComponent(secret),
        ],
      },
    );
    assert.ok(reply.value, reply.rejected);
    for (const [url, result] of Object.entries(reply.value)) {
      if (url === "inline") continue;
      assert.notEqual(result.leaked, true, `${url} gave the file`);
    }
    assert.deepEqual(reply.value["file://" + secret], { failed: true });
    assert.deepEqual(reply.value.inline, { leak1: null, leak2: null, leak3: null, imported: "refused" });
  });

  it("platform commands follow the capability; the app's own commands are not looked up", async () => {
    const calls = [
      ["plugin:window|minimize", {}, { rejected: "Command plugin:window|minimize not allowed by ACL" }],
      ["plugin:window|is_minimized", {}, { value: false }],
      ["plugin:opener|open_path", { path: "/tmp" }, { rejected: "Command plugin:opener|open_path not allowed by ACL" }],
      ["plugin:opener|open_url", { url: "file:///etc/passwd" }, { rejected: "Not allowed to open url file:///etc/passwd" }],
      ["plugin:path|join", { paths: ["a", "b"] }, { rejected: "Command plugin:path|join not found" }],
      ["plugin:nothing|at_all", {}, { rejected: "Command plugin:nothing|at_all not allowed by ACL" }],
      ["no_such_command", {}, { rejected: "Command no_such_command not found" }],
      ["plugin:app|version", {}, { value: "0.1.87" }],
      ["plugin:app|name", {}, { value: "Wendelark" }],
    ];
    for (const [name, args, expected] of calls) {
      assert.deepEqual(await invokeInPage(driver, name, args), expected, name);
    }
    const settings = await invokeInPage(driver, "read_settings", {});
    assert.equal(settings.rejected, undefined);
  });

  it("the processing window's set-size and centre work", async () => {
    await switchToLabel(driver, "automation");
    try {
      const set = await invokeInPage(driver, "plugin:window|set_size", { value: { Logical: { width: 520, height: 410 } } });
      assert.deepEqual(set, { value: null });
      const scale = (await invokeInPage(driver, "plugin:window|scale_factor", {})).value;
      const size = await waitFor(async () => {
        const s = (await invokeInPage(driver, "plugin:window|inner_size", {})).value;
        return s.width === 520 * scale && s.height === 410 * scale ? s : null;
      }, "the new size");
      assert.deepEqual(await invokeInPage(driver, "plugin:window|center", {}), { value: null });
      const monitor = (await invokeInPage(driver, "plugin:window|current_monitor", {})).value;
      assert.ok(monitor && monitor.size.width > 0, JSON.stringify(monitor));
      const area = monitor.workArea;
      const want = {
        x: area.position.x + Math.floor((area.size.width - size.width) / 2),
        y: area.position.y + Math.floor((area.size.height - size.height) / 2),
      };
      await waitFor(async () => {
        const p = (await invokeInPage(driver, "plugin:window|outer_position", {})).value;
        return Math.abs(p.x - want.x) <= 2 && Math.abs(p.y - want.y) <= 2;
      }, `the centred position ${JSON.stringify(want)}`);
      assert.deepEqual(await invokeInPage(driver, "plugin:window|set_title", { value: "Processing" }), { value: null });
      assert.deepEqual(await invokeInPage(driver, "plugin:window|title", {}), { value: "Processing" });
    } finally {
      await switchToLabel(driver, "main");
    }
  });

  it("a page of another origin is refused every command", async () => {
    const server = createServer((req, res) => {
      res.writeHead(200, { "Content-Type": "text/html" });
      res.end("<!doctype html><title>elsewhere</title><p>another origin</p>");
    });
    await new Promise((r) => server.listen(0, "127.0.0.1", r));
    try {
      await driver.get(`http://127.0.0.1:${server.address().port}/`);
      await waitFor(async () => (await driver.getTitle()) === "elsewhere", "the foreign page");
      const results = await driver.executeAsyncScript(`
        const done = arguments[arguments.length - 1];
        (async () => {
          const out = {};
          for (const name of ["plugin:dialog|open", "plugin:window|set_size", "read_settings", "__engine/renderer"]) {
            try {
              const r = await fetch("ipc://localhost/" + encodeURIComponent(name), { method: "POST", body: "{}",
                                    headers: { "Content-Type": "application/json" } });
              out[name] = { status: r.status, text: await r.text() };
            } catch (e) {
              out[name] = { failed: String(e) };
            }
          }
          return out;
        })().then(done, (e) => done({ error: String(e) }));`);
      for (const name of ["plugin:dialog|open", "plugin:window|set_size", "read_settings", "__engine/renderer"]) {
        const r = results[name];
        if (r.failed) continue; // the web view itself may refuse the cross-scheme request: nothing ran
        assert.deepEqual(r, { status: 400, text: JSON.stringify(`Command ${name} not allowed by ACL`) }, name);
      }
    } finally {
      server.close();
      await driver.get("app://localhost/index.html");
    }
  });
});
