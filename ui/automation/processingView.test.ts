import { describe, expect, it } from "vitest";
import { create_run_state, type AutomationRunState } from "./jobIntake";
import {
  count_caption,
  elapsed_text,
  failures_summary,
  inputs_line,
  job_percent,
  job_title,
  monitor_max_height,
  output_folder,
  popup_state,
  state_pill,
  wanted_window_height,
} from "./processingView";

const entry = (change: Partial<AutomationRunState> = {}, record: Record<string, unknown> = {}): AutomationRunState => ({
  ...create_run_state({ id: "j", kind: "render", collection: "c", inputs: ["/d/a.png"], ...record })!,
  ...change,
});

describe("processing window texts", () => {
  it("titles, inputs and the state pill", () => {
    expect(job_title(entry())).toBe("Render");
    expect(job_title(entry({}, { kind: "import", target: "mockup-psds" }))).toBe("Add to library › Mockup PSDs");
    expect(job_title(entry({}, { kind: "import" }))).toBe("Import into library");
    const target = { collection: { id: "c", name: "Tees" }, sets: [], missing: [], formatId: "f", formatName: "JPEG" };
    expect(job_title(entry({ target }))).toBe("Render with Tees · JPEG");
    expect(job_title(entry({ target: { ...target, collection: null, sets: [{ name: "A" }, { name: "B" }] } }))).toBe("Render · A, B · JPEG");
    expect(inputs_line(entry({ total: 1 }))).toBe("a.png · 1 image");
    expect(inputs_line(entry({ paths: ["/x", "/y"], total: 6 }))).toBe("2 selected items · 6 images");
    expect(inputs_line(entry({ paths: [] }))).toBe("No files");
    const failed = entry({ status: "done", total: 3, finishedCount: 3, succeededCount: 2, failedCount: 1, failures: [{ inputPath: "/d/a.png", message: "x" }] });
    expect(state_pill(failed)).toEqual({ label: "Finished with errors", tone: "blocked" });
    expect(count_caption(failed)).toBe("3 of 3 · 1 failed");
    expect(failures_summary(1)).toBe("1 file failed");
    expect(state_pill(entry({ status: "running" }))).toEqual({ label: "Rendering", tone: "unknown" });
    expect(count_caption(entry({ status: "running" }))).toBe("Preparing…");
  });

  it("percent, elapsed time, output folder and window height", () => {
    expect(job_percent(entry({ status: "done", total: 0 }))).toBe(100);
    expect(job_percent(entry({ status: "running", total: 4, finishedCount: 1, currentFilePercent: 50 }))).toBe(38);
    expect(elapsed_text(0, 61_000)).toBe("1m 01s");
    expect(elapsed_text(0, 400)).toBe("0s");
    expect(elapsed_text(0, 42_000)).toBe("42s");
    expect(output_folder(entry({ status: "done", outputPaths: ["/out/a/x.jpg"] }))).toBe("/out/a");
    expect(output_folder(entry({ status: "done", outputPaths: [] }))).toBeNull();
    expect(popup_state([])).toBe("waiting");
    expect(popup_state([entry({ status: "done" })])).toBe("finished");
    expect(wanted_window_height(200.2, 2000)).toBe(360);
    expect(wanted_window_height(5000, monitor_max_height(1080))).toBe(984);
    expect(monitor_max_height(null)).toBe(2000);
  });
});
