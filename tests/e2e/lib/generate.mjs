// The Generate page in a test: opening it, pausing its run at a chosen preview or written file,
// and the images a run wrote.
import { existsSync, readdirSync } from "node:fs";
import { inPage } from "./app.mjs";
import { waitFor } from "./library.mjs";

/** The images (JPEG, PNG, WebP) under a folder, as sorted paths relative to it. */
export function renderedFiles(dir) {
  if (!existsSync(dir)) return [];
  return readdirSync(dir, { recursive: true })
    .map(String)
    .filter((p) => /\.(jpg|png|webp)$/.test(p))
    .sort();
}

/** Opens the Generate page at zoom 100 % and waits until it lists its mockups. */
export async function openGenerate(driver) {
  await waitFor(driver, `return document.querySelector('[data-testid="desktop-shell"]')?.dataset.zoomReady === "true"`);
  await inPage(driver, `async (t) => { await t.invoke("__zoom", { level: 1 }); return true; }`);
  await driver.executeScript(`const e = document.querySelector(arguments[0]); if (!e) throw new Error("no " + arguments[0]); e.click();`, '[data-testid="nav-render"]');
  await waitFor(driver, `return !!document.querySelector('.generate-view[aria-label="Render workflow"]')`);
  await waitFor(driver, `return document.querySelector('.generate-view')?.dataset.busy === "false" && document.querySelectorAll('[data-testid="generate-mockup-row"]').length > 0`);
}

/**
 * Presses Pause right after the nth next preview or written file of the page's run; counts the
 * previews in `window.__previews` from then on.
 */
export async function pauseAfter(driver, kind, nth) {
  await inPage(
    driver,
    `async (t, a) => {
      window.__pauseAt = { kind: a.kind, left: a.nth };
      window.__previews = 0;
      const adapter = t.adapter;
      if (adapter.__pauseWrapped) return true;
      adapter.__pauseWrapped = true;
      const staged = adapter.renderJobsStaged;
      const watch = (kind, original) => (value) => {
        if (kind === "preview") window.__previews++;
        original?.(value);
        const at = window.__pauseAt;
        if (at?.kind !== kind || --at.left > 0) return;
        window.__pauseAt = null;
        [...document.querySelectorAll('[data-testid="generate-results"] button')].find((b) => b.textContent.trim() === "Pause")?.click();
      };
      adapter.renderJobsStaged = (jobs, presets, handlers = {}) =>
        staged(jobs, presets, { ...handlers, onPreview: watch("preview", handlers.onPreview), onWritten: watch("written", handlers.onWritten) });
      return true;
    }`,
    { kind, nth },
  );
}

/** Waits until the page's status reads Paused. */
export async function waitPaused(driver, timeoutMs = 300000) {
  await waitFor(driver, `return document.querySelector('[data-testid="generate-status"]')?.textContent.startsWith("Paused")`, [], timeoutMs);
}
