// The processing window runs jobs handed to the application from outside: the tests play the
// command-line tool (job file, --run-job, progress lines, cancel marker, finished marker) and
// the file manager's "Render with" entry, against the real executable.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, readdirSync, symlinkSync, truncateSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { By } from "selenium-webdriver";
import { inPage, screenshot, startApp, stopApp } from "../lib/app.mjs";
import {
  cancelPath,
  filesUnder,
  finishedPath,
  followJob,
  makeAutomationContext,
  makeShirtSet,
  progressPath,
  readProgress,
  startExecutable,
  stopExecutable,
  waitFor,
  wrapperFor,
  writeAppSettings,
  writeAutomationSettings,
  writeCollections,
  writeJob,
} from "../lib/cli-driver.mjs";

/** A library with the set Shirts (three PSDs) and two designs, a collection "Tees" of the set. */
function makeLibrary(ctx, { side = 600, count = 3 } = {}) {
  const { set, names } = makeShirtSet(ctx, "Shirts", { side, count });
  writeCollections(ctx, [{ id: "tees", name: "Tees", psds: names.map((n) => `Shirts/${n}`) }]);
  writeAppSettings(ctx);
  return { set, names };
}

// Switches the session to the window with this label.
async function switchToLabel(driver, label) {
  for (const handle of await driver.getAllWindowHandles()) {
    await driver.switchTo().window(handle);
    if ((await driver.executeScript("return window.__WENDELARK__ && window.__WENDELARK__.label")) === label) return;
  }
  throw new Error(`no window labelled ${label}`);
}

const keys = (text) => Object.keys(JSON.parse(text)).join(",");

describe("a job of the command-line tool", () => {
  it("renders a design on a collection's PSDs, writes its lines in order, finishes ok, closes and exits", async () => {
    const ctx = makeAutomationContext("render");
    const { set, names } = makeLibrary(ctx);
    const design = join(ctx.designs, "cat.png");
    const job = writeJob(ctx, { id: "render-1", kind: "render", inputs: [design], collection: "Tees" });
    const app = startExecutable(ctx, ["--run-job", job]);
    try {
      const { lines, finished } = await followJob(ctx, "render-1");
      assert.equal(finished.ok, true);
      // Discovered first, the result last; each PSD's lines in order (PSDs render side by
      // side, so different PSDs' lines may interleave): start, rising progress (each value
      // once), finish.
      assert.equal(lines[0].line.phase, "discovered");
      assert.equal(lines[0].line.total, 3);
      assert.equal(lines.at(-1).line.type, "result");
      const middle = lines.slice(1, -1).map(({ line }) => line);
      assert.ok(middle.every((line) => line.type === "progress" && line.total === 3));
      assert.deepEqual([...new Set(middle.map((line) => line.index))].sort(), [1, 2, 3]);
      const psdOf = new Map();
      for (let i = 1; i <= 3; i++) {
        const own = middle.filter((line) => line.index === i);
        assert.equal(own[0].phase, "start-file");
        assert.equal(own.at(-1).phase, "finish-file");
        assert.equal(own.at(-1).ok, true);
        const progress = own.slice(1, -1);
        assert.ok(progress.length > 0 && progress.every((line) => line.phase === "file-progress"), `progress lines for file ${i}`);
        const percents = progress.map((line) => line.percent);
        assert.deepEqual(percents, [...new Set(percents)].sort((a, b) => a - b), "rising, each value once");
        assert.ok(own.every((line) => line.templatePath === own[0].templatePath && line.inputPath === design));
        psdOf.set(i, own[0].templatePath);
      }
      assert.deepEqual([...psdOf.values()].sort(), names.map((n) => join(set, n)));
      // Members in their written order.
      const byPhase = (phase) => lines.find(({ line }) => line.phase === phase).text;
      assert.equal(keys(byPhase("discovered")), "type,phase,total");
      assert.equal(keys(byPhase("start-file")), "type,phase,index,total,inputPath,templatePath");
      assert.equal(keys(byPhase("file-progress")), "type,phase,index,total,inputPath,templatePath,percent");
      assert.equal(keys(byPhase("finish-file")), "type,phase,index,total,inputPath,templatePath,ok");
      const result = lines.at(-1);
      assert.equal(keys(result.text), "type,ok,total,succeeded,failed,files,failures");
      assert.deepEqual(
        { ...result.line, files: undefined },
        { type: "result", ok: true, total: 3, succeeded: 3, failed: 0, files: undefined, failures: [] },
      );
      assert.deepEqual(
        result.line.files.map((f) => [Object.keys(f).join(","), f.inputPath, f.templatePath, f.ok]),
        names.map((n) => ["inputPath,templatePath,outputPath,ok", design, join(set, n), true]),
      );
      assert.deepEqual(filesUnder(ctx.out), names.map((n) => `cat/shirts__${n.replace(".psd", ".jpg")}`));
      // The window closes itself and, with no main window, the process ends.
      const exit = await app.exited;
      assert.equal(exit.code, 0, exit.stderr);
    } finally {
      await stopExecutable(app);
    }
  });

  it("two file-manager starts close together run as one job", async () => {
    const ctx = makeAutomationContext("merge");
    makeLibrary(ctx, { count: 1 });
    writeAutomationSettings(ctx, { version: 1, explorer: { enabled: false, autoClose: false }, output: { mode: "default", customPath: null, subfolder: "mockups" } });
    const session = startApp({ binary: wrapperFor(ctx), args: ["--run-collection", "tees", join(ctx.designs, "cat.png")] });
    // The second start as soon as the first one listens: long before the run's 800 ms pause ends.
    await waitFor(() => existsSync(join(ctx.runtime, "com.wendelark.desktop-si.sock")), "the first instance's socket");
    const second = startExecutable(ctx, ["--run-collection", "tees", join(ctx.designs, "dog.png")]);
    const driver = await session;
    try {
      assert.equal((await second.exited).code, 0);
      await waitFor(async () => (await driver.findElements(By.css('[data-popup-state="finished"]'))).length === 1, "the finished run");
      const blocks = await driver.findElements(By.css('[data-testid="automation-job"]'));
      assert.equal(blocks.length, 1);
      assert.equal(await blocks[0].getAttribute("data-job-source"), "explorer");
      assert.equal(await blocks[0].findElement(By.css('[data-testid="automation-job-inputs"]')).getAttribute("textContent"), "2 selected items · 2 images");
      assert.match(await blocks[0].findElement(By.css('[data-testid="automation-job-title"]')).getAttribute("textContent"), /^Render with Tees · \S/);
      assert.deepEqual(filesUnder(ctx.out), ["cat/shirts__shirt-01.jpg", "dog/shirts__shirt-01.jpg"]);
      await screenshot(driver, "automation-window-finished-light");
      await inPage(driver, "async () => document.documentElement.classList.add('dark')");
      await screenshot(driver, "automation-window-finished-dark");
    } finally {
      await stopApp(driver);
    }
  });
});

