// The processing window: one block per automation job with its state, target, progress and
// problems, and a footer with Settings, the auto-close box and Close or Cancel. The window's
// height follows its content.

import { Ban, CircleCheck, FolderOpen, LoaderCircle, Settings, TriangleAlert, X } from "lucide-react";
import { useEffect, useLayoutEffect, useMemo, useRef, useState, useSyncExternalStore } from "react";
import { run_render_jobs } from "../services/adapterRender";
import { adapterState, type DesktopAdapter } from "../services/adapter";
import { error_text, log_debug_event } from "../services/debugLog";
import { invoke, listen } from "../services/transport";
import { BrandMark } from "../shell/BrandMarks";
import { apply_theme, read_stored_theme } from "../shell/appearance";
import type { AutomationRunState } from "./jobIntake";
import {
  count_caption,
  current_file_caption,
  elapsed_text,
  failure_line,
  failures_summary,
  file_name_of,
  ignored_summary,
  inputs_line,
  job_percent,
  job_title,
  missing_summary,
  monitor_max_height,
  output_folder,
  popup_state,
  render_target_of,
  state_pill,
  wanted_window_height,
  type PillTone,
} from "./processingView";
import { AutomationRunLoop } from "./runLoop";
import { e2e_holds_launch_queue } from "./testHooks";
import { write_automation_settings_model, type CommandCall } from "./settingsModel";
import "./automation.css";

export const WINDOW_TITLE = "Wendelark – Automation";
/** The run loop of this page, wired to the backend and the page's render runner. */
export function create_page_run_loop(adapter: DesktopAdapter, call: CommandCall = invoke): AutomationRunLoop {
  return new AutomationRunLoop({
    call,
    adapter,
    renderJobs: (jobs, presets, options) => run_render_jobs(adapterState, jobs, presets, options),
    cancelRender: () => adapter.cancelRenderJobs?.(),
    emit: async (event) => {
      await call("plugin:event|emit", { event, payload: null });
    },
    listen: (event, handler) => listen(event, () => handler()),
    holdQueue: e2e_holds_launch_queue,
  });
}

function Pill({ label, tone, detail }: { label: string; tone: PillTone; detail?: string }) {
  return (
    <span className="status-pill" data-tone={tone} data-tooltip={detail} title={detail}>
      {label}
    </span>
  );
}

