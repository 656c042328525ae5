import { describe, expect, it } from "vitest";
import { file_tooltip_text, is_editable_target, point_rect, position_popover, position_tooltip } from "./placement";
import { move_action_list_focus } from "./ActionList";
import { tooltip_anchor_of, tooltip_delay_of } from "./Tooltip";

const viewport = { width: 1000, height: 800 };

describe("placement", () => {
  it("a menu at the bottom-right corner goes above the pointer and keeps 8 pixels from both edges", () => {
    expect(position_popover(point_rect(995, 790), { width: 272, height: 200 }, viewport, { align: "start", gap: 0 })).toEqual({
      top: 590,
      left: 720,
      placement: "above",
    });
    expect(position_popover(point_rect(100, 100), { width: 272, height: 200 }, viewport, { gap: 0 })).toEqual({
      top: 100,
      left: 100,
      placement: "below",
    });
  });

  it("aligns end edges, and 8 wins when the popup is larger than the viewport", () => {
    const anchor = { top: 100, bottom: 130, left: 400, right: 500 };
    expect(position_popover(anchor, { width: 200, height: 100 }, viewport, { align: "end" })).toEqual({ top: 136, left: 300, placement: "below" });
    expect(position_popover(anchor, { width: 2000, height: 100 }, viewport)).toMatchObject({ left: 8 });
  });

  it("the tooltip prefers above and centres; it goes below only when above has no room", () => {
    const anchor = { top: 200, bottom: 220, left: 100, right: 140 };
    expect(position_tooltip(anchor, { width: 60, height: 30 }, viewport)).toEqual({ top: 164, left: 90, placement: "above" });
    expect(position_tooltip({ ...anchor, top: 10, bottom: 30 }, { width: 60, height: 30 }, viewport)).toEqual({
      top: 36,
      left: 90,
      placement: "below",
    });
  });

  it("editable targets", () => {
    const make = (html: string) => {
      const div = document.createElement("div");
      div.innerHTML = html;
      return div.firstElementChild;
    };
    expect(
      ['<input>', '<input type="TEXT">', '<input type="range">', '<input type="checkbox">', "<textarea></textarea>", '<div contenteditable="true"></div>', "<button></button>"].map(
        (html) => is_editable_target(make(html)),
      ),
    ).toEqual([true, true, false, false, true, true, false]);
    expect(is_editable_target(null)).toBe(false);
  });

  it.each([
    ["D:\\work\\shirt.png", "Shirt\nfolder : D:\\work"],
    ["/a/b/shirt.png", "Shirt\nfolder : /a/b"],
    ["/shirt.png", "Shirt"],
    ["shirt.png", "Shirt"],
  ])("file_tooltip_text for %s", (path, expected) => {
    expect(file_tooltip_text("Shirt", path)).toBe(expected);
  });
});

describe("kit", () => {
  it("tooltip anchors and delays", () => {
    const outer = document.createElement("div");
    outer.innerHTML = '<div data-tooltip="outer"><span data-tooltip="  "><b>x</b></span><i data-tooltip="hi" data-tooltip-delay="0">y</i></div>';
    expect(tooltip_anchor_of(outer.querySelector("b"))).toBeNull();
    expect(tooltip_anchor_of(outer.querySelector("i"))?.getAttribute("data-tooltip")).toBe("hi");
    const el = document.createElement("span");
    expect(["0", "-1", "abc", "250", ""].map((v) => (el.setAttribute("data-tooltip-delay", v), tooltip_delay_of(el)))).toEqual([0, 100, 100, 250, 100]);
  });

  it("menu keys skip disabled options, wrap, and start from the ends", () => {
    const menu = document.createElement("div");
    menu.innerHTML = ["a", "b", "c"].map((id) => `<button class="mockup-action-option" ${id === "b" ? "disabled" : ""} id="${id}"></button>`).join("");
    document.body.append(menu);
    expect(move_action_list_focus(menu, "ArrowUp")).toBe(true);
    expect(document.activeElement?.id).toBe("c");
    move_action_list_focus(menu, "ArrowDown");
    expect(document.activeElement?.id).toBe("a");
    move_action_list_focus(menu, "ArrowDown");
    expect(document.activeElement?.id).toBe("c");
    expect(move_action_list_focus(menu, "Enter")).toBe(false);
    menu.remove();
  });
});
