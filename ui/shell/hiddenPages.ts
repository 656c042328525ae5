// Keeps the focus out of hidden pages. A hidden page is neither inert nor skipped content (either
// is inherited by every element it holds, so each switch restyled the whole page): its elements
// could take the focus, so a focus that lands in one is sent on before anything inside hears it.

const HIDDEN_PAGE_SELECTOR = ".mounted-view[hidden]";

const FOCUSABLE =
  'a[href], area[href], button, input, select, textarea, iframe, summary, [tabindex], [contenteditable]:not([contenteditable="false"])';

function tabbable(el: HTMLElement): boolean {
  if (el.tabIndex < 0 || (el as HTMLButtonElement).disabled) return false;
  if (el instanceof HTMLInputElement && el.type === "hidden") return false;
  // [hidden] takes in the hidden pages too
  if (el.closest("[inert], [hidden]")) return false;
  return el.getClientRects().length > 0;
}

/** The element Tab reaches next past `page` (Shift+Tab: the one before it), outside every hidden page. */
function focus_past(page: Element, backwards: boolean): HTMLElement | null {
  const doc = page.ownerDocument;
  const all = [...doc.querySelectorAll<HTMLElement>(FOCUSABLE)];
  const side = backwards ? Node.DOCUMENT_POSITION_PRECEDING : Node.DOCUMENT_POSITION_FOLLOWING;
  const beside = all.filter((el) => !page.contains(el) && page.compareDocumentPosition(el) & side);
  if (backwards) beside.reverse();
  return beside.find(tabbable) ?? null;
}

/** Sends on any focus that lands in a hidden page; returns the function that stops it. */
export function keep_focus_out_of_hidden_pages(win: Window): () => void {
  let backwards = false;
  let tabbing = false;
  const onKey = (event: KeyboardEvent) => {
    tabbing = event.key === "Tab";
    backwards = event.shiftKey;
  };
  const onKeyUp = () => {
    tabbing = false;
  };
  const onFocus = (event: FocusEvent) => {
    const target = event.target;
    if (!(target instanceof HTMLElement)) return;
    const page = target.closest(HIDDEN_PAGE_SELECTOR);
    if (!page) return;
    // nothing in the page hears of it, and the focus moves before the page scrolls to it
    event.stopImmediatePropagation();
    const from = event.relatedTarget;
    const next = tabbing
      ? focus_past(page, backwards)
      : from instanceof HTMLElement && !from.closest(HIDDEN_PAGE_SELECTOR) && from.isConnected
        ? from
        : null;
    if (next) next.focus({ preventScroll: true });
    else target.blur();
  };
  win.addEventListener("keydown", onKey, true);
  win.addEventListener("keyup", onKeyUp, true);
  win.addEventListener("focus", onFocus, true);
  return () => {
    win.removeEventListener("keydown", onKey, true);
    win.removeEventListener("keyup", onKeyUp, true);
    win.removeEventListener("focus", onFocus, true);
  };
}

/** A page that is being hidden gives up the focus it holds. */
export function release_focus_from_hidden_pages(doc: Document): void {
  const active = doc.activeElement;
  if (active instanceof HTMLElement && active.closest(HIDDEN_PAGE_SELECTOR)) active.blur();
}
