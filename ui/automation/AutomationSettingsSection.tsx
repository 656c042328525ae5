// Settings › "CLI & right-click actions": the file manager's right-click actions (installed or
// removed at once), auto-close and the output folder of automation renders, the collections
// that "Render with" lists, and the command-line tool's help, path, docs and files.

import { FolderOpen, SquareTerminal } from "lucide-react";
import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import cliDocs from "../../src/automation/cli-docs.md?raw";
import type { DesktopAdapter } from "../services/adapter";
import { error_text, log_debug_event } from "../services/debugLog";
import type { ExportFormatPreset } from "../services/types";
import { use_library_collections } from "../services/useLibraryCollections";
import { SettingsRow, type ShellSection } from "../shell/SettingsPage";
import {
  OUTPUT_MODES,
  get_automation_file_locations,
  get_explorer_integration_status,
  install_explorer_integration,
  is_absolute_folder_path,
  read_automation_settings_model,
  uninstall_explorer_integration,
  validate_automation_subfolder,
  write_automation_settings_model,
  type AutomationFileLocations,
  type AutomationOutputMode,
  type AutomationSettings,
  type CommandCall,
  type ExplorerIntegrationStatus,
} from "./settingsModel";
import type { PillTone } from "./processingView";
import { invoke } from "../services/transport";
import "./automation.css";

/** The compiled-in documentation: the same file the backend answers with read_cli_docs. */
export const CLI_DOCS_MARKDOWN: string = cliDocs;
export const CLIPBOARD_UNAVAILABLE = "The clipboard is not available.";
export const CUSTOM_PATH_MESSAGE = "Enter a full folder path, e.g. D:\\Renders.";

/** The file manager as the right-click texts name it: the platform's own name, else "file manager". */
export function automation_file_manager_word(userAgent: string = globalThis.navigator?.userAgent ?? ""): string {
  const ua = userAgent.toLowerCase();
  if (ua.includes("windows") || ua.includes("win32") || ua.includes("win64")) return "Explorer";
  if (ua.includes("mac os") || ua.includes("macintosh")) return "Finder";
  return "file manager";
}

const capitalised = (text: string) => text.charAt(0).toUpperCase() + text.slice(1);

export function automation_section_description(fileManager = automation_file_manager_word()): string {
  return `The wendelark command line and the ${fileManager} right-click actions: popup behaviour and the CLI files. The "Render with" entries are your collections (Library › Mockup PSDs).`;
}

const OUTPUT_LABELS: Record<AutomationOutputMode, string> = {
  default: "Default export folder",
  custom: "Custom folder",
  "same-folder": "Same folder as the designs",
  subfolder: "Subfolder next to the designs",
};

const NO_COLLECTIONS_TEXT =
  'No collections yet: "Render with" stays hidden until you create one in Library › Mockup PSDs.';
const RENDER_WITH_TOOLTIP =
  'Right-click › Wendelark › "Render with" lists your collections: named groups of mockup PSDs. Create, rename and fill them in Library › Mockup PSDs; the menu updates by itself. "wendelark render --collection <name>" renders with the same collections.';
const OUTPUT_TOOLTIP =
  'Where "Render with" (right-click) and "wendelark render" write their images. "wendelark render --output <folder>" still wins for one run; "wendelark settings set output.mode=..." changes this same setting.';
const COMMAND_TOOLTIP =
  'The wendelark command is installed with the app and linked from ~/.local/bin; a terminal finds it when that folder is on PATH. Its docs are the same markdown "Copy docs markdown" copies.';

export function explorer_status_pill(
  status: ExplorerIntegrationStatus | null,
  statusError: string | null,
  enabled: boolean,
): { label: string; tone: PillTone; detail: string } {
  if (statusError !== null) return { label: "Unavailable", tone: "blocked", detail: statusError };
  if (status === null) return { label: "Checking…", tone: "unknown", detail: "Reading the current state" };
  if (status.installed) return { label: "Installed", tone: "allowed", detail: status.registryRoots.join("\n") };
  if (enabled) {
    return {
      label: "Needs repair",
      tone: "blocked",
      detail: "Turned on, but the entries are missing or stale. They are rewritten on the next launch; toggle the switch to repair now.",
    };
  }
  return { label: "Not installed", tone: "unknown", detail: "Turn the switch on to add the entries." };
}

