import { describe, expect, it, vi } from "vitest";
import { renderHook } from "@testing-library/react";
import { route_dropped_paths } from "./GeneratePage";
import { reveal_offset } from "./PlacementTabs";
import { use_actions_menu_registry, type FileActionsHandle } from "../library/FileActionsMenu";

describe("choosing on the Generate page", () => {
  it("routes a mixed drop: images to the batch, PSDs to the temporary mockups, the rest told", () => {
    expect(route_dropped_paths(["/a/logo.PNG", "/a/tee.psd", "/a/notes.txt", "/a/x.svg"])).toEqual({
      designs: ["/a/logo.PNG", "/a/x.svg"],
      mockups: ["/a/tee.psd"],
      other: ["/a/notes.txt"],
    });
  });

  it.each([
    [0, 300, 50, 150, 0],
    [0, 300, 400, 500, 224],
    [400, 300, 100, 200, 76],
    [100, 300, 200, 300, 100],
  ])("a tab from %#: shown inside the strip only by its own offset", (scroll, width, start, end, expected) => {
    expect(reveal_offset(scroll, width, start, end)).toBe(expected);
  });

  it("the actions-menu registry gives one stable callback per key and reaches each row's menu", () => {
    const { result, rerender } = renderHook(() => use_actions_menu_registry());
    const registry = result.current;
    rerender();
    expect(result.current).toBe(registry);
    expect(registry.ref("design:a")).toBe(registry.ref("design:a"));
    expect(registry.contextMenu("design:a")).toBe(registry.contextMenu("design:a"));
    const menu: FileActionsHandle = { startDelete: vi.fn(), openContextMenu: vi.fn() };
    registry.ref("design:a")(menu);
    const event = { clientX: 4, clientY: 5, target: null, preventDefault: () => {} };
    registry.contextMenu("design:a")(event as never);
    registry.startDelete("design:a");
    registry.startDelete("mockup:b");
    expect(menu.openContextMenu).toHaveBeenCalledWith(event);
    expect(menu.startDelete).toHaveBeenCalledTimes(1);
    const gone = registry.ref("design:a");
    gone(null);
    registry.startDelete("design:a");
    expect(menu.startDelete).toHaveBeenCalledTimes(1);
    // An unmounted row's callbacks are dropped; a remount gets fresh ones that work.
    const again = registry.ref("design:a");
    expect(again).not.toBe(gone);
    again(menu);
    registry.startDelete("design:a");
    expect(menu.startDelete).toHaveBeenCalledTimes(2);
    // The old callback told null after a remount (a changed ref) leaves the new one in place.
    gone(null);
    expect(registry.ref("design:a")).toBe(again);
    registry.startDelete("design:a");
    expect(menu.startDelete).toHaveBeenCalledTimes(3);
  });
});
