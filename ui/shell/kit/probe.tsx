// End-to-end probe: a box with a context menu, mounted by tests to measure menu placement.

import { createRoot } from "react-dom/client";
import { ContextMenu, use_context_menu } from "./ActionList";

function Probe() {
  const menu = use_context_menu();
  return (
    <>
      <div
        data-testid="context-menu-probe"
        className="context-menu-probe"
        data-tooltip="Probe tooltip"
        onContextMenu={(event) => {
          document.body.dataset.probeX = String(event.clientX);
          document.body.dataset.probeY = String(event.clientY);
          menu.open(event, "Probe menu", [
            { id: "first", label: "First", hint: "The first action", onSelect: () => undefined },
            { id: "second", label: "Second", hint: "The second action", onSelect: () => undefined },
          ]);
        }}
      />
      <ContextMenu state={menu.state} onClose={menu.close} />
    </>
  );
}

/** Mounts the probe at a fixed place in the window; returns a function that removes it. */
export function mount_context_menu_probe(): () => void {
  const host = document.createElement("div");
  document.body.append(host);
  const root = createRoot(host);
  root.render(<Probe />);
  return () => {
    root.unmount();
    host.remove();
  };
}