export function collections_summary(collections: readonly { name: string }[] | null, error: string | null): string {
  if (error !== null) return `Collections not read: ${error}`;
  if (collections === null) return "Reading collections…";
  if (collections.length === 0) return NO_COLLECTIONS_TEXT;
  const n = collections.length;
  return `${n} collection${n === 1 ? "" : "s"}: ${collections.map((c) => c.name).join(", ")}`;
}

export function output_hint(settings: AutomationSettings, defaultOutputRoot: string): string {
  switch (settings.output.mode) {
    case "custom":
      return "One folder per design: design/set__mockup.jpg";
    case "same-folder":
      return "Next to each design image: design__set__mockup.jpg (not listed in Library › Results).";
    case "subfolder":
      return `<design folder>/${settings.output.subfolder}/design__set__mockup.jpg`;
    default:
      return defaultOutputRoot.trim() || "No default export folder yet: choose one in Settings › Folders.";
  }
}

type Row = "explorer" | "autoClose" | "output";
type SaveState = "idle" | "saving" | "saved" | "failed";

export interface AutomationSettingsSectionProps {
  adapter: DesktopAdapter;
  libraryRoot: string;
  exportFormats: ExportFormatPreset[];
  defaultExportFormatId: string;
  defaultOutputRoot: string;
  call?: CommandCall;
  clipboard?: { writeText(text: string): Promise<void> } | null;
}

function page_clipboard(): { writeText(text: string): Promise<void> } | null {
  const clipboard = globalThis.navigator?.clipboard;
  return clipboard && typeof clipboard.writeText === "function" ? clipboard : null;
}

