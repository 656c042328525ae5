// The main window's side of automation: imports the paths that "Open in Wendelark" queued and
// shows the first of them, repairs the right-click menu at start, and passes the processing
// window's change events on. A failed import is shown, not only logged: the paths would
// otherwise be gone without a word.

import { TriangleAlert, X } from "lucide-react";
import { useCallback, useEffect, useRef, useState } from "react";
import { notify_generated_changed, notify_library_changed, type DesktopAdapter } from "../services/adapter";
import { error_text, log_debug_event } from "../services/debugLog";
import { invoke, listen } from "../services/transport";
import { run_automation_import } from "./automationImport";
import { e2e_holds_launch_queue } from "./testHooks";
import {
  get_explorer_integration_status,
  install_explorer_integration,
  read_automation_settings_model,
  take_pending_open_paths,
  take_pending_open_settings,
  type CommandCall,
} from "./settingsModel";
import "./automation.css";

export interface OpenFailure {
  message: string;
  details: string[];
}

export interface AutomationBridgeProps {
  adapter: DesktopAdapter;
  libraryRoot: string;
  ready: boolean;
  focusLibraryItem: (path: string) => void;
  openSettings: () => void;
  call?: CommandCall;
  listenTo?: (event: string, handler: () => void) => () => void;
}

const defaultListen = (event: string, handler: () => void) => listen(event, () => handler());

export function AutomationBridge({
  adapter,
  libraryRoot,
  ready,
  focusLibraryItem,
  openSettings,
  call = invoke,
  listenTo = defaultListen,
}: AutomationBridgeProps) {
  const [failure, setFailure] = useState<OpenFailure | null>(null);
  const current = useRef({ libraryRoot, ready, focusLibraryItem, openSettings });
  current.current = { libraryRoot, ready, focusLibraryItem, openSettings };
  const chain = useRef<Promise<void>>(Promise.resolve());
  const alive = useRef(true);

  const drainOnce = useCallback(async () => {
    if (!current.current.ready || !alive.current || e2e_holds_launch_queue()) return;
    let paths: string[] = [];
    try {
      paths = await take_pending_open_paths(call);
      if (paths.length === 0) return;
      log_debug_event("automation.open.drained", { count: paths.length, paths });
      const result = await run_automation_import(adapter, current.current.libraryRoot, paths, null);
      log_debug_event("automation.open.imported", {
        imported: result.imported,
        present: result.present,
        errors: result.errors,
        skipped: result.skipped,
        focusPath: result.focusPath,
      });
      if (result.focusPath) current.current.focusLibraryItem(result.focusPath);
      const problems = [...result.errors, ...result.skipped];
      if (problems.length > 0 && alive.current) {
        const n = problems.length;
        setFailure({ message: `${n} ${n === 1 ? "item" : "items"} from the file manager could not be added to the library.`, details: problems });
      }
    } catch (error) {
      const message = error_text(error);
      log_debug_event("automation.open.failed", { error: message });
      if (alive.current) setFailure({ message: `Could not add the files from the file manager: ${message}`, details: paths });
    }
  }, [adapter, call]);

  const drain = useCallback(() => {
    chain.current = chain.current.then(drainOnce, drainOnce);
    return chain.current;
  }, [drainOnce]);

  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  useEffect(() => {
    if (ready) void drain();
  }, [ready, drain]);

  // Subscriptions and the one repair of the right-click menu.
  useEffect(() => {
    let live = true;
    const offs: (() => void)[] = [];
    const on = (event: string, handler: () => void) => {
      try {
        offs.push(listenTo(event, handler));
      } catch (error) {
        log_debug_event("automation.bridge.listenFailed", { event, error: error_text(error) });
      }
    };
    on("launch-open-paths", () => void drain());
    on("automation-library-changed", () => notify_library_changed("external", ""));
    on("automation-generated-changed", () => notify_generated_changed());
    // The request waits in the backend: a page that loads after the event takes it here.
    const takeSettingsRequest = () => {
      take_pending_open_settings(call).then(
        (asked) => {
          if (live && asked) current.current.openSettings();
        },
        (error: unknown) => {
          if (live) log_debug_event("automation.bridge.openSettingsFailed", { error: error_text(error) });
        },
      );
    };
    on("automation-open-settings", takeSettingsRequest);
    takeSettingsRequest();
    void (async () => {
      try {
        const { settings } = await read_automation_settings_model(call);
        if (!live || !settings.explorer.enabled) return;
        const status = await get_explorer_integration_status(call);
        if (!live || status.installed) return;
        log_debug_event("automation.explorer.selfHeal", { registryRoots: status.registryRoots });
        await install_explorer_integration(call);
      } catch (error) {
        if (live) log_debug_event("automation.explorer.selfHealFailed", { error: error_text(error) });
      }
    })();
    return () => {
      live = false;
      for (const off of offs) off();
    };
  }, [call, drain, listenTo]);

  if (!failure) return null;
  return (
    <div className="automation-open-failure" role="alert" data-testid="automation-open-failure">
      <TriangleAlert size={16} aria-hidden="true" className="automation-open-failure-icon" />
      <div className="automation-open-failure-text">
        <p>{failure.message}</p>
        {failure.details.length > 0 ? (
          <ul>
            {failure.details.map((line, i) => (
              <li key={i}>{line}</li>
            ))}
          </ul>
        ) : null}
      </div>
      <button type="button" className="icon-button" aria-label="Dismiss" data-tooltip="Dismiss" onClick={() => setFailure(null)}>
        <X size={15} aria-hidden="true" />
      </button>
    </div>
  );
}
