import { describe, expect, it } from "vitest";
import type { ExportFormatPreset, PsdScanResult } from "../services/types";
import { add_designs_to_batch, clean_pasted_path, extend_placement_selections, is_supported_design_file, toggle_design, type DesignItem } from "./designBatch";
import {
  collect_usable_selections,
  count_planned_outputs,
  describe_library_item,
  designs_per_position,
  estimate_render_batch,
  estimate_texts,
  find_render_blocker,
  format_duration,
  format_estimate_size,
  plan_render_jobs,
  position_count,
  temporary_set_of,
  type BatchDesign,
  type BlockerState,
} from "./jobPlanning";

const scan = (path: string, placements: number, status = "usable", w = 4000, h = 4000): PsdScanResult => ({
  path,
  name: path.split("/").pop()!,
  status,
  width: w,
  height: h,
  placements: Array.from({ length: placements }, (_, i) => ({ id: `placement-${i + 1}`, name: `Spot ${i + 1}`, label: `Spot ${i + 1}` })),
});
const set = (path: string, files: string[]) => ({ path, name: path.split("/").pop()!, psdFiles: files.map((p) => ({ path: p, name: p.split("/").pop()! })) });
const d = (n: string): BatchDesign => ({ id: `path:/d/${n}.png`, name: `${n}.png`, path: `/d/${n}.png` });
const jpg: ExportFormatPreset = {
  id: "jpg",
  name: "JPG",
  extension: "jpg",
  dpi: 72,
  sizeMode: "original",
  compression: "medium",
  pastingMode: "fit",
  alignment: "center",
  alignmentOverride: false,
  dpiOverride: false,
};

