import { describe, expect, it } from "vitest";
import type { DesktopAdapter } from "../services/adapter";
import type { TemplateSet } from "../services/libraryTypes";
import type { RenderJob, RenderJobResult, RenderProgressEvent } from "../services/types";
import {
  AUTOMATION_AUTO_CLOSE_DELAY_MS,
  AUTOMATION_RUN_DELAY_MS,
  AutomationRunLoop,
  CLI_CANCEL_POLL_MS,
  VIEW_UPDATE_MS,
  type RunLoopTimers,
} from "./runLoop";

/** Timers that run only when the test says so. */
class ManualTimers implements RunLoopTimers {
  now = 0;
  private next = 1;
  private readonly pending = new Map<number, { at: number; fn: () => void; every?: number }>();
  setTimeout(fn: () => void, ms: number) {
    const id = this.next++;
    this.pending.set(id, { at: this.now + ms, fn });
    return id;
  }
  clearTimeout(id: unknown) {
    this.pending.delete(id as number);
  }
  setInterval(fn: () => void, ms: number) {
    const id = this.next++;
    this.pending.set(id, { at: this.now + ms, fn, every: ms });
    return id;
  }
  clearInterval(id: unknown) {
    this.pending.delete(id as number);
  }
  has(ms: number) {
    return [...this.pending.values()].some((t) => t.at - this.now === ms);
  }
  async advance(ms: number) {
    const end = this.now + ms;
    for (let quiet = 0; quiet < 3; ) {
      const due = [...this.pending.entries()].filter(([, t]) => t.at <= end).sort((a, b) => a[1].at - b[1].at)[0];
      // Nothing due: let the work in flight (a render inside its own advance) start new timers.
      if (!due) {
        quiet += 1;
        await settle();
        continue;
      }
      quiet = 0;
      const [id, t] = due;
      this.now = t.at;
      if (t.every) t.at += t.every;
      else this.pending.delete(id);
      t.fn();
      await settle();
    }
    this.now = end;
    await settle();
  }
}

const settle = async () => {
  for (let i = 0; i < 3; i++) await new Promise((resolve) => globalThis.setTimeout(resolve, 0));
};

const psd = (path: string) => ({ path, name: path.split("/").pop()!, sizeBytes: 1, modifiedMs: 0 });
const set = (name: string, psds: string[]): TemplateSet => ({ path: `/lib/Mockups/${name}`, name, psdFiles: psds.map(psd) });

interface World {
  queue: unknown[];
  calls: { name: string; args?: Record<string, unknown> }[];
  lines: Record<string, unknown[]>;
  finished: Record<string, boolean>;
  cancelled: Set<string>;
  sets: TemplateSet[];
  collections: { id: string; name: string; psds: string[] }[];
  renders: RenderJob[][];
  closed: number;
  emitted: string[];
  automationSettings: string | null;
  /** Holds every append until it resolves. */
  appendGate?: Promise<void>;
  /** Progress events per PSD, all at once. */
  burst?: number;
}

