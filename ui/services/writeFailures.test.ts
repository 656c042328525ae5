import { describe, expect, it } from "vitest";
import { WriteFailure, output_root_sentence, write_failure_kind, write_failure_sentence } from "./writeFailures";

describe("write failures in words", () => {
  it.each([
    ["Read-only file system (os error 30)", "read-only", true],
    ["Permission denied (os error 13)", "permission", true],
    ["Operation not permitted (os error 1)", "permission", true],
    ["No space left on device (os error 28)", "no-space", true],
    ["Disk quota exceeded (os error 122)", "no-space", true],
    ["No such file or directory (os error 2)", "missing", false],
    ["Output root is not a directory", "not-directory", false],
    ["Render result is no longer available", null, false],
  ] as const)("%s is %s", (raw, kind, stops) => {
    expect(write_failure_kind(raw)).toBe(kind);
    expect(new WriteFailure("/out", "a/b.jpg", raw).stopSentence !== null).toBe(stops);
  });

  it("names the file and the folder, and says why", () => {
    expect(write_failure_sentence("alpha\\tees__tee-a.jpg", "/home/me/out", "No such file or directory (os error 2)")).toBe(
      "Could not write alpha/tees__tee-a.jpg into /home/me/out: the folder no longer exists.",
    );
    expect(write_failure_sentence("a.jpg", "/o", "Render result is no longer available")).toBe("Could not write a.jpg into /o: Render result is no longer available.");
    expect(output_root_sentence("/mnt/ro", "read-only", "Read-only file system (os error 30)")).toBe(
      "Cannot write into the output folder /mnt/ro: it is on a read-only file system. Choose another output folder in Settings.",
    );
    expect(output_root_sentence("/mnt/full", "no-space", "")).toBe(
      "Cannot write into the output folder /mnt/full: the disk it is on is full. Free some space or choose another output folder in Settings.",
    );
  });
});
