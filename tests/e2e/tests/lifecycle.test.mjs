// The process's own life, outside WebDriver: the app is started directly on the test display.
import { spawn, execFileSync } from "node:child_process";
import { mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, dirname } from "node:path";
import { fileURLToPath } from "node:url";
import { test } from "node:test";
import assert from "node:assert/strict";

const here = dirname(fileURLToPath(import.meta.url));
const closeWindow = join(here, "..", "tools", "close-window.py");
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function startDirect(extraEnv = {}) {
  const appData = mkdtempSync(join(tmpdir(), "wendelark-life-"));
  const child = spawn(process.env.WENDELARK_E2E_APP, [], {
    env: {
      ...process.env,
      DISPLAY: process.env.WENDELARK_E2E_DISPLAY,
      GDK_BACKEND: "x11",
      WENDELARK_APP_DATA_DIR: appData,
      WENDELARK_DISABLE_SINGLE_INSTANCE: "1",
      WENDELARK_E2E_AUTOMATION: "",
      ...extraEnv,
    },
    stdio: ["ignore", "ignore", "pipe"],
  });
  let stderr = "";
  child.stderr.on("data", (d) => (stderr += d));
  const exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal, stderr })));
  return { child, exited };
}

async function closeWhenShown(title, deadlineMs = 20000) {
  const deadline = Date.now() + deadlineMs;
  for (;;) {
    try {
      execFileSync("/usr/bin/python3", [closeWindow, title], {
        env: { ...process.env, DISPLAY: process.env.WENDELARK_E2E_DISPLAY },
        stdio: "ignore",
      });
      return;
    } catch {
      if (Date.now() > deadline) throw new Error(`no window titled ${title} appeared`);
      await sleep(200);
    }
  }
}

test("closing the last window ends the process with code 0", async () => {
  const { child, exited } = startDirect();
  try {
    await sleep(1500); // let the page load before closing
    await closeWhenShown("Wendelark");
    const result = await Promise.race([exited, sleep(15000).then(() => null)]);
    assert.ok(result, "the process did not end after its last window closed");
    assert.equal(result.code, 0, result.stderr);
  } finally {
    child.kill("SIGKILL");
  }
});

test("a configuration that cannot be built ends the process with code 101 and one line", async () => {
  const { exited } = startDirect({ WENDELARK_TEST_FAIL_CONFIG: "1" });
  const result = await exited;
  assert.equal(result.code, 101);
  assert.equal(result.stderr.trim().split("\n").length, 1, result.stderr);
});