export function AutomationSettingsSection({
  adapter,
  libraryRoot,
  exportFormats,
  defaultExportFormatId,
  defaultOutputRoot,
  call = invoke,
  clipboard,
}: AutomationSettingsSectionProps) {
  const fileManager = automation_file_manager_word();
  const [shown, setShown] = useState<AutomationSettings | null>(null);
  const [status, setStatus] = useState<ExplorerIntegrationStatus | null>(null);
  const [statusError, setStatusError] = useState<string | null>(null);
  const [locations, setLocations] = useState<AutomationFileLocations | null>(null);
  // The collections as the Library page edits them: read again on every change notification.
  const collections = use_library_collections(adapter, libraryRoot, "automation.collections.readFailed");
  const reloadCollections = useRef(collections.reload);
  reloadCollections.current = collections.reload;
  const [saving, setSaving] = useState(false);
  const [toggling, setToggling] = useState(false);
  const [saveState, setSaveState] = useState<SaveState>("idle");
  const [rowError, setRowError] = useState<{ row: Row; message: string } | null>(null);
  const [copyState, setCopyState] = useState<"idle" | "copied" | "failed">("idle");
  const [subfolderText, setSubfolderText] = useState<string | null>(null);
  const [customText, setCustomText] = useState<string | null>(null);

  const latest = useRef<AutomationSettings | null>(null);
  const waiting = useRef<AutomationSettings | null>(null);
  const saveRunning = useRef(false);
  const lastRow = useRef<Row>("explorer");
  const togglingRef = useRef(false);
  const alive = useRef(true);
  const statusSeq = useRef(0);
  const rootRef = useRef<HTMLDivElement | null>(null);

  useEffect(() => {
    alive.current = true;
    read_automation_settings_model(call).then(
      ({ settings, syncedAt }) => {
        if (!alive.current) return;
        latest.current = settings;
        setShown(settings);
        log_debug_event("automation.settings.loaded", { syncedAt });
      },
      (error: unknown) => {
        if (!alive.current) return;
        const message = error_text(error);
        log_debug_event("automation.settings.loadFailed", { error: message });
        setRowError({ row: "explorer", message: `Settings not read: ${message}` });
      },
    );
    get_automation_file_locations(call).then(
      (answer) => {
        if (alive.current) setLocations(answer);
      },
      (error: unknown) => log_debug_event("automation.locations.failed", { error: error_text(error) }),
    );
    return () => {
      alive.current = false;
    };
  }, [call]);

  // The menu goes stale behind the app's back (a collection renamed elsewhere), so the status is
  // read again whenever the section comes back into view or the window regains focus. Only the
  // newest read counts; a switch toggle makes every read in flight stale and none starts during it.
  const readStatus = useCallback(() => {
    if (togglingRef.current) return;
    const seq = ++statusSeq.current;
    get_explorer_integration_status(call).then(
      (answer) => {
        if (!alive.current || seq !== statusSeq.current) return;
        setStatus(answer);
        setStatusError(null);
      },
      (error: unknown) => {
        if (!alive.current || seq !== statusSeq.current) return;
        const message = error_text(error);
        log_debug_event("automation.explorerStatus.failed", { error: message });
        setStatusError(message);
      },
    );
  }, [call]);

  useEffect(() => {
    readStatus();
    // Collections edited where no notification reaches this page (another program) show too.
    const readBoth = () => {
      readStatus();
      void reloadCollections.current();
    };
    const onFocus = () => readBoth();
    const onVisibility = () => {
      if (document.visibilityState === "visible") readBoth();
    };
    window.addEventListener("focus", onFocus);
    document.addEventListener("visibilitychange", onVisibility);
    let observer: IntersectionObserver | null = null;
    const root = rootRef.current;
    if (root && typeof IntersectionObserver === "function") {
      let seen: boolean | null = null;
      observer = new IntersectionObserver((entries) => {
        const visible = entries.some((e) => e.isIntersecting);
        if (visible && seen === false) readBoth();
        seen = visible;
      });
      observer.observe(root);
    }
    return () => {
      window.removeEventListener("focus", onFocus);
      document.removeEventListener("visibilitychange", onVisibility);
      observer?.disconnect();
    };
  }, [readStatus]);

  const saveLoop = useCallback(async () => {
    saveRunning.current = true;
    setSaving(true);
    setSaveState("saving");
    try {
      while (waiting.current !== null) {
        const value = waiting.current;
        waiting.current = null;
        try {
          await write_automation_settings_model(value, undefined, call);
          if (!alive.current) return;
          setSaveState("saved");
          const row = lastRow.current;
          setRowError((error) => (error && error.row === row ? null : error));
        } catch (error) {
          const message = error_text(error);
          log_debug_event("automation.settings.writeFailed", { error: message });
          if (!alive.current) return;
          setSaveState("failed");
          setRowError({ row: lastRow.current, message: `Not saved: ${message}` });
        }
      }
    } finally {
      saveRunning.current = false;
      if (alive.current) setSaving(false);
    }
  }, [call]);

  const edit = useCallback(
    (row: Row, build: (settings: AutomationSettings) => AutomationSettings) => {
      if (latest.current === null) return;
      const next = build(latest.current);
      latest.current = next;
      setShown(next);
      lastRow.current = row;
      waiting.current = next;
      if (!saveRunning.current) void saveLoop();
    },
    [saveLoop],
  );

  const toggleExplorer = async (enabled: boolean) => {
    if (latest.current === null || togglingRef.current) return;
    togglingRef.current = true;
    setToggling(true);
    statusSeq.current++;
    try {
      const answer = enabled ? await install_explorer_integration(call) : await uninstall_explorer_integration(call);
      if (!alive.current) return;
      setStatus(answer);
      setStatusError(null);
      togglingRef.current = false;
      setToggling(false);
      edit("explorer", (s) => ({ ...s, explorer: { ...s.explorer, enabled } }));
    } catch (error) {
      const message = error_text(error);
      log_debug_event("automation.explorer.toggleFailed", { enabled, error: message });
      if (!alive.current) return;
      togglingRef.current = false;
      setToggling(false);
      setRowError({ row: "explorer", message });
    }
  };

  const commitSubfolder = () => {
    if (subfolderText === null || latest.current === null) return;
    const problem = validate_automation_subfolder(subfolderText);
    if (problem !== null) {
      setRowError({ row: "output", message: problem });
      return;
    }
    const trimmed = subfolderText.trim();
    setSubfolderText(null);
    setRowError((e) => (e?.row === "output" ? null : e));
    if (trimmed !== latest.current.output.subfolder) edit("output", (s) => ({ ...s, output: { ...s.output, subfolder: trimmed } }));
  };

  const commitCustom = () => {
    if (customText === null || latest.current === null) return;
    const trimmed = customText.trim();
    if (trimmed !== "" && !is_absolute_folder_path(trimmed)) {
      setRowError({ row: "output", message: CUSTOM_PATH_MESSAGE });
      return;
    }
    setCustomText(null);
    setRowError((e) => (e?.row === "output" ? null : e));
    if (trimmed !== (latest.current.output.customPath ?? "")) {
      edit("output", (s) => ({ ...s, output: { ...s.output, customPath: trimmed === "" ? null : trimmed } }));
    }
  };

  const browse = async () => {
    const pick = adapter.pickDirectory;
    if (!pick || latest.current === null) return;
    const start = latest.current.output.customPath ?? (defaultOutputRoot.trim() !== "" ? defaultOutputRoot : undefined);
    const chosen = await pick(start !== undefined ? { defaultPath: start } : undefined).catch(() => null);
    log_debug_event("automation.output.customPathChosen", { path: chosen ?? null });
    if (!chosen) return;
    setCustomText(null);
    setRowError((e) => (e?.row === "output" ? null : e));
    edit("output", (s) => ({ ...s, output: { ...s.output, customPath: chosen } }));
  };

  const copyDocs = async () => {
    const target = clipboard === undefined ? page_clipboard() : clipboard;
    try {
      if (!target) throw new Error(CLIPBOARD_UNAVAILABLE);
      await target.writeText(CLI_DOCS_MARKDOWN);
      if (alive.current) setCopyState("copied");
    } catch (error) {
      log_debug_event("automation.docs.copyFailed", { error: error_text(error) });
      if (alive.current) setCopyState("failed");
    }
  };

  const showFiles = () => {
    if (!locations || !adapter.revealPath) return;
    adapter.revealPath(locations.automationSettingsPath).catch((error: unknown) =>
      log_debug_event("automation.files.revealFailed", { error: error_text(error) }),
    );
  };

  const loading = shown === null;
  const errorOf = (row: Row): ReactNode => (rowError?.row === row ? rowError.message : null);
  const pill = explorer_status_pill(status, statusError, shown?.explorer.enabled === true);
  const preset = exportFormats.find((f) => f.id === defaultExportFormatId);
  const collectionsError = collections.readError;
  // With no library root there is nothing to read: the list is empty, not pending.
  const listed = libraryRoot.trim() === "" ? [] : (collections.file?.collections ?? null);
  const summary = collections_summary(listed, collectionsError);
  const mode = shown?.output.mode ?? "default";

  return (
    <div
      ref={rootRef}
      className="automation-settings"
      data-testid="automation-settings"
      data-state={loading ? "loading" : "ready"}
      data-automation-saving={saving || toggling ? "true" : "false"}
    >
      <SettingsRow
        label={`${capitalised(fileManager)} right-click actions`}
        htmlFor="automation-explorer-enabled"
        tooltip={`Adds a "Wendelark" menu to the ${fileManager} right-click menu of images, PSDs and folders: "Open in Wendelark" (imports into the library), "Render with ▸ <collection>" (renders the selected images on every PSD of a collection) and "Add to library ▸ Mockup images / Mockup PSDs / Design images".`}
        error={errorOf("explorer")}
        hint={
          <span className="status-pill" data-testid="automation-explorer-status" data-tone={pill.tone} data-tooltip={pill.detail}>
            {pill.label}
          </span>
        }
      >
        <label className="check-row">
          <input
            id="automation-explorer-enabled"
            data-testid="automation-explorer-enabled"
            type="checkbox"
            checked={shown?.explorer.enabled === true}
            disabled={loading || toggling}
            onChange={(event) => void toggleExplorer(event.target.checked)}
          />
          Show the Wendelark menu
        </label>
      </SettingsRow>

      <SettingsRow
        label="Auto-close popup"
        htmlFor="automation-auto-close"
        tooltip="Close the progress popup by itself when a right-click render finishes without errors. A run with a failure always stays open."
        error={errorOf("autoClose")}
      >
        <label className="check-row">
          <input
            id="automation-auto-close"
            data-testid="automation-auto-close"
            type="checkbox"
            checked={shown ? shown.explorer.autoClose : true}
            disabled={loading}
            onChange={(event) => {
              const autoClose = event.target.checked;
              edit("autoClose", (s) => ({ ...s, explorer: { ...s.explorer, autoClose } }));
            }}
          />
          Close when finished
        </label>
      </SettingsRow>

      <SettingsRow
        label="Render with"
        tooltip={RENDER_WITH_TOOLTIP}
        hint={`Renders use the app default export format (${preset?.name ?? defaultExportFormatId}).`}
      >
        <p className={`automation-settings-summary${collectionsError !== null ? " error" : ""}`} data-testid="automation-collections-summary">
          {summary}
        </p>
        <p className="automation-settings-note">Collections are managed in Library › Mockup PSDs.</p>
      </SettingsRow>

      {shown ? (
        <SettingsRow label="Output folder" htmlFor="automation-output-mode" tooltip={OUTPUT_TOOLTIP} error={errorOf("output")} hint={output_hint(shown, defaultOutputRoot)}>
          <div className="automation-settings-line">
            <select
              id="automation-output-mode"
              data-testid="automation-output-mode"
              className="select"
              value={mode}
              data-tooltip="Where right-click and CLI renders write"
              onChange={(event) => {
                const value = event.target.value;
                setRowError((e) => (e?.row === "output" ? null : e));
                if ((OUTPUT_MODES as readonly string[]).includes(value)) {
                  edit("output", (s) => ({ ...s, output: { ...s.output, mode: value as AutomationOutputMode } }));
                }
              }}
            >
              {OUTPUT_MODES.map((m) => (
                <option key={m} value={m}>
                  {OUTPUT_LABELS[m]}
                </option>
              ))}
            </select>
            {mode === "subfolder" ? (
              <input
                className="text-input"
                data-testid="automation-subfolder"
                aria-label="Subfolder name"
                data-tooltip="Folder created inside the folder of each design. Saved when you leave the field or press Enter"
                aria-invalid={rowError?.row === "output" ? "true" : undefined}
                value={subfolderText ?? shown.output.subfolder}
                onChange={(event) => setSubfolderText(event.target.value)}
                onBlur={commitSubfolder}
                onKeyDown={(event) => {
                  if (event.key === "Enter") commitSubfolder();
                  if (event.key === "Escape") {
                    setSubfolderText(null);
                    setRowError((e) => (e?.row === "output" ? null : e));
                  }
                }}
              />
            ) : null}
            {mode === "custom" ? (
              <>
                <input
                  className="text-input"
                  data-testid="automation-custom-path"
                  aria-label="Custom output folder"
                  placeholder="Choose folder"
                  data-tooltip="Folder right-click and CLI renders write into. Saved when you leave the field or press Enter"
                  aria-invalid={rowError?.row === "output" ? "true" : undefined}
                  value={customText ?? shown.output.customPath ?? ""}
                  onChange={(event) => setCustomText(event.target.value)}
                  onBlur={commitCustom}
                  onKeyDown={(event) => {
                    if (event.key === "Enter") commitCustom();
                    if (event.key === "Escape") {
                      setCustomText(null);
                      setRowError((e) => (e?.row === "output" ? null : e));
                    }
                  }}
                />
                <button
                  type="button"
                  className="icon-button"
                  aria-label="Choose custom output folder"
                  data-tooltip="Browse for the folder right-click and CLI renders write into"
                  disabled={!adapter.pickDirectory}
                  onClick={() => void browse()}
                >
                  <FolderOpen size={16} aria-hidden="true" />
                </button>
              </>
            ) : null}
          </div>
        </SettingsRow>
      ) : null}

      <SettingsRow
        label="Command line"
        tooltip={COMMAND_TOOLTIP}
        hint={locations ? <span className="automation-settings-path">{locations.cliExePath}</span> : null}
      >
        <div className="automation-settings-line">
          <code>wendelark --help</code>
          <button type="button" className="button" data-testid="automation-copy-docs" data-tooltip="Copy the full CLI documentation (markdown) to the clipboard" onClick={() => void copyDocs()}>
            Copy docs markdown
          </button>
          <button
            type="button"
            className="button"
            data-testid="automation-show-files"
            data-tooltip={`Show automation-settings.json and the jobs folder in the ${fileManager}`}
            disabled={!locations}
            onClick={showFiles}
          >
            Show files
          </button>
          {copyState === "copied" ? (
            <span className="automation-settings-copy" data-testid="automation-copy-state">
              Copied
            </span>
          ) : copyState === "failed" ? (
            <span className="automation-settings-copy error" data-testid="automation-copy-state">
              Copy failed
            </span>
          ) : null}
          <span className="automation-settings-save" role="status" data-testid="automation-save-state">
            {saveState === "saving" ? "Saving…" : saveState === "saved" ? "Saved" : saveState === "failed" ? "Not saved" : ""}
          </span>
        </div>
      </SettingsRow>
    </div>
  );
}

/** The section as the settings page lists it. */
export function automation_shell_section(props: AutomationSettingsSectionProps): ShellSection {
  return {
    info: { id: "automation", title: "CLI & right-click actions", description: automation_section_description() },
    icon: <SquareTerminal size={15} />,
    content: <AutomationSettingsSection {...props} />,
  };
}
