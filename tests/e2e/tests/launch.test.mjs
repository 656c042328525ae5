// A second start hands its arguments to the running instance: the real executable, the real
// lock and socket in a private runtime folder per test, and the page of the first instance.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { chmodSync, existsSync, linkSync, mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import net from "node:net";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, describe, it } from "node:test";
import { env, inPage, invokeInPage, startApp, stopApp, waitForPage } from "../lib/app.mjs";
import { debugEvents, waitFor, wrapperFor } from "../lib/cli-driver.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const tools = join(here, "..", "tools");
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
let serial = 0;

/** A private runtime folder, app-data folder and opener log for one group of instances. */
function makeContext(name) {
  const root = join(env.tmpDir, "launch", `${name}-${process.pid}-${serial++}`);
  const ctx = {
    root,
    runtime: join(root, "runtime"),
    appData: join(root, "appdata"),
    openerLog: join(root, "opened.ndjson"),
  };
  mkdirSync(ctx.runtime, { recursive: true });
  chmodSync(ctx.runtime, 0o700);
  mkdirSync(ctx.appData, { recursive: true });
  ctx.socket = join(ctx.runtime, "com.wendelark.desktop-si.sock");
  ctx.env = {
    XDG_RUNTIME_DIR: ctx.runtime,
    WENDELARK_APP_DATA_DIR: ctx.appData,
    WENDELARK_TEST_OPENER_LOG: ctx.openerLog,
    WENDELARK_DEBUG_LOG: "1",
  };
  return ctx;
}

/** Starts the executable directly. Without `display` it has no display at all. */
function startDirect(ctx, args, { display = false, extraEnv = {} } = {}) {
  const childEnv = { ...process.env, ...ctx.env, GDK_BACKEND: "x11", WENDELARK_E2E_AUTOMATION: "", ...extraEnv };
  delete childEnv.WENDELARK_DISABLE_SINGLE_INSTANCE;
  if (display) childEnv.DISPLAY = process.env.WENDELARK_E2E_DISPLAY;
  else delete childEnv.DISPLAY;
  if (extraEnv.WENDELARK_DISABLE_SINGLE_INSTANCE) childEnv.WENDELARK_DISABLE_SINGLE_INSTANCE = extraEnv.WENDELARK_DISABLE_SINGLE_INSTANCE;
  const child = spawn(env.app, args, { env: childEnv, stdio: ["ignore", "ignore", "pipe"] });
  let stderr = "";
  child.stderr.on("data", (d) => (stderr += d));
  child.exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal, stderr })));
  return child;
}

/** A second start: it must hand over and end with code 0. */
async function handOver(ctx, args) {
  const result = await startDirect(ctx, args).exited;
  assert.equal(result.code, 0, `second start ended with ${result.code ?? result.signal}: ${result.stderr}`);
}

/** True once something accepts connections on the socket (the probe sends nothing). */
function listening(path) {
  return new Promise((resolve) => {
    const socket = net.connect(path);
    socket.on("connect", () => {
      socket.end();
      resolve(true);
    });
    socket.on("error", () => resolve(false));
  });
}

function windowCount(title) {
  const out = execFileSync("/usr/bin/python3", [join(tools, "count-windows.py"), title], {
    env: { ...process.env, DISPLAY: process.env.WENDELARK_E2E_DISPLAY },
  });
  return Number(String(out).trim());
}

