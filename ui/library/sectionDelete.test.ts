import { describe, expect, it } from "vitest";
import {
  delete_selected_tooltip,
  run_section_delete,
  section_delete_failure_text,
  section_delete_texts,
  type SectionItem,
} from "./sectionDelete";

const items = (n: number, ext = "psd"): SectionItem[] =>
  Array.from({ length: n }, (_, i) => ({ id: `f${i}`, name: `f${i}.${ext}`, path: `/lib/Mockups/f${i}.${ext}` }));

describe("section delete texts", () => {
  it("all with a search that hides 7 of 10", () => {
    const t = section_delete_texts("mockup", "all", items(10), 3, []);
    expect(t.title).toBe("Delete all 10 mockups?");
    expect(t.text).toBe("Every mockup in this section, including the 7 hidden by your search or filters.");
    expect(t.names).toHaveLength(8);
    expect(t.more).toBe("…and 2 more");
    expect(t.warning).toBe("10 files will be deleted from your computer. It cannot be undone.");
  });

  it("nine selected designs list 8 names and …and 1 more", () => {
    const all = items(12, "png");
    const t = section_delete_texts("design", "selected", all, 12, all.slice(0, 9));
    expect(t.title).toBe("Delete 9 designs?");
    expect(t.text).toBe("The designs you selected.");
    expect(t.more).toBe("…and 1 more");
    expect(t.confirmTooltip).toBe("Delete these files — this cannot be undone");
  });

  it("a single item", () => {
    const one = items(1);
    expect(section_delete_texts("mockup", "all", one, 1, one).title).toBe("Delete the only mockup?");
    const sel = section_delete_texts("mockup", "selected", one, 1, one);
    expect(sel.title).toBe("Delete 1 mockup?");
    expect(sel.text).toBe("The mockup you selected.");
    expect(sel.warning).toBe("1 file will be deleted from your computer. It cannot be undone.");
    expect(sel.confirmTooltip).toBe("Delete this file — this cannot be undone");
    expect(section_delete_texts("mockup-image", "all", items(2), 2, []).title).toBe("Delete all 2 mockup images?");
  });

  it("selected-button tooltips", () => {
    expect(delete_selected_tooltip("generated", 0)).toBe("Select images first, then delete them here");
    expect(delete_selected_tooltip("generated", 1)).toBe(
      "Delete the 1 selected image from your computer — this cannot be undone",
    );
  });
});

describe("run_section_delete", () => {
  it("deletes one after another, keeps going after failures, uses each item's own root", async () => {
    const list = items(5);
    list[4]!.root = "/out2";
    let running = 0;
    const calls: string[] = [];
    const outcome = await run_section_delete(list, "/lib", async (root, item) => {
      running += 1;
      expect(running).toBe(1);
      calls.push(`${root}:${item.name}`);
      await Promise.resolve();
      running -= 1;
      return item.name === "f1.psd" || item.name === "f3.psd"
        ? { ok: false, error: `Could not delete ${item.name}: busy` }
        : { ok: true };
    });
    expect(calls.at(-1)).toBe("/out2:f4.psd");
    expect(outcome.removed.map((i) => i.name)).toEqual(["f0.psd", "f2.psd", "f4.psd"]);
    expect(section_delete_failure_text(outcome.failed)).toBe("Could not delete f1.psd: busy (and 1 more)");
    expect(section_delete_failure_text(outcome.failed.slice(0, 1))).toBe("Could not delete f1.psd: busy");
  });
});
