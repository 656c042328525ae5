// Helpers for driving the Library page: dialog answers, sections, waiting on the page, typing
// into React fields, buttons by name, and pointer gestures in page points.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { Origin } from "selenium-webdriver";
import { inPage } from "./app.mjs";

const repo = resolve(fileURLToPath(new URL("../../..", import.meta.url)));
export const makeMockupTool = process.env.WENDELARK_MAKE_MOCKUP || join(repo, "build/make_mockup");

/** A PSD mockup with placements of the given kinds ("plain", "perspective", "warped", …). */
export function makeMockup(path, side, kinds) {
  execFileSync(makeMockupTool, [path, String(side), kinds]);
}

/** A flat PNG design of width × height in the colour numbered `seed`. */
export function makeDesign(path, width, height, seed) {
  execFileSync(makeMockupTool, ["--design", path, String(width), String(height), String(seed)]);
}

/** Queues the answers of the next native dialogs (null cancels, a path, or a list of paths). */
export async function answerDialogs(driver, answers) {
  const r = await inPage(driver, `async (t, a) => { await t.invoke("__dialog_answers", { answers: a.answers }); return true; }`, { answers });
  assert.ok(r.value, r.rejected);
}

export async function setUiZoom(driver, level) {
  const r = await inPage(driver, `async (t, a) => { await t.invoke("__zoom", { level: a.level }); return true; }`, { level });
  assert.ok(r.value, r.rejected);
}

/** Resolves with the script's first truthy answer. */
export async function waitFor(driver, script, args = [], timeout = 30000, message = script) {
  let last;
  await driver.wait(
    async () => {
      last = await driver.executeScript(script, ...args);
      return Boolean(last);
    },
    timeout,
    message,
  );
  return last;
}

export async function showSection(driver, id) {
  await waitFor(driver, `return document.querySelector('[data-testid="nav-library-' + arguments[0] + '"]')`, [id]);
  await driver.executeScript(`document.querySelector('[data-testid="nav-library-' + arguments[0] + '"]').click()`, id);
  await driver.wait(async () => (await driver.executeScript(`return document.querySelector(".library-pipeline")?.dataset.activeSection`)) === id, 5000);
}

export const count = (driver, testId) => driver.executeScript(`return document.querySelector('[data-testid="${testId}"]')?.textContent`);
export const cardNames = (driver, wall) =>
  driver.executeScript(`return [...document.querySelectorAll('.${wall} [data-marquee-key]')].map((c) => c.getAttribute("aria-label"))`);
export const selectedNames = (driver, wall) =>
  driver.executeScript(`return [...document.querySelectorAll('.${wall} [data-selected="true"]')].map((c) => c.getAttribute("aria-label")).sort()`);

/** Replaces a field's text as typing would (the driver's clear() and Ctrl+A do not reach React here). */
export async function typeInto(driver, field, text) {
  await driver.executeScript(
    `const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set;
     set.call(arguments[0], arguments[1]); arguments[0].dispatchEvent(new Event("input", { bubbles: true }));`,
    field,
    text,
  );
}

/** The first visible, enabled button with that accessible name, text or bold label (inside `scope` when given). */
export async function findButton(driver, name, scope = "") {
  const el = await waitFor(
    driver,
    `const root = arguments[1] ? document.querySelector(arguments[1]) : document;
     return root && [...root.querySelectorAll("button")].find((b) => b.offsetParent !== null && !b.closest("[hidden]") && !b.disabled && [b.getAttribute("aria-label"), b.textContent.trim(), b.querySelector("strong")?.textContent].includes(arguments[0]));`,
    [name, scope],
    20000,
    `no visible, enabled button ${name}`,
  );
  assert.ok(el, `no visible button ${name}`);
  return el;
}

/** Clicks a button through the page (for controls whose pointer route other tests cover). */
export async function clickButton(driver, name, scope = "") {
  await driver.executeScript(`arguments[0].click()`, await findButton(driver, name, scope));
}

/** Clicks a button with a real pointer press at its centre. */
export async function pressButton(driver, name, scope = "") {
  const el = await findButton(driver, name, scope);
  await driver.executeScript(`arguments[0].scrollIntoView({ block: "nearest" })`, el);
  const c = await center(driver, el);
  await driver.actions().move({ ...c, origin: Origin.VIEWPORT }).press().release().perform();
}

/** The centre of an element in viewport points (UI zoom 100 %). */
export async function center(driver, el) {
  return await driver.executeScript(
    `const r = arguments[0].getBoundingClientRect(); return { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2) };`,
    el,
  );
}

/** The dialogs the backend was asked to show since the last call. */
export async function dialogRequests(driver) {
  const r = await inPage(driver, `async (t) => await t.invoke("__dialog_requests")`);
  assert.ok(r.value, r.rejected);
  return r.value;
}

/** One native drop of `paths` at a window point, through the adapter's drop hook ("over", then "drop"). */
export async function dropFiles(driver, paths, at = { x: 400, y: 300 }) {
  const r = await inPage(
    driver,
    `async (t, a) => {
      await t.invoke("__drop", { type: "over", x: a.x, y: a.y });
      await t.invoke("__drop", { type: "drop", x: a.x, y: a.y, paths: a.paths });
      return true;
    }`,
    { paths, ...at },
  );
  assert.ok(r.value, r.rejected);
}
