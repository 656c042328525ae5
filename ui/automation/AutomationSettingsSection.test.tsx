import { act, cleanup, fireEvent, render } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import type { DesktopAdapter } from "../services/adapter";
import type { LibraryCollections } from "../services/collections";
import { AutomationSettingsSection, CLI_DOCS_MARKDOWN, collections_summary, explorer_status_pill } from "./AutomationSettingsSection";

interface Deferred {
  resolve: () => void;
  reject: (e: unknown) => void;
}

function backend() {
  const writes: { json: string; done: Deferred }[] = [];
  const call = async <T,>(name: string, args?: Record<string, unknown>): Promise<T> => {
    if (name === "read_automation_settings") return null as T;
    if (name === "get_explorer_integration_status") return { installed: false, appExePath: "/a", cliExePath: "/c", registryRoots: ["HKCU\\x"], collectionCount: 0 } as T;
    if (name === "get_automation_file_locations") return { cliExePath: "/usr/bin/wendelark", automationSettingsPath: "/d/automation-settings.json" } as T;
    if (name === "write_automation_settings") {
      return new Promise<T>((resolve, reject) => {
        writes.push({ json: args!.json as string, done: { resolve: () => resolve(null as T), reject } });
      });
    }
    throw new Error(`unexpected ${name}`);
  };
  return { call, writes };
}

const flush = () => act(async () => {
  for (let i = 0; i < 5; i++) await Promise.resolve();
});

const noCollections: DesktopAdapter = {
  readLibraryCollections: async () => ({ version: 1, collections: [] }),
  writeLibraryCollections: async () => undefined,
};

function mount(
  call: ReturnType<typeof backend>["call"],
  clipboard?: { writeText(t: string): Promise<void> } | null,
  adapter: DesktopAdapter = noCollections,
  libraryRoot = "/lib",
) {
  return render(
    <AutomationSettingsSection
      adapter={adapter}
      libraryRoot={libraryRoot}
      exportFormats={[]}
      defaultExportFormatId="jpg"
      defaultOutputRoot="/out"
      call={call as never}
      clipboard={clipboard}
    />,
  );
}

