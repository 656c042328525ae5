import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { keep_focus_out_of_hidden_pages, release_focus_from_hidden_pages } from "./hiddenPages";

// rail, a hidden page, the shown page, another hidden page, the status bar
const LAYOUT = `
  <button id="rail">rail</button>
  <div class="mounted-view" hidden><button id="h1">a</button><input id="h2"></div>
  <div class="mounted-view"><button id="s1">b</button><button id="s2" disabled>c</button></div>
  <div class="mounted-view" hidden><a id="h3" href="#x">d</a></div>
  <footer><button id="status">e</button></footer>`;

describe("focus and hidden pages", () => {
  let stop: () => void;
  const el = (id: string) => document.getElementById(id)!;
  beforeEach(() => {
    document.body.innerHTML = LAYOUT;
    // the test DOM has no layout: every element counts as shown
    vi.spyOn(HTMLElement.prototype, "getClientRects").mockReturnValue([{}] as unknown as DOMRectList);
    stop = keep_focus_out_of_hidden_pages(window);
  });
  afterEach(() => {
    stop();
    vi.restoreAllMocks();
  });

  it("a script's focus does not land in a hidden page, and nothing inside hears of it", () => {
    const heard = vi.fn();
    el("h1").addEventListener("focus", heard);
    el("h1").focus();
    expect(document.activeElement).toBe(document.body);
    el("s1").focus();
    el("h2").focus();
    expect(document.activeElement).toBe(el("s1"));
    expect(heard).not.toHaveBeenCalled();
  });

  it.each([
    ["Tab from the rail", "rail", false, "s1"],
    ["Tab from the shown page", "s1", false, "status"],
    ["Shift+Tab from the status bar", "status", true, "s1"],
    ["Shift+Tab from the shown page", "s1", true, "rail"],
  ])("%s walks past the hidden page", (_, from, backwards, to) => {
    el(from).focus();
    // the browser's Tab moves to the next element in document order: here one in a hidden page
    const into = backwards ? (from === "status" ? "h3" : "h2") : from === "rail" ? "h1" : "h3";
    window.dispatchEvent(new KeyboardEvent("keydown", { key: "Tab", shiftKey: backwards }));
    el(into).focus();
    window.dispatchEvent(new KeyboardEvent("keyup", { key: "Tab" }));
    expect(document.activeElement?.id).toBe(to);
  });

  it("a page being hidden gives up the focus", () => {
    el("s1").focus();
    el("s1").parentElement!.hidden = true;
    release_focus_from_hidden_pages(document);
    expect(document.activeElement).toBe(document.body);
  });
});