function setup(world: Partial<World> = {}) {
  const w: World = {
    queue: [],
    calls: [],
    lines: {},
    finished: {},
    cancelled: new Set(),
    sets: [],
    collections: [],
    renders: [],
    closed: 0,
    emitted: [],
    automationSettings: null,
    ...world,
  };
  const timers = new ManualTimers();
  let cancelRequested = false;
  const call = async <T,>(name: string, args?: Record<string, unknown>): Promise<T> => {
    w.calls.push({ name, args });
    switch (name) {
      case "take_automation_jobs": {
        const jobs = w.queue;
        w.queue = [];
        return jobs as T;
      }
      case "append_automation_progress": {
        const texts = (args!.lines as string[] | undefined) ?? [args!.line as string];
        (w.lines[args!.jobId as string] ??= []).push(...texts.map((text) => JSON.parse(text)));
        await w.appendGate;
        return null as T;
      }
      case "finish_automation_job":
        w.finished[args!.jobId as string] = args!.ok as boolean;
        return null as T;
      case "is_automation_job_cancelled":
        return w.cancelled.has(args!.jobId as string) as T;
      case "read_automation_settings":
        return w.automationSettings as T;
      case "close_automation_window":
        w.closed += 1;
        return null as T;
      default:
        return null as T;
    }
  };
  const adapter: DesktopAdapter = {
    readSettings: async () => ({ libraryRoot: "/lib", outputRoot: "/out", defaultExportFormatId: "jpg" }) as never,
    readExportFormats: async () => [{ id: "jpg", name: "JPEG" }] as never,
    listTemplateSets: async () => w.sets.map((s) => ({ ...s, psdFiles: [...s.psdFiles] })),
    readLibraryCollections: async () => ({ version: 1, collections: w.collections }),
    listDesignSets: async () => [],
    prepareLibraryImport: async (_root, paths) => ({
      items: paths.map((p) => ({ sourcePath: p, name: p.split("/").pop()!, library: "mockups", destinationSetName: "New", destinationSubfolder: "", sizeBytes: 5 })),
      rejected: [],
    }),
    importLibraryItem: async (_root, item) => {
      w.sets.push(set(item.destinationSetName, [`/lib/Mockups/New/${item.name}`]));
      return `/lib/Mockups/New/${item.name}`;
    },
  };
  // A runner that renders each PSD in order, stopping after the file in work once cancelled.
  const renderJobs = async (jobs: RenderJob[], _p: unknown, options: { onProgress: (e: RenderProgressEvent) => void }) => {
    w.renders.push(jobs);
    cancelRequested = false;
    const results: RenderJobResult[] = [];
    for (const job of jobs) {
      const paths = job.templatePaths ?? [];
      const files = [];
      for (let i = 0; i < paths.length; i++) {
        const name = paths[i]!.split("/").pop()!;
        const base = { designId: job.designId, completedFiles: i, totalFiles: paths.length, currentFile: name };
        if (cancelRequested) {
          options.onProgress({ ...base, percent: (i / paths.length) * 100, stage: "cancelled" });
          continue;
        }
        for (let k = 1; k <= (w.burst ?? 1); k++) {
          options.onProgress({ ...base, percent: ((i + k / ((w.burst ?? 1) + 1)) / paths.length) * 100, stage: "render" });
        }
        await new Promise<void>((resolve) => timers.setTimeout(resolve, CLI_CANCEL_POLL_MS));
        options.onProgress({ ...base, completedFiles: i + 1, percent: ((i + 1) / paths.length) * 100, stage: "rendered" });
        files.push({ jobId: job.designId, designId: job.designId, templateSetPath: job.selectedTemplateSetPath, templatePath: paths[i]!, outputPath: `/out/${name}.jpg`, width: 1, height: 1 });
      }
      results.push({ job, status: files.length > 0 ? "success" : "failed", files });
    }
    return results;
  };
  const loop = new AutomationRunLoop({
    call: call as never,
    adapter,
    renderJobs: renderJobs as never,
    cancelRender: () => {
      cancelRequested = true;
    },
    emit: async (event) => {
      w.emitted.push(event);
    },
    listen: () => () => undefined,
    now: () => timers.now,
    timers,
  });
  return { w, loop, timers };
}

const cliRender = (id: string, extra: Record<string, unknown> = {}) => ({
  id,
  kind: "render",
  source: "cli",
  inputs: ["/d/a.png"],
  collection: "tees",
  ...extra,
});

