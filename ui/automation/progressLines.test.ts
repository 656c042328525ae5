import { describe, expect, it } from "vitest";
import type { RenderJob, RenderProgressEvent } from "../services/types";
import {
  AutomationRenderProgressTracker,
  discovered_line,
  error_line,
  import_finish_file_line,
  import_start_file_line,
  progress_line_text,
  result_line,
} from "./progressLines";

const job = (designId: string, design: string, psds: string[]): RenderJob => ({
  designId,
  primaryDesignPath: design,
  selectedTemplateSetPath: "/sets/S",
  templatePaths: psds,
  placementInputs: {},
  exportFormatId: "jpg",
});

const event = (
  stage: string,
  currentFile: string | undefined,
  percent: number,
  completedFiles: number,
  totalFiles = 2,
  designId = "d1",
): RenderProgressEvent => ({ designId, stage, currentFile, percent, completedFiles, totalFiles });

const texts = (lines: object[]) => lines.map((l) => progress_line_text(l as never));

describe("line forms", () => {
  it("write members in order and leave out empty optional ones", () => {
    expect(progress_line_text(discovered_line(2))).toBe('{"type":"progress","phase":"discovered","total":2}');
    expect(progress_line_text(import_start_file_line(1, 3, "/in/a.psd"))).toBe(
      '{"type":"progress","phase":"start-file","index":1,"total":3,"inputPath":"/in/a.psd"}',
    );
    expect(progress_line_text(import_finish_file_line(1, 3, "/in/a.psd", { ok: true, outputPath: "/lib/a.psd" }))).toBe(
      '{"type":"progress","phase":"finish-file","index":1,"total":3,"inputPath":"/in/a.psd","ok":true,"outputPath":"/lib/a.psd"}',
    );
    expect(progress_line_text(import_finish_file_line(2, 3, "/in/b", { ok: false, errorMessage: "x\ny" }))).toBe(
      '{"type":"progress","phase":"finish-file","index":2,"total":3,"inputPath":"/in/b","ok":false,"errorMessage":"x\\ny"}',
    );
    expect(
      progress_line_text(
        result_line({
          ok: true,
          total: 1,
          succeeded: 0,
          failed: 0,
          files: [{ skipped: true, target: "mockups", ok: true, outputPath: "/lib/a.psd", inputPath: "/in/a.psd" }],
          failures: [],
          missing: [],
          ignored: [],
        }),
      ),
    ).toBe(
      '{"type":"result","ok":true,"total":1,"succeeded":0,"failed":0,"files":[{"inputPath":"/in/a.psd","outputPath":"/lib/a.psd","ok":true,"target":"mockups","skipped":true}],"failures":[]}',
    );
    expect(
      progress_line_text(
        result_line({
          ok: false,
          total: 2,
          succeeded: 1,
          failed: 1,
          files: [],
          failures: [{ message: "boom", templatePath: "/m/b.psd", inputPath: "/d/a.png" }],
          missing: ["/m/gone.psd"],
        }),
      ),
    ).toBe(
      '{"type":"result","ok":false,"total":2,"succeeded":1,"failed":1,"files":[],"failures":[{"inputPath":"/d/a.png","templatePath":"/m/b.psd","message":"boom"}],"missing":["/m/gone.psd"]}',
    );
    expect(progress_line_text(error_line("collection-not-found", "No such collection"))).toBe(
      '{"type":"error","ok":false,"code":"collection-not-found","message":"No such collection"}',
    );
  });
});