describe("job planning", () => {
  it("groups single-placement PSDs of a set into one job per design with the short id", () => {
    const sets = [set("/m/Tees", ["/m/Tees/a.psd", "/m/Tees/b.psd", "/m/Tees/c.psd"])];
    const scans = Object.fromEntries(["a", "b", "c"].map((n) => [`/m/Tees/${n}.psd`, scan(`/m/Tees/${n}.psd`, 1)]));
    const entries = collect_usable_selections(sets, scans, new Set(Object.keys(scans)));
    const per = designs_per_position([d("A"), d("B")], [new Set([d("A").id, d("B").id])], position_count(entries));
    const jobs = [...plan_render_jobs(entries, per, "jpg")];
    expect(jobs).toHaveLength(2);
    expect(jobs[0]).toEqual({
      designId: "path:/d/A.png::/m/Tees",
      primaryDesignPath: "/d/A.png",
      selectedTemplateSetPath: "/m/Tees",
      templatePaths: ["/m/Tees/a.psd", "/m/Tees/b.psd", "/m/Tees/c.psd"],
      placementInputs: { "placement-1": "/d/A.png" },
      exportFormatId: "jpg",
    });
    expect(count_planned_outputs(entries, per)).toBe(6n);
  });

  it("walks a two-placement PSD like an odometer and gives its set's single jobs the long id", () => {
    const sets = [set("/m/Tees", ["/m/Tees/one.psd", "/m/Tees/two.psd"])];
    const scans = { "/m/Tees/one.psd": scan("/m/Tees/one.psd", 1), "/m/Tees/two.psd": scan("/m/Tees/two.psd", 2) };
    const entries = collect_usable_selections(sets, scans, new Set(Object.keys(scans)));
    expect(position_count(entries)).toBe(2);
    const batch = [d("A"), d("B"), d("X"), d("Y"), d("Z")];
    const per = designs_per_position(batch, [new Set([d("A").id, d("B").id]), new Set([d("X").id, d("Y").id, d("Z").id])], 2);
    const jobs = [...plan_render_jobs(entries, per, "jpg")];
    const two = jobs.filter((j) => j.templatePaths![0] === "/m/Tees/two.psd");
    expect(two.map((j) => Object.values(j.placementInputs).map((p) => p.slice(3, 4)).join(""))).toEqual(["AX", "AY", "AZ", "BX", "BY", "BZ"]);
    expect(jobs[0]!.designId).toBe(`path:/d/A.png::/m/Tees::${JSON.stringify(["/m/Tees/one.psd", ["path:/d/A.png"]])}`);
    expect(count_planned_outputs(entries, per)).toBe(2n + 6n);
  });

  it("keeps a temporary PSD in a set of its own", () => {
    const t = scan("/tmp/x.psd", 1);
    const entries = collect_usable_selections([set("/m/Tees", ["/m/Tees/a.psd"]), temporary_set_of(t)], { "/m/Tees/a.psd": scan("/m/Tees/a.psd", 1), "/tmp/x.psd": t }, new Set(["/m/Tees/a.psd", "/tmp/x.psd"]));
    const jobs = [...plan_render_jobs(entries, [[d("A")]], "jpg")];
    expect(jobs.map((j) => [j.selectedTemplateSetPath, j.templatePaths])).toEqual([
      ["/m/Tees", ["/m/Tees/a.psd"]],
      ["/tmp/x.psd", ["/tmp/x.psd"]],
    ]);
  });

  it("counts exactly beyond 2^53 and refuses one more than 2^53 − 1", () => {
    const entry = { set: set("/m", ["/m/a.psd"]), scan: scan("/m/a.psd", 1) };
    const per = (n: number) => [Array.from({ length: n }, (_, i) => d(String(i)))];
    // 2^53 − 1 = 6361 × 69431 × 20394401: three placements with those counts.
    const three = { set: set("/m", ["/m/b.psd"]), scan: scan("/m/b.psd", 3) };
    const fake = (n: number) => ({ length: n }) as unknown as BatchDesign[];
    expect(count_planned_outputs([three], [fake(6361), fake(69431), fake(20394401)])).toBe(9007199254740991n);
    const base: BlockerState = {
      batchSize: 3,
      perPosition: [fake(6361), fake(69431), fake(20394401)],
      entries: [three],
      outputCount: 9007199254740991n,
      selectedMockupCount: 1,
      preset: jpg,
      outputRoot: "/out",
    };
    expect(find_render_blocker(base)).toBeNull();
    expect(find_render_blocker({ ...base, outputCount: 9007199254740992n })).toBe("This batch exceeds the supported output count. Reduce the placement selections.");
    expect(count_planned_outputs([entry], per(3))).toBe(3n);
  });

  it("names the first blocker for each state", () => {
    const entry = { set: set("/m", ["/m/a.psd"]), scan: scan("/m/a.psd", 1) };
    const ok: BlockerState = { batchSize: 1, perPosition: [[d("A")]], entries: [entry], outputCount: 1n, selectedMockupCount: 1, preset: jpg, outputRoot: "/out" };
    const cases: Array<[Partial<BlockerState>, string | null]> = [
      [{}, null],
      [{ batchSize: 0 }, "Add at least one design image first."],
      [{ perPosition: [[]] }, "Select at least one design."],
      [{ perPosition: [[d("A")], []] }, "Select at least one design for Placement 2."],
      [{ entries: [{ ...entry, scan: scan("/m/a.psd", 0) }] }, "Selected mockup has no placement metadata. Rescan the library."],
      [{ outputCount: 2n ** 60n }, "This batch exceeds the supported output count. Reduce the placement selections."],
      [{ selectedMockupCount: 0, entries: [] }, "Select at least one mockup."],
      [{ entries: [] }, "None of the selected mockups can be rendered."],
      [{ preset: null }, "Select an export format."],
      [{ outputRoot: "" }, "Choose an output folder first."],
      [{ perPosition: [[]], selectedMockupCount: 0, entries: [] }, "Select at least one design."],
    ];
    for (const [patch, message] of cases) expect(find_render_blocker({ ...ok, ...patch })).toBe(message);
  });

  it("estimates 10 images of 4000 × 4000 as JPG at ~2 min and 76.3 MB, with its texts", () => {
    const scans = { "/m/a.psd": scan("/m/a.psd", 1) };
    const e = estimate_render_batch(jpg, ["/m/a.psd"], scans, 10n)!;
    expect(format_duration(e.seconds)).toBe("~2 min");
    expect(format_estimate_size(e.bytes)).toBe("76.3 MB");
    expect(estimate_render_batch(jpg, ["/m/a.psd"], scans, 0n)).toBeNull();
    expect([format_duration(0.2), format_duration(5400), format_estimate_size(100)]).toEqual(["~1 s", "~1.5 h", "1 KB"]);
    const t = estimate_texts({ perPosition: [[d("A"), d("B"), d("C")]], currentPlacementCount: 3, selectedMockupCount: 4, outputCount: 12n, estimate: { seconds: 60, bytes: 1 }, preset: jpg });
    expect(t.tooltip).toBe("3 designs × 4 mockups 12 images · ~1 min");
    expect(t.format).toBe("≈ 1 KB · JPG original size · Medium compression");
    const two = estimate_texts({ perPosition: [[d("A"), d("B")], [d("X"), d("Y"), d("Z")]], currentPlacementCount: 2, selectedMockupCount: 1, outputCount: 1n, estimate: null, preset: null });
    expect([two.designs, two.mockups, two.images, two.format]).toEqual(["2 × 3 designs per placement ·", "1 mockup", "1 image", "No export format selected"]);
  });

  it("describes a library item's facts and status", () => {
    const item = describe_library_item({ name: "a.psd", path: "/m/a.psd", sizeBytes: 1023, modifiedMs: new Date(2024, 2, 7, 9, 5).getTime(), folder: "Tees", scan: scan("/m/a.psd", 2) });
    expect(item.facts).toEqual(["PSD", "4000 × 4000 px", "1023 B", "Modified 2024-03-07 09:05", "Folder Tees"]);
    expect(item.status).toEqual({ text: "2 smart objects: Spot 1, Spot 2", unsupported: false });
    expect(describe_library_item({ name: ".psd", sizeBytes: 1024 }).facts).toEqual(["1.0 KB"]);
    expect(describe_library_item({ name: "b.psd", scan: { ...scan("/b", 0, "unsupported"), unsupportedReason: "" } }).status).toEqual({ text: "Cannot render: unsupported PSD", unsupported: true });
  });
});