describe("the run loop", () => {
  it("renders a tool job in member order, writes every line, finishes ok and closes 1.4 s later", async () => {
    const { w, loop, timers } = setup({
      sets: [set("Shirts", ["/lib/Mockups/Shirts/one.psd", "/lib/Mockups/Shirts/two.psd"])],
      collections: [{ id: "tees", name: "Tees", psds: ["Shirts/one.psd", "Shirts/two.psd"] }],
      queue: [cliRender("job-1")],
    });
    await loop.start();
    // Tool jobs never join others: the loop starts without the pause Explorer launches get.
    expect(timers.has(0)).toBe(true);
    expect(timers.has(AUTOMATION_RUN_DELAY_MS)).toBe(false);
    await timers.advance(5000);
    const lines = w.lines["job-1"]!.map((l) => {
      const line = l as Record<string, unknown>;
      return line.type === "result" ? `result:${line.ok}:${line.succeeded}/${line.total}` : `${line.phase}:${line.index ?? line.total}`;
    });
    expect(lines).toEqual([
      "discovered:2",
      "start-file:1",
      "file-progress:1",
      "finish-file:1",
      "start-file:2",
      "file-progress:2",
      "finish-file:2",
      "result:true:2/2",
    ]);
    expect(w.finished["job-1"]).toBe(true);
    // One runner job per design and set; the runner spreads its PSDs.
    expect(w.renders[0]!.map((j) => [j.designId, j.templatePaths])).toEqual([
      ["/d/a.png::/lib/Mockups/Shirts", ["/lib/Mockups/Shirts/one.psd", "/lib/Mockups/Shirts/two.psd"]],
    ]);
    expect(w.emitted).toEqual(["automation-generated-changed"]);
    expect(w.closed).toBe(1);
    expect(loop.snapshot().jobs[0]).toMatchObject({ status: "done", succeededCount: 2, failedCount: 0 });
  });

  it("lines that queue while an append runs go in one call, in order", async () => {
    let open!: () => void;
    const { w, loop, timers } = setup({
      sets: [set("Shirts", ["/lib/Mockups/Shirts/one.psd", "/lib/Mockups/Shirts/two.psd"])],
      collections: [{ id: "tees", name: "Tees", psds: ["Shirts/one.psd", "Shirts/two.psd"] }],
      queue: [cliRender("job-b")],
    });
    await loop.start();
    await timers.advance(AUTOMATION_RUN_DELAY_MS);
    w.appendGate = new Promise<void>((resolve) => (open = resolve));
    await timers.advance(5000);
    open();
    await timers.advance(1000);
    const appends = w.calls.filter((c) => c.name === "append_automation_progress");
    expect(appends.length).toBeLessThan(w.lines["job-b"]!.length);
    expect(appends.some((c) => Array.isArray(c.args!.lines))).toBe(true);
    expect((w.lines["job-b"] as Record<string, unknown>[]).map((l) => l.phase ?? l.type)).toEqual([
      "discovered",
      "start-file",
      "file-progress",
      "finish-file",
      "start-file",
      "file-progress",
      "finish-file",
      "result",
    ]);
    expect(w.finished["job-b"]).toBe(true);
  });

  it("a burst of progress events reaches the view once, and every percent still gets its line", async () => {
    const { w, loop, timers } = setup({
      sets: [set("Shirts", ["/lib/Mockups/Shirts/one.psd"])],
      collections: [{ id: "tees", name: "Tees", psds: ["Shirts/one.psd"] }],
      queue: [cliRender("job-v")],
      burst: 20,
    });
    let told = 0;
    let shown = -1;
    loop.subscribe(() => {
      told += 1;
      shown = loop.snapshot().jobs[0]?.currentFilePercent ?? shown;
    });
    await loop.start();
    // A tool job starts at once (no pause).
    await timers.advance(0);
    // The 20 events came at once: the view has not heard of them yet, then hears once.
    expect(w.lines["job-v"]!.length).toBeGreaterThan(20);
    expect(shown).not.toBe(95);
    const before = told;
    await timers.advance(VIEW_UPDATE_MS);
    expect(told).toBe(before + 1);
    expect(shown).toBe(95);
    await timers.advance(5000);
    expect((w.lines["job-v"] as Record<string, unknown>[]).filter((l) => l.phase === "file-progress")).toHaveLength(20);
  });

  it("lists the mockup sets for every render job, so sets an import added are found", async () => {
    const { w, loop, timers } = setup({
      queue: [
        cliRender("render-1", { collection: null, sets: ["Shirts"] }),
        { id: "import-1", kind: "import", source: "cli", inputs: ["/in/new.psd"], target: "mockup-psds" },
        cliRender("render-2", { collection: null, sets: ["New"] }),
      ],
      sets: [set("Shirts", ["/lib/Mockups/Shirts/one.psd"])],
    });
    await loop.start();
    await timers.advance(AUTOMATION_RUN_DELAY_MS + 10000);
    expect(w.finished).toEqual({ "render-1": true, "import-1": true, "render-2": true });
    expect(w.renders.map((jobs) => jobs.map((j) => j.selectedTemplateSetPath))).toEqual([["/lib/Mockups/Shirts"], ["/lib/Mockups/New"]]);
  });

  it("a cancel marker ends the render with the cancelled line, keeping what was written", async () => {
    const { w, loop, timers } = setup({
      sets: [set("Shirts", ["/lib/Mockups/Shirts/one.psd", "/lib/Mockups/Shirts/two.psd", "/lib/Mockups/Shirts/three.psd"])],
      collections: [{ id: "tees", name: "Tees", psds: ["Shirts/one.psd", "Shirts/two.psd", "Shirts/three.psd"] }],
      queue: [cliRender("job-c")],
    });
    w.cancelled.add("job-c");
    await loop.start();
    await timers.advance(AUTOMATION_RUN_DELAY_MS + 5000);
    const lines = w.lines["job-c"] as Record<string, unknown>[];
    expect(lines.at(-1)).toEqual({ type: "error", ok: false, code: "cancelled", message: "Cancelled." });
    expect(lines.filter((l) => l.phase === "finish-file" && l.errorMessage === "cancelled").length).toBeGreaterThan(0);
    expect(w.finished["job-c"]).toBe(false);
    expect(loop.snapshot().jobs[0]!.succeededCount).toBeGreaterThan(0);
    expect(loop.snapshot().jobs[0]!.status).toBe("cancelled");
    expect(w.closed).toBe(0);
  });

  it("a missing collection writes only its error line; a job without collection or sets fails at intake", async () => {
    const { w, loop, timers } = setup({ queue: [cliRender("job-m", { collection: "nope" }), cliRender("job-n", { collection: null })] });
    await loop.start();
    await timers.advance(AUTOMATION_RUN_DELAY_MS + 1000);
    expect(w.lines["job-m"]).toEqual([
      {
        type: "error",
        ok: false,
        code: "collection-not-found",
        message: 'Collection "nope" was not found. Create it in Library › Mockup PSDs, or refresh the right-click menu by opening Wendelark.',
      },
    ]);
    expect(w.lines["job-n"]).toEqual([
      { type: "error", ok: false, code: "collection-not-found", message: "No collection or mockup set was selected for this run." },
    ]);
    expect(w.finished).toEqual({ "job-m": false, "job-n": false });
    await timers.advance(AUTOMATION_AUTO_CLOSE_DELAY_MS * 2);
    expect(w.closed).toBe(0);
  });

  it("after Cancel a later job is cancelled before it starts and the window stays open", async () => {
    const { w, loop, timers } = setup({ queue: [cliRender("job-1", { collection: "nope" })] });
    await loop.start();
    await loop.cancel();
    expect(w.finished["job-1"]).toBe(false);
    w.queue.push(cliRender("job-2"));
    await loop.drain();
    await timers.advance(AUTOMATION_RUN_DELAY_MS + 3000);
    expect(loop.snapshot().jobs.map((e) => [e.id, e.status, e.errorMessage])).toEqual([
      ["job-1", "cancelled", "Cancelled before it started."],
      ["job-2", "cancelled", "Cancelled before it started."],
    ]);
    expect(w.closed).toBe(0);
  });

  it("Explorer launches keep the pause, also for a tool job that arrives while one waits", async () => {
    const shirts = { sets: [set("Shirts", ["/lib/Mockups/Shirts/one.psd"])], collections: [{ id: "tees", name: "Tees", psds: ["Shirts/one.psd"] }] };
    const { w, loop, timers } = setup({ ...shirts, queue: [{ ...cliRender("explorer-a"), source: "explorer" }] });
    await loop.start();
    expect(timers.has(AUTOMATION_RUN_DELAY_MS)).toBe(true);
    await timers.advance(300);
    w.queue = [cliRender("cli-b")];
    await loop.drain();
    expect(timers.has(AUTOMATION_RUN_DELAY_MS)).toBe(true);
    expect(timers.has(0)).toBe(false);
    await timers.advance(AUTOMATION_RUN_DELAY_MS + 5000);
    expect(loop.snapshot().jobs.map((j) => j.status)).toEqual(["done", "done"]);
  });

  it("an Explorer-only run stays open when auto-close is off; a tool-only run closes regardless", async () => {
    const off = JSON.stringify({ version: 1, explorer: { enabled: true, autoClose: false }, output: { mode: "default" } });
    const explorer = setup({
      automationSettings: off,
      sets: [set("Shirts", ["/lib/Mockups/Shirts/one.psd"])],
      collections: [{ id: "tees", name: "Tees", psds: ["Shirts/one.psd"] }],
      queue: [{ ...cliRender("explorer-1"), source: "explorer" }],
    });
    await explorer.loop.start();
    await explorer.timers.advance(AUTOMATION_RUN_DELAY_MS + 5000);
    expect(explorer.loop.snapshot().jobs[0]!.status).toBe("done");
    expect(explorer.w.lines).toEqual({});
    expect(explorer.w.closed).toBe(0);
    const tool = setup({
      automationSettings: off,
      sets: [set("Shirts", ["/lib/Mockups/Shirts/one.psd"])],
      collections: [{ id: "tees", name: "Tees", psds: ["Shirts/one.psd"] }],
      queue: [cliRender("cli-1")],
    });
    await tool.loop.start();
    await tool.timers.advance(AUTOMATION_RUN_DELAY_MS + 5000);
    expect(tool.w.closed).toBe(1);
  });
});