describe("AutomationRenderProgressTracker", () => {
  it("numbers pairs as they start and writes each percent once", () => {
    const t = new AutomationRenderProgressTracker([job("d1", "/d/a.png", ["/m/one.psd", "/m/two.psd"])]);
    const lines = [
      event("starting", "one.psd", 0, 0),
      event("scan", "one.psd", 10, 0),
      event("render", "one.psd", 10, 0),
      event("render", "one.psd", 40, 0),
      event("rendered", "one.psd", 50, 1),
      event("decode", "two.psd", 75, 1),
      event("rendered", "two.psd", 100, 2),
      event("render", "x.psd", 10, 0, 2, "other"),
    ].flatMap((e) => t.apply(e));
    const p = '{"type":"progress","phase":';
    const one = '"inputPath":"/d/a.png","templatePath":"/m/one.psd"';
    const two = '"inputPath":"/d/a.png","templatePath":"/m/two.psd"';
    expect(texts(lines)).toEqual([
      `${p}"start-file","index":1,"total":2,${one}}`,
      `${p}"file-progress","index":1,"total":2,${one},"percent":20}`,
      `${p}"file-progress","index":1,"total":2,${one},"percent":80}`,
      `${p}"finish-file","index":1,"total":2,${one},"ok":true}`,
      `${p}"start-file","index":2,"total":2,${two}}`,
      `${p}"file-progress","index":2,"total":2,${two},"percent":50}`,
      `${p}"finish-file","index":2,"total":2,${two},"ok":true}`,
    ]);
    expect(t.snapshot()).toEqual({
      total: 2,
      finished: 2,
      succeeded: 2,
      failed: 0,
      currentFile: null,
      currentFilePercent: null,
    });
  });

  it("gives a pair cancelled before it started only its finish line", () => {
    const t = new AutomationRenderProgressTracker([job("d1", "/d/a.png", ["/m/one.psd", "/m/two.psd"])]);
    t.apply(event("render", "one.psd", 25, 0));
    expect(t.snapshot()).toMatchObject({ currentFile: "one.psd", currentFilePercent: 50 });
    t.apply(event("rendered", "one.psd", 50, 1));
    expect(texts(t.apply(event("cancelled", "two.psd", 50, 1)))).toEqual([
      '{"type":"progress","phase":"finish-file","index":2,"total":2,"inputPath":"/d/a.png","templatePath":"/m/two.psd","ok":false,"errorMessage":"cancelled"}',
    ]);
    // Late events for a finished pair write nothing more.
    expect(t.apply(event("cancelled", "two.psd", 50, 1))).toEqual([]);
    expect(t.apply(event("encode", "one.psd", 90, 1))).toEqual([]);
    expect(t.snapshot()).toMatchObject({ finished: 2, succeeded: 1, failed: 1 });
  });

  it("tells PSDs of the same name apart by their turn", () => {
    const t = new AutomationRenderProgressTracker([job("d1", "/d/a.png", ["/m/A/shirt.psd", "/m/B/shirt.psd"])]);
    const first = t.apply(event("render", "shirt.psd", 10, 0));
    t.apply(event("failed", "shirt.psd", 50, 1));
    const second = t.apply(event("render", "shirt.psd", 60, 1));
    expect(first[0]).toMatchObject({ phase: "start-file", index: 1, templatePath: "/m/A/shirt.psd" });
    expect(second[0]).toMatchObject({ phase: "start-file", index: 2, templatePath: "/m/B/shirt.psd" });
    expect(second[1]).toMatchObject({ phase: "file-progress", percent: 20 });
  });

  it("tracks the per-PSD jobs of one design and set as one, while they render side by side", () => {
    const t = new AutomationRenderProgressTracker([job("d1", "/d/a.png", ["/m/one.psd"]), job("d1", "/d/a.png", ["/m/two.psd"])]);
    const lines = [
      event("render", "one.psd", 30, 0, 1),
      event("render", "two.psd", 50, 0, 1),
      event("rendered", "two.psd", 100, 1, 1),
      event("rendered", "one.psd", 100, 1, 1),
    ].flatMap((e) => t.apply(e));
    expect(lines.map((l) => [l.phase, l.index, l.templatePath, "percent" in l ? l.percent : null])).toEqual([
      ["start-file", 1, "/m/one.psd", null],
      ["file-progress", 1, "/m/one.psd", 30],
      ["start-file", 2, "/m/two.psd", null],
      ["file-progress", 2, "/m/two.psd", 50],
      ["finish-file", 2, "/m/two.psd", null],
      ["finish-file", 1, "/m/one.psd", null],
    ]);
    expect(t.snapshot()).toMatchObject({ total: 2, finished: 2, succeeded: 2 });
  });
});