function JobBlock({ entry, now, onOpenFolder }: { entry: AutomationRunState; now: number; onOpenFolder: (folder: string) => void }) {
  const pill = state_pill(entry);
  const target = render_target_of(entry);
  const percent = job_percent(entry);
  const folder = output_folder(entry);
  const missing = target?.missing ?? [];
  const showFacts = target !== null || entry.startedAt !== null;
  const StateIcon = entry.status === "running" ? LoaderCircle : entry.status === "cancelled" ? Ban : pill.tone === "blocked" ? TriangleAlert : entry.status === "done" ? CircleCheck : null;
  return (
    <article className="automation-job" data-testid="automation-job" data-job-id={entry.id} data-job-status={entry.status} data-job-source={entry.source}>
      <div className="automation-job-head">
        <div className="automation-job-heading">
          <h2 className="automation-job-title" title={job_title(entry)} data-testid="automation-job-title">
            {job_title(entry)}
          </h2>
          <p className="automation-job-inputs" data-testid="automation-job-inputs">
            {inputs_line(entry)}
          </p>
        </div>
        <span className="automation-job-state">
          {StateIcon ? <StateIcon size={14} aria-hidden="true" className={entry.status === "running" ? "spin" : undefined} /> : null}
          <Pill label={pill.label} tone={pill.tone} />
        </span>
      </div>
      {showFacts ? (
        <dl className="automation-facts" data-testid="automation-job-facts">
          {target ? (
            <>
              {target.collection ? (
                <>
                  <dt>Collection</dt>
                  <dd>{target.collection.name}</dd>
                </>
              ) : (
                <>
                  <dt>Set</dt>
                  <dd>{target.sets.map((s) => s.name).join(", ")}</dd>
                </>
              )}
              <dt>Format</dt>
              <dd>{target.formatName}</dd>
              <dt>Output</dt>
              <dd title={target.outputLabel}>{target.outputLabel}</dd>
            </>
          ) : null}
          {entry.startedAt !== null ? (
            <>
              <dt>Elapsed</dt>
              <dd className="tabular">{elapsed_text(entry.startedAt, entry.finishedAt ?? now)}</dd>
            </>
          ) : null}
        </dl>
      ) : null}
      <div className="automation-progress" role="progressbar" aria-valuemin={0} aria-valuemax={100} aria-valuenow={percent} data-tone={pill.tone}>
        <div className="automation-progress-fill" style={{ transform: `translateX(${percent - 100}%)` }} />
      </div>
      <div className="automation-captions">
        <span className="automation-current" data-testid="automation-job-current">
          {current_file_caption(entry)}
        </span>
        <span className="automation-count tabular" data-testid="automation-job-count">
          {count_caption(entry)}
        </span>
      </div>
      {missing.length > 0 ? (
        <details className="automation-list">
          <summary>{missing_summary(missing.length)}</summary>
          <ul>
            {missing.map((path) => (
              <li key={path}>{path}</li>
            ))}
          </ul>
        </details>
      ) : null}
      {entry.ignored.length > 0 ? (
        <details className="automation-list">
          <summary>{ignored_summary(entry.ignored.length)}</summary>
          <ul>
            {entry.ignored.map((item, i) => (
              <li key={i}>
                {item.inputPath} — {item.message}
              </li>
            ))}
          </ul>
        </details>
      ) : null}
      {entry.errorMessage ? (
        <p className="automation-error" role="alert" data-testid="automation-job-error">
          {entry.errorMessage}
        </p>
      ) : null}
      {entry.failures.length > 0 ? (
        <details className="automation-list automation-failures" data-testid="automation-job-failures">
          <summary>{failures_summary(entry.failures.length)}</summary>
          <ul>
            {entry.failures.map((failure, i) => (
              <li key={i}>{failure_line(failure)}</li>
            ))}
          </ul>
        </details>
      ) : null}
      {folder ? (
        <div className="automation-job-actions">
          <button type="button" className="button" data-testid="automation-show-output" onClick={() => onOpenFolder(folder)} data-tooltip={folder}>
            <FolderOpen size={15} aria-hidden="true" />
            Show output folder
          </button>
        </div>
      ) : null}
    </article>
  );
}

interface WindowApi {
  call: CommandCall;
}

