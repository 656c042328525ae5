// Looks for a newer release through the backend's updater and installs it.

import { error_text, log_debug_event } from "../services/debugLog";
import { invoke } from "../services/transport";

export const UPDATE_CHECK_INTERVAL_MS = 14_400_000;

export const UPDATER_CHECK_COMMAND = "plugin:updater|check";
export const UPDATER_INSTALL_COMMAND = "plugin:updater|download_and_install";
export const PROCESS_RESTART_COMMAND = "plugin:process|restart";
export const APP_VERSION_COMMAND = "plugin:app|version";

export type UpdateCheckStatus = "idle" | "checking" | "current" | "failed";
export type UpdateInstallStatus = "idle" | "installing" | "failed";
export type UpdateSource = "startup" | "interval" | "manual";
export type UpdateDisplayState = "installing" | "checking" | "available" | "idle" | "current" | "failed";

export interface AvailableUpdate {
  version: string;
  date: string | null;
  install: () => Promise<void>;
}

interface ReleaseReply {
  version?: unknown;
  date?: unknown;
  rawJson?: unknown;
}

type Call = (name: string, args?: Record<string, unknown>) => Promise<unknown>;

export async function check_for_update(call: Call = invoke): Promise<AvailableUpdate | null> {
  const reply = (await call(UPDATER_CHECK_COMMAND, {})) as ReleaseReply | null | undefined;
  if (reply === null || reply === undefined || typeof reply.version !== "string" || reply.version === "") {
    log_debug_event("updater.check.current", {});
    return null;
  }
  const version = reply.version;
  const date = typeof reply.date === "string" ? reply.date : null;
  log_debug_event("updater.check.available", { version, date });
  return {
    version,
    date,
    async install() {
      log_debug_event("updater.install.start", { version });
      await call(UPDATER_INSTALL_COMMAND, { version });
      log_debug_event("updater.install.downloaded", { version });
      await call(PROCESS_RESTART_COMMAND, {});
    },
  };
}

/** The version of the running executable, from its identity; null when it does not say. */
export async function installed_version(call: Call = invoke): Promise<string | null> {
  const version = await call(APP_VERSION_COMMAND, {});
  return typeof version === "string" && version !== "" ? version : null;
}

export function update_display_state(
  check: UpdateCheckStatus,
  install: UpdateInstallStatus,
  update: AvailableUpdate | null,
): UpdateDisplayState {
  if (install === "installing") return "installing";
  if (check === "checking") return "checking";
  if (update) return "available";
  return check;
}

export interface UpdateButtonText {
  label: string;
  tooltip: string;
}

const CHECK_TOOLTIP = "Check for a new version of Wendelark now";

export function update_button_text(state: UpdateDisplayState, install: UpdateInstallStatus, update: AvailableUpdate | null): UpdateButtonText {
  const version = update?.version ?? "";
  const installTooltip = `Install Wendelark v${version} and restart`;
  switch (state) {
    case "installing":
      return { label: "Installing update…", tooltip: installTooltip };
    case "checking":
      return { label: "Checking…", tooltip: CHECK_TOOLTIP };
    case "available":
      return { label: install === "failed" ? `Retry update v${version}` : `Update to v${version}`, tooltip: installTooltip };
    case "current":
      return { label: "Up to date", tooltip: CHECK_TOOLTIP };
    case "failed":
      return { label: "Check failed", tooltip: CHECK_TOOLTIP };
    default:
      return { label: "Updates", tooltip: CHECK_TOOLTIP };
  }
}

export interface UpdaterState {
  update: AvailableUpdate | null;
  check: UpdateCheckStatus;
  install: UpdateInstallStatus;
}

/** The checking and installing steps over a state holder the shell owns. */
export class UpdateController {
  private checking = false;

  constructor(
    private readonly get: () => UpdaterState,
    private readonly set: (next: Partial<UpdaterState>) => void,
    private readonly check_: () => Promise<AvailableUpdate | null> = () => check_for_update(),
  ) {}

  async run_check(source: UpdateSource): Promise<void> {
    if (this.checking) return;
    this.checking = true;
    if (source === "manual") this.set({ check: "checking" });
    try {
      const found = await this.check_();
      this.set({ update: found, check: source === "manual" && !found ? "current" : "idle" });
    } catch (error) {
      log_debug_event("updater.check.failed", { source, error: error_text(error) });
      this.set({ check: source === "manual" ? "failed" : "idle" });
    } finally {
      this.checking = false;
    }
  }

  async run_install(): Promise<void> {
    const { update, install } = this.get();
    if (!update || install === "installing") return;
    this.set({ install: "installing" });
    try {
      await update.install();
    } catch (error) {
      log_debug_event("updater.install.failed", { version: update.version, error: error_text(error) });
      this.set({ install: "failed" });
    }
  }
}
