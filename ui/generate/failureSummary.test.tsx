import { cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import type { RenderJob, RenderJobResult } from "../services/types";
import { FailureSummary } from "./FailureSummary";
import {
  DEFAULT_FAILURE_MESSAGE,
  describe_failure_target,
  group_render_failures,
  join_file_errors,
  shorten_middle,
  type FailedRenderJob,
} from "./failureSummary";

afterEach(cleanup);

describe("shorten_middle", () => {
  it.each([
    ["short", 40, "short"],
    ["abcdefghij", 1, "…"],
    ["abcdefghij", 0, "…"],
    ["abcdefghij", 2, "a…"],
    ["abcdefghij", 5, "ab…ij"],
    ["abcdefghij", 6, "abc…ij"],
    ["a".repeat(20) + "XXXXXX" + "b".repeat(19), 40, "a".repeat(20) + "…" + "b".repeat(19)],
  ])("%s at %d gives %s", (text, limit, expected) => {
    expect(shorten_middle(text, limit)).toBe(expected);
  });

  it("keeps 40 characters for the limit 40", () => {
    expect(Array.from(shorten_middle("x".repeat(45), 40))).toHaveLength(40);
  });
});

describe("describe_failure_target", () => {
  it.each([
    ["cat", "Shirts", "a.psd", "cat → Shirts · a.psd"],
    ["cat", "Shirts", null, "cat → Shirts"],
    ["cat", "", "a.psd", "cat · a.psd"],
    ["cat", "", "", "cat"],
  ])("%s, %s, %s", (design, set, file, full) => {
    expect(describe_failure_target(design, set, file, 40).full).toBe(full);
  });

  it("shortens each part on its own, the full form keeps them", () => {
    const long = "d".repeat(20) + "MIDDLE" + "e".repeat(19);
    const file = "f".repeat(41) + ".psd";
    const target = describe_failure_target(long, "Shirts", file, 40);
    expect(target.full).toBe(`${long} → Shirts · ${file}`);
    expect(target.short).toBe(`${"d".repeat(20)}…${"e".repeat(19)} → Shirts · ${"f".repeat(20)}…${"f".repeat(15)}.psd`);
  });
});

describe("group_render_failures", () => {
  const jobs: FailedRenderJob[] = [
    { design: "cat", set: "Shirts", fileErrors: [{ file: "a.psd", message: "Disk full" }, { file: "b.psd", message: " Disk full " }] },
    { design: "dog", set: "Mugs", fileErrors: [{ file: "m.psd", message: "Disk full" }] },
    { design: "owl", set: "Bags", error: "Could not read the design" },
    { design: "fox", set: "", error: "   " },
    { design: "elk", set: "Hats" },
    { design: "bee", set: "Tees", fileErrors: [{ file: "t.psd", message: "" }] },
  ];
  const groups = group_render_failures(jobs);

  it("groups by trimmed message in order of first appearance", () => {
    expect(groups.map((g) => [g.message, g.count])).toEqual([
      ["Disk full", 3],
      ["Could not read the design", 1],
      [DEFAULT_FAILURE_MESSAGE, 3],
    ]);
  });

  it("names each file by design, set and file, or design and set alone", () => {
    expect(groups[0]!.details.map((d) => d.full)).toEqual(["cat → Shirts · a.psd", "cat → Shirts · b.psd", "dog → Mugs · m.psd"]);
    expect(groups[1]!.details.map((d) => d.full)).toEqual(["owl → Bags"]);
    expect(groups[2]!.details.map((d) => d.full)).toEqual(["fox", "elk → Hats", "bee → Tees · t.psd"]);
  });

  it("joins file errors into one line", () => {
    expect(join_file_errors([{ file: "a.psd", message: "cancelled" }, { file: "b.psd", message: "Disk full" }])).toBe(
      "a.psd: cancelled; b.psd: Disk full",
    );
  });
});

describe("FailureSummary", () => {
  const job = (designId: string): RenderJob => ({ designId }) as unknown as RenderJob;
  const split = (id: string) => {
    const [design = id, set = ""] = id.split("::");
    return { design, set };
  };

  it("shows nothing when every job wrote a file", () => {
    const results: RenderJobResult[] = [{ job: job("cat::Shirts"), status: "success", files: [] }];
    const { container } = render(<FailureSummary results={results} splitJobId={split} />);
    expect(container.innerHTML).toBe("");
  });

  it("lists one entry per message with its count and the affected files", () => {
    const longDesign = "L".repeat(45);
    const results: RenderJobResult[] = [
      { job: job("ok::Shirts"), status: "success", files: [], fileErrors: [{ file: "x.psd", message: "ignored" }] },
      { job: job("cat::Shirts"), status: "failed", files: [], fileErrors: [{ file: "a.psd", message: "cancelled" }, { file: "b.psd", message: "cancelled" }] },
      { job: job(`${longDesign}::Mugs`), status: "failed", files: [], error: "Broken PSD" },
    ];
    render(<FailureSummary results={results} splitJobId={split} />);
    const groups = screen.getAllByTestId("render-failure-group");
    expect(groups).toHaveLength(2);
    expect(groups[0]!.textContent).toContain("cancelled");
    expect(groups[0]!.textContent).toContain("2 files");
    expect(within(groups[0]!).getByText("Affected files")).toBeTruthy();
    expect(groups[1]!.textContent).not.toContain("files");
    const summary = within(groups[1]!).getByText("Affected file");
    expect(summary.getAttribute("data-tooltip")).toBe("Show every file this error hit");
    fireEvent.click(summary);
    const line = within(groups[1]!).getByTestId("render-failure-file");
    expect(line.textContent).toBe(`${"L".repeat(20)}…${"L".repeat(19)} → Mugs`);
    expect(line.getAttribute("data-tooltip")).toBe(`${longDesign} → Mugs`);
    expect(screen.queryByText("ignored")).toBeNull();
  });
});