describe("the processing window's Settings button", () => {
  it("opens the main window, not open before, on the Settings page with the automation section", async () => {
    const ctx = makeAutomationContext("settings");
    makeLibrary(ctx, { count: 1 });
    writeAutomationSettings(ctx, { version: 1, explorer: { enabled: false, autoClose: false }, output: { mode: "default", customPath: null, subfolder: "mockups" } });
    const driver = await startApp({ binary: wrapperFor(ctx), args: ["--run-collection", "tees", join(ctx.designs, "cat.png")] });
    try {
      await waitFor(async () => (await driver.findElements(By.css('[data-popup-state="finished"]'))).length === 1, "the finished run");
      assert.equal((await driver.getAllWindowHandles()).length, 1);
      await driver.executeScript("arguments[0].click()", await driver.findElement(By.css('button[data-testid="automation-settings"]')));
      await waitFor(async () => (await driver.getAllWindowHandles()).length === 2, "the main window");
      await switchToLabel(driver, "main");
      await waitFor(async () => (await driver.findElements(By.css('[data-testid="nav-settings"][aria-current="page"]'))).length === 1, "the Settings page");
      const section = await waitFor(async () => (await driver.findElements(By.css('[data-testid="automation-settings"][data-state="ready"]')))[0], "the automation section");
      assert.equal(await section.isDisplayed(), true);
      await driver.executeScript("arguments[0].scrollIntoView()", section);
      await screenshot(driver, "automation-window-settings-opened");
    } finally {
      await stopApp(driver);
    }
  });
});

