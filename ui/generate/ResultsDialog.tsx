// The results dialog of a batch: progress rows with pause, resume and cancel, the grid of
// previews and placeholders with their states, the failure summary and the results zoom.

import { FolderOpen, ImageOff, Loader2, Minus, Pause, Play, Plus, Square, Trash2, X, ZoomIn } from "lucide-react";
import { memo, useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore, type CSSProperties } from "react";
import type { DesktopAdapter } from "../services/adapter";
import { error_text, log_debug_event } from "../services/debugLog";
import { Lightbox } from "../library/Lightbox";
import { is_editable_target } from "../library/hooks";
import { apply_wide_zoom_action, clamp_wide_zoom, wide_zoom_key_action } from "../library/wallZoom";
import {
  CANCELLED_NOTE,
  ITEM_STATUS_LABELS,
  cancel_tooltip,
  grid_entries,
  render_job_label,
  result_items,
  results_count_text,
  stage_text,
  type BatchRun,
  type ResultItem,
  type ResultItemCache,
} from "./batchRun";
import { FailureSummary } from "./FailureSummary";
import { useDismissTooltipWhenOpen } from "../shell/kit/Tooltip";
import { BeatSpinner } from "./BeatSpinner";

export function ResultsDialog({
  adapter,
  run,
  outputRoot,
  canPause,
  splitJob,
  zoom,
  setZoom,
  onClose,
  renderGrid,
  renderSkeleton,
  renderThumb,
}: {
  adapter: DesktopAdapter;
  run: BatchRun;
  outputRoot: string;
  canPause: boolean;
  splitJob: (designId: string) => { design: string; set: string };
  zoom: number;
  setZoom: (zoom: number) => void;
  onClose: () => void;
  renderGrid: (active: boolean, grid: React.ReactNode) => React.ReactNode;
  renderSkeleton: (id: string, name: string) => React.ReactNode;
  renderThumb: (item: ResultItem) => React.ReactNode;
}) {
  // Only the dialog follows the run's every change; the page around it reads a summary.
  const snap = useSyncExternalStore(run.subscribe, run.getSnapshot, run.getSnapshot);
  useDismissTooltipWhenOpen();
  const itemCache = useRef<ResultItemCache>(new Map());
  const items = useMemo(() => result_items(snap, adapter.previewUrlForPath, itemCache.current), [snap.previews, snap.states, snap.releasedIds, adapter]);
  const grid = useMemo(() => grid_entries(snap, items), [snap.pendingOrder, snap.pendingIds, snap.states, items]);
  const [inspected, setInspected] = useState<string | null>(null);
  const inspectedRef = useRef(inspected);
  inspectedRef.current = inspected;
  const inspect = useCallback((id: string) => {
    log_debug_event("render.inspectResult.opened", { id });
    setInspected(id);
  }, []);
  const drop = useCallback(
    (id: string) => {
      if (inspectedRef.current === id) setInspected(null);
      void run.dropItem(id);
    },
    [run],
  );
  const inspectIndex = inspected ? items.findIndex((i) => i.id === inspected) : -1;

  useEffect(() => {
    if (inspected && inspectIndex < 0) setInspected(null);
  }, [inspected, inspectIndex]);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (inspected) return;
      if (e.key === "Escape") {
        e.preventDefault();
        onClose();
        return;
      }
      const action = wide_zoom_key_action(e, (t) => is_editable_target(t ?? null));
      if (!action) return;
      e.preventDefault();
      log_debug_event("render.results.zoomShortcut", { shortcut: action, key: e.key });
      setZoom(apply_wide_zoom_action(zoom, action));
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [inspected, onClose, setZoom, zoom]);

  const openOutput = async () => {
    log_debug_event("render.openOutputFolder.clicked", { outputRoot });
    try {
      await adapter.openPath?.(outputRoot);
      log_debug_event("render.openOutputFolder.complete", { outputRoot });
    } catch (error) {
      const text = error_text(error);
      log_debug_event("render.openOutputFolder.failed", { error: text });
      run.setMessage(`Could not open the output folder: ${text}`);
    }
  };

  const progressRows = [...snap.progress.values()].filter((p) => p.completedFiles < p.totalFiles);
  const active = snap.rendering && !snap.paused && !snap.cancelling;
  const percent = Math.round(zoom * 100);
  const inspectedItem = inspectIndex >= 0 ? items[inspectIndex]! : null;

  return (
    <div
      className="modal-backdrop generate-results-backdrop"
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) onClose();
      }}
    >
      <section className="generate-results" role="dialog" aria-modal="true" aria-label="Results" data-testid="generate-results">
        <header className="generate-results-head">
          <h2>Results</h2>
          <span className="generate-results-count" data-testid="generate-results-count">
            {results_count_text(grid, items.length, snap.deletedCount)}
          </span>
          <span className="generate-results-spacer" />
          {outputRoot && adapter.openPath ? (
            <button type="button" data-tooltip="Show the rendered files in your file manager" onClick={() => void openOutput()}>
              <FolderOpen size={16} aria-hidden="true" />
              Open output folder
            </button>
          ) : null}
          {snap.results.length > 0 || items.length > 0 ? (
            <button
              type="button"
              data-tooltip="Clears this list only. Your rendered files are not deleted."
              disabled={snap.running}
              onClick={() => {
                setInspected(null);
                run.clear(items.length);
              }}
            >
              Clear all
            </button>
          ) : null}
          <button
            type="button"
            className="primary"
            data-tooltip={snap.rendering ? "Hide the results. The batch keeps rendering — reopen it from Results." : "Hide the results. Reopen them from Results."}
            onClick={onClose}
          >
            Done
          </button>
        </header>
        <div className="generate-results-body">
          {snap.message ? <div className="inline-alert generate-results-message">{snap.message}</div> : null}
          {snap.rendering ? (
            <section className="generate-progress" aria-label="Render progress" data-testid="generate-progress">
              <div className="generate-progress-head">
                <span className="generate-stage" data-testid="generate-stage" data-stage={snap.stage ?? ""} data-tooltip="Which half of the render pipeline is running right now">
                  <BeatSpinner onBeat={run.onBeat} size={15} />
                  {stage_text(snap.stage, snap.chunkIndex)}
                </span>
                <span className="generate-status" data-testid="generate-status">
                  {snap.paused ? "Paused — the current file finishes, then the batch waits." : snap.cancelling ? "Cancelling…" : ""}
                </span>
                <span className="generate-results-spacer" />
                {canPause ? (
                  snap.paused ? (
                    <button type="button" data-tooltip="Continue with the remaining files" disabled={snap.cancelling} onClick={() => run.resume()}>
                      <Play size={15} aria-hidden="true" />
                      Resume
                    </button>
                  ) : (
                    <button type="button" data-tooltip="Finish the current file, then hold the batch" disabled={snap.cancelling} onClick={() => run.pause()}>
                      <Pause size={15} aria-hidden="true" />
                      Pause
                    </button>
                  )
                ) : null}
                <button type="button" className="danger" data-tooltip={cancel_tooltip(snap.stage, snap.chunkIndex)} disabled={snap.cancelling} onClick={() => run.cancel()}>
                  <Square size={14} aria-hidden="true" />
                  {snap.cancelling ? "Cancelling…" : "Cancel"}
                </button>
              </div>
              <div className="generate-progress-rows">
                {snap.progress.size === 0 ? <div className="generate-progress-empty">Starting render…</div> : null}
                {progressRows.map((p) => {
                  const label = render_job_label(splitJob(p.designId));
                  const pc = Math.round(p.percent);
                  return (
                    <div key={p.designId} className="generate-progress-row" data-testid="generate-progress-row" data-tooltip={`${label}: ${p.completedFiles} of ${p.totalFiles} files written`}>
                      <div className="generate-progress-text">
                        <strong>{label}</strong>
                        <span>
                          {p.completedFiles}/{p.totalFiles} files · {p.stage} {pc}%
                        </span>
                      </div>
                      <div className="generate-progress-bar">
                        <span style={{ transform: `translateX(${pc - 100}%)` }} />
                      </div>
                    </div>
                  );
                })}
              </div>
            </section>
          ) : null}
          {renderGrid(
            active,
            <div className="generate-results-grid" data-testid="generate-results-grid" style={{ "--results-tile": `${Math.round(120 * zoom)}px` } as CSSProperties}>
              {grid.map((entry) =>
                entry.kind === "failed" || entry.kind === "cancelled" ? (
                  <FailedTile key={entry.id} id={entry.id} name={entry.name} error={entry.error} status={entry.kind} />
                ) : entry.kind === "skeleton" ? (
                  <div key={entry.id} className="generate-result-tile skeleton" data-testid="generate-result-skeleton" data-item-id={entry.id}>
                    {renderSkeleton(entry.id, entry.name)}
                  </div>
                ) : (
                  <ResultTile
                    key={entry.item.id}
                    item={entry.item}
                    canDeleteWritten={typeof adapter.deleteRenderedFile === "function"}
                    renderThumb={renderThumb}
                    onInspect={inspect}
                    onDelete={drop}
                  />
                ),
              )}
            </div>,
          )}
          <FailureSummary results={snap.results} splitJobId={splitJob} />
        </div>
        <footer className="generate-results-foot">
          <span className="generate-results-hint" data-tooltip="These keys work anywhere in this dialog">
            Press + or − to zoom, 0 to reset
          </span>
          <fieldset className="section-zoom">
            <legend>Results zoom</legend>
            <span className="section-zoom-caption">Zoom</span>
            <button
              type="button"
              className="icon-button"
              aria-label="Results zoom out"
              data-tooltip="Show more results at a smaller size (−)"
              disabled={zoom <= 0.5}
              onClick={() => setZoom(clamp_wide_zoom(zoom - 0.1))}
            >
              <Minus size={15} aria-hidden="true" />
            </button>
            <input
              type="range"
              min={50}
              max={500}
              step={10}
              value={percent}
              aria-label="Results zoom level"
              data-tooltip="Drag to resize the result thumbnails (+ / − / 0)"
              onChange={(e) => setZoom(clamp_wide_zoom(Number(e.target.value) / 100))}
            />
            <button
              type="button"
              className="icon-button"
              aria-label="Results zoom in"
              data-tooltip="Show fewer results at a larger size (+)"
              disabled={zoom >= 5}
              onClick={() => setZoom(clamp_wide_zoom(zoom + 0.1))}
            >
              <Plus size={15} aria-hidden="true" />
            </button>
            <span className="section-zoom-value" data-tooltip="Current result thumbnail size. Press 0 to reset it to 150%.">
              {percent}%
            </span>
          </fieldset>
        </footer>
      </section>
      {inspectedItem ? (
        <Lightbox
          entries={items.map((i) => ({ id: i.id, src: i.previewUrl, name: i.name, tooltip: i.outputPath ? `${i.name} — ${i.outputPath}` : i.name }))}
          currentId={inspectedItem.id}
          onSelect={(id) => setInspected(id)}
          onClose={() => setInspected(null)}
          labels={{
            dialog: (name) => `Inspect ${name}`,
            previous: "Previous result",
            previousTooltip: "Previous result (←)",
            next: "Next result",
            nextTooltip: "Next result (→)",
            positionTooltip: "Where this image sits in the batch — use ← and → to move",
            closeTooltip: "Close this preview and go back to the results",
            error: (entry) => `This render could not be displayed: ${entry.tooltip || entry.name}`,
          }}
          debugScope="render.inspectResult"
          note={
            inspectedItem.status === "written" ? null : inspectedItem.status === "cancelled" || inspectedItem.status === "failed" || !snap.running ? (
              <span className="generate-inspect-note" data-testid="generate-inspect-note">
                {inspectedItem.status === "failed" ? `Not written: ${inspectedItem.error ?? ""}` : inspectedItem.error || CANCELLED_NOTE}
              </span>
            ) : (
              <span className="generate-inspect-note" data-testid="generate-inspect-note">
                <Loader2 className="spin" size={15} aria-label="Write in progress" />
                Full-size render — not saved to your output folder yet.
              </span>
            )
          }
          actions={
            inspectedItem.status === "written" && inspectedItem.outputPath ? (
              <button
                type="button"
                data-tooltip="Show this file in your file manager"
                onClick={() => {
                  const path = inspectedItem.outputPath!;
                  log_debug_event("render.resultReveal.clicked", { path });
                  void adapter.revealPath?.(path).then(() => log_debug_event("render.resultReveal.complete", { path }));
                }}
              >
                <FolderOpen size={16} aria-hidden="true" />
                Reveal in folder
              </button>
            ) : null
          }
        />
      ) : null}
    </div>
  );
}

