// Plays the companion command-line tool: writes <id>.json into the jobs folder, starts the
// executable with --run-job, follows <id>.progress.ndjson, creates <id>.cancel and reads the
// finished marker. Each context has its own app data, runtime folder (single-instance socket),
// XDG folders, library and output folder.

import { execFileSync, spawn } from "node:child_process";
import { chmodSync, existsSync, mkdirSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { env, readDebugEvents, waitUntil } from "./app.mjs";

export const debugEvents = (ctx, name) => readDebugEvents(ctx.appData, name);
export { waitUntil as waitFor };

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
let serial = 0;

export function makeAutomationContext(name) {
  const root = join(env.tmpDir, "automation", `${name}-${process.pid}-${serial++}`);
  rmSync(root, { recursive: true, force: true });
  const ctx = {
    root,
    runtime: join(root, "runtime"),
    appData: join(root, "appdata"),
    library: join(root, "Library"),
    out: join(root, "out"),
    designs: join(root, "designs"),
  };
  for (const dir of [ctx.runtime, ctx.appData, ctx.library, ctx.out, ctx.designs]) mkdirSync(dir, { recursive: true });
  chmodSync(ctx.runtime, 0o700);
  ctx.jobs = join(ctx.appData, "automation", "jobs");
  mkdirSync(ctx.jobs, { recursive: true });
  ctx.env = {
    XDG_RUNTIME_DIR: ctx.runtime,
    XDG_DATA_HOME: join(root, "xdg-data"),
    XDG_CONFIG_HOME: join(root, "xdg-config"),
    XDG_CACHE_HOME: join(root, "xdg-cache"),
    WENDELARK_APP_DATA_DIR: ctx.appData,
    WENDELARK_DEBUG_LOG: "1",
  };
  return ctx;
}

// The make_mockup tool built beside the app.
const tool = () => join(dirname(env.app), "make_mockup");

/**
 * A mockup set `Mockups/<name>` of `count` PSDs shirt-01.psd… (plain, perspective and warped in
 * turn) and the designs cat.png and dog.png in the context's designs folder.
 */
export function makeShirtSet(ctx, name, { side, count }) {
  const set = join(ctx.library, "Mockups", name);
  mkdirSync(set, { recursive: true });
  const kinds = ["plain", "perspective", "warped"];
  const names = [];
  for (let i = 0; i < count; i++) {
    const file = `shirt-${String(i + 1).padStart(2, "0")}.psd`;
    execFileSync(tool(), [join(set, file), String(side), kinds[i % kinds.length]]);
    names.push(file);
  }
  execFileSync(tool(), ["--design", join(ctx.designs, "cat.png"), "300", "360", "3"]);
  execFileSync(tool(), ["--design", join(ctx.designs, "dog.png"), "300", "360", "4"]);
  return { set, names };
}

/** Every file below `root`, as sorted relative paths; none when it does not exist. */
export function filesUnder(root) {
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

/** The app's settings.json: the library and output folders, the rest at their defaults. */
export function writeAppSettings(ctx, extra = {}) {
  const settings = {
    libraryRoot: ctx.library,
    settingsVersion: 2,
    outputRoot: ctx.out,
    defaultExportFormatId: "etsy-jpg-300",
    renderConcurrency: "auto",
    previewQuality: "fast",
    ...extra,
  };
  writeFileSync(join(ctx.appData, "settings.json"), JSON.stringify(settings, null, 2));
}

export function writeAutomationSettings(ctx, settings) {
  writeFileSync(join(ctx.appData, "automation-settings.json"), JSON.stringify(settings, null, 2));
}

export function writeCollections(ctx, collections) {
  writeFileSync(join(ctx.library, "collections.json"), JSON.stringify({ version: 1, collections }, null, 2));
}

/** <id>.json as the tool writes it; answers the job file's path. */
export function writeJob(ctx, job) {
  const path = join(ctx.jobs, `${job.id}.json`);
  writeFileSync(path, JSON.stringify({ source: "cli", createdAt: new Date().toISOString(), cliPid: process.pid, ...job }));
  return path;
}

export const progressPath = (ctx, id) => join(ctx.jobs, `${id}.progress.ndjson`);
export const finishedPath = (ctx, id) => join(ctx.jobs, `${id}.finished.json`);
export const cancelPath = (ctx, id) => join(ctx.jobs, `${id}.cancel`);

/**
 * The lines written so far, as text (member order kept) and parsed. Only lines ended by their
 * line feed count: the tail after the last one may still be being written, as the tool knows.
 */
export function readProgress(ctx, id) {
  const file = progressPath(ctx, id);
  if (!existsSync(file)) return [];
  const complete = readFileSync(file, "utf8").split("\n").slice(0, -1);
  return complete.filter((line) => line !== "").map((text) => ({ text, line: JSON.parse(text) }));
}

/**
 * Follows a job until its finished marker appears: `onLine` sees each new line once, in order.
 * Answers the lines and the marker.
 */
export async function followJob(ctx, id, { onLine = () => {}, deadlineMs = 120000 } = {}) {
  const deadline = Date.now() + deadlineMs;
  let seen = 0;
  for (;;) {
    const done = existsSync(finishedPath(ctx, id));
    const lines = readProgress(ctx, id);
    for (; seen < lines.length; seen++) await onLine(lines[seen].line, seen);
    if (done) return { lines: readProgress(ctx, id), finished: JSON.parse(readFileSync(finishedPath(ctx, id), "utf8")) };
    if (Date.now() > deadline) throw new Error(`job ${id} did not finish; lines so far: ${lines.map((l) => l.text).join("\n")}`);
    await sleep(40);
  }
}

/** A script the WebDriver starts in place of the app: the single-instance gate on, the context's folders. */
export function wrapperFor(ctx) {
  const path = join(ctx.root, "start-app.sh");
  const exports = Object.entries(ctx.env)
    .map(([k, v]) => `export ${k}='${v}'`)
    .join("\n");
  writeFileSync(path, `#!/bin/sh\nunset WENDELARK_DISABLE_SINGLE_INSTANCE\n${exports}\nexec '${env.app}' "$@"\n`);
  chmodSync(path, 0o755);
  return path;
}

/** Starts the executable itself on the test display, as the tool does; `exited` resolves with its end. */
export function startExecutable(ctx, args, extraEnv = {}) {
  const childEnv = { ...process.env, ...ctx.env, GDK_BACKEND: "x11", DISPLAY: process.env.WENDELARK_E2E_DISPLAY, ...extraEnv };
  delete childEnv.WENDELARK_DISABLE_SINGLE_INSTANCE;
  delete childEnv.WENDELARK_E2E_AUTOMATION;
  const child = spawn(env.app, args, { env: childEnv, stdio: ["ignore", "ignore", "pipe"] });
  let stderr = "";
  child.stderr.on("data", (d) => (stderr += d));
  child.exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal, stderr })));
  return child;
}

/** Stops a started executable when it is still running. */
export async function stopExecutable(child) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  child.kill("SIGTERM");
  await child.exited;
}

