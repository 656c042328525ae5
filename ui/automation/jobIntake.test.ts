import { describe, expect, it } from "vitest";
import {
  NO_COLLECTION_MESSAGE,
  automation_job_merge_key,
  create_run_state,
  merge_automation_jobs,
  normalize_automation_path,
  type AutomationRunState,
} from "./jobIntake";

const render = (id: string, inputs: unknown, extra: Record<string, unknown> = {}) => ({
  id,
  kind: "render",
  source: "explorer",
  inputs,
  collection: "tees",
  ...extra,
});

describe("run entries", () => {
  it("read each member by its rule", () => {
    const entry = create_run_state({
      id: "j",
      kind: "IMPORT",
      source: "CLI",
      inputs: ["a.png", " ", "a.png", 5, " b.png "],
      collection: "  tees  ",
      target: "mockups",
    })!;
    expect(entry).toMatchObject({
      kind: "render",
      source: "explorer",
      paths: ["a.png", " b.png "],
      collection: "tees",
      libraryTarget: null,
      status: "pending",
      errorCode: null,
    });
    expect(create_run_state({ id: "" })).toBeNull();
    expect(create_run_state({ kind: "render" })).toBeNull();
    expect(create_run_state(null)).toBeNull();
    expect(create_run_state({ id: "i", kind: "import", target: "design-images" })!.libraryTarget).toBe("design-images");
  });

  it("compare paths in one form", () => {
    expect(normalize_automation_path("  C:\\Out\\Renders\\\\ ")).toBe("c:/out/renders");
    expect(normalize_automation_path("/Home/Out/")).toBe("/Home/Out");
    expect(normalize_automation_path("\\\\Server\\Share\\")).toBe("//Server/Share");
  });

  it("key the action by its six parts", () => {
    const entry = create_run_state(
      render("j", [], { sets: [" Set A ", "D:\\Sets\\B\\"], formatId: " jpg ", outputRoot: "E:\\Out\\" }),
    )!;
    expect(automation_job_merge_key(entry)).toBe("render:tees::Set A|d:/sets/b: jpg :e:/out");
  });
});

describe("merge_automation_jobs", () => {
  it("joins explorer jobs for the same action while the first waits", () => {
    let list = merge_automation_jobs([], [render("e1", ["a.png"]), render("e2", ["b.png"])]);
    expect(list.map((e) => [e.id, e.paths])).toEqual([["e1", ["a.png", "b.png"]]]);
    list = merge_automation_jobs(list, [render("e3", ["b.png", "d.png"])]);
    expect(list[0]!.paths).toEqual(["a.png", "b.png", "d.png"]);
    // The joined id was not recorded, so it may come again as a job of its own later.
    const running = list.map((e) => ({ ...e, status: "running" as const }));
    list = merge_automation_jobs(running, [render("e2", ["x.png"])]);
    expect(list.map((e) => e.id)).toEqual(["e1", "e2"]);
  });

  it("leaves the current list untouched", () => {
    const current = merge_automation_jobs([], [render("e1", ["a.png"])]);
    const before = structuredClone(current);
    const next = merge_automation_jobs(current, [render("e2", ["b.png"])]);
    expect(current).toEqual(before);
    expect(next[0]!.paths).toEqual(["a.png", "b.png"]);
  });

  it("merges output folders that differ only in drive letter case or a trailing backslash", () => {
    const list = merge_automation_jobs(
      [],
      [
        render("e1", ["a.png"], { outputRoot: "D:\\Out" }),
        render("e2", ["b.png"], { outputRoot: "d:\\out\\" }),
        render("e3", ["c.png"], { outputRoot: "D:\\Out", formatId: "png" }),
      ],
    );
    expect(list.map((e) => [e.id, e.paths])).toEqual([
      ["e1", ["a.png", "b.png"]],
      ["e3", ["c.png"]],
    ]);
  });

  it("never joins jobs of the tool, or entries with a code", () => {
    const list = merge_automation_jobs(
      [],
      [
        render("c1", ["a.png"], { source: "cli" }),
        render("c2", ["b.png"], { source: "cli" }),
        render("u1", [], { error: "Invalid job file 'x': trailing characters" }),
        render("u2", ["z.png"], { error: "  " }),
      ],
    );
    expect(list.map((e) => [e.id, e.errorCode])).toEqual([
      ["c1", null],
      ["c2", null],
      ["u1", "job-unreadable"],
      ["u2", null],
    ]);
    expect(list[2]!.errorMessage).toBe("Invalid job file 'x': trailing characters");
  });

  it("marks renders with nothing to render with; imports need nothing", () => {
    const list = merge_automation_jobs(
      [],
      [
        { id: "r", kind: "render", source: "explorer", inputs: ["a.png"], sets: [" ", ""] },
        { id: "i", kind: "import", source: "explorer", inputs: ["a.png"] },
      ],
    );
    expect(list[0]).toMatchObject({ errorCode: "collection-not-found", errorMessage: NO_COLLECTION_MESSAGE });
    expect(list[1]!.errorCode).toBeNull();
  });

  it("ignores ids already listed, finished ones included, and records without one", () => {
    const done: AutomationRunState[] = merge_automation_jobs([], [render("j", ["a.png"], { source: "cli" })]).map(
      (e) => ({ ...e, status: "done" }),
    );
    const list = merge_automation_jobs(done, [render("j", ["b.png"], { source: "cli" }), null, { id: 5 }]);
    expect(list.map((e) => [e.id, e.paths, e.status])).toEqual([["j", ["a.png"], "done"]]);
  });
});
