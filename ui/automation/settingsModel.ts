// The automation settings (automation-settings.json): what work started outside the windows
// may do. The backend stores the text; this model reads, normalises, validates and writes it,
// resolves where an automation render writes, and keeps the right-click menu in step.
import model from "../../src/automation/automation-settings-model.json";
import { invoke } from "../services/transport";
import type { RenderOutputTarget } from "../services/types";

export type AutomationOutputMode = "default" | "custom" | "same-folder" | "subfolder";

export interface AutomationSettings {
  version: 1;
  explorer: { enabled: boolean; autoClose: boolean };
  output: { mode: AutomationOutputMode; customPath: string | null; subfolder: string };
}

// Modes, defaults and messages come from the settings model that the command-line tool
// compiles in as well.
export const OUTPUT_MODES = model.outputModes as readonly AutomationOutputMode[];
export const DEFAULT_SUBFOLDER = model.defaults.output.subfolder;
export const SUBFOLDER_MAX_LENGTH = model.subfolderMaxLength;
export const SUBFOLDER_EMPTY_MESSAGE = model.messages.subfolderEmpty;
export const SUBFOLDER_TOO_LONG_MESSAGE = model.messages.subfolderTooLong;
export const SUBFOLDER_ONE_NAME_MESSAGE = model.messages.subfolderOneName;
export const CUSTOM_OUTPUT_MISSING_MESSAGE = model.messages.customOutputMissing;
export const DEFAULT_OUTPUT_MISSING_MESSAGE = model.messages.defaultOutputMissing;
export const SAME_FOLDER_LABEL = model.messages.sameFolderLabel;

/** A text of the model's messages with each {placeholder} filled in. */
export function automation_message(name: keyof typeof model.messages, fill: Record<string, string | number> = {}): string {
  let text: string = model.messages[name];
  for (const [key, value] of Object.entries(fill)) text = text.split(`{${key}}`).join(String(value));
  return text;
}

/** A backend call as the model makes it; tests hand in their own. */
export type CommandCall = <T = unknown>(name: string, args?: Record<string, unknown>) => Promise<T>;