describe("jobs that cannot run or are cancelled", () => {
  const PSD_COUNT = 20;
  let ctx;
  let driver;
  let ids;

  before(async () => {
    ctx = makeAutomationContext("bad");
    makeLibrary(ctx, { side: 3200, count: PSD_COUNT });
    // One render at a time, and enough of them (well over the marker's poll interval of work)
    // that the marker's poll comes before the last.
    writeAppSettings(ctx, { renderConcurrency: 1 });
    const design = join(ctx.designs, "cat.png");
    // A file that is no job file, one whose collection does not exist, one whose output folder
    // cannot be made, one cancelled through a folder in place of the marker, one cancelled.
    writeFileSync(join(ctx.jobs, "not-json.json"), "this is not JSON");
    writeFileSync(join(ctx.root, "blocker"), "a file, not a folder");
    const jobs = [
      join(ctx.jobs, "not-json.json"),
      writeJob(ctx, { id: "no-collection", kind: "render", inputs: [design], collection: "Hats" }),
      writeJob(ctx, { id: "bad-output", kind: "render", inputs: [design], sets: ["Shirts"], outputRoot: join(ctx.root, "blocker", "out") }),
      writeJob(ctx, { id: "folder-cancel", kind: "render", inputs: [design], collection: "tees" }),
    ];
    ids = ["not-json", "no-collection", "bad-output", "folder-cancel"];
    mkdirSync(join(cancelPath(ctx, "folder-cancel"), "inside"), { recursive: true });
    driver = await startApp({ binary: wrapperFor(ctx), args: ["--run-job", jobs[0]] });
    for (const job of jobs.slice(1)) {
      const next = startExecutable(ctx, ["--run-job", job]);
      assert.equal((await next.exited).code, 0);
    }
  });

  after(async () => {
    await stopApp(driver);
  });

  it("each gets its error line and a finished marker, and the window shows why", async () => {
    const ends = {};
    for (const id of ids) ends[id] = await followJob(ctx, id);
    for (const id of ids) assert.equal(ends[id].finished.ok, false, id);
    const last = (id) => ends[id].lines.at(-1).line;
    assert.deepEqual(ends["not-json"].lines.length, 1);
    assert.equal(last("not-json").code, "job-unreadable");
    assert.match(last("not-json").message, /^Invalid job file '.*not-json\.json': /);
    assert.deepEqual(ends["no-collection"].lines.map((l) => l.line), [
      {
        type: "error",
        ok: false,
        code: "collection-not-found",
        message: 'Collection "Hats" was not found. Create it in Library › Mockup PSDs, or refresh the right-click menu by opening Wendelark.',
      },
    ]);
    // Every file failed to write: a result with every failure, not a success.
    const bad = last("bad-output");
    assert.equal(bad.type, "result");
    assert.equal(bad.ok, false);
    assert.equal(bad.succeeded, 0);
    assert.equal(bad.failed, PSD_COUNT);
    assert.equal(bad.failures.length, PSD_COUNT);
    assert.deepEqual(last("folder-cancel"), { type: "error", ok: false, code: "cancelled", message: "Cancelled." });
    assert.ok(existsSync(finishedPath(ctx, "folder-cancel")));

    await waitFor(async () => (await driver.findElements(By.css('[data-popup-state="finished"]'))).length === 1, "the finished window");
    const states = [];
    for (const block of await driver.findElements(By.css('[data-testid="automation-job"]'))) {
      states.push([await block.getAttribute("data-job-id"), await block.getAttribute("data-job-status")]);
    }
    assert.deepEqual(states, [
      ["not-json", "done"],
      ["no-collection", "done"],
      ["bad-output", "done"],
      ["folder-cancel", "cancelled"],
    ]);
    const errors = await driver.findElements(By.css('[data-testid="automation-job-error"]'));
    assert.ok(errors.length >= 3);
    await screenshot(driver, "automation-window-errors-light");
  });

  it("a cancel marker ends a running render with the cancelled line, keeping what was written", async () => {
    const job = writeJob(ctx, { id: "cancel-me", kind: "render", inputs: [join(ctx.designs, "dog.png")], collection: "tees" });
    const next = startExecutable(ctx, ["--run-job", job]);
    assert.equal((await next.exited).code, 0);
    const { lines, finished } = await followJob(ctx, "cancel-me", {
      onLine: (line) => {
        if (line.phase === "start-file" && line.index === 1) writeFileSync(cancelPath(ctx, "cancel-me"), "");
      },
    });
    assert.equal(finished.ok, false);
    assert.deepEqual(lines.at(-1).line, { type: "error", ok: false, code: "cancelled", message: "Cancelled." });
    const written = lines.filter(({ line }) => line.phase === "finish-file" && line.ok).length;
    assert.ok(written < PSD_COUNT, "the render stopped early");
    assert.equal(filesUnder(join(ctx.out, "dog")).length, written, "what was written stays");
    assert.ok(lines.some(({ line }) => line.phase === "finish-file" && line.errorMessage === "cancelled"));
    assert.equal(existsSync(cancelPath(ctx, "cancel-me")), false);
    assert.equal(readProgress(ctx, "cancel-me").length, lines.length);
    await waitFor(async () => (await driver.findElements(By.css('[data-job-id="cancel-me"][data-job-status="cancelled"]'))).length === 1, "the cancelled block");
    await inPage(driver, "async () => document.documentElement.classList.add('dark')");
    await screenshot(driver, "automation-window-errors-dark");
  });
});

