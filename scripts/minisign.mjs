#!/usr/bin/env node
// Update-signing keys and signatures in the minisign formats that the updater checks.
//
//   node scripts/minisign.mjs keygen SECRET_FILE     new key pair; prints the `pubkey` setting
//   node scripts/minisign.mjs sign SECRET_FILE PACKAGE [--legacy]
//                                                    writes PACKAGE.sig (prehashed "ED" form,
//                                                    or the legacy "Ed" form)
//
// The secret file is ours alone: it never goes into the repository. The end-to-end tests
// import this module to make throw-away keys at test time.
import { createHash, createPrivateKey, createPublicKey, generateKeyPairSync, randomBytes, sign } from "node:crypto";
import { readFileSync, writeFileSync } from "node:fs";
import { basename } from "node:path";
import { fileURLToPath } from "node:url";

function keyIdHex(keyId) {
  // minisign prints the 8 key-id bytes as one little-endian number in upper-case hex.
  return Buffer.from(keyId).reverse().toString("hex").toUpperCase();
}

/** A fresh key: {keyId (8 bytes), privateKey (KeyObject), publicKey (32 raw bytes)}. */
export function generateKey() {
  const { privateKey, publicKey } = generateKeyPairSync("ed25519");
  const raw = Buffer.from(publicKey.export({ format: "jwk" }).x, "base64url");
  return { keyId: randomBytes(8), privateKey, publicKey: raw };
}

/** The two-line public key text. */
export function publicKeyText(key) {
  const body = Buffer.concat([Buffer.from("Ed"), key.keyId, key.publicKey]).toString("base64");
  return `untrusted comment: minisign public key: ${keyIdHex(key.keyId)}\n${body}\n`;
}

/** The updater's `pubkey` setting: the public key text in base64 without padding. */
export function pubkeySetting(key) {
  return Buffer.from(publicKeyText(key)).toString("base64").replace(/=+$/, "");
}

/** The signature file text of `data`; `legacy` signs the bytes themselves ("Ed"), else their BLAKE2b-512. */
export function signatureText(key, data, { legacy = false, trustedComment, untrustedComment } = {}) {
  const message = legacy ? data : createHash("blake2b512").update(data).digest();
  const signature = sign(null, message, key.privateKey);
  const trusted = trustedComment ?? `timestamp:${Math.floor(Date.now() / 1000)}`;
  const global = sign(null, Buffer.concat([signature, Buffer.from(trusted)]), key.privateKey);
  const line = Buffer.concat([Buffer.from(legacy ? "Ed" : "ED"), key.keyId, signature]).toString("base64");
  return (
    `untrusted comment: ${untrustedComment ?? "signature from the Wendelark release key"}\n${line}\n` +
    `trusted comment: ${trusted}\n${global.toString("base64")}\n`
  );
}

/** The manifest's `signature` value: the signature file text in base64. */
export function manifestSignature(key, data, options) {
  return Buffer.from(signatureText(key, data, options)).toString("base64");
}

function saveSecret(file, key) {
  const json = {
    keyId: Buffer.from(key.keyId).toString("hex"),
    privateKey: key.privateKey.export({ format: "pem", type: "pkcs8" }),
  };
  writeFileSync(file, JSON.stringify(json, null, 2) + "\n", { mode: 0o600, flag: "wx" });
}

function loadSecret(file) {
  const json = JSON.parse(readFileSync(file, "utf8"));
  const privateKey = createPrivateKey(json.privateKey);
  const raw = Buffer.from(createPublicKey(privateKey).export({ format: "jwk" }).x, "base64url");
  return { keyId: Buffer.from(json.keyId, "hex"), privateKey, publicKey: raw };
}

if (process.argv[1] && fileURLToPath(import.meta.url) === process.argv[1]) {
  const [command, ...rest] = process.argv.slice(2);
  if (command === "keygen" && rest.length === 1) {
    const key = generateKey();
    saveSecret(rest[0], key);
    console.log(pubkeySetting(key));
  } else if (command === "sign" && rest.length >= 2) {
    const key = loadSecret(rest[0]);
    const data = readFileSync(rest[1]);
    const text = signatureText(key, data, {
      legacy: rest.includes("--legacy"),
      trustedComment: `timestamp:${Math.floor(Date.now() / 1000)}\tfile:${basename(rest[1])}`,
    });
    writeFileSync(rest[1] + ".sig", text);
    console.log(Buffer.from(text).toString("base64"));
  } else {
    console.error("usage: minisign.mjs keygen SECRET_FILE | sign SECRET_FILE PACKAGE [--legacy]");
    process.exit(2);
  }
}
