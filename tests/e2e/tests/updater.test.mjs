// The updater end to end: an install made with scripts/install in a temporary prefix, the
// installed executable started from it, a local HTTPS release server (certificate and
// minisign keys made here), and the shell's update button as the user clicks it: the
// refusals leave the install as it was; a newer signed release is downloaded, checked,
// installed and relaunched, and the relaunched copy shows the new version.

import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { execFileSync } from "node:child_process";
import { existsSync, lstatSync, mkdirSync, readFileSync, readdirSync, readlinkSync, realpathSync } from "node:fs";
import { dirname, join, relative } from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, describe, it } from "node:test";
import { env, inPage, readDebugEvents, screenshot } from "../lib/app.mjs";
import { launchAttached } from "../lib/attached.mjs";
import {
  MANIFEST_PATH,
  endlessManifest,
  generateKey,
  makeCertificate,
  makeRelease,
  manifest,
  manifestSignature,
  pubkeySetting,
  respond,
  startReleaseServer,
} from "../lib/releases.mjs";

const repo = join(dirname(fileURLToPath(import.meta.url)), "..", "..", "..");
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const BUTTON = '[data-testid="update-check"]';

/** Every file and link under `dir` with its bytes' hash or its target. */
function snapshot(dir) {
  const out = {};
  const walk = (d) => {
    for (const name of readdirSync(d)) {
      const path = join(d, name);
      const stat = lstatSync(path);
      if (stat.isSymbolicLink()) out[relative(dir, path)] = "-> " + readlinkSync(path);
      else if (stat.isDirectory()) walk(path);
      else out[relative(dir, path)] = createHash("sha256").update(readFileSync(path)).digest("hex");
    }
  };
  walk(dir);
  return out;
}

async function until(what, check, deadlineMs = 60000) {
  const deadline = Date.now() + deadlineMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
}