describe("the automation settings section", () => {
  afterEach(cleanup);

  it("the Render with summary follows collection changes, from this page or from elsewhere, and only the newest read counts", async () => {
    let stored: LibraryCollections = { version: 1, collections: [{ id: "a", name: "Tees", psds: [] }] };
    const listeners = new Set<() => void>();
    const held: Array<() => void> = [];
    let hold = false;
    const adapter: DesktopAdapter = {
      readLibraryCollections: async () => {
        const answer = stored;
        if (hold) await new Promise<void>((resolve) => held.push(resolve));
        return answer;
      },
      writeLibraryCollections: async (_root, value) => {
        stored = value;
        for (const l of [...listeners]) l();
      },
      subscribeToCollectionChanges: (l) => {
        listeners.add(l);
        return () => listeners.delete(l);
      },
    };
    const { getByTestId } = mount(backend().call, undefined, adapter);
    await flush();
    const summary = () => getByTestId("automation-collections-summary").textContent;
    expect(summary()).toBe("1 collection: Tees");
    // Renamed on the Library page: the change notification reads the file again.
    await act(async () => adapter.writeLibraryCollections!("/lib", { version: 1, collections: [{ id: "a", name: "Shirts", psds: [] }] }));
    await flush();
    expect(summary()).toBe("1 collection: Shirts");
    // Changed by another program: the window's focus reads it again; a slow older read loses.
    hold = true;
    window.dispatchEvent(new Event("focus"));
    stored = { version: 1, collections: [{ id: "a", name: "Shirts", psds: [] }, { id: "b", name: "Mugs", psds: [] }] };
    window.dispatchEvent(new Event("focus"));
    await flush();
    held[1]!();
    await flush();
    held[0]!();
    await flush();
    expect(summary()).toBe("2 collections: Shirts, Mugs");
  });

  it("with no library root the Render with summary says there are no collections, without reading any", async () => {
    let reads = 0;
    const adapter: DesktopAdapter = { ...noCollections, readLibraryCollections: async () => (reads++, { version: 1, collections: [] }) };
    const { getByTestId } = mount(backend().call, undefined, adapter, "  ");
    await flush();
    expect(getByTestId("automation-collections-summary").textContent).toBe(
      'No collections yet: "Render with" stays hidden until you create one in Library › Mockup PSDs.',
    );
    expect(reads).toBe(0);
  });

  it("three quick edits during a write give exactly one further write, with the last value", async () => {
    const { call, writes } = backend();
    const { getByTestId } = mount(call);
    await flush();
    expect(getByTestId("automation-settings").dataset.state).toBe("ready");
    const mode = getByTestId("automation-output-mode") as HTMLSelectElement;
    fireEvent.change(mode, { target: { value: "custom" } });
    await flush();
    expect(writes).toHaveLength(1);
    for (const value of ["same-folder", "subfolder", "default"]) fireEvent.change(mode, { target: { value } });
    await flush();
    expect(writes).toHaveLength(1);
    writes[0]!.done.resolve();
    await flush();
    expect(writes).toHaveLength(2);
    expect(JSON.parse(writes[1]!.json).output.mode).toBe("default");
    writes[1]!.done.resolve();
    await flush();
    expect(writes).toHaveLength(2);
    expect(getByTestId("automation-save-state").textContent).toBe("Saved");
  });

  it("a relative custom folder is refused and saves nothing; a failed write shows under its row", async () => {
    const { call, writes } = backend();
    const { getByTestId, getByText } = mount(call);
    await flush();
    fireEvent.change(getByTestId("automation-output-mode"), { target: { value: "custom" } });
    await flush();
    writes[0]!.done.resolve();
    await flush();
    const field = getByTestId("automation-custom-path");
    fireEvent.change(field, { target: { value: "renders" } });
    fireEvent.keyDown(field, { key: "Enter" });
    await flush();
    expect(getByText("Enter a full folder path, e.g. D:\\Renders.")).toBeTruthy();
    expect(writes).toHaveLength(1);
    fireEvent.change(field, { target: { value: "  /srv/renders " } });
    fireEvent.keyDown(field, { key: "Enter" });
    await flush();
    expect(JSON.parse(writes[1]!.json).output.customPath).toBe("/srv/renders");
    writes[1]!.done.reject("disk full");
    await flush();
    expect(getByText("Not saved: disk full")).toBeTruthy();
    expect(getByTestId("automation-save-state").textContent).toBe("Not saved");
  });

  it("copies the documentation's bytes, or says the copy failed", async () => {
    const copied: string[] = [];
    const { call } = backend();
    const { getByTestId, unmount } = mount(call, { writeText: async (t) => void copied.push(t) });
    await flush();
    fireEvent.click(getByTestId("automation-copy-docs"));
    await flush();
    expect(copied).toEqual([CLI_DOCS_MARKDOWN]);
    expect(CLI_DOCS_MARKDOWN.startsWith("#")).toBe(true);
    expect(getByTestId("automation-copy-state").textContent).toBe("Copied");
    unmount();
    const again = mount(backend().call, null);
    await flush();
    fireEvent.click(again.getByTestId("automation-copy-docs"));
    await flush();
    expect(again.getByTestId("automation-copy-state").textContent).toBe("Copy failed");
  });

  it("reads the menu's status again when the window regains focus or becomes visible", async () => {
    let installed = true;
    const { call: base } = backend();
    const call = async <T,>(name: string, args?: Record<string, unknown>): Promise<T> => {
      if (name === "read_automation_settings") {
        return JSON.stringify({ version: 1, explorer: { enabled: true, autoClose: true }, output: { mode: "default", customPath: null, subfolder: "mockups" } }) as T;
      }
      if (name === "get_explorer_integration_status") return { installed, appExePath: "/a", cliExePath: "/c", registryRoots: [], collectionCount: 1 } as T;
      return base<T>(name, args);
    };
    const { getByTestId } = mount(call);
    await flush();
    const pill = () => getByTestId("automation-explorer-status").textContent;
    expect(pill()).toBe("Installed");
    // A collection renamed elsewhere leaves the menu stale.
    installed = false;
    fireEvent.focus(window);
    await flush();
    expect(pill()).toBe("Needs repair");
    installed = true;
    fireEvent(document, new Event("visibilitychange"));
    await flush();
    expect(pill()).toBe("Installed");
  });

  it("pill and summary texts", () => {
    expect(explorer_status_pill(null, "boom", true)).toMatchObject({ label: "Unavailable", tone: "blocked", detail: "boom" });
    expect(explorer_status_pill({ installed: false } as never, null, true)).toMatchObject({ label: "Needs repair", tone: "blocked" });
    expect(explorer_status_pill({ installed: false } as never, null, false)).toMatchObject({ label: "Not installed", tone: "unknown" });
    expect(explorer_status_pill(null, null, false).label).toBe("Checking…");
    expect(collections_summary([], null)).toBe('No collections yet: "Render with" stays hidden until you create one in Library › Mockup PSDs.');
    expect(collections_summary([{ name: "A" }, { name: "B" }], null)).toBe("2 collections: A, B");
    expect(collections_summary(null, "bad")).toBe("Collections not read: bad");
  });
});
