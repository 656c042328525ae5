// The command-line tool `wendelark` as a user runs it: the real build/wendelark, which checks
// its inputs, writes the job file, starts build/wendelark-desktop on the test display (or hands
// the job to the running app) and follows the job's progress; the files land on disk.

import assert from "node:assert/strict";
import { execFileSync, spawn, spawnSync } from "node:child_process";
import { createHash } from "node:crypto";
import { chmodSync, existsSync, mkdirSync, readFileSync, readdirSync, readlinkSync, realpathSync, statSync, writeFileSync } from "node:fs";
import { basename, dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { describe, it } from "node:test";
import { By } from "selenium-webdriver";
import { env, invokeInPage, screenshot, startApp, stopApp, waitForPage } from "../lib/app.mjs";
import { filesUnder, makeAutomationContext, makeShirtSet, waitFor, wrapperFor, writeAppSettings, writeCollections } from "../lib/cli-driver.mjs";

const repo = resolve(dirname(fileURLToPath(import.meta.url)), "../../..");
const cliExe = () => join(dirname(env.app), "wendelark");
const tool = () => join(dirname(env.app), "make_mockup");
const sha = (path) => createHash("sha256").update(readFileSync(path)).digest("hex");

/** The environment the tool runs in: the context's folders, the app under test on the test display. */
function cliEnv(ctx, extra = {}) {
  const out = {
    ...process.env,
    ...ctx.env,
    WENDELARK_APP_EXE: env.app,
    WENDELARK_E2E_HEADLESS: "1",
    GDK_BACKEND: "x11",
    DISPLAY: process.env.WENDELARK_E2E_DISPLAY,
    ...extra,
  };
  delete out.WENDELARK_DISABLE_SINGLE_INSTANCE;
  delete out.WENDELARK_E2E_AUTOMATION;
  return out;
}

/** Runs the tool to its end; answers its exit code and both outputs. */
function runCli(ctx, args, { extraEnv = {}, cwd = ctx.root, exe = cliExe() } = {}) {
  return new Promise((resolvePromise) => {
    const child = spawn(exe, args, { env: cliEnv(ctx, extraEnv), cwd, stdio: ["ignore", "pipe", "pipe"] });
    let stdout = "";
    let stderr = "";
    child.stdout.on("data", (d) => (stdout += d));
    child.stderr.on("data", (d) => (stderr += d));
    child.on("exit", (code, signal) => resolvePromise({ code, signal, stdout, stderr }));
  });
}

/** Ends the apps the tool started for this context (they run in sessions of their own). */
function endApps(ctx) {
  for (const pid of processesWith(`WENDELARK_APP_DATA_DIR=${ctx.appData}\0`, "environ")) {
    try {
      process.kill(pid, "SIGTERM");
    } catch {
      // already gone
    }
  }
}

/** The tool reads the stores with the app closed: the session's app (and anything of it left) ends first. */
async function appsEnded(ctx) {
  endApps(ctx);
  await waitFor(async () => processesWith(`WENDELARK_APP_DATA_DIR=${ctx.appData}\0`, "environ").length === 0, "the app to end");
}

/** A library with the mockup set Tees (three PSDs), designs cat.png and dog.png, the collection "Tees". */
function makeLibrary(ctx, { side = 500, count = 3 } = {}) {
  for (const folder of ["Designs", "Mockup images"]) mkdirSync(join(ctx.library, folder), { recursive: true });
  const { set, names } = makeShirtSet(ctx, "Tees", { side, count });
  writeCollections(ctx, [
    { id: "tees", name: "Tees", psds: names.map((n) => `Tees/${n}`) },
    { id: "empty", name: "Empty", psds: [] },
  ]);
  writeAppSettings(ctx);
  return { set, names };
}

describe("wendelark render", () => {
  it("renders one design on a set of three PSDs: one JSON document matching the files; NDJSON passes the app's lines; a second run adds numbered copies", async (t) => {
    const ctx = makeAutomationContext("cli-render");
    t.after(() => endApps(ctx));
    const { set, names } = makeLibrary(ctx);
    const design = join(ctx.designs, "cat.png");

    const first = await runCli(ctx, ["render", design, "--set", "Tees", "--json"]);
    assert.equal(first.code, 0, first.stderr + first.stdout);
    const doc = JSON.parse(first.stdout);
    assert.deepEqual(Object.keys(doc), [
      "ok", "command", "jobId", "collection", "sets", "formatId", "formatSource", "outputRoot", "outputMode",
      "outputSubfolder", "total", "succeeded", "failed", "files", "failures", "missing",
    ]);
    assert.equal(doc.ok, true);
    assert.equal(doc.command, "render");
    assert.match(doc.jobId, /^cli-\d+-\d+-[0-9a-f]{8}$/);
    assert.equal(doc.collection, null);
    assert.deepEqual(doc.sets, [{ name: "Tees", path: set }]);
    assert.deepEqual([doc.formatId, doc.formatSource, doc.outputRoot, doc.outputMode, doc.outputSubfolder], ["etsy-jpg-300", "default", ctx.out, "default", null]);
    assert.deepEqual([doc.total, doc.succeeded, doc.failed], [3, 3, 0]);
    assert.deepEqual(doc.failures, []);
    assert.deepEqual(doc.missing, []);
    const expected = names.map((n) => join(ctx.out, "cat", `tees__${n.replace(/\.psd$/, "")}.jpg`));
    assert.deepEqual(doc.files.map((f) => f.outputPath).sort(), expected);
    for (const f of doc.files) {
      assert.deepEqual(Object.keys(f), ["inputPath", "templatePath", "outputPath", "ok"]);
      assert.equal(f.inputPath, design);
      assert.equal(f.ok, true);
      assert.ok(statSync(f.outputPath).size > 0, f.outputPath);
    }
    assert.deepEqual(filesUnder(ctx.out), expected.map((p) => p.slice(ctx.out.length + 1)));
    // A successful run takes its job files with it.
    assert.deepEqual(readdirSync(ctx.jobs), []);
    const before = Object.fromEntries(expected.map((p) => [p, sha(p)]));

    const second = await runCli(ctx, ["render", design, "--set", "Tees", "--progress-json"], { extraEnv: { WENDELARK_KEEP_JOB_FILES: "1" } });
    assert.equal(second.code, 0, second.stderr);
    const progress = readdirSync(ctx.jobs).filter((n) => n.endsWith(".progress.ndjson"));
    assert.equal(progress.length, 1);
    assert.equal(second.stdout, readFileSync(join(ctx.jobs, progress[0]), "utf8"));
    const lines = second.stdout.trimEnd().split("\n").map((l) => JSON.parse(l));
    assert.deepEqual(lines[0], { type: "progress", phase: "discovered", total: 3 });
    const result = lines.at(-1);
    assert.equal(result.type, "result");
    assert.equal(result.ok, true);
    const copies = result.files.map((f) => f.outputPath).sort();
    assert.deepEqual(copies, expected.map((p) => p.replace(/\.jpg$/, "-2.jpg")));
    for (const [path, hash] of Object.entries(before)) assert.equal(sha(path), hash, `${path} was replaced`);
    assert.equal(filesUnder(ctx.out).length, 6);
  });

  it("human mode: progress on standard error, the summary on standard output; a collection run reports its missing PSDs", async (t) => {
    const ctx = makeAutomationContext("cli-human");
    t.after(() => endApps(ctx));
    const { names } = makeLibrary(ctx, { count: 2 });
    writeCollections(ctx, [{ id: "tees", name: "Tees", psds: [...names.map((n) => `Tees/${n}`), "Tees/gone.psd"] }]);
    const run = await runCli(ctx, ["render", join(ctx.designs, "dog.png"), "--collection", "tees"]);
    assert.equal(run.code, 0, run.stderr);
    const out = run.stdout.trimEnd().split("\n");
    assert.equal(out[0], "Wendelark render: 2/2 succeeded");
    assert.equal(out[1], `Output: ${ctx.out}`);
    assert.deepEqual(out.slice(2).sort(), names.map((n) => `OK dog.png on ${n} -> ${join(ctx.out, "dog", `tees__${n.replace(/\.psd$/, "")}.jpg`)}`));
    assert.match(run.stderr, /^\[1\/2\] Rendering dog\.png on shirt-0[12]\.psd$/m);
    assert.match(run.stderr, /^\[2\/2\] Done dog\.png on shirt-0[12]\.psd$/m);
    assert.ok(run.stderr.includes(`SKIPPED ${join(ctx.library, "Mockups", "Tees", "gone.psd")}: no longer in the library`), run.stderr);
  });
});

describe("inputs the tool refuses before the app is involved", () => {
  it("each documented case ends with its exit code, its error code and one sentence, and writes no job file", async () => {
    const ctx = makeAutomationContext("cli-refused");
    makeLibrary(ctx, { count: 1 });
    const design = join(ctx.designs, "cat.png");
    const psd = join(ctx.library, "Mockups", "Tees", "shirt-01.psd");
    const textOnly = join(ctx.root, "notes");
    mkdirSync(textOnly, { recursive: true });
    writeFileSync(join(textOnly, "readme.txt"), "no designs here");
    writeFileSync(join(ctx.root, "a-file"), "in the way");
    const cases = [
      { args: ["render", design, "--collection", "Hats"], exit: 3, code: "collection-not-found", text: /Collection "Hats" was not found; available collections: "Tees", "Empty"\./ },
      { args: ["render", design, "--collection", "empty"], exit: 3, code: "collection-empty", text: /Collection "Empty" has no PSDs/ },
      { args: ["render", design, "--set", "Mugs"], exit: 3, code: "set-not-found", text: /Mockup set "Mugs" was not found in the library; available sets: "Tees"\./ },
      { args: ["render", design, "--set", "Tees", "--format", "tiff-9000"], exit: 3, code: "format-not-found", text: /Export format "tiff-9000" was not found/ },
      { args: ["render", join(ctx.root, "missing.png"), "--set", "Tees"], exit: 3, code: "input-not-found", text: /missing\.png' does not exist/ },
      { args: ["render", psd, "--set", "Tees"], exit: 2, code: "invalid-args", text: /is a PSD mockup, not a design image: add mockups with `wendelark import`/ },
      { args: ["render", textOnly, "--set", "Tees"], exit: 3, code: "no-design-images", text: /No design images/ },
      { args: ["render", design, "--set", "Tees", "--output", join(ctx.root, "a-file", "out")], exit: 3, code: "output-root-missing", text: /Cannot create the output folder/ },
      { args: ["render", design], exit: 2, code: "invalid-args", text: /Choose a target/ },
      { args: ["render", design, "--set", "Tees", "--bogus"], exit: 2, code: "invalid-args", text: /Unknown option '--bogus'/ },
      { args: ["import", join(ctx.root, "missing.psd")], exit: 3, code: "input-not-found", text: /does not exist/ },
      { args: ["library", "add", design, "--to", "posters"], exit: 2, code: "invalid-args", text: /library add needs --to mockup-images, mockup-psds or design-images/ },
      { settings: { outputRoot: "" }, args: ["render", design, "--set", "Tees"], exit: 3, code: "output-root-missing", text: /Choose a default output root in Settings › Folders first\./ },
      { settings: { libraryRoot: "" }, args: ["render", design, "--set", "Tees"], exit: 3, code: "library-root-missing", text: /No library root is set/ },
      { settings: { libraryRoot: "" }, args: ["import", design], exit: 3, code: "library-root-missing", text: /No library root is set/ },
      { collections: "{ not json", args: ["render", design, "--collection", "Tees"], exit: 1, code: "collections-unreadable", text: /collections\.json is not valid JSON/ },
      { collections: "{ not json", args: ["collections", "list"], exit: 1, code: "collections-unreadable", text: /collections\.json is not valid JSON/ },
      { extraEnv: { WENDELARK_APP_EXE: join(ctx.root, "no-such-app") }, args: ["render", design, "--set", "Tees"], exit: 5, code: "app-not-found", text: /was not found at .*no-such-app/ },
    ];
    const collectionsText = readFileSync(join(ctx.library, "collections.json"), "utf8");
    for (const c of cases) {
      writeAppSettings(ctx, c.settings ?? {});
      writeFileSync(join(ctx.library, "collections.json"), c.collections ?? collectionsText);
      for (const json of [false, true]) {
        const run = await runCli(ctx, json ? [...c.args, "--json"] : c.args, { extraEnv: c.extraEnv });
        const label = `${c.args.join(" ")}${json ? " --json" : ""}`;
        assert.equal(run.code, c.exit, `${label}: ${run.stderr}${run.stdout}`);
        if (json) {
          const doc = JSON.parse(run.stdout);
          assert.deepEqual(Object.keys(doc), ["ok", "code", "message"], label);
          assert.equal(doc.ok, false, label);
          assert.equal(doc.code, c.code, label);
          assert.match(doc.message, c.text, label);
        } else {
          assert.equal(run.stdout, "", label);
          const lines = run.stderr.trimEnd().split("\n");
          assert.equal(lines.length, 1, `${label}: ${run.stderr}`);
          assert.match(lines[0], /^wendelark: /, label);
          assert.match(lines[0], c.text, label);
        }
        assert.deepEqual(existsSync(ctx.jobs) ? readdirSync(ctx.jobs) : [], [], `${label} wrote a job file`);
      }
    }
  });

  it("an app that never answers: exit 5 after the wait limit, the job cancelled and kept", async () => {
    const ctx = makeAutomationContext("cli-silent");
    makeLibrary(ctx, { count: 1 });
    const silent = join(ctx.root, "silent-app");
    writeFileSync(silent, "#!/bin/sh\nexit 0\n");
    chmodSync(silent, 0o755);
    const run = await runCli(ctx, ["render", join(ctx.designs, "cat.png"), "--set", "Tees", "--json"], {
      extraEnv: { WENDELARK_APP_EXE: silent, WENDELARK_APP_WAIT_MS: "800" },
    });
    assert.equal(run.code, 5, run.stderr);
    const doc = JSON.parse(run.stdout);
    assert.equal(doc.code, "app-timeout");
    assert.match(doc.message, /did not start the job within 800 ms \(WENDELARK_APP_WAIT_MS\); the job was cancelled\./);
    const left = readdirSync(ctx.jobs).sort();
    assert.equal(left.length, 2, left.join());
    assert.ok(left[0].endsWith(".cancel") && left[1].endsWith(".json"), left.join());
    assert.deepEqual(filesUnder(ctx.out), []);
  });

  it("a job the app refuses ends with the app's code and sentence, and its files stay", async (t) => {
    const ctx = makeAutomationContext("cli-refusal");
    t.after(() => endApps(ctx));
    const { set } = makeLibrary(ctx, { count: 1 });
    // The set loses its PSDs between the tool's check and the app's run.
    const app = join(ctx.root, "empty-then-app.sh");
    writeFileSync(app, `#!/bin/sh\nrm -f '${set}'/*.psd\nexec '${env.app}' "$@"\n`);
    chmodSync(app, 0o755);
    const run = await runCli(ctx, ["render", join(ctx.designs, "cat.png"), "--set", "Tees", "--json"], { extraEnv: { WENDELARK_APP_EXE: app } });
    assert.equal(run.code, 1, run.stderr + run.stdout);
    assert.deepEqual(JSON.parse(run.stdout), { ok: false, code: "no-inputs", message: 'Mockup set "Tees" has no PSD files.' });
    const left = readdirSync(ctx.jobs).map((n) => n.replace(/^cli-[0-9a-f-]+/, "")).sort();
    assert.deepEqual(left, [".finished.json", ".json", ".progress.ndjson"]);
    assert.deepEqual(filesUnder(ctx.out), []);
  });
});

/** Processes whose command line holds `text` (the app started for one job names its job file). */
function processesWith(text, what = "cmdline") {
  const out = [];
  for (const pid of readdirSync("/proc").filter((n) => /^\d+$/.test(n))) {
    try {
      if (readFileSync(`/proc/${pid}/${what}`, "utf8").includes(text)) out.push(Number(pid));
    } catch {
      // gone meanwhile
    }
  }
  return out;
}

describe("Ctrl+C during a render", () => {
  it("exits 130, the app stops the job, and the files already written stay", async (t) => {
    const ctx = makeAutomationContext("cli-interrupt");
    t.after(() => endApps(ctx));
    const count = 20;
    makeLibrary(ctx, { side: 3200, count });
    const child = spawn(cliExe(), ["render", join(ctx.designs, "cat.png"), "--set", "Tees", "--progress-json"], {
      env: cliEnv(ctx),
      cwd: ctx.root,
      stdio: ["ignore", "pipe", "pipe"],
    });
    let stdout = "";
    let stderr = "";
    let sent = false;
    child.stderr.on("data", (d) => (stderr += d));
    child.stdout.on("data", (d) => {
      stdout += d;
      // The first file done: ask the tool to stop, as a terminal's Ctrl+C does.
      if (!sent && stdout.split("\n").some((l) => l.includes('"phase":"finish-file"') && l.includes('"ok":true'))) {
        sent = true;
        child.kill("SIGINT");
      }
    });
    const exited = await new Promise((r) => child.on("exit", (code, signal) => r({ code, signal })));
    assert.equal(sent, true, stderr);
    assert.deepEqual(exited, { code: 130, signal: null }, stderr);
    const lines = stdout.trimEnd().split("\n").map((l) => JSON.parse(l));
    assert.deepEqual(lines.at(-1), { type: "error", ok: false, code: "interrupted", message: "Cancelled with Ctrl+C; files written before stay." });

    // The job's files stay; the app confirms with its cancelled line and a finished marker.
    const id = readdirSync(ctx.jobs).find((n) => n.endsWith(".json") && !n.endsWith(".finished.json")).replace(/\.json$/, "");
    const finished = join(ctx.jobs, `${id}.finished.json`);
    await waitFor(async () => existsSync(finished), "the finished marker");
    assert.equal(JSON.parse(readFileSync(finished, "utf8")).ok, false);
    const progress = readFileSync(join(ctx.jobs, `${id}.progress.ndjson`), "utf8").trimEnd().split("\n");
    assert.deepEqual(JSON.parse(progress.at(-1)), { type: "error", ok: false, code: "cancelled", message: "Cancelled." });
    const written = filesUnder(ctx.out);
    assert.ok(written.length >= 1 && written.length < count, written.join());
    for (const f of written) assert.ok(statSync(join(ctx.out, f)).size > 0, f);
  });
});

describe("import, library add and the read-only commands with the app", () => {
  it("import and library add copy into the library as the Library page does, skip present files, list ignored ones, and the walls show them at once", async (t) => {
    const ctx = makeAutomationContext("cli-import");
    t.after(() => endApps(ctx));
    for (const folder of ["Mockups", "Designs", "Mockup images"]) mkdirSync(join(ctx.library, folder), { recursive: true });
    writeAppSettings(ctx);
    const incoming = join(ctx.root, "incoming");
    mkdirSync(incoming, { recursive: true });
    execFileSync(tool(), [join(incoming, "front.psd"), "400", "plain"]);
    execFileSync(tool(), ["--design", join(incoming, "shirt.png"), "200", "240", "5"]);
    const backgrounds = join(ctx.root, "backgrounds");
    mkdirSync(backgrounds, { recursive: true });
    execFileSync(tool(), ["--design", join(backgrounds, "wall.png"), "200", "200", "6"]);
    execFileSync(tool(), [join(backgrounds, "stray.psd"), "300", "plain"]);

    const driver = await startApp({ binary: wrapperFor(ctx) });
    let relative;
    try {
      assert.equal(await waitForPage(driver), "main");
      const count = (id) => driver.executeScript(`return document.querySelector('[data-testid="${id}"]')?.textContent`);
      const show = async (id) => {
        await driver.wait(async () => driver.executeScript(`return !!document.querySelector('[data-testid="nav-library-${id}"]')`), 20000);
        await driver.executeScript(`document.querySelector('[data-testid="nav-library-${id}"]').click()`);
      };
      await show("designs");
      await waitFor(async () => (await count("library-designs-count")) === "0", "an empty Designs wall");

      const first = await runCli(ctx, ["import", incoming, "--json"]);
      assert.equal(first.code, 0, first.stderr + first.stdout);
      const doc = JSON.parse(first.stdout);
      assert.deepEqual(Object.keys(doc), ["ok", "command", "jobId", "total", "imported", "skipped", "failed", "files", "failures"]);
      assert.deepEqual([doc.ok, doc.command, doc.total, doc.imported, doc.skipped, doc.failed], [true, "import", 2, 2, 0, 0]);
      const copied = Object.fromEntries(doc.files.map((f) => [basename(f.inputPath), f]));
      assert.equal(copied["front.psd"].target, "mockups");
      assert.equal(copied["shirt.png"].target, "designs");
      for (const f of doc.files) assert.equal(readFileSync(f.outputPath).equals(readFileSync(f.inputPath)), true, f.outputPath);
      assert.ok(copied["front.psd"].outputPath.startsWith(join(ctx.library, "Mockups") + "/"));
      assert.ok(copied["shirt.png"].outputPath.startsWith(join(ctx.library, "Designs") + "/"));
      // The running app took the job and its walls show the files without a refresh.
      await waitFor(async () => (await count("library-designs-count")) === "1", "the design on the wall");
      await show("mockups");
      await waitFor(async () => (await count("library-mockups-count")) === "1", "the PSD on the wall");

      const again = await runCli(ctx, ["import", incoming]);
      assert.equal(again.code, 0, again.stderr);
      const out = again.stdout.trimEnd().split("\n");
      assert.equal(out[0], "Wendelark import: 0 imported, 2 already in library, 0 failed");
      assert.deepEqual(out.slice(1).sort(), [
        `Already in library ${join(incoming, "front.psd")} -> ${copied["front.psd"].outputPath}`,
        `Already in library ${join(incoming, "shirt.png")} -> ${copied["shirt.png"].outputPath}`,
      ]);
      assert.equal(filesUnder(join(ctx.library, "Designs")).length, 1);

      const add = await runCli(ctx, ["library", "add", backgrounds, "--to", "mockup-images", "--json"]);
      assert.equal(add.code, 0, add.stderr + add.stdout);
      const added = JSON.parse(add.stdout);
      assert.equal(added.command, "library add");
      assert.equal(added.target, "mockup-images");
      assert.deepEqual([added.imported, added.skipped, added.failed], [1, 0, 0]);
      assert.equal(added.files[0].target, "mockup-images");
      assert.ok(added.files[0].outputPath.startsWith(join(ctx.library, "Mockup images") + "/"));
      assert.deepEqual(added.ignored.map((i) => i.inputPath), [join(backgrounds, "stray.psd")]);
      assert.equal(filesUnder(join(ctx.library, "Mockups")).length, 1);
      await show("mockup-images");
      await waitFor(async () => (await count("library-mockup-images-count")) === "1", "the image on the Mockup images wall");
      await screenshot(driver, "cli-library-add-mockup-images");
      // Human mode names the ignored file on standard error.
      const human = await runCli(ctx, ["library", "add", backgrounds, "--to", "mockup-images"]);
      assert.equal(human.code, 0, human.stderr);
      assert.match(human.stderr, new RegExp(`^IGNORED ${join(backgrounds, "stray.psd").replace(/[.*+?^${}()|[\]\\]/g, "\\$&")}: `, "m"));
      assert.match(human.stdout, /^Wendelark library add: 0 imported, 1 already in library, 0 failed$/m);

      // Stores as the app writes them, read by the tool with the app closed.
      const presets = [
        { id: "shop-png", name: "Shop PNG", extension: "png", dpi: 72, sizeMode: "mockup-original", compression: "none", pastingMode: "contentFit", alignment: "center" },
        { id: "web-jpg", name: "Web JPG", extension: "jpg", dpi: 72, sizeMode: "mockup-original", compression: "high", pastingMode: "contentFit", alignment: "center" },
      ];
      assert.ok((await invokeInPage(driver, "write_export_formats", { presets })).value === null);
      const settings = (await invokeInPage(driver, "read_settings", {})).value;
      assert.ok((await invokeInPage(driver, "write_settings", { settings: { ...settings, defaultExportFormatId: "web-jpg" } })).value === null);
      relative = copied["front.psd"].outputPath.slice(join(ctx.library, "Mockups").length + 1);
      const collections = { version: 1, collections: [{ id: "c-1", name: "Fronts", psds: [relative, "Gone/old.psd"] }] };
      await invokeInPage(driver, "write_library_collections", { libraryRoot: ctx.library, json: JSON.stringify(collections, null, 2) });
    } finally {
      await stopApp(driver);
    }
    await appsEnded(ctx);

    const formats = JSON.parse((await runCli(ctx, ["formats", "list", "--json"])).stdout);
    assert.deepEqual([formats.source, formats.defaultFormatId], ["file", "web-jpg"]);
    assert.deepEqual(formats.formats.map((f) => [f.id, f.name, f.extension, f.isDefault]), [
      ["shop-png", "Shop PNG", "png", false],
      ["web-jpg", "Web JPG", "jpg", true],
    ]);
    const library = JSON.parse((await runCli(ctx, ["library", "list", "--json"])).stdout);
    assert.deepEqual([library.libraryRoot, library.mockupsRoot, library.designsRoot], [ctx.library, join(ctx.library, "Mockups"), join(ctx.library, "Designs")]);
    assert.deepEqual(library.mockups.flatMap((s) => s.psdFiles.map((f) => f.path)), [join(ctx.library, "Mockups", relative)]);
    assert.deepEqual(library.designs.flatMap((s) => s.designFiles.map((f) => f.name)), ["shirt.png"]);
    const listed = JSON.parse((await runCli(ctx, ["collections", "list", "--json"])).stdout);
    assert.deepEqual(listed.collections, [
      {
        id: "c-1",
        name: "Fronts",
        psds: [
          { path: relative, absolutePath: join(ctx.library, "Mockups", relative), present: true },
          { path: "Gone/old.psd", absolutePath: join(ctx.library, "Mockups", "Gone", "old.psd"), present: false },
        ],
      },
    ]);
  });
});

describe("wendelark settings", () => {
  it("lists, reads and changes the shared settings with the app closed; a bad key or value names what is valid and leaves the file untouched", async () => {
    const ctx = makeAutomationContext("cli-settings");
    const file = join(ctx.appData, "automation-settings.json");
    const set = await runCli(ctx, ["settings", "set", "explorer.autoClose=false", "output.mode=subfolder", "output.subfolder=renders", "--json"]);
    assert.equal(set.code, 0, set.stderr);
    const stored = JSON.parse(readFileSync(file, "utf8"));
    assert.deepEqual(Object.keys(stored), ["version", "explorer", "output", "syncedAt"]);
    assert.deepEqual(stored.explorer, { enabled: false, autoClose: false });
    assert.deepEqual(stored.output, { mode: "subfolder", customPath: null, subfolder: "renders" });
    const list = JSON.parse((await runCli(ctx, ["settings", "list", "--json"])).stdout);
    assert.deepEqual(list.settings.map((s) => s.key), ["explorer.enabled", "explorer.autoClose", "output.mode", "output.customPath", "output.subfolder"]);
    assert.deepEqual(Object.keys(list.settings[0]), ["key", "scope", "type", "defaultValue", "value", "isDefault", "writable", "description", "readOnlyReason"]);
    assert.deepEqual(list.settings.map((s) => [s.value, s.isDefault, s.writable]), [
      [false, true, false],
      [false, false, true],
      ["subfolder", false, true],
      [null, true, true],
      ["renders", false, true],
    ]);
    assert.equal((await runCli(ctx, ["settings", "get", "output.subfolder"])).stdout, "renders\n");
    const bytes = readFileSync(file);
    const refused = [
      [["settings", "get", "explorer.auto"], "wendelark: Unknown setting: explorer.auto. Valid keys: explorer.enabled, explorer.autoClose, output.mode, output.customPath, output.subfolder"],
      [["settings", "set", "output.mode=custom", "explorer.autoClose=maybe"], "wendelark: explorer.autoClose must be one of: true, false"],
      [["settings", "set", "explorer.enabled=true"], /^wendelark: explorer\.enabled cannot be changed from the CLI\./],
      [["settings", "unset", "explorer.enabled"], /^wendelark: explorer\.enabled cannot be changed from the CLI\./],
      [["settings", "set", "output.subfolder=a/b"], 'wendelark: output.subfolder: Use one folder name, without \\ / : * ? " < > |.'],
      [["settings", "set", "output.mode"], /^wendelark: Expected key=value, got 'output\.mode'/],
    ];
    for (const [args, text] of refused) {
      const run = await runCli(ctx, args);
      assert.equal(run.code, 2, args.join(" "));
      if (typeof text === "string") assert.equal(run.stderr.trimEnd(), text);
      else assert.match(run.stderr.trimEnd(), text);
      assert.ok(readFileSync(file).equals(bytes), `${args.join(" ")} changed the file`);
    }
    const rel = await runCli(ctx, ["settings", "set", "output.mode=custom", "output.customPath=renders/out"], { cwd: ctx.root });
    assert.equal(rel.code, 0, rel.stderr);
    assert.equal(JSON.parse(readFileSync(file, "utf8")).output.customPath, join(ctx.root, "renders", "out"));
    assert.equal((await runCli(ctx, ["settings", "unset", "output.mode"])).code, 0);
    assert.equal(JSON.parse(readFileSync(file, "utf8")).output.mode, "default");
    // A file the user broke is reported, and only reset replaces it.
    writeFileSync(file, "{ broken");
    const broken = await runCli(ctx, ["settings", "list", "--json"]);
    assert.equal(broken.code, 1);
    assert.equal(JSON.parse(broken.stdout).code, "settings-unreadable");
    assert.equal(readFileSync(file, "utf8"), "{ broken");
    assert.equal((await runCli(ctx, ["settings", "reset"])).code, 0);
    assert.deepEqual(JSON.parse(readFileSync(file, "utf8")).output, { mode: "default", customPath: null, subfolder: "mockups" });
    // No app was started for any of it.
    assert.equal(existsSync(ctx.jobs) ? readdirSync(ctx.jobs).length : 0, 0);
    assert.equal(existsSync(join(ctx.appData, "logs")), false);
  });

  it("docs prints the compiled-in text byte for byte, and its JSON form carries its sha256", async () => {
    const ctx = makeAutomationContext("cli-docs");
    const docs = readFileSync(join(repo, "src/automation/cli-docs.md"), "utf8");
    assert.equal((await runCli(ctx, ["docs"])).stdout, docs);
    const doc = JSON.parse((await runCli(ctx, ["docs", "--json"])).stdout);
    assert.deepEqual(Object.keys(doc), ["sha256", "markdown"]);
    assert.equal(doc.markdown, docs);
    assert.equal(doc.sha256, createHash("sha256").update(docs).digest("hex"));
    assert.equal((await runCli(ctx, ["--version"])).stdout, "wendelark 0.1.87\n");
    const help = await runCli(ctx, ["--help"]);
    assert.equal(help.code, 0);
    const synopsis = docs.split("## Commands")[1].split("```")[1].split("\n").slice(1).filter(Boolean);
    assert.equal(synopsis.length, 15);
    for (const line of synopsis) assert.ok(help.stdout.includes(`  ${line}\n`), line);
  });
});

describe("installed", () => {
  it("scripts/install puts wendelark on DIR/bin; the switch writes menus that name the stable path; scripts/uninstall leaves nothing", async () => {
    const ctx = makeAutomationContext("cli-install");
    for (const folder of ["Mockups", "Designs", "Mockup images"]) mkdirSync(join(ctx.library, folder), { recursive: true });
    writeCollections(ctx, [{ id: "tees", name: "Tees", psds: [] }]);
    writeAppSettings(ctx);
    mkdirSync(join(ctx.root, "prefix"), { recursive: true });
    const prefix = realpathSync(join(ctx.root, "prefix"));
    const scriptEnv = { ...process.env, ...ctx.env };
    execFileSync(join(repo, "scripts/install"), ["--prefix", prefix, "--no-build", "--build-dir", dirname(env.app)], { env: scriptEnv, stdio: "pipe" });
    const bin = join(prefix, "bin", "wendelark");
    assert.equal(readlinkSync(bin), "../lib/wendelark/current/wendelark");
    assert.equal(execFileSync(bin, ["--version"], { encoding: "utf8" }), "wendelark 0.1.87\n");
    const versions = readdirSync(join(prefix, "lib/wendelark/versions"));
    assert.equal(versions.length, 1);
    assert.deepEqual(readdirSync(join(prefix, "lib/wendelark/versions", versions[0])).sort(), ["wendelark", "wendelark-desktop"]);

    const stable = join(prefix, "lib/wendelark/current/wendelark-desktop");
    const wrapper = join(ctx.root, "start-installed.sh");
    writeFileSync(wrapper, readFileSync(wrapperFor(ctx), "utf8").replace(`'${env.app}'`, `'${join(prefix, "bin/wendelark-desktop")}'`));
    chmodSync(wrapper, 0o755);
    const dataHome = ctx.env.XDG_DATA_HOME;
    const configHome = ctx.env.XDG_CONFIG_HOME;
    const driver = await startApp({ binary: wrapper });
    try {
      assert.equal(await waitForPage(driver), "main");
      const locations = (await invokeInPage(driver, "get_automation_file_locations", {})).value;
      assert.equal(locations.cliExePath, join(prefix, "lib/wendelark/current/wendelark"));
      await driver.executeScript("arguments[0].click()", await driver.findElement(By.css('[data-testid="nav-settings"]')));
      const section = await waitFor(async () => (await driver.findElements(By.css('[data-testid="automation-settings"][data-state="ready"]')))[0], "the section");
      await driver.executeScript("arguments[0].scrollIntoView()", section);
      const pill = () => driver.findElement(By.css('[data-testid="automation-explorer-status"]')).getAttribute("textContent");
      await waitFor(async () => (await pill()) === "Not installed", "the pill before");
      await driver.executeScript("arguments[0].click()", await driver.findElement(By.css('[data-testid="automation-explorer-enabled"]')));
      await waitFor(async () => (await pill()) === "Installed", "the Installed pill");
      await screenshot(driver, "cli-installed-switch-on");
    } finally {
      await stopApp(driver);
    }
    await appsEnded(ctx);

    const menus = {
      nautilus: join(dataHome, "nautilus/scripts/Wendelark/Render with/Tees"),
      dolphin: join(dataHome, "kio/servicemenus/com.wendelark.desktop-image.desktop"),
      nemoAction: join(dataHome, "nemo/actions/com.wendelark.desktop-image-render-001.nemo_action"),
      nemoScript: join(dataHome, "nemo/actions/com.wendelark.desktop-scripts/image-render-001.sh"),
      caja: join(configHome, "caja/scripts/Wendelark/Render with/Tees"),
      openWith: join(dataHome, "applications/com.wendelark.desktop-open.desktop"),
    };
    for (const [name, path] of Object.entries(menus)) {
      const text = readFileSync(path, "utf8");
      assert.ok(!text.includes("/versions/"), `${name} names a version folder:\n${text}`);
      if (name !== "nemoAction") assert.ok(text.includes(stable), `${name} does not name ${stable}:\n${text}`);
    }
    assert.ok(readFileSync(menus.nemoAction, "utf8").includes(`Exec='${menus.nemoScript}' %F`));
    for (const file of [menus.openWith, ...["folder", "image", "psd"].map((k) => join(dataHome, `kio/servicemenus/com.wendelark.desktop-${k}.desktop`))]) {
      const check = spawnSync("desktop-file-validate", [file], { encoding: "utf8" });
      assert.equal(check.status, 0, `${file}: ${check.stdout}${check.stderr}`);
    }

    execFileSync(join(repo, "scripts/uninstall"), ["--prefix", prefix], { env: scriptEnv, stdio: "pipe" });
    assert.equal(existsSync(join(prefix, "lib/wendelark")), false);
    assert.deepEqual(readdirSync(join(prefix, "bin")), []);
    for (const path of Object.values(menus)) assert.equal(existsSync(path), false, path);
    assert.deepEqual(existsSync(join(dataHome, "nemo/actions")) ? readdirSync(join(dataHome, "nemo/actions")) : [], []);
    assert.deepEqual(readdirSync(join(dataHome, "kio/servicemenus")), []);
    assert.equal(existsSync(join(configHome, "caja/scripts/Wendelark")), false);
  });
});