export function default_automation_settings(): AutomationSettings {
  const { explorer, output } = model.defaults;
  return {
    version: model.version as 1,
    explorer: { enabled: explorer.enabled, autoClose: explorer.autoClose },
    output: { mode: output.mode as AutomationOutputMode, customPath: output.customPath, subfolder: output.subfolder },
  };
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

/** A drive path ("D:\x", "d:/x") or a rooted or UNC path ("/x", "\\server\share"). */
export function is_absolute_folder_path(text: string): boolean {
  const t = text.trim();
  return /^[A-Za-z]:[\\/]/.test(t) || /^[\\/]/.test(t);
}

/** A message, or null when the trimmed text is one valid folder name. */
export function validate_automation_subfolder(text: string): string | null {
  const t = text.trim();
  if (t === "") return SUBFOLDER_EMPTY_MESSAGE;
  if (t.length > SUBFOLDER_MAX_LENGTH) return SUBFOLDER_TOO_LONG_MESSAGE;
  if (t === "." || t === ".." || /[\\/:*?"<>|]/.test(t)) return SUBFOLDER_ONE_NAME_MESSAGE;
  return null;
}

/** Any JSON value to settings; wrong members fall back one by one to their defaults. */
export function normalize_automation_settings(value: unknown): AutomationSettings {
  const out = default_automation_settings();
  if (!isObject(value)) return out;
  const explorer = isObject(value.explorer) ? value.explorer : null;
  const output = isObject(value.output) ? value.output : null;
  if (explorer) {
    if (typeof explorer.enabled === "boolean") out.explorer.enabled = explorer.enabled;
    if (typeof explorer.autoClose === "boolean") out.explorer.autoClose = explorer.autoClose;
  }
  if (output) {
    const mode = output.mode;
    if (typeof mode === "string" && (OUTPUT_MODES as readonly string[]).includes(mode)) {
      out.output.mode = mode as AutomationOutputMode;
    }
    const custom = output.customPath;
    if (typeof custom === "string" && is_absolute_folder_path(custom)) out.output.customPath = custom.trim();
    const sub = output.subfolder;
    if (typeof sub === "string" && validate_automation_subfolder(sub) === null) out.output.subfolder = sub.trim();
  }
  return out;
}

/** The stored text: pretty (two spaces), fixed member order, `syncedAt` last, no final newline. */
export function serialize_automation_settings(settings: AutomationSettings, syncedAt: string): string {
  const s = normalize_automation_settings(settings);
  return JSON.stringify(
    {
      version: model.version,
      explorer: { enabled: s.explorer.enabled, autoClose: s.explorer.autoClose },
      output: { mode: s.output.mode, customPath: s.output.customPath, subfolder: s.output.subfolder },
      syncedAt,
    },
    null,
    2,
  );
}

export interface AutomationSettingsRead {
  settings: AutomationSettings;
  syncedAt: string | null;
}

export async function read_automation_settings_model(call: CommandCall = invoke): Promise<AutomationSettingsRead> {
  const text = await call<string | null>("read_automation_settings");
  if (text === null || text === undefined || text === "") {
    return { settings: default_automation_settings(), syncedAt: null };
  }
  // A parse failure rejects with the parser's message.
  const value: unknown = JSON.parse(text);
  const syncedAt = isObject(value) && typeof value.syncedAt === "string" ? value.syncedAt : null;
  return { settings: normalize_automation_settings(value), syncedAt };
}

/** Writes the settings with `syncedAt` (now unless given) and answers the `syncedAt` written. */
export async function write_automation_settings_model(
  settings: AutomationSettings,
  syncedAt: string = new Date().toISOString(),
  call: CommandCall = invoke,
): Promise<string> {
  await call("write_automation_settings", { json: serialize_automation_settings(settings, syncedAt) });
  return syncedAt;
}

export type AutomationOutputResolution =
  | { ok: true; target: RenderOutputTarget; label: string }
  | { ok: false; code: "output-root-missing"; message: string };

function nonBlank(value: unknown): string | null {
  return typeof value === "string" && value.trim() !== "" ? value.trim() : null;
}

/** Where an automation render writes: the job's own folder first, then the output mode. */
export function resolve_automation_output(
  job: { outputRoot?: unknown },
  appSettings: { outputRoot?: unknown } | null | undefined,
  output: AutomationSettings["output"] = default_automation_settings().output,
): AutomationOutputResolution {
  const jobRoot = nonBlank(job.outputRoot);
  if (jobRoot !== null) return { ok: true, target: { kind: "root", root: jobRoot }, label: jobRoot };
  switch (output.mode) {
    case "same-folder":
      return { ok: true, target: { kind: "beside-design", subfolder: null }, label: SAME_FOLDER_LABEL };
    case "subfolder":
      return {
        ok: true,
        target: { kind: "beside-design", subfolder: output.subfolder },
        label: automation_message("subfolderLabel", { subfolder: output.subfolder }),
      };
    case "custom": {
      const custom = nonBlank(output.customPath);
      if (custom === null) return { ok: false, code: "output-root-missing", message: CUSTOM_OUTPUT_MISSING_MESSAGE };
      return { ok: true, target: { kind: "root", root: custom }, label: custom };
    }
    default: {
      const root = nonBlank(appSettings?.outputRoot);
      if (root === null) return { ok: false, code: "output-root-missing", message: DEFAULT_OUTPUT_MISSING_MESSAGE };
      return { ok: true, target: { kind: "root", root }, label: root };
    }
  }
}

export interface ExplorerIntegrationStatus {
  installed: boolean;
  appExePath: string;
  cliExePath: string;
  registryRoots: string[];
  collectionCount: number;
}

export interface AutomationFileLocations {
  directory: string;
  automationSettingsPath: string;
  jobsDirectory: string;
  cliDocsPath: string;
  cliExePath: string;
  appExePath: string;
}

export type RightClickMenusOutcome = "disabled" | "current" | "reinstalled";

/** Installs the menu when it is wanted and missing or stale; touches nothing when it is off. */
export async function ensure_right_click_menus(call: CommandCall = invoke): Promise<RightClickMenusOutcome> {
  const { settings } = await read_automation_settings_model(call);
  if (!settings.explorer.enabled) return "disabled";
  const status = await call<ExplorerIntegrationStatus>("get_explorer_integration_status");
  if (status.installed) return "current";
  await call<ExplorerIntegrationStatus>("install_explorer_integration");
  return "reinstalled";
}

// Thin calls that the automation screens share.
export const get_explorer_integration_status = (call: CommandCall = invoke) =>
  call<ExplorerIntegrationStatus>("get_explorer_integration_status");
export const install_explorer_integration = (call: CommandCall = invoke) =>
  call<ExplorerIntegrationStatus>("install_explorer_integration");
export const uninstall_explorer_integration = (call: CommandCall = invoke) =>
  call<ExplorerIntegrationStatus>("uninstall_explorer_integration");
export const get_automation_file_locations = (call: CommandCall = invoke) =>
  call<AutomationFileLocations>("get_automation_file_locations");

export async function take_pending_open_paths(call: CommandCall = invoke): Promise<string[]> {
  const paths = await call<unknown>("take_pending_open_paths");
  return Array.isArray(paths) ? (paths as string[]) : [];
}

/** Whether the processing window asked for the Settings page; taking the request clears it. */
export async function take_pending_open_settings(call: CommandCall = invoke): Promise<boolean> {
  return (await call<unknown>("take_pending_open_settings")) === true;
}

export async function take_automation_jobs(call: CommandCall = invoke): Promise<unknown[]> {
  const jobs = await call<unknown>("take_automation_jobs");
  return Array.isArray(jobs) ? jobs : [];
}

export async function append_automation_progress(jobId: string, line: string, call: CommandCall = invoke): Promise<void> {
  await call("append_automation_progress", { jobId, line });
}

export async function finish_automation_job(jobId: string, ok: boolean, call: CommandCall = invoke): Promise<void> {
  await call("finish_automation_job", { jobId, ok });
}

export async function is_automation_job_cancelled(jobId: string, call: CommandCall = invoke): Promise<boolean> {
  return (await call<unknown>("is_automation_job_cancelled", { jobId })) === true;
}

export async function open_main_window_from_popup(call: CommandCall = invoke): Promise<void> {
  await call("open_main_window_from_popup");
}

export async function close_automation_window(call: CommandCall = invoke): Promise<void> {
  await call("close_automation_window");
}
