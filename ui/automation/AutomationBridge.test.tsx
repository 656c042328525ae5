import { act, cleanup, render } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import type { DesktopAdapter } from "../services/adapter";
import { AutomationBridge } from "./AutomationBridge";

const flush = () =>
  act(async () => {
    for (let i = 0; i < 10; i++) await Promise.resolve();
  });

function setup(adapter: DesktopAdapter, queued: string[][], settingsRequests: boolean[] = []) {
  const handlers = new Map<string, () => void>();
  const call = async <T,>(name: string): Promise<T> => {
    if (name === "take_pending_open_paths") return (queued.shift() ?? []) as T;
    if (name === "take_pending_open_settings") return (settingsRequests.shift() ?? false) as T;
    if (name === "read_automation_settings") return null as T;
    throw new Error(`unexpected ${name}`);
  };
  const focused: string[] = [];
  const settingsOpened: number[] = [];
  const props = {
    adapter,
    libraryRoot: "/lib",
    focusLibraryItem: (p: string) => void focused.push(p),
    openSettings: () => void settingsOpened.push(settingsOpened.length),
    call: call as never,
    listenTo: (event: string, handler: () => void) => {
      handlers.set(event, handler);
      return () => handlers.delete(event);
    },
  };
  return { props, handlers, focused, settingsOpened };
}

const adapter = (fail: boolean): DesktopAdapter => ({
  listDesignSets: async () => [],
  listTemplateSets: async () => [],
  prepareLibraryImport: async (_root, paths) => {
    if (fail) throw new Error("Mockups folder is not readable");
    return { items: paths.map((p) => ({ sourcePath: p, name: "a.psd", library: "mockups", destinationSetName: "S", destinationSubfolder: "", sizeBytes: 1 })), rejected: [] };
  },
  importLibraryItem: async () => "/lib/Mockups/S/a.psd",
});

describe("the main window's automation bridge", () => {
  afterEach(cleanup);

  it("imports queued paths once the shell is ready and shows the first", async () => {
    const { props, handlers, focused } = setup(adapter(false), [["/in/a.psd"]]);
    const view = render(<AutomationBridge {...props} ready={false} />);
    await flush();
    expect(focused).toEqual([]);
    view.rerender(<AutomationBridge {...props} ready={true} />);
    await flush();
    expect(focused).toEqual(["/lib/Mockups/S/a.psd"]);
    expect(handlers.has("launch-open-paths")).toBe(true);
    expect(view.queryByTestId("automation-open-failure")).toBeNull();
  });

  it("shows a failed import with its paths instead of dropping them silently", async () => {
    const { props, handlers } = setup(adapter(true), [[], ["/in/a.psd"]]);
    const view = render(<AutomationBridge {...props} ready={true} />);
    await flush();
    handlers.get("launch-open-paths")!();
    await flush();
    const notice = view.getByTestId("automation-open-failure");
    expect(notice.textContent).toContain("Could not add the files from the file manager: Mockups folder is not readable");
    expect(notice.textContent).toContain("/in/a.psd");
  });

  it("opens Settings for a request made before the page loaded, and for one announced later", async () => {
    // At start the backend still holds the request; the event only asks the page to take it.
    const { props, handlers, settingsOpened } = setup(adapter(false), [], [true, false, true]);
    render(<AutomationBridge {...props} ready={false} />);
    await flush();
    expect(settingsOpened.length).toBe(1);
    handlers.get("automation-open-settings")!();
    await flush();
    expect(settingsOpened.length).toBe(1);
    handlers.get("automation-open-settings")!();
    await flush();
    expect(settingsOpened.length).toBe(2);
  });
});
