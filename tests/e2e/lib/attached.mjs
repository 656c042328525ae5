// The app started by a test itself, under the run's display, and driven by a WebKitWebDriver
// of its own that attaches to the app's inspector address (`--target`) instead of starting
// the app. A session ends when the process executes another program (an update's restart),
// but the same driver attaches a new session to whatever copy listens on that address then,
// in the same process.

import { execFileSync, spawn } from "node:child_process";
import { mkdirSync, openSync, readFileSync, readdirSync } from "node:fs";
import { createServer } from "node:net";
import { join } from "node:path";
import { Session, WebDriver } from "selenium-webdriver";
import { Executor, HttpClient } from "selenium-webdriver/http/index.js";

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function freePort() {
  return new Promise((resolve, reject) => {
    const s = createServer().listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
    s.on("error", reject);
  });
}

// Every process in the session of `sid` (a leader this module started), then the leader.
function stopSession(sid) {
  let pids = [];
  try {
    pids = execFileSync("ps", ["-o", "pid=", "-s", String(sid)]).toString().split(/\s+/).filter(Boolean).map(Number);
  } catch {
    // No process left in the session.
  }
  for (const pid of pids) {
    try {
      process.kill(pid, "SIGKILL");
    } catch {
      // Already gone.
    }
  }
}

// The session id: the sixth field of /proc/<pid>/stat, counted from after the command's ")".
function sessionOf(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
  return Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[3]);
}

// The sessions of processes that name `dir` on their command line: the desktop bus and the
// accessibility bus the app's libraries start for it leave the app's session, but their
// addresses lie in the app's runtime folder.
function sessionsNaming(dir) {
  const sids = new Set();
  for (const pid of readdirSync("/proc").filter((n) => /^\d+$/.test(n))) {
    try {
      if (!readFileSync(`/proc/${pid}/cmdline`, "utf8").includes(dir)) continue;
      sids.add(sessionOf(pid));
    } catch {
      // Gone meanwhile.
    }
  }
  return [...sids];
}

/**
 * Starts `exe` with `args` in a folder of its own (`dir`: app data, XDG folders, a private
 * runtime folder so the single-instance gate stays on and meets nobody else) plus `env`.
 * Returns {pid, dataDir, log, connect(), cmdline(), stop()}.
 */
export async function launchAttached({ exe, args = [], env = {}, dir }) {
  for (const sub of ["data", "xdg/data", "xdg/cache", "xdg/config"]) mkdirSync(join(dir, sub), { recursive: true });
  mkdirSync(join(dir, "run"), { recursive: true, mode: 0o700 });
  const inspector = await freePort();
  const port = await freePort();
  const log = join(dir, "app.log");
  const out = openSync(log, "a");
  const appEnv = {
    PATH: process.env.PATH,
    HOME: process.env.HOME,
    DISPLAY: process.env.WENDELARK_E2E_DISPLAY,
    GDK_BACKEND: "x11",
    NO_AT_BRIDGE: "1",
    XDG_DATA_HOME: join(dir, "xdg/data"),
    XDG_CACHE_HOME: join(dir, "xdg/cache"),
    XDG_CONFIG_HOME: join(dir, "xdg/config"),
    XDG_RUNTIME_DIR: join(dir, "run"),
    WENDELARK_E2E_AUTOMATION: "1",
    WENDELARK_E2E_HEADLESS: process.env.WENDELARK_E2E_HEADLESS ?? "1",
    WENDELARK_APP_DATA_DIR: join(dir, "data"),
    WENDELARK_DEBUG_LOG: "1",
    WEBKIT_INSPECTOR_SERVER: `127.0.0.1:${inspector}`,
    ...env,
  };
  // Each in a session of its own, so stop() ends them and everything they started.
  const app = spawn(exe, args, { env: appEnv, stdio: ["ignore", out, out], detached: true });
  const driver = spawn("WebKitWebDriver", ["--host=127.0.0.1", `--port=${port}`, `--target=127.0.0.1:${inspector}`], {
    stdio: ["ignore", out, out],
    detached: true,
  });
  const stop = () => {
    stopSession(driver.pid);
    stopSession(app.pid);
    const own = sessionOf("self");
    for (const sid of sessionsNaming(dir)) if (sid > 1 && sid !== own) stopSession(sid);
  };
  process.once("exit", stop);
  const url = `http://127.0.0.1:${port}`;
  const sessions = [];

  /**
   * A new WebDriver session on the program that now listens on the inspector address. The
   * driver holds one session at a time, and one whose program was replaced stays counted
   * until it is ended: so the earlier sessions are ended first.
   */
  async function connect(deadlineMs = 60000) {
    for (const old of sessions.splice(0)) await old.quit().catch(() => {});
    const deadline = Date.now() + deadlineMs;
    let last;
    while (Date.now() < deadline) {
      try {
        const response = await fetch(`${url}/session`, {
          method: "POST",
          headers: { "Content-Type": "application/json; charset=utf-8" },
          body: JSON.stringify({ capabilities: { alwaysMatch: {} } }),
          signal: AbortSignal.timeout(Math.max(1000, deadline - Date.now())),
        });
        const value = (await response.json()).value ?? {};
        if (value.sessionId) {
          const session = new WebDriver(new Session(value.sessionId, value.capabilities), new Executor(new HttpClient(url)));
          await session.manage().setTimeouts({ script: 300000, pageLoad: 60000, implicit: 0 });
          sessions.push(session);
          return session;
        }
        last = `${value.error ?? response.status} ${value.message ?? ""}`;
      } catch (error) {
        last = error.message;
      }
      await sleep(250);
    }
    throw new Error(`no session on the app at 127.0.0.1:${inspector}: ${last}`);
  }

  return {
    pid: app.pid,
    dataDir: join(dir, "data"),
    log,
    connect,
    /** The command line the process runs now (after an exec, the new program's). */
    cmdline: () => readFileSync(`/proc/${app.pid}/cmdline`, "utf8").split("\0").slice(0, -1),
    alive: () => {
      try {
        process.kill(app.pid, 0);
        return true;
      } catch {
        return false;
      }
    },
    async stop() {
      for (const session of sessions) await session.quit().catch(() => {});
      stop();
      process.removeListener("exit", stop);
    },
  };
}