/** The tile of an image that failed or was stopped before it was rendered: no picture, only its sentence. */
const FailedTile = memo(function FailedTile({ id, name, error, status }: { id: string; name: string; error: string; status: "failed" | "cancelled" }) {
  const label = ITEM_STATUS_LABELS[status];
  return (
    <div className={`generate-result-tile status-${status}`} data-testid="generate-result-tile" data-item-id={id} data-status={status} data-output-path="" data-tooltip={error ? `${name}: ${error}` : name}>
      <div className="generate-result-inspect generate-result-missing" aria-hidden="true">
        <ImageOff size={22} />
      </div>
      <div className="generate-result-caption">
        <span className="generate-result-name">{name}</span>
        <span className={`generate-result-status ${status}`} data-testid="generate-result-status" data-tooltip={`This image is ${label.toLowerCase()}`}>
          {label}
        </span>
      </div>
    </div>
  );
});

/** One tile; it draws again only when its own item changed. */
const ResultTile = memo(function ResultTile({
  item,
  canDeleteWritten,
  renderThumb,
  onInspect,
  onDelete,
}: {
  item: ResultItem;
  canDeleteWritten: boolean;
  renderThumb: (item: ResultItem) => React.ReactNode;
  onInspect: (id: string) => void;
  onDelete: (id: string) => void;
}) {
  const label = ITEM_STATUS_LABELS[item.status];
  const written = item.status === "written";
  const showDelete = written ? canDeleteWritten : item.status !== "cancelled";
  return (
    <div className={`generate-result-tile status-${item.status}`} data-testid="generate-result-tile" data-item-id={item.id} data-status={item.status} data-output-path={item.outputPath ?? ""}>
      <button type="button" className="generate-result-inspect" aria-label={`Inspect ${item.name}`} data-tooltip={item.error ? `${item.name}: ${item.error}` : item.name} onClick={() => onInspect(item.id)}>
        {renderThumb(item)}
        <span className="generate-result-badge" aria-hidden="true">
          <ZoomIn size={12} />
          Inspect
        </span>
      </button>
      <div className="generate-result-caption">
        <span className="generate-result-name">{item.name}</span>
        {item.status === "failed" || item.status === "cancelled" ? (
          <span className={`generate-result-status ${item.status}`} data-testid="generate-result-status" data-tooltip={`This image is ${label.toLowerCase()}`}>
            {label}
          </span>
        ) : (
          <span className="visually-hidden" data-testid="generate-result-status" data-tooltip={`This image is ${label.toLowerCase()}`}>
            {label}
          </span>
        )}
      </div>
      {showDelete ? (
        <button
          type="button"
          className="icon-button generate-result-delete"
          aria-label={written ? `Delete ${item.name}` : `Drop ${item.name}`}
          data-tooltip={written ? "Delete this image from your output folder. This cannot be undone." : "Drop this image from the batch. It will not be written."}
          onClick={() => onDelete(item.id)}
        >
          {written ? <Trash2 size={14} aria-hidden="true" /> : <X size={14} aria-hidden="true" />}
        </button>
      ) : null}
    </div>
  );
});
