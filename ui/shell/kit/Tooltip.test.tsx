import { act, useState } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, describe, expect, it } from "vitest";
import { TooltipHost, useDismissTooltipWhenOpen } from "./Tooltip";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

function Dialog() {
  useDismissTooltipWhenOpen();
  return (
    <div role="dialog" aria-modal="true">
      <button type="button" data-testid="inside" data-tooltip="Inside" data-tooltip-delay="0" />
    </div>
  );
}

let open: (value: boolean) => void = () => {};
function Page() {
  const [shown, setShown] = useState(false);
  open = setShown;
  return (
    <>
      <button type="button" data-testid="outside" data-tooltip="Export settings" data-tooltip-delay="0" />
      {shown ? <Dialog /> : null}
      <TooltipHost />
    </>
  );
}

let root: Root | null = null;
afterEach(() => {
  act(() => root?.unmount());
  root = null;
  document.body.innerHTML = "";
});

const hover = (testId: string) =>
  act(() => {
    document.querySelector(`[data-testid="${testId}"]`)!.dispatchEvent(new Event("pointerover", { bubbles: true }));
  });
const tooltip = () => document.querySelector('[data-testid="app-tooltip"]')?.textContent ?? null;

describe("tooltip and modal dialogs", () => {
  it("goes when a dialog opens over its anchor, stays off anchors under it, and shows inside it", () => {
    const host = document.createElement("div");
    document.body.append(host);
    root = createRoot(host);
    act(() => root!.render(<Page />));

    hover("outside");
    expect(tooltip()).toBe("Export settings");

    act(() => open(true));
    expect(tooltip()).toBeNull();

    hover("outside");
    expect(tooltip()).toBeNull();
    hover("inside");
    expect(tooltip()).toBe("Inside");

    act(() => open(false));
    hover("outside");
    expect(tooltip()).toBe("Export settings");
  });
});
