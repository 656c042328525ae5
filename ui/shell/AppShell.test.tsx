import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { DesktopAdapter } from "../services/adapter";
import { install_debug_log_bridge } from "../services/debugLog";
import { DEFAULT_EXPORT_PRESETS, DEFAULT_SETTINGS } from "../services/exportPresets";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

// Each page counts its renders; the shell is what is under test.
const renders = vi.hoisted(() => ({ render: 0, creator: 0, library: 0, settings: 0 }));
vi.mock("../generate/GeneratePage", () => ({
  GeneratePage: () => {
    renders.render++;
    return <div data-testid="page-render" />;
  },
}));
vi.mock("../creator/CreatorPage", () => ({
  CreatorPage: () => {
    renders.creator++;
    return <div data-testid="page-creator" />;
  },
}));
vi.mock("../library/LibraryPage", () => ({
  LibraryPage: ({ section }: { section: string }) => {
    renders.library++;
    return (
      <div data-testid="page-library" data-section={section}>
        <button type="button">card</button>
      </div>
    );
  },
}));
vi.mock("./SettingsPage", () => ({
  SettingsPage: () => {
    renders.settings++;
    return <div data-testid="page-settings" />;
  },
}));
// The bridge hands the shell's callbacks to backend events; the tests call them directly.
const bridge = vi.hoisted(() => ({ openSettings: null as null | (() => void) }));
vi.mock("../automation/AutomationBridge", () => ({
  AutomationBridge: ({ openSettings }: { openSettings: () => void }) => {
    bridge.openSettings = openSettings;
    return null;
  },
}));
vi.mock("../automation/AutomationSettingsSection", () => ({
  automation_shell_section: () => ({ info: { id: "automation", title: "CLI", description: "" }, icon: null, content: null }),
}));

const { AppShell } = await import("./AppShell");

let root: Root | null = null;
afterEach(() => {
  act(() => root?.unmount());
  root = null;
  document.body.innerHTML = "";
});

const adapter = {
  readSettings: async () => ({ ...DEFAULT_SETTINGS, libraryRoot: "/lib" }),
  readExportFormats: async () => DEFAULT_EXPORT_PRESETS,
} as unknown as DesktopAdapter;

async function start(): Promise<HTMLElement> {
  const container = document.createElement("div");
  document.body.append(container);
  root = createRoot(container);
  await act(async () => {
    root!.render(<AppShell adapter={adapter} />);
  });
  return container;
}

function click(container: HTMLElement, testId: string): void {
  act(() => container.querySelector<HTMLElement>(`[data-testid="${testId}"]`)!.click());
}

describe("app shell pages", () => {
  it("creates each page on its first visit and redraws a page only when its own props change", async () => {
    const container = await start();
    expect(container.querySelector('[data-testid="page-render"]')).not.toBeNull();
    expect(container.querySelector('[data-testid="page-library"]')).toBeNull();
    expect(container.querySelector('[data-testid="page-creator"]')).toBeNull();
    const before = { ...renders };

    // switching pages leaves every other page's props as they were: Generate is not drawn again
    click(container, "nav-library-mockups");
    expect(container.querySelector('[data-testid="page-library"]')?.getAttribute("data-section")).toBe("mockups");
    const afterLibrary = { ...renders };
    click(container, "nav-settings");
    click(container, "theme-toggle");
    click(container, "nav-library-designs");
    click(container, "nav-render");
    expect(renders.render).toBe(before.render);
    expect(renders.creator).toBe(0);
    // Settings follows the theme it shows; Library only its section
    expect(renders.settings).toBeGreaterThan(0);
    expect(renders.library - afterLibrary.library).toBe(1);
    expect(container.querySelectorAll(".mounted-view").length).toBe(3);
    // a hidden page is hidden from assistive tools as well, and takes no focus
    const page = (id: string) => container.querySelector<HTMLElement>(`.mounted-view[data-section="${id}"]`)!;
    for (const id of ["library", "settings"]) expect([page(id).hasAttribute("hidden"), page(id).getAttribute("aria-hidden")]).toEqual([true, "true"]);
    expect([page("render").hasAttribute("hidden"), page("render").hasAttribute("aria-hidden")]).toEqual([false, false]);
    const hiddenButton = page("library").querySelector("button");
    hiddenButton?.focus();
    expect(hiddenButton).not.toBeNull();
    expect(document.activeElement).not.toBe(hiddenButton);
    // one toolbar holder per page, shown with its page
    const shown = [...container.querySelectorAll<HTMLElement>(".view-toolbar-slot")].filter((slot) => !slot.hidden).map((slot) => slot.dataset.section);
    expect(shown).toEqual(["render"]);
  });
});

describe("app shell requests from outside", () => {
  it("opens the settings page when the backend asks, and logs that it did", async () => {
    const events: string[] = [];
    install_debug_log_bridge(async (_name, args) => {
      for (const e of (args.events as Array<Record<string, unknown>> | undefined) ?? [args]) events.push(e.event as string);
    });
    const container = await start();
    expect(container.querySelector('[data-testid="page-settings"]')).toBeNull();
    await act(async () => bridge.openSettings!());
    expect(container.querySelector('.mounted-view[data-section="settings"]:not([hidden]) [data-testid="page-settings"]')).not.toBeNull();
    expect(container.querySelector('[data-testid="nav-settings"]')?.getAttribute("aria-current")).toBe("page");
    expect(events).toContain("shell.settings.requestedExternally");
  });
});