describe("design batch", () => {
  const item = (n: string, temporary = false): DesignItem => ({ id: `path:/d/${n}`, name: n, path: `/d/${n}`, temporary });

  it("selects a new design for the placement being edited and every empty one", () => {
    const s = extend_placement_selections([new Set(["a"]), new Set(["b"]), new Set()], 1, 3, ["n"]);
    expect(s.map((x) => [...x].sort())).toEqual([["a"], ["b", "n"], ["n"]]);
  });

  it("keeps the first item of a path and selects it for the current placement", () => {
    let b = add_designs_to_batch({ batch: [], selections: [new Set(), new Set()] }, [item("a.png")], 0, 2);
    b = add_designs_to_batch(b, [{ ...item("a.png"), id: "other" }], 1, 2);
    expect(b.batch.map((x) => x.id)).toEqual(["path:/d/a.png"]);
    expect(b.selections.map((x) => [...x])).toEqual([["path:/d/a.png"], ["path:/d/a.png"]]);
  });

  it("drops a temporary design deselected in its last placement, only deselects it elsewhere", () => {
    const t = item("t.png", true);
    let b = add_designs_to_batch({ batch: [], selections: [new Set(), new Set()] }, [t], 0, 2);
    b = toggle_design(b, t, 0, 2);
    expect(b.batch).toHaveLength(1);
    expect(b.selections.map((x) => x.size)).toEqual([0, 1]);
    b = toggle_design(b, t, 1, 2);
    expect(b.batch).toHaveLength(0);
  });

  it("accepts quoted pasted paths and any extension case", () => {
    expect(clean_pasted_path(' "/x/Art.PNG" ')).toBe("/x/Art.PNG");
    expect(is_supported_design_file("/x/Art.PNG")).toBe(true);
    expect(is_supported_design_file("/x/a.psd")).toBe(false);
  });
});
