// The full-window preview with stepping; the results wall and the Generate page use it.

import { ChevronLeft, ChevronRight, Loader2 } from "lucide-react";
import { useEffect, useRef, useState, type ReactNode } from "react";
import { log_debug_event } from "../services/debugLog";
import { useDismissTooltipWhenOpen } from "../shell/kit/Tooltip";

export interface LightboxEntry {
  id: string;
  name: string;
  src: string;
  tooltip?: string;
}

export interface LightboxLabels {
  dialog: (name: string) => string;
  previous: string;
  previousTooltip: string;
  next: string;
  nextTooltip: string;
  positionTooltip: string;
  closeTooltip: string;
  error: (entry: LightboxEntry) => string;
}

export function step_index(index: number, delta: number, count: number): number {
  return count ? (((index + delta) % count) + count) % count : 0;
}

export function Lightbox({
  entries,
  currentId,
  onSelect,
  onClose,
  labels,
  debugScope,
  note,
  actions,
}: {
  entries: readonly LightboxEntry[];
  currentId: string | null;
  onSelect: (id: string) => void;
  onClose: () => void;
  labels: LightboxLabels;
  debugScope: string;
  note?: ReactNode;
  actions?: ReactNode;
}) {
  const index = entries.findIndex((e) => e.id === currentId);
  const entry = index >= 0 ? entries[index] : undefined;
  const [state, setState] = useState<"loading" | "ready" | "error">("loading");
  const body = useRef<HTMLDivElement | null>(null);
  const step = (delta: number) => {
    if (index < 0 || entries.length < 2) return;
    const next = step_index(index, delta, entries.length);
    log_debug_event(`${debugScope}.stepped`, { delta, index: next, id: entries[next]!.id });
    onSelect(entries[next]!.id);
  };
  const stepRef = useRef(step);
  stepRef.current = step;
  const closeRef = useRef(onClose);
  closeRef.current = onClose;
  const open = entry !== undefined;
  useEffect(() => setState("loading"), [entry?.id, entry?.src]);
  useDismissTooltipWhenOpen();
  useEffect(() => {
    if (!open) return;
    body.current?.focus();
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") {
        e.preventDefault();
        e.stopPropagation();
        closeRef.current();
      } else if (e.key === "ArrowLeft") {
        e.preventDefault();
        stepRef.current(-1);
      } else if (e.key === "ArrowRight") {
        e.preventDefault();
        stepRef.current(1);
      }
    };
    document.addEventListener("keydown", onKey, true);
    return () => document.removeEventListener("keydown", onKey, true);
  }, [open]);
  if (!entry) return null;
  const single = entries.length < 2;
  return (
    <div className="lightbox" role="dialog" aria-modal="true" aria-label={labels.dialog(entry.name)}>
      <button type="button" className="lightbox-backdrop" aria-label="Close preview" data-tooltip="Close this preview" onClick={onClose} />
      <div className="lightbox-body" ref={body} tabIndex={-1}>
        <div className="lightbox-stage">
          <button type="button" className="lightbox-step previous" aria-label={labels.previous} data-tooltip={labels.previousTooltip} disabled={single} onClick={() => step(-1)}>
            <ChevronLeft size={22} aria-hidden="true" />
          </button>
          {state === "loading" ? (
            <div className="lightbox-spinner" role="status" aria-label={`Loading ${entry.name} preview`}>
              <Loader2 className="spin" size={28} aria-hidden="true" />
            </div>
          ) : null}
          {state === "error" ? <p className="lightbox-error inline-alert">{labels.error(entry)}</p> : null}
          <img
            key={entry.id}
            src={entry.src}
            alt={entry.name}
            className={state === "loading" ? "loading" : ""}
            hidden={state === "error"}
            onLoad={() => setState("ready")}
            onError={() => setState("error")}
          />
          <button type="button" className="lightbox-step next" aria-label={labels.next} data-tooltip={labels.nextTooltip} disabled={single} onClick={() => step(1)}>
            <ChevronRight size={22} aria-hidden="true" />
          </button>
        </div>
        {note ? <div className="lightbox-note">{note}</div> : null}
        <div className="lightbox-actions">
          <strong data-tooltip={entry.tooltip ?? entry.name}>{entry.name}</strong>
          <span className="lightbox-position" data-testid="inspect-position" data-tooltip={labels.positionTooltip}>
            {index + 1} of {entries.length}
          </span>
          <span className="lightbox-spacer" />
          {actions}
          <button type="button" data-tooltip={labels.closeTooltip} onClick={onClose}>
            Close
          </button>
        </div>
      </div>
    </div>
  );
}
