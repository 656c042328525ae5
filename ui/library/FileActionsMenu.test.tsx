import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { DesktopAdapter } from "../services/adapter";
import { install_debug_log_bridge } from "../services/debugLog";
import { FileActionsMenu } from "./FileActionsMenu";

const events: Array<[string, unknown]> = [];
beforeEach(() => {
  events.length = 0;
  install_debug_log_bridge(async (_name, args) => {
    for (const e of (args.events as Array<Record<string, unknown>> | undefined) ?? [args]) events.push([e.event as string, e.payload]);
  });
});
afterEach(cleanup);

const flush = () =>
  act(async () => {
    for (let i = 0; i < 6; i++) await Promise.resolve();
  });

describe("the file actions menu", () => {
  it("shows a leading action that does not apply as disabled, with its hint, and never runs it", async () => {
    let ran = 0;
    render(
      <FileActionsMenu
        adapter={{ openPath: async () => undefined }}
        root="/lib/Mockup images"
        kind="mockup-image"
        file={{ path: "/lib/Mockup images/room.png", name: "room.png" }}
        onMutated={() => undefined}
        onError={() => undefined}
        leadingActions={[{ id: "use-as-mockup", label: "Use as mockup", hint: "Already the mockup image.", disabled: true, onSelect: () => ran++ }]}
      />,
    );
    fireEvent.click(screen.getByLabelText("Actions for room.png"));
    const option = screen.getByText("Use as mockup").closest("button")!;
    expect(option.disabled).toBe(true);
    expect(option.dataset.tooltip).toBe("Already the mockup image.");
    fireEvent.click(option);
    expect(ran).toBe(0);
  });

  it("logs the hand-off of a PSD to the web editor with the address it opened", async () => {
    const opened: string[] = [];
    const adapter: DesktopAdapter = {
      serveFileForExternalApp: async () => "http://127.0.0.1:5/f/a.psd",
      openExternalUrl: async (url: string) => void opened.push(url),
    };
    render(
      <FileActionsMenu
        adapter={adapter}
        root="/lib/Mockups"
        kind="mockup"
        file={{ path: "/lib/Mockups/Tees/a.psd", name: "a.psd" }}
        onMutated={() => undefined}
        onError={() => undefined}
      />,
    );
    fireEvent.click(screen.getByLabelText("Actions for a.psd"));
    fireEvent.click(screen.getByText("Open in Photopea").closest("button")!);
    await flush();
    expect(opened).toHaveLength(1);
    expect(events).toContainEqual(["mockupActions.photopea", { path: "/lib/Mockups/Tees/a.psd", url: opened[0] }]);
  });
});
