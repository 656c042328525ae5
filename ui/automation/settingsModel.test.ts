import { describe, expect, it, vi } from "vitest";
import {
  CUSTOM_OUTPUT_MISSING_MESSAGE,
  DEFAULT_OUTPUT_MISSING_MESSAGE,
  SUBFOLDER_ONE_NAME_MESSAGE,
  default_automation_settings,
  ensure_right_click_menus,
  is_absolute_folder_path,
  is_automation_job_cancelled,
  normalize_automation_settings,
  read_automation_settings_model,
  resolve_automation_output,
  serialize_automation_settings,
  take_automation_jobs,
  validate_automation_subfolder,
  write_automation_settings_model,
  type CommandCall,
} from "./settingsModel";

/** A backend that answers from a table and records the calls. */
function backend(answers: Record<string, unknown>) {
  const calls: [string, Record<string, unknown> | undefined][] = [];
  const call = vi.fn(async (name: string, args?: Record<string, unknown>) => {
    calls.push([name, args]);
    const answer = answers[name];
    if (answer instanceof Error) throw answer.message;
    return answer;
  }) as unknown as CommandCall;
  return { call, calls };
}

describe("normalize_automation_settings", () => {
  it("gives the defaults for anything but an object", () => {
    for (const value of [null, [], 5, "x", true]) {
      expect(normalize_automation_settings(value)).toEqual(default_automation_settings());
    }
  });

  it("falls back member by member", () => {
    const s = normalize_automation_settings({
      version: 7,
      slots: { A: 1 },
      explorer: { enabled: "true", autoClose: false },
      output: { mode: "Custom", customPath: "  D:\\Renders  ", subfolder: "  out  " },
    });
    expect(s).toEqual({
      version: 1,
      explorer: { enabled: false, autoClose: false },
      output: { mode: "default", customPath: "D:\\Renders", subfolder: "out" },
    });
    for (const customPath of ["renders", "", 5]) {
      expect(normalize_automation_settings({ output: { customPath } }).output.customPath).toBeNull();
    }
    expect(normalize_automation_settings({ output: { customPath: "\\\\server\\share" } }).output.customPath).toBe(
      "\\\\server\\share",
    );
    for (const subfolder of ["x".repeat(121), "..", "a/b", ""]) {
      expect(normalize_automation_settings({ output: { subfolder } }).output.subfolder).toBe("mockups");
    }
    expect(normalize_automation_settings({ explorer: [], output: { mode: "subfolder" } }).output.mode).toBe("subfolder");
  });
});

describe("folder rules", () => {
  it("knows absolute folders", () => {
    for (const t of ["C:\\x", "d:/x", " /home/me ", "\\\\server\\share"]) expect(is_absolute_folder_path(t)).toBe(true);
    for (const t of ["x", "C:", "1:/x", "", "./x"]) expect(is_absolute_folder_path(t)).toBe(false);
  });

  it("checks subfolder names, first rule first", () => {
    expect(validate_automation_subfolder("   ")).toBe("Enter a folder name.");
    expect(validate_automation_subfolder("a".repeat(121))).toBe("Use at most 120 characters.");
    expect(validate_automation_subfolder(` ${"a".repeat(120)} `)).toBeNull();
    for (const t of [".", "..", "a\\b", "a:b", "a*", "a?", 'a"b', "<a>", "a|b"]) {
      expect(validate_automation_subfolder(t)).toBe(SUBFOLDER_ONE_NAME_MESSAGE);
    }
    expect(SUBFOLDER_ONE_NAME_MESSAGE).toBe('Use one folder name, without \\ / : * ? " < > |.');
  });
});