describe("updater", () => {
  const dir = join(env.tmpDir, "updater");
  const prefix = join(dir, "prefix");
  const lib = join(prefix, "lib", "wendelark");
  const openPath = join(dir, "relaunch-check.png");
  const key = generateKey();
  let server, app, driver, pkg, tls;
  let gate = null;

  const button = () =>
    driver.executeScript(`const b = document.querySelector(arguments[0]); return b && { state: b.dataset.state, label: b.getAttribute("aria-label"), disabled: b.disabled };`, BUTTON);
  const untilButton = (state) => until(`the update button in state ${state}`, async () => ((await button())?.state === state ? button() : null));
  // A click where the user would click: the centre of the button, in the web view's pixels.
  const clickButton = async () => {
    const p = await driver.executeScript(
      `const r = document.querySelector(arguments[0]).getBoundingClientRect(); const z = window.outerWidth / window.innerWidth;
       return { x: Math.round((r.left + r.width / 2) * z), y: Math.round((r.top + r.height / 2) * z) };`,
      BUTTON,
    );
    await driver.actions().move({ x: p.x, y: p.y }).click().perform();
  };
  const events = (name) => readDebugEvents(app.dataDir, name);
  const nextEvent = async (name, seen) => (await until(name, () => events(name).length > seen && events(name)))[seen].payload;
  // A route that answers only once the test opens the gate, so a passing state can be seen.
  const held = (route) => async (req, res) => {
    await new Promise((resolve) => (gate = resolve));
    gate = null;
    respond(req, res, route);
  };
  const openGate = async (what) => (await until(what, () => gate))();
  const release = (signer, version = "0.1.88") => manifest({ version, url: `${server.base}/wendelark-${version}.tar.gz`, signature: manifestSignature(signer, pkg) });
  const shellLoaded = () =>
    until("the shell", () => driver.executeScript(`return !document.querySelector(".shell-loading") && !!document.querySelector('[data-testid="status-version"]')`));

  before(async () => {
    mkdirSync(dir, { recursive: true });
    execFileSync(join(repo, "scripts", "install"), ["--prefix", prefix, "--no-build", "--build-dir", dirname(env.app)], { stdio: "ignore" });
    tls = makeCertificate(join(dir, "tls"));
    pkg = makeRelease(dir, env.app, "0.1.87", "0.1.88");
    server = await startReleaseServer(tls);
    server.serve({ [MANIFEST_PATH]: { status: 204 } });
    app = await launchAttached({
      exe: join(prefix, "bin", "wendelark-desktop"),
      args: [openPath],
      dir: join(dir, "run"),
      env: {
        WENDELARK_E2E_UPDATER_ENDPOINT: server.manifestUrl,
        WENDELARK_E2E_UPDATER_PUBKEY: pubkeySetting(key),
        WENDELARK_E2E_UPDATER_CA: tls.cert,
      },
    });
    driver = await app.connect();
    await shellLoaded();
    // The check at start found nothing (204) and leaves the button as it was.
    await nextEvent("updater.check.current", 0);
    assert.deepEqual(await button(), { state: "idle", label: "Updates: Updates", disabled: false });
  });
  after(async () => {
    await app?.stop();
    await server?.close();
  });

  it("shows checking, then up to date or a failed check, for an equal version, a 204, a body that is not a manifest and a 100 MB manifest; nothing changes", async () => {
    const installed = snapshot(lib);
    assert.equal(installed["current"], "-> versions/0.1.87");
    const cases = [
      { name: "an equal version", manifest: () => release(key, "0.1.87"), shows: "current", label: "Up to date" },
      { name: "a 204 answer", manifest: () => ({ status: 204 }), shows: "current", label: "Up to date" },
      {
        name: "a body that is not a manifest",
        manifest: () => ({ body: "<html><body>Service moved</body></html>", type: "text/html" }),
        shows: "failed",
        label: "Check failed",
        error: "Could not check for updates: the answer of the update server is not a release manifest.",
      },
      {
        name: "a 100 MB manifest",
        manifest: () => endlessManifest(100 << 20),
        shows: "failed",
        label: "Check failed",
        error: "Could not check for updates: the release manifest is larger than 1 MiB.",
      },
    ];
    for (const c of cases) {
      const failures = events("updater.check.failed").length;
      // The manifest waits for the test, so "Checking…" is seen.
      server.serve({ [MANIFEST_PATH]: held(c.manifest()) });
      await clickButton();
      assert.deepEqual(await untilButton("checking"), { state: "checking", label: "Updates: Checking…", disabled: false }, c.name);
      await openGate("the manifest request");
      assert.deepEqual(await untilButton(c.shows), { state: c.shows, label: `Updates: ${c.label}`, disabled: false }, c.name);
      if (c.error) assert.deepEqual(await nextEvent("updater.check.failed", failures), { source: "manual", error: c.error }, c.name);
      assert.deepEqual(snapshot(lib), installed, `${c.name}: the install is as it was`);
    }
  });

  it("offers a release signed with another key, shows installing, refuses it and offers a retry; nothing changes", async () => {
    const installed = snapshot(lib);
    const impostor = generateKey();
    const failures = events("updater.install.failed").length;
    server.serve({ [MANIFEST_PATH]: release(impostor), "/wendelark-0.1.88.tar.gz": held(pkg) });
    await clickButton();
    assert.deepEqual(await untilButton("available"), { state: "available", label: "Updates: Update to v0.1.88", disabled: false });
    assert.equal(await driver.executeScript(`return document.querySelector(arguments[0]).classList.contains("update-available")`, BUTTON), true);
    await screenshot(driver, "updater-available");
    await clickButton();
    // The package waits for the test, so "Installing update…" is seen, and the button is shut.
    assert.deepEqual(await untilButton("installing"), { state: "installing", label: "Updates: Installing update…", disabled: true });
    await screenshot(driver, "updater-installing");
    await openGate("the package request");
    const failed = await nextEvent("updater.install.failed", failures);
    assert.equal(failed.version, "0.1.88");
    assert.match(failed.error, /^The update was signed with another key \(key id [0-9A-F]{16}, expected [0-9A-F]{16}\), so it was not installed\.$/);
    assert.deepEqual(await untilButton("available"), { state: "available", label: "Updates: Retry update v0.1.88", disabled: false });
    await screenshot(driver, "updater-retry");
    assert.deepEqual(snapshot(lib), installed);

    // Another key that claims our key id: the signature itself does not hold.
    server.serve({ [MANIFEST_PATH]: release({ ...impostor, keyId: key.keyId }), "/wendelark-0.1.88.tar.gz": pkg });
    const refused = await inPage(driver, "async (t) => { const o = await t.invoke('plugin:updater|check', {}); return await t.invoke('plugin:updater|download_and_install', { rid: o.rid }); }");
    assert.deepEqual(refused, { rejected: "The update's signature does not match the package, so the update was not installed." });
    assert.deepEqual(snapshot(lib), installed);
    assert.deepEqual(readdirSync(lib).sort(), ["current", "install.json", "versions"], "no download is left behind");
  });

  it("installs a newer signed release and relaunches it with the same arguments; the relaunched copy shows the new version", async () => {
    assert.deepEqual(app.cmdline(), [join(prefix, "bin", "wendelark-desktop"), openPath]);
    const checksBefore = events("updater.check.current").length;
    const current = join(realpathSync(lib), "current", "wendelark-desktop");
    server.serve({ [MANIFEST_PATH]: release(key), "/wendelark-0.1.88.tar.gz": pkg });
    // The refused offer stays on the button ("Retry update v0.1.88"); a fresh check finds the
    // signed one, which the button's install then takes as the newest offer of that version.
    assert.equal((await button()).label, "Updates: Retry update v0.1.88");
    const offer = await inPage(driver, "async (t) => await t.invoke('plugin:updater|check', {})");
    assert.equal(offer.value.version, "0.1.88");
    assert.equal(offer.value.currentVersion, "0.1.87");
    await clickButton();
    // The restart replaces the program in the same process: this session ends with it.
    await until("the relaunch", () => app.alive() && app.cmdline()[0] === current);
    assert.deepEqual(app.cmdline(), [current, openPath], "relaunched with the same arguments");
    assert.equal(readlinkSync(join(lib, "current")), "versions/0.1.88");
    assert.equal(
      createHash("sha256").update(readFileSync(join(lib, "versions", "0.1.88", "wendelark-desktop"))).digest("hex"),
      createHash("sha256").update(readFileSync(join(dir, "release-0.1.88", "wendelark-desktop"))).digest("hex"),
      "the installed executable is the package's",
    );
    assert.ok(existsSync(join(lib, "versions", "0.1.87", "wendelark-desktop")), "the version replaced is kept");

    driver = await app.connect();
    await shellLoaded();
    assert.equal(await driver.executeScript(`return document.querySelector('[data-testid="status-version"]').textContent`), "v0.1.88");
    assert.deepEqual(await inPage(driver, "async (t) => await t.invoke('plugin:app|version', {})"), { value: "0.1.88" });
    assert.equal((await driver.getCapabilities()).get("browserVersion"), "0.1.88", "the version the app reports to its driver");
    // The relaunched copy's own check finds the release it runs: up to date when asked.
    await until("the relaunched copy's first check", () => events("updater.check.current").length > checksBefore);
    await clickButton();
    assert.deepEqual(await untilButton("current"), { state: "current", label: "Updates: Up to date", disabled: false });
    await screenshot(driver, "updater-relaunched");
  });
});