describe("a second start while the first instance runs", () => {
  let ctx;
  let driver;

  before(async () => {
    ctx = makeContext("handoff");
    driver = await startApp({ binary: wrapperFor(ctx) });
    assert.equal(await waitForPage(driver), "main");
    // The page records the backend's events in order; the processing window leaves the
    // queue to the test.
    await inPage(
      driver,
      `async (t) => {
        localStorage.setItem("wendelark-e2e-hold-automation-queue", "1");
        window.__seenEvents = [];
        for (const name of ["launch-open-paths", "automation-jobs-updated"])
          t.listen(name, (e) => window.__seenEvents.push({ name, payload: e.payload }));
      }`,
    );
  });

  after(async () => {
    await stopApp(driver);
  });

  const takeEvents = async () =>
    (await inPage(driver, "async () => { const e = window.__seenEvents; window.__seenEvents = []; return e; }")).value;
  const waitForEvent = (name) =>
    waitFor(async () => {
      const seen = (await inPage(driver, "async () => window.__seenEvents")).value;
      return seen.some((e) => e.name === name);
    }, `the event ${name}`);

  it("--open hands over, exits 0 without touching a display, and the path reaches the page", async () => {
    const psd = join(ctx.root, "mockup one.psd");
    writeFileSync(psd, "not really a psd");
    await handOver(ctx, ["--open", psd, "--open", psd]);
    await waitForEvent("launch-open-paths");
    assert.deepEqual(await takeEvents(), [{ name: "launch-open-paths", payload: null }]);
    assert.deepEqual(await invokeInPage(driver, "take_pending_open_paths", {}), { value: [psd, psd] });
    assert.deepEqual(await invokeInPage(driver, "take_pending_open_paths", {}), { value: [] });
    const forwarded = debugEvents(ctx, "single-instance.forwarded").at(-1);
    assert.deepEqual(forwarded.payload, {
      args: [env.app, "--open", psd, "--open", psd],
      automationWindow: false,
      jobs: 0,
      mainWindow: true,
      openPaths: 2,
    });
    assert.deepEqual(await driver.getAllWindowHandles().then((h) => h.length), 1);
  });

  it("--run-job queues the job, announces it and opens only the processing window", async () => {
    const jobs = join(ctx.appData, "automation", "jobs");
    mkdirSync(jobs, { recursive: true });
    const good = join(jobs, "e2e-job-1.json");
    writeFileSync(good, JSON.stringify({ id: "e2e-job-1", kind: "import", inputs: ["/not/there.psd"], target: "mockup-psds" }));
    const broken = join(jobs, "broken-job.json");
    writeFileSync(broken, '{"id":"x","kind":"render"} trailing');
    await handOver(ctx, ["--run-job", good]);
    await handOver(ctx, ["--run-job", broken]);
    await waitFor(
      async () => debugEvents(ctx, "single-instance.forwarded").filter((e) => e.payload.automationWindow).length === 2,
      "two forwarded job launches",
    );
    await waitForEvent("automation-jobs-updated");
    // Key order is checked in the page: the driver does not keep it.
    const reply = await inPage(
      driver,
      `async (t) => {
        const jobs = await t.invoke("take_automation_jobs", {});
        return { jobs, keys: jobs.map((j) => Object.keys(j).join(",")) };
      }`,
    );
    assert.deepEqual(reply.value.keys, [
      "id,kind,source,inputs,collection,target,sets,formatId,outputRoot",
      "id,kind,source,inputs,collection,target,sets,formatId,outputRoot,error",
    ]);
    reply.value = reply.value.jobs;
    assert.deepEqual(reply.value[0], {
      id: "e2e-job-1",
      kind: "import",
      source: "cli",
      inputs: ["/not/there.psd"],
      collection: null,
      target: "mockup-psds",
      sets: null,
      formatId: null,
      outputRoot: null,
    });
    assert.equal(reply.value[1].id, "broken-job");
    assert.match(reply.value[1].error, /^Invalid job file '.*broken-job\.json': trailing characters at line 1 column 28$/);
    for (const e of debugEvents(ctx, "single-instance.forwarded").slice(-2)) {
      assert.equal(e.payload.mainWindow, false);
      assert.equal(e.payload.automationWindow, true);
    }
    assert.equal((await takeEvents()).every((e) => e.name === "automation-jobs-updated"), true);
    // The processing window now exists beside main.
    await waitFor(async () => (await driver.getAllWindowHandles()).length === 2, "the processing window");
  });

  it("context-menu launches merge while queued; the retired --run-slot is an error job", async () => {
    const designs = join(ctx.root, "designs");
    mkdirSync(join(designs, "one"), { recursive: true });
    mkdirSync(join(designs, "two"), { recursive: true });
    writeFileSync(join(designs, "one", "a.png"), "x");
    writeFileSync(join(designs, "two", "b.png"), "x");
    writeFileSync(join(designs, "two", "notes.txt"), "x");
    await handOver(ctx, ["--run-collection", "tote-bags", join(designs, "one")]);
    await handOver(ctx, ["--run-collection", "tote-bags", join(designs, "two")]);
    await handOver(ctx, ["--add-to-library", "mockup-psds", "/x/a.psd"]);
    await handOver(ctx, ["--add-to-library", "mockup-psds", "/x/b.psd", "--add-to-library", "design-images", "/x/c.png"]);
    await handOver(ctx, ["--run-slot", "c", "/x/d.png"]);
    await handOver(ctx, ["--run-collection", "bad id", "/x"]);
    await waitFor(async () => debugEvents(ctx, "single-instance.forwarded").length >= 9, "six more forwarded launches");
    const jobs = (await invokeInPage(driver, "take_automation_jobs", {})).value;
    const summary = jobs.map((j) => [j.kind, j.source, j.collection, j.target, j.inputs, j.error ?? null]);
    assert.deepEqual(summary, [
      ["render", "explorer", "tote-bags", null, [join(designs, "one", "a.png"), join(designs, "two", "b.png")], null],
      ["import", "explorer", null, "mockup-psds", ["/x/a.psd", "/x/b.psd"], null],
      ["import", "explorer", null, "design-images", ["/x/c.png"], null],
      [
        "render",
        "explorer",
        null,
        null,
        [],
        '"Render with Set C" no longer exists: mockup sets A-D were replaced by collections. Open Wendelark once to refresh the right-click menu, then use Render with > <collection> (collections are managed in Library > Mockup PSDs).',
      ],
    ]);
    for (const j of jobs) assert.match(j.id, /^explorer-\d+-\d+$/);
  });

  it("several second starts at once each hand over, one after the other", async () => {
    const paths = [1, 2, 3, 4, 5, 6].map((n) => `/at/once/${n}.psd`);
    await Promise.all(paths.map((p) => handOver(ctx, ["--open", p])));
    await waitFor(
      async () => debugEvents(ctx, "single-instance.forwarded").filter((e) => e.payload.args[2]?.startsWith("/at/once/")).length === 6,
      "six forwarded launches",
    );
    await waitFor(async () => {
      const seen = (await inPage(driver, "async () => window.__seenEvents")).value;
      return seen.filter((e) => e.name === "launch-open-paths").length === 6;
    }, "six launch-open-paths events");
    await takeEvents();
    const taken = (await invokeInPage(driver, "take_pending_open_paths", {})).value;
    assert.deepEqual([...taken].sort(), paths);
  });

  it("the listener survives silent, garbage and huge clients and serves the next start", async () => {
    const silent = net.connect(ctx.socket);
    await new Promise((r) => silent.on("connect", r));
    const garbage = net.connect(ctx.socket, () => garbage.end("not json at all"));
    const huge = net.connect(ctx.socket, () => huge.end(Buffer.alloc(12 * 1024 * 1024, 0x5b)));
    huge.on("error", () => {}); // the listener stops reading at its limit
    const before = debugEvents(ctx, "single-instance.forwarded").length;
    await handOver(ctx, ["--open", "/after/bad/clients.psd"]);
    silent.destroy();
    await waitFor(async () => debugEvents(ctx, "single-instance.forwarded").length > before, "the good start");
    const errors = debugEvents(ctx, "single-instance.payload-error").map((e) => e.payload);
    assert.ok(errors.some((p) => p.bytes === 0), JSON.stringify(errors));
    assert.ok(errors.some((p) => p.bytes === 15), JSON.stringify(errors));
    assert.ok(errors.some((p) => p.bytes === 8 * 1024 * 1024 && /longer than/.test(p.error)), JSON.stringify(errors));
    assert.deepEqual(await invokeInPage(driver, "take_pending_open_paths", {}), { value: ["/after/bad/clients.psd"] });
    assert.equal(debugEvents(ctx, "single-instance.listener-error").length, 0);
  });

  it("a client of another user is refused unread and the next start is still served", async (t) => {
    if (process.getuid() !== 0) return t.skip("needs root to act as another user");
    // A second name for the socket where everybody may reach it, and the socket opened to
    // everybody: only the peer check stands in the way.
    const open = join("/tmp", `wendelark-peer-${process.pid}.sock`);
    rmSync(open, { force: true });
    linkSync(ctx.socket, open);
    chmodSync(open, 0o777);
    try {
      const client = `import socket; s = socket.socket(socket.AF_UNIX); s.connect(${JSON.stringify(open)})\ntry:\n    s.sendall(b'["x","--open","/from/another/user.psd"]')\nexcept OSError:\n    pass  # refused: the listener may close before the write\ns.close()`;
      execFileSync("setpriv", ["--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3", "-c", client]);
    } finally {
      chmodSync(open, 0o600);
      rmSync(open, { force: true });
    }
    await waitFor(async () => debugEvents(ctx, "single-instance.client-refused").length > 0, "the refusal");
    assert.deepEqual(debugEvents(ctx, "single-instance.client-refused")[0].payload, { uid: 65534 });
    await handOver(ctx, ["--open", "/from/me.psd"]);
    await waitForEvent("launch-open-paths");
    await takeEvents();
    assert.deepEqual(await invokeInPage(driver, "take_pending_open_paths", {}), { value: ["/from/me.psd"] });
  });

  it("open_url hands only http and https links to the opener, trimmed, case kept", async () => {
    const cases = [
      ["  HTTPS://Example.com/Path  ", null],
      ["mailto:someone@example.com", "Only http and https links can be opened"],
      ["http:/", "Only http and https links can be opened"],
      ["ftp://example.com", "Only http and https links can be opened"],
      ["", "Only http and https links can be opened"],
    ];
    for (const [url, rejected] of cases) {
      const reply = await invokeInPage(driver, "open_url", { url });
      assert.deepEqual(reply, rejected ? { rejected } : { value: null }, url);
    }
    assert.deepEqual(await invokeInPage(driver, "reveal_path", { path: "/tmp/some file.png" }), { value: null });
    const lines = readFileSync(ctx.openerLog, "utf8").trim().split("\n").map((l) => JSON.parse(l));
    assert.deepEqual(lines, [
      { op: "open_url", target: "HTTPS://Example.com/Path" },
      { op: "reveal_path", target: "/tmp/some file.png" },
    ]);
  });
});

