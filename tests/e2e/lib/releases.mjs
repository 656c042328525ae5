// A local release server for the updater: HTTPS on 127.0.0.1 with a certificate made at test
// time, releases packed from the built executable and signed with throw-away minisign keys.

import { execFileSync } from "node:child_process";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { createServer } from "node:https";
import { join } from "node:path";
import { generateKey, manifestSignature, pubkeySetting } from "../../../scripts/minisign.mjs";

export { generateKey, manifestSignature, pubkeySetting };

export const MANIFEST_PATH = "/apps/updates/dev/latest.json";

/** A self-signed certificate for 127.0.0.1 (it is its own trust anchor): {key, cert} paths. */
export function makeCertificate(dir) {
  mkdirSync(dir, { recursive: true });
  const key = join(dir, "server.key");
  const cert = join(dir, "server.crt");
  execFileSync(
    "openssl",
    ["req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
     "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost", "-keyout", key, "-out", cert],
    { stdio: "ignore" },
  );
  return { key, cert };
}

/**
 * Packs `exe` as release `version` (a .tar.gz holding wendelark-desktop). The version text
 * of the executable's identity is swapped in place, so the new version must have the same
 * length as the current one. Returns the package bytes.
 */
export function makeRelease(dir, exe, current, version) {
  if (version.length !== current.length) throw new Error(`${version} and ${current} differ in length`);
  const stage = join(dir, `release-${version}`);
  mkdirSync(stage, { recursive: true });
  const bytes = readFileSync(exe);
  const from = Buffer.from(current + "\0");
  let count = 0;
  for (let at = bytes.indexOf(from); at >= 0; at = bytes.indexOf(from, at + from.length), count++) {
    bytes.write(version, at, "latin1");
  }
  if (count !== 1) throw new Error(`expected one version text ${current} in ${exe}, found ${count}`);
  writeFileSync(join(stage, "wendelark-desktop"), bytes, { mode: 0o755 });
  const archive = join(dir, `wendelark-${version}.tar.gz`);
  execFileSync("tar", ["-czf", archive, "-C", stage, "wendelark-desktop"]);
  return readFileSync(archive);
}

/** Answers `req` with a route: a Buffer or string (200), {status, body, type}, or a function (req, res). */
export function respond(req, res, route) {
  if (typeof route === "function") return route(req, res);
  if (route === undefined) return res.writeHead(404).end();
  const answer = Buffer.isBuffer(route) || typeof route === "string" ? { body: route } : route;
  res.writeHead(answer.status ?? 200, answer.body === undefined ? {} : { "Content-Type": answer.type ?? "application/octet-stream" });
  res.end(answer.body);
}

/** An HTTPS server on 127.0.0.1 that answers each path with its route (see respond); others 404. */
export async function startReleaseServer(tls) {
  let routes = {};
  const requests = [];
  const server = createServer({ key: readFileSync(tls.key), cert: readFileSync(tls.cert) }, (req, res) => {
    requests.push(req.url);
    res.on("error", () => {});
    respond(req, res, routes[req.url.split("?")[0]]);
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const base = `https://127.0.0.1:${server.address().port}`;
  return {
    base,
    manifestUrl: base + MANIFEST_PATH,
    requests,
    serve(next) {
      routes = next;
      requests.length = 0;
    },
    close: () =>
      new Promise((resolve) => {
        server.closeAllConnections();
        server.close(resolve);
      }),
  };
}

/** A route that streams `bytes` of a JSON-looking manifest without a length, until the client stops. */
export function endlessManifest(bytes) {
  return (req, res) => {
    res.writeHead(200, { "Content-Type": "application/json" });
    const chunk = Buffer.alloc(1 << 16, "a");
    let sent = 0;
    res.write('{"version":"9.9.9","notes":"');
    const pump = () => {
      while (sent < bytes) {
        sent += chunk.length;
        if (!res.write(chunk)) return res.once("drain", pump);
      }
      res.end('"}');
    };
    req.socket.on("close", () => (sent = bytes));
    pump();
  };
}

/** The manifest of one release for this platform. */
export function manifest({ version, url, signature, date = "2026-12-01T10:00:00Z", notes = "Fixes and improvements." }) {
  return JSON.stringify({ version, notes, pub_date: date, platforms: { "linux-x86_64": { url, signature } } });
}
