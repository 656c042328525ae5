// The Generate page's run, steered from a test: pausing it at a chosen preview or written file.
import { inPage } from "./app.mjs";
import { waitFor } from "./library.mjs";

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
