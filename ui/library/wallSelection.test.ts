import { describe, expect, it } from "vitest";
import { is_select_all_key, WallSelection } from "./wallSelection";

function wall(keys = ["a", "b", "c", "d", "e"]) {
  const s = new WallSelection();
  s.setVisibleKeys(keys);
  return s;
}
const sel = (s: WallSelection) => [...s.selected].sort();

describe("wall selection", () => {
  it("click, Ctrl and Shift follow the file-manager rules", () => {
    const s = wall();
    s.select("b");
    expect(sel(s)).toEqual(["b"]);
    s.select("d", { shift: true });
    expect(sel(s)).toEqual(["b", "c", "d"]);
    s.select("a", { shift: true });
    expect(sel(s)).toEqual(["a", "b", "c", "d"]);
    expect(s.anchor).toBe("b");
    s.select("c", { ctrl: true });
    expect(sel(s)).toEqual(["a", "b", "d"]);
    expect(s.anchor).toBe("c");
    s.select("e");
    expect(sel(s)).toEqual(["e"]);
  });

  it("Shift without an anchor, or with a hidden anchor, selects the card alone", () => {
    const s = wall();
    s.select("c", { shift: true });
    expect(sel(s)).toEqual(["c"]);
    expect(s.anchor).toBe("c");
    s.setVisibleKeys(["a", "b"]);
    s.select("a", { shift: true });
    expect(sel(s)).toEqual(["a"]);
  });

  it("selectAll drops the anchor; replace keeps it only when selected; remove prunes it", () => {
    const s = wall();
    s.select("b");
    s.replace(["b", "c"]);
    expect(s.anchor).toBe("b");
    s.replace(["c"]);
    expect(s.anchor).toBeNull();
    s.select("c");
    s.remove(["c"]);
    expect(s.anchor).toBeNull();
    s.selectAll(["a", "e"]);
    expect(sel(s)).toEqual(["a", "e"]);
    expect(s.anchor).toBeNull();
  });

  it("tells a key's listeners only when that key joins or leaves the selection", () => {
    const s = wall();
    const calls: Record<string, number> = { a: 0, b: 0, c: 0 };
    const stops = Object.keys(calls).map((key) => s.subscribeKey(key, () => (calls[key] = calls[key]! + 1)));
    s.replace(["a", "b"]);
    s.replace(["b", "c"]);
    s.select("c", { ctrl: true });
    expect(calls).toEqual({ a: 2, b: 1, c: 2 });
    stops[0]!();
    s.selectAll(["a"]);
    expect(calls).toEqual({ a: 2, b: 2, c: 2 });
  });

  it("valid keys prune the selection and notify only on change", () => {
    const s = wall();
    let calls = 0;
    s.subscribe(() => (calls += 1));
    s.select("a");
    s.select("b", { ctrl: true });
    calls = 0;
    s.setValidKeys(["a", "b", "c"]);
    expect(calls).toBe(0);
    s.setValidKeys(["a", "c"]);
    expect(sel(s)).toEqual(["a"]);
    expect(s.anchor).toBeNull();
    expect(calls).toBe(1);
  });

  it.each([
    [{ key: "a", ctrlKey: true }, false, true],
    [{ key: "A", ctrlKey: true }, false, true],
    [{ key: "x", keyCode: 65, ctrlKey: true }, false, true],
    [{ key: "a", ctrlKey: true, shiftKey: true }, false, false],
    [{ key: "a", ctrlKey: true, altKey: true }, false, false],
    [{ key: "a", metaKey: true }, false, false],
    [{ key: "a", metaKey: true }, true, true],
    [{ key: "a", ctrlKey: true }, true, false],
  ])("select-all key %j (mac %s)", (event, mac, expected) => {
    expect(is_select_all_key(event, mac)).toBe(expected);
  });
});