describe("instances coming and going", () => {
  it("a start during the first instance's start-up hands over once the listener is up", async () => {
    const ctx = makeContext("early");
    const first = startDirect(ctx, [], { display: true, extraEnv: { WENDELARK_E2E_HEADLESS: "1" } });
    try {
      const lock = join(ctx.runtime, "com.wendelark.desktop-si.lock");
      // Once the first holds the lock (flock -n fails), start the second at once.
      await waitFor(async () => {
        try {
          execFileSync("flock", ["-n", lock, "true"]);
          return false;
        } catch {
          return true;
        }
      }, "the first instance's lock");
      await handOver(ctx, ["--open", "/early.psd"]);
      await waitFor(async () => debugEvents(ctx, "single-instance.forwarded").length === 1, "the forwarded launch");
      assert.deepEqual(debugEvents(ctx, "single-instance.forwarded")[0].payload.args.slice(1), ["--open", "/early.psd"]);
      assert.equal(first.exitCode, null);
    } finally {
      first.kill("SIGKILL");
    }
  });

  it("after kill -9 of the first instance the next start is the first at once, despite the stale socket", async () => {
    const ctx = makeContext("killed");
    const first = startDirect(ctx, [], { display: true, extraEnv: { WENDELARK_E2E_HEADLESS: "1" } });
    await waitFor(() => listening(ctx.socket), "the first listener");
    first.kill("SIGKILL");
    await first.exited;
    assert.ok(existsSync(ctx.socket), "the dead instance's socket file stays behind");
    const next = startDirect(ctx, [], { display: true, extraEnv: { WENDELARK_E2E_HEADLESS: "1" } });
    try {
      await waitFor(() => listening(ctx.socket), "the new first instance's listener");
      assert.equal(next.exitCode, null, "the next start must not have handed over to nobody");
      await handOver(ctx, ["--open", "/after-kill.psd"]);
      await waitFor(
        async () => debugEvents(ctx, "single-instance.forwarded").some((e) => e.payload.args.includes("/after-kill.psd")),
        "the launch forwarded to the new first instance",
      );
    } finally {
      next.kill("SIGKILL");
    }
  });

  it("WENDELARK_DISABLE_SINGLE_INSTANCE=1 lets two instances run side by side", async () => {
    const ctx = makeContext("side-by-side");
    const title = "Wendelark";
    const before = windowCount(title);
    const off = { WENDELARK_DISABLE_SINGLE_INSTANCE: "1" };
    const a = startDirect(ctx, [], { display: true, extraEnv: off });
    const b = startDirect(ctx, [], { display: true, extraEnv: off });
    try {
      await waitFor(async () => windowCount(title) === before + 2, "two windows");
      assert.equal(a.exitCode, null);
      assert.equal(b.exitCode, null);
      assert.equal(existsSync(ctx.socket), false, "no listener when the gate is off");
    } finally {
      a.kill("SIGKILL");
      b.kill("SIGKILL");
    }
  });
});
