// The command-line tool `wendelark` as a user runs it: the real build/wendelark, which checks
// its inputs, writes the job file, starts build/wendelark-desktop on the test display (or hands
// the job to the running app) and follows the job's progress; the files land on disk.

import assert from "node:assert/strict";
import { execFileSync, spawn, spawnSync } from "node:child_process";
import { createHash } from "node:crypto";
import { chmodSync, existsSync, mkdirSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from "node:fs";
import { basename, dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { describe, it } from "node:test";
import { By } from "selenium-webdriver";
import { env, invokeInPage, screenshot, startApp, stopApp, waitForPage } from "../lib/app.mjs";
import { makeAutomationContext, waitFor, wrapperFor, writeAppSettings, writeCollections } from "../lib/cli-driver.mjs";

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

/** A library with the mockup set Tees (three PSDs), designs cat.png and dog.png, the collection "Tees". */
function makeLibrary(ctx, { side = 500, count = 3 } = {}) {
  const set = join(ctx.library, "Mockups", "Tees");
  mkdirSync(set, { recursive: true });
  const kinds = ["plain", "perspective", "warped"];
  const names = [];
  for (let i = 0; i < count; i++) {
    const name = `shirt-${String(i + 1).padStart(2, "0")}.psd`;
    execFileSync(tool(), [join(set, name), String(side), kinds[i % kinds.length]]);
    names.push(name);
  }
  for (const folder of ["Designs", "Mockup images"]) mkdirSync(join(ctx.library, folder), { recursive: true });
  execFileSync(tool(), ["--design", join(ctx.designs, "cat.png"), "300", "360", "3"]);
  execFileSync(tool(), ["--design", join(ctx.designs, "dog.png"), "300", "360", "4"]);
  writeCollections(ctx, [
    { id: "tees", name: "Tees", psds: names.map((n) => `Tees/${n}`) },
    { id: "empty", name: "Empty", psds: [] },
  ]);
  writeAppSettings(ctx);
  return { set, names };
}

function filesUnder(root) {
  if (!existsSync(root)) return [];
  const out = [];
  const walk = (dir, prefix) => {
    for (const e of readdirSync(dir, { withFileTypes: true })) {
      if (e.isDirectory()) walk(join(dir, e.name), `${prefix}${e.name}/`);
      else out.push(`${prefix}${e.name}`);
    }
  };
  walk(root, "");
  return out.sort();
}

describe("wendelark render", () => {
  it("renders one design on a set of three PSDs: one JSON document matching the files; NDJSON passes the app's lines; a second run adds numbered copies", async () => {
    const ctx = makeAutomationContext("cli-render");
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
    const expected = names.map((n) => join(ctx.out, "cat", `Tees__${n.replace(/\.psd$/, "")}.jpg`));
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

  it("human mode: progress on standard error, the summary on standard output; a collection run reports its missing PSDs", async () => {
    const ctx = makeAutomationContext("cli-human");
    const { names } = makeLibrary(ctx, { count: 2 });
    writeCollections(ctx, [{ id: "tees", name: "Tees", psds: [...names.map((n) => `Tees/${n}`), "Tees/gone.psd"] }]);
    const run = await runCli(ctx, ["render", join(ctx.designs, "dog.png"), "--collection", "tees"]);
    assert.equal(run.code, 0, run.stderr);
    const out = run.stdout.trimEnd().split("\n");
    assert.equal(out[0], "Wendelark render: 2/2 succeeded");
    assert.equal(out[1], `Output: ${ctx.out}`);
    assert.deepEqual(out.slice(2).sort(), names.map((n) => `OK dog.png on ${n} -> ${join(ctx.out, "dog", `Tees__${n.replace(/\.psd$/, "")}.jpg`)}`));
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

  it("a job the app refuses ends with the app's code and sentence, and its files stay", async () => {
    const ctx = makeAutomationContext("cli-refusal");
    const { set } = makeLibrary(ctx, { count: 1 });
    // The set loses its PSDs between the tool's check and the app's run.
    const app = join(ctx.root, "empty-then-app.sh");
    writeFileSync(app, `#!/bin/sh\nrm -f '${set}'/*.psd\nexec '${env.app}' "$@"\n`);
    chmodSync(app, 0o755);
    const run = await runCli(ctx, ["render", join(ctx.designs, "cat.png"), "--set", "Tees", "--json"], { extraEnv: { WENDELARK_APP_EXE: app } });
    assert.equal(run.code, 3, run.stderr + run.stdout);
    const doc = JSON.parse(run.stdout);
    assert.equal(doc.code, "set-not-found");
    assert.match(doc.message, /^Mockup set ".*Tees" was not found in the library\.$/);
    const left = readdirSync(ctx.jobs).map((n) => n.replace(/^cli-[0-9a-f-]+/, "")).sort();
    assert.deepEqual(left, [".finished.json", ".json", ".progress.ndjson"]);
    assert.deepEqual(filesUnder(ctx.out), []);
  });
});
