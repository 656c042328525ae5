// The application's window, its page and the command transport, driven for real.

import assert from "node:assert/strict";
import { randomBytes } from "node:crypto";
import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { By } from "selenium-webdriver";
import { cropPng, env, inPage, invokeInPage, screenshot, sha256, startApp, stopApp, waitForPage } from "../lib/app.mjs";

describe("main window", () => {
  let driver;
  let work;

  before(async () => {
    work = join(env.tmpDir, "app-test");
    mkdirSync(work, { recursive: true });
    driver = await startApp();
  });

  after(async () => {
    await stopApp(driver);
  });

  it("loads the page and paints the shell for the window labelled main", async () => {
    assert.equal(await waitForPage(driver), "main");
    assert.match(await driver.getTitle(), /Wendelark/);
    // The brand is painted where the page says it is (element boxes are in page pixels, the
    // screenshot in screen pixels: the web view's zoom lies between them).
    const png = await screenshot(driver, "main-window");
    const { rect, zoom } = await driver.executeScript(`
      const r = document.querySelector(".brand").getBoundingClientRect();
      return { rect: { x: r.x, y: r.y, width: r.width, height: r.height }, zoom: window.outerWidth / window.innerWidth };`);
    const scaled = { x: rect.x * zoom, y: rect.y * zoom, width: rect.width * zoom, height: rect.height * zoom };
    const brand = cropPng(png, scaled);
    assert.ok(brand.width > 0 && brand.height > 0, `brand rect ${JSON.stringify(scaled)} is outside the screenshot`);
    let dark = 0;
    for (let i = 0; i < brand.pixels.length; i += 4) if (brand.pixels[i] + brand.pixels[i + 1] + brand.pixels[i + 2] < 300) dark++;
    assert.ok(dark > 0, "the brand is not in the screenshot");
  });

  it("read_binary_file returns the exact bytes of a 20 MB file", async () => {
    const bytes = randomBytes(20 * 1024 * 1024);
    const path = join(work, "twenty.bin");
    writeFileSync(path, bytes);
    const reply = await inPage(
      driver,
      `async (t, a, h) => {
        const buf = await t.invoke("read_binary_file", { path: a.path });
        if (!(buf instanceof ArrayBuffer)) throw "reply is not an ArrayBuffer: " + Object.prototype.toString.call(buf);
        return { length: buf.byteLength, sha256: await h.sha256(buf) };
      }`,
      { path },
    );
    assert.deepEqual(reply, { value: { length: bytes.length, sha256: sha256(bytes) } });
  });

  it("read_binary_file of an empty file replies with zero bytes", async () => {
    const path = join(work, "empty.bin");
    writeFileSync(path, "");
    const reply = await inPage(driver, `async (t, a) => (await t.invoke("read_binary_file", { path: a.path })).byteLength`, {
      path,
    });
    assert.deepEqual(reply, { value: 0 });
  });

  it("write_file_at_path refuses bad targets with its four sentences and touches nothing", async () => {
    const missingFolder = join(work, "missing");
    const cases = [
      ["   ", "Save path is required"],
      [work, "Save path is a directory"],
      ["a.png", "Save path has no parent folder"],
      [join(missingFolder, "a.png"), "Save folder does not exist"],
    ];
    for (const [path, sentence] of cases) {
      const reply = await invokeInPage(driver, "write_file_at_path", { path, bytes: [1, 2, 3] });
      assert.deepEqual(reply, { rejected: sentence }, `path ${JSON.stringify(path)}`);
    }
    assert.equal(existsSync(missingFolder), false);
    // The driver, and so the app, runs in the scratch folder.
    assert.equal(existsSync(join(env.tmpDir, "a.png")), false);
  });

  it("write_file_at_path writes exactly the bytes sent and replies with the path", async () => {
    const path = join(work, "written.bin");
    writeFileSync(path, "old content that is longer than the new one");
    const bytes = [0, 1, 127, 128, 255, 10, 13];
    const reply = await invokeInPage(driver, "write_file_at_path", { path, bytes });
    assert.deepEqual(reply, { value: path });
    assert.deepEqual([...readFileSync(path)], bytes);
  });

  it("sends a Blob body as bytes, never as a Blob (WebKitGTK crashes on those)", async () => {
    const reply = await inPage(
      driver,
      `async (t) => {
        const blob = new Blob([new Uint8Array(3 * 1024 * 1024).fill(7), "tail"]);
        return (await t.invokeRaw("__echo_len", blob)).length;
      }`,
    );
    assert.deepEqual(reply, { value: 3 * 1024 * 1024 + 4 });
    assert.equal(await waitForPage(driver), "main", "the page is still alive");
  });

  it("answers malformed, invalid UTF-8, mistyped and huge bodies with sentences and stays alive", async () => {
    const replies = await inPage(
      driver,
      `async () => {
        const post = async (name, body, type = "application/json") => {
          const r = await fetch("ipc://localhost/" + name, { method: "POST", headers: { "Content-Type": type }, body });
          return { status: r.status, text: await r.text() };
        };
        const huge = '{"path":"' + "a".repeat(256 * 1024 * 1024) + '"}';
        return {
          malformed: await post("file_exists", '{"path": '),
          invalidUtf8: await post("file_exists", new Uint8Array([0x7b, 0x22, 0x70, 0x61, 0x74, 0x68, 0x22, 0x3a, 0x22, 0xff, 0xfe, 0x22, 0x7d]).buffer),
          notObject: await post("file_exists", "[1,2,3]"),
          rawWhereJson: await post("file_exists", new Uint8Array([1, 2, 3]).buffer, "application/octet-stream"),
          jsonWhereRaw: await post("write_rendered_file_raw", "{}"),
          huge: await post("file_exists", huge),
        };
      }`,
    );
    const r = replies.value;
    assert.ok(r, JSON.stringify(replies));
    for (const [name, reply] of Object.entries(r)) assert.ok(reply.status === 200 || reply.status === 400, `${name}: ${reply.status}`);
    assert.match(JSON.parse(r.malformed.text), /^Command file_exists received arguments that are not valid JSON: /);
    assert.match(JSON.parse(r.invalidUtf8.text), /^Command file_exists received arguments that are not valid JSON: /);
    assert.equal(JSON.parse(r.notObject.text), "invalid args `path` for command `file_exists`: command file_exists missing required key path");
    assert.equal(
      JSON.parse(r.rawWhereJson.text),
      "invalid args `path` for command `file_exists`: command file_exists expected a value for key path but the IPC call used a bytes payload",
    );
    assert.equal(JSON.parse(r.jsonWhereRaw.text), "write_rendered_file_raw expects a raw request body");
    assert.equal(r.huge.text, "false", "a 256 MB path is just a path that does not exist");
    assert.equal(await waitForPage(driver), "main", "the page is still alive");
  });

  it("rejects an unknown command with its sentence", async () => {
    assert.deepEqual(await invokeInPage(driver, "nope", {}), { rejected: "Command nope not found" });
  });

  it("appends the page's debug events to the debug log", async () => {
    const event = `e2e.debugLog.${Date.now()}`;
    const reply = await invokeInPage(driver, "append_debug_log", { event, payload: { path: "/x", exists: true } });
    assert.deepEqual(reply, { value: null });
    const log = join(env.appDataDir, "logs", "debug.log");
    const lines = readFileSync(log, "utf8").split("\n");
    const line = lines.find((l) => l.includes(`"${event}"`));
    assert.ok(line, `no line for ${event} in ${log}`);
    assert.match(line, new RegExp(`^\\{"event":"${event.replace(/\./g, "\\.")}","payload":\\{"exists":true,"path":"/x"\\},"timestampMs":\\d+\\}$`));
    const { timestampMs } = JSON.parse(line);
    assert.ok(Math.abs(timestampMs - Date.now()) < 10 * 60 * 1000, "timestamp is the wall clock in ms");
  });
});