/** Keeps the window's inner height on its content, one change at a time. */
function use_window_height(parts: React.RefObject<HTMLElement | null>[], { call }: WindowApi) {
  useEffect(() => {
    if (typeof ResizeObserver === "undefined") return;
    let maxHeight = 2000;
    let busy = false;
    let again = false;
    let stopped = false;
    const wanted = () => {
      let sum = 0;
      for (const ref of parts) sum += ref.current ? ref.current.getBoundingClientRect().height : 0;
      return wanted_window_height(sum, maxHeight);
    };
    const apply = async () => {
      if (busy) {
        again = true;
        return;
      }
      busy = true;
      try {
        do {
          again = false;
          const height = wanted();
          const [size, scale] = await Promise.all([
            call<{ width: number; height: number }>("plugin:window|inner_size"),
            call<number>("plugin:window|scale_factor"),
          ]);
          if (stopped) return;
          const factor = typeof scale === "number" && scale > 0 ? scale : 1;
          const width = size.width / factor;
          const current = size.height / factor;
          if (Math.abs(current - height) >= 1) {
            await call("plugin:window|set_size", { value: { Logical: { width: Math.round(width), height } } });
            if (height - current > 1) await call("plugin:window|center").catch(() => undefined);
          }
        } while (again && !stopped);
      } catch (error) {
        log_debug_event("automation.popup.resizeFailed", { error: error_text(error) });
      } finally {
        busy = false;
      }
    };
    call<{ size: { height: number }; scaleFactor: number } | null>("plugin:window|current_monitor").then(
      (monitor) => {
        if (monitor) maxHeight = monitor_max_height(monitor.size.height / (monitor.scaleFactor || 1));
        void apply();
      },
      (error: unknown) => log_debug_event("automation.popup.monitorFailed", { error: error_text(error) }),
    );
    // Only a change of the content's height moves the window; a width change alone does not.
    let lastSum = -1;
    const observer = new ResizeObserver(() => {
      let sum = 0;
      for (const ref of parts) sum += ref.current ? ref.current.getBoundingClientRect().height : 0;
      if (Math.abs(sum - lastSum) < 0.5) return;
      lastSum = sum;
      void apply();
    });
    for (const ref of parts) if (ref.current) observer.observe(ref.current);
    return () => {
      stopped = true;
      observer.disconnect();
    };
    // The refs are stable for the life of the window.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [call]);
}

export function ProcessingWindow({ adapter, loop: given, call = invoke }: { adapter: DesktopAdapter; loop?: AutomationRunLoop; call?: CommandCall }) {
  const loop = useMemo(() => given ?? create_page_run_loop(adapter, call), [given, adapter, call]);
  const state = useSyncExternalStore(loop.subscribe, loop.snapshot);
  const [now, setNow] = useState(() => Date.now());
  const header = useRef<HTMLElement | null>(null);
  const content = useRef<HTMLDivElement | null>(null);
  const footer = useRef<HTMLElement | null>(null);

  useLayoutEffect(() => {
    apply_theme(read_stored_theme());
  }, []);
  useEffect(() => {
    call("plugin:window|set_title", { value: WINDOW_TITLE }).catch(() => undefined);
    void loop.start();
    return () => loop.dispose();
  }, [loop, call]);

  const running = state.jobs.some((e) => e.status === "running");
  useEffect(() => {
    if (!running) return;
    setNow(Date.now());
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, [running]);

  use_window_height([header, content, footer], { call });

  const allOver = state.jobs.every((e) => e.status === "done" || e.status === "cancelled");
  const openFolder = (folder: string) => {
    const open = adapter.openPath;
    if (!open) return;
    open(folder).catch((error: unknown) => log_debug_event("automation.popup.openFolderFailed", { folder, error: error_text(error) }));
  };
  const openSettings = () => {
    call("open_main_window_from_popup").catch((error: unknown) =>
      log_debug_event("automation.popup.openMainFailed", { error: error_text(error) }),
    );
  };
  const close = () => {
    call("close_automation_window").catch((error: unknown) => log_debug_event("automation.popup.closeFailed", { error: error_text(error) }));
  };
  const toggleAutoClose = (checked: boolean) => {
    const settings = state.settings;
    if (!settings) return;
    const next = { ...settings, explorer: { ...settings.explorer, autoClose: checked } };
    loop.setSettings(next);
    write_automation_settings_model(next, undefined, call).catch((error: unknown) =>
      log_debug_event("automation.popup.saveFailed", { error: error_text(error) }),
    );
  };

  return (
    <div className="automation-window" data-testid="automation-view" data-popup-state={popup_state(state.jobs)}>
      <span className="visually-hidden" data-testid="window-label">
        automation
      </span>
      <header className="automation-header" ref={header}>
        <BrandMark size={18} className="automation-logo" />
        <h1>Automation</h1>
      </header>
      <main className="automation-body">
        <div className="automation-content" ref={content}>
          {state.jobs.length === 0 ? (
            <div className="automation-empty" data-testid="automation-empty">
              <span className="automation-ring" aria-hidden="true" />
              <p>Collecting the selected files…</p>
            </div>
          ) : (
            state.jobs.map((entry) => <JobBlock key={entry.id} entry={entry} now={now} onOpenFolder={openFolder} />)
          )}
        </div>
      </main>
      <footer className="automation-footer" ref={footer}>
        <button type="button" className="button" data-testid="automation-settings" onClick={openSettings}>
          <Settings size={15} aria-hidden="true" />
          Settings
        </button>
        <label className="check-row automation-autoclose">
          <input
            type="checkbox"
            data-testid="automation-autoclose"
            checked={state.settings?.explorer.autoClose === true}
            disabled={state.settings === null}
            onChange={(event) => toggleAutoClose(event.target.checked)}
          />
          Auto-close on finish
        </label>
        <span className="automation-footer-gap" />
        {state.jobs.length === 0 || allOver ? (
          <button type="button" className="button" data-testid="automation-close" onClick={close}>
            <X size={15} aria-hidden="true" />
            Close
          </button>
        ) : (
          <button
            type="button"
            className="button danger"
            data-testid="automation-cancel"
            disabled={state.cancelPressed}
            onClick={() => void loop.cancel()}
          >
            <Ban size={15} aria-hidden="true" />
            Cancel
          </button>
        )}
      </footer>
    </div>
  );
}

export { file_name_of };