describe("job files that are no job files, reused ids and linked progress files", () => {
  let ctx;
  let driver;
  const outside = () => join(ctx.root, "outside.txt");

  before(async () => {
    ctx = makeAutomationContext("hostile");
    makeLibrary(ctx, { side: 400, count: 1 });
    execFileSync("mkfifo", [join(ctx.root, "fifo.json")]);
    writeFileSync(join(ctx.root, "big.json"), "{}");
    truncateSync(join(ctx.root, "big.json"), 100 * 1024 * 1024);
    // An id that ran before, and one whose progress file links outside the jobs folder.
    writeFileSync(progressPath(ctx, "again"), '{"type":"result","ok":true}\n');
    writeFileSync(finishedPath(ctx, "again"), '{"finishedAt":1,"ok":true}');
    writeFileSync(outside(), "not the app's\n");
    symlinkSync(outside(), progressPath(ctx, "linked"));
    const design = join(ctx.designs, "cat.png");
    const again = writeJob(ctx, { id: "again", kind: "render", inputs: [design], collection: "tees" });
    const linked = writeJob(ctx, { id: "linked", kind: "render", inputs: [design], collection: "tees" });
    const twice = writeJob(ctx, { id: "twice", kind: "import", inputs: [join(ctx.root, "missing.png")] });
    driver = await startApp({ binary: wrapperFor(ctx), args: ["--run-job", "/dev/zero"] });
    for (const args of [
      ["--run-job", join(ctx.root, "fifo.json")],
      ["--run-job", join(ctx.root, "big.json")],
      ["--run-job", again, "--run-job", linked],
      ["--run-job", twice, "--run-job", twice],
    ]) {
      const next = startExecutable(ctx, args);
      assert.equal((await next.exited).code, 0);
    }
  });

  after(async () => {
    await stopApp(driver);
  });

  it("each is refused with its sentence and a finished marker, the earlier files untouched", async () => {
    const refused = {
      zero: "Failed to read job file '/dev/zero': not a regular file",
      fifo: `Failed to read job file '${join(ctx.root, "fifo.json")}': not a regular file`,
      big: `Failed to read job file '${join(ctx.root, "big.json")}': the file is larger than 16 MiB`,
    };
    for (const [id, message] of Object.entries(refused)) {
      const end = await followJob(ctx, id, { deadlineMs: 30000 });
      assert.equal(end.finished.ok, false, id);
      assert.deepEqual(end.lines.map((l) => l.line), [{ type: "error", ok: false, code: "job-unreadable", message }]);
    }
    // The first "twice" runs (its import fails on the missing input); the second gets its own error.
    await followJob(ctx, "twice", { deadlineMs: 60000 });
    const fresh = () => readdirSync(ctx.jobs).filter((n) => /^unreadable-.*\.finished\.json$/.test(n));
    await waitFor(async () => fresh().length === 3, "three refused reruns");
    const messages = fresh()
      .map((n) => n.replace(".finished.json", ""))
      .map((id) => {
        const lines = readProgress(ctx, id);
        assert.equal(lines.length, 1, id);
        assert.equal(JSON.parse(readFileSync(finishedPath(ctx, id), "utf8")).ok, false);
        return lines[0].line.message;
      })
      .sort();
    assert.deepEqual(messages, [
      `Automation job id 'again' was used before: '${progressPath(ctx, "again")}' already exists`,
      `Automation job id 'linked' was used before: '${progressPath(ctx, "linked")}' already exists`,
      "Automation job id 'twice' is given to more than one job in this launch",
    ]);
    assert.equal(readFileSync(progressPath(ctx, "again"), "utf8"), '{"type":"result","ok":true}\n');
    assert.equal(readFileSync(finishedPath(ctx, "again"), "utf8"), '{"finishedAt":1,"ok":true}');
    assert.equal(readFileSync(outside(), "utf8"), "not the app's\n");
    assert.equal(existsSync(finishedPath(ctx, "linked")), false);
  });
});