describe("stored form", () => {
  it("writes the defaults in order, two-space indent, syncedAt last", () => {
    expect(serialize_automation_settings(default_automation_settings(), "2026-01-02T03:04:05.678Z")).toBe(
      [
        "{",
        '  "version": 1,',
        '  "explorer": {',
        '    "enabled": false,',
        '    "autoClose": true',
        "  },",
        '  "output": {',
        '    "mode": "default",',
        '    "customPath": null,',
        '    "subfolder": "mockups"',
        "  },",
        '  "syncedAt": "2026-01-02T03:04:05.678Z"',
        "}",
      ].join("\n"),
    );
  });

  it("reads back what it wrote, and defaults for no file", async () => {
    const none = backend({ read_automation_settings: null });
    expect(await read_automation_settings_model(none.call)).toEqual({
      settings: default_automation_settings(),
      syncedAt: null,
    });
    const store = backend({ write_automation_settings: null });
    const settings = default_automation_settings();
    settings.explorer.enabled = true;
    const syncedAt = await write_automation_settings_model(settings, undefined, store.call);
    expect(syncedAt).toMatch(/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
    const written = store.calls[0]![1]!.json as string;
    const back = backend({ read_automation_settings: written });
    expect(await read_automation_settings_model(back.call)).toEqual({ settings, syncedAt });
    const array = backend({ read_automation_settings: "[]" });
    expect((await read_automation_settings_model(array.call)).syncedAt).toBeNull();
    const broken = backend({ read_automation_settings: "{" });
    await expect(read_automation_settings_model(broken.call)).rejects.toThrow();
  });
});

describe("resolve_automation_output", () => {
  const output = (mode: string, extra: Partial<{ customPath: string | null; subfolder: string }> = {}) =>
    ({ ...default_automation_settings().output, mode, ...extra }) as ReturnType<typeof default_automation_settings>["output"];

  it("lets the job's folder win, trimmed", () => {
    expect(resolve_automation_output({ outputRoot: "  D:\\Out  " }, null, output("same-folder"))).toEqual({
      ok: true,
      target: { kind: "root", root: "D:\\Out" },
      label: "D:\\Out",
    });
  });

  it("follows the mode", () => {
    expect(resolve_automation_output({}, { outputRoot: " /out " }, output("default"))).toEqual({
      ok: true,
      target: { kind: "root", root: "/out" },
      label: "/out",
    });
    expect(resolve_automation_output({}, null, output("same-folder"))).toEqual({
      ok: true,
      target: { kind: "beside-design", subfolder: null },
      label: "The folder of each design",
    });
    expect(resolve_automation_output({ outputRoot: "  " }, null, output("subfolder", { subfolder: "renders" }))).toEqual({
      ok: true,
      target: { kind: "beside-design", subfolder: "renders" },
      label: '"renders" in the folder of each design',
    });
    expect(resolve_automation_output({}, null, output("custom", { customPath: "/c" }))).toMatchObject({
      target: { kind: "root", root: "/c" },
    });
    expect(resolve_automation_output({}, null, output("custom"))).toEqual({
      ok: false,
      code: "output-root-missing",
      message: CUSTOM_OUTPUT_MISSING_MESSAGE,
    });
    expect(resolve_automation_output({}, { outputRoot: "  " }, output("bogus"))).toEqual({
      ok: false,
      code: "output-root-missing",
      message: DEFAULT_OUTPUT_MISSING_MESSAGE,
    });
  });
});

describe("ensure_right_click_menus", () => {
  const enabled = JSON.stringify({ explorer: { enabled: true } });

  it("touches nothing while the actions are off", async () => {
    const b = backend({ read_automation_settings: JSON.stringify({ explorer: { enabled: false } }) });
    expect(await ensure_right_click_menus(b.call)).toBe("disabled");
    expect(b.calls.map((c) => c[0])).toEqual(["read_automation_settings"]);
  });

  it("installs only a missing or stale menu", async () => {
    const current = backend({ read_automation_settings: enabled, get_explorer_integration_status: { installed: true } });
    expect(await ensure_right_click_menus(current.call)).toBe("current");
    const stale = backend({
      read_automation_settings: enabled,
      get_explorer_integration_status: { installed: false },
      install_explorer_integration: { installed: true },
    });
    expect(await ensure_right_click_menus(stale.call)).toBe("reinstalled");
    expect(stale.calls.map((c) => c[0])).toEqual([
      "read_automation_settings",
      "get_explorer_integration_status",
      "install_explorer_integration",
    ]);
    const failing = backend({
      read_automation_settings: enabled,
      get_explorer_integration_status: { installed: false },
      install_explorer_integration: new Error("Cannot enable file manager integration"),
    });
    await expect(ensure_right_click_menus(failing.call)).rejects.toBe("Cannot enable file manager integration");
  });
});

describe("thin calls", () => {
  it("read loose answers strictly", async () => {
    expect(await take_automation_jobs(backend({ take_automation_jobs: null }).call)).toEqual([]);
    expect(await is_automation_job_cancelled("j", backend({ is_automation_job_cancelled: "true" }).call)).toBe(false);
    const b = backend({ is_automation_job_cancelled: true });
    expect(await is_automation_job_cancelled("j", b.call)).toBe(true);
    expect(b.calls).toEqual([["is_automation_job_cancelled", { jobId: "j" }]]);
  });
});
