import { act } from "react";
import { afterEach, describe, expect, it } from "vitest";
import type { Root } from "react-dom/client";
import { boot, readWindowLabel } from "./boot";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root | null = null;

afterEach(() => {
  act(() => root?.unmount());
  root = null;
  document.body.innerHTML = "";
  delete window.__WENDELARK__;
  delete window.__wendelarkTest;
});

function start(info?: WendelarkWindowInfo): HTMLElement {
  if (info) window.__WENDELARK__ = info;
  const container = document.createElement("div");
  document.body.append(container);
  act(() => {
    root = boot(container);
  });
  return container;
}

const byTestId = (container: HTMLElement, id: string) => container.querySelector(`[data-testid="${id}"]`);

describe("page entry", () => {
  it.each([
    ["main", "main", "desktop-shell"],
    ["automation", "automation", "automation-view"],
    ["another label", "preview", "desktop-shell"],
  ])("shows the %s window's label and view", (_name, label, view) => {
    const container = start({ label });
    expect(byTestId(container, "window-label")?.textContent).toBe(label);
    expect(byTestId(container, view)).not.toBeNull();
    expect(byTestId(container, view === "desktop-shell" ? "automation-view" : "desktop-shell")).toBeNull();
    expect(document.documentElement.getAttribute("data-window")).toBe(label === "automation" ? "automation" : null);
    document.documentElement.removeAttribute("data-window");
  });

  it("falls back to main when no label was injected", () => {
    expect(readWindowLabel()).toBe("main");
    expect(byTestId(start(), "window-label")?.textContent).toBe("main");
  });

  it("exposes the transport to scripts only under end-to-end automation", () => {
    start({ label: "main", e2e: false });
    expect(window.__wendelarkTest).toBeUndefined();
    act(() => root?.unmount());
    start({ label: "main", e2e: true });
    expect(Object.keys(window.__wendelarkTest ?? {})).toEqual(
      expect.arrayContaining(["invoke", "invokeRaw", "listen", "EngineChannel", "FileRef", "adapter"]),
    );
  });
});
