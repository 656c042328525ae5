// Pieces every wall shares: the header, folder and status filters, the zoom foot, the listing
// progress panel, starter cards, the PSD thumbnail and the column splitter.

import { ImageOff, Loader2, Minus, Plus, Search } from "lucide-react";
import type { ReactNode } from "react";
import type { PsdThumbnailState } from "../services/psdThumbnails";
import type { FolderOption } from "./wallModels";
import { clamp_wall_zoom, split_after_key, SPLIT_DEFAULT, WALL_ZOOM_MAX, WALL_ZOOM_MIN, zoom_from_percent, zoom_percent } from "./wallZoom";

export interface SearchBoxProps {
  label: string;
  placeholder: string;
  tooltip: string;
  value: string;
  onChange: (value: string) => void;
}

export function LibrarySectionHeader({
  icon,
  title,
  count,
  countTestId,
  deleteControl,
  search,
  children,
}: {
  icon: ReactNode;
  title: string;
  count: number;
  countTestId: string;
  deleteControl?: ReactNode;
  search?: SearchBoxProps | null;
  children?: ReactNode;
}) {
  return (
    <header className="library-section-header">
      <div className="library-section-start">
        <span className="library-section-icon" aria-hidden="true">
          {icon}
        </span>
        <h2>{title}</h2>
        <span className="pipeline-count" data-testid={countTestId}>
          {count}
        </span>
        {deleteControl}
      </div>
      {search ? (
        <label className="library-search">
          <Search size={15} aria-hidden="true" />
          <input
            type="search"
            aria-label={search.label}
            placeholder={search.placeholder}
            data-tooltip={search.tooltip}
            value={search.value}
            onChange={(e) => search.onChange(e.target.value)}
          />
        </label>
      ) : (
        <span className="library-section-spacer" />
      )}
      <div className="library-section-end">{children}</div>
    </header>
  );
}

export function FolderFilterSelect({
  id,
  value,
  options,
  onChange,
  disabled,
}: {
  id: string;
  value: string | null;
  options: readonly FolderOption[];
  onChange: (value: string | null) => void;
  disabled?: boolean;
}) {
  const shown = value && options.some((o) => o.value === value) ? value : "";
  return (
    <span className="library-folder-filter">
      <label htmlFor={id}>Select Folder :</label>
      <select
        id={id}
        value={shown}
        disabled={disabled}
        data-tooltip="Show only the files inside one folder (found however deep they sit)"
        onChange={(e) => onChange(e.target.value || null)}
      >
        <option value="">All folders</option>
        {options.map((o) => (
          <option key={o.value} value={o.value}>
            {o.label}
          </option>
        ))}
      </select>
    </span>
  );
}

export function StatusFilterButton({
  label,
  count,
  tooltip,
  selected,
  onSelect,
}: {
  label: string;
  count: number;
  tooltip: string;
  selected: boolean;
  onSelect: () => void;
}) {
  return (
    <button type="button" className={`library-status-filter${selected ? " selected" : ""}`} aria-pressed={selected} data-tooltip={tooltip} onClick={onSelect}>
      {label}
      <span className="library-filter-count">{count}</span>
    </button>
  );
}

export function WallZoomControl({
  label,
  testId,
  zoom,
  onZoom,
}: {
  label: string;
  testId: string;
  zoom: number;
  onZoom: (zoom: number) => void;
}) {
  const lower = label.toLowerCase();
  const percent = zoom_percent(zoom);
  return (
    <fieldset className="section-zoom">
      <legend>{label} zoom</legend>
      <button
        type="button"
        className="icon-button"
        aria-label={`${label} zoom out`}
        data-tooltip={`Show more ${lower} at a smaller size (Ctrl + scroll)`}
        disabled={zoom <= WALL_ZOOM_MIN}
        onClick={() => onZoom(clamp_wall_zoom(zoom - 0.1))}
      >
        <Minus size={15} aria-hidden="true" />
      </button>
      <input
        type="range"
        min={50}
        max={250}
        step={10}
        value={percent}
        aria-label={`${label} zoom level`}
        data-tooltip={`Drag to resize the ${lower} thumbnails`}
        onChange={(e) => onZoom(zoom_from_percent(Number(e.target.value)))}
      />
      <button
        type="button"
        className="icon-button"
        aria-label={`${label} zoom in`}
        data-tooltip={`Show fewer ${lower} at a larger size (Ctrl + scroll)`}
        disabled={zoom >= WALL_ZOOM_MAX}
        onClick={() => onZoom(clamp_wall_zoom(zoom + 0.1))}
      >
        <Plus size={15} aria-hidden="true" />
      </button>
      <span className="section-zoom-value" data-testid={testId} data-tooltip={`Current ${lower} thumbnail size`}>
        {percent}%
      </span>
    </fieldset>
  );
}

export function WallZoomFooter({ children }: { children: ReactNode }) {
  return <footer className="library-wall-foot">{children}</footer>;
}

export function ListingProgress({
  label,
  ariaLabel,
  testId,
  progress,
  detail,
}: {
  label: string;
  ariaLabel: string;
  testId: string;
  progress?: { scanned: number; total: number } | null;
  detail?: string | null;
}) {
  const counted = progress && progress.total > 0 ? progress : null;
  const percent = counted ? Math.round((counted.scanned * 100) / Math.max(1, counted.total)) : 0;
  return (
    <section className="library-scan-progress" aria-label={ariaLabel} data-testid={testId} data-state={counted ? "counting" : "indeterminate"}>
      <div className="library-scan-heading">
        <Loader2 className="spin" size={16} aria-hidden="true" />
        <strong>{label}</strong>
        {counted ? (
          <span className="library-scan-count">
            {counted.scanned} of {counted.total}
          </span>
        ) : null}
      </div>
      {counted ? (
        <progress max={100} value={percent} aria-label={ariaLabel} data-tooltip={`${label} ${percent}% done`} />
      ) : (
        <div className="library-indeterminate" role="progressbar" aria-label={ariaLabel} data-tooltip={label} aria-valuetext="Working…">
          <span />
        </div>
      )}
      {detail ? <div className="library-scan-file">{detail}</div> : null}
    </section>
  );
}

export function StarterCard({ icon, heading, text, children }: { icon?: ReactNode; heading: string; text: string; children?: ReactNode }) {
  return (
    <div className="library-starter">
      {icon ? <div className="library-starter-icon" aria-hidden="true">{icon}</div> : null}
      <h3>{heading}</h3>
      <p>{text}</p>
      {children ? <div className="library-starter-actions">{children}</div> : null}
    </div>
  );
}

export function PsdThumbnail({ state, name }: { state: PsdThumbnailState | undefined; name: string }) {
  if (state?.status === "ready") return <img className="mockup-thumb" src={state.url} alt={`${name} preview`} draggable={false} />;
  if (state?.status === "error") {
    return (
      <div className="mockup-thumb-placeholder failed" role="img" aria-label={`${name} preview failed`}>
        <ImageOff size={28} aria-hidden="true" />
      </div>
    );
  }
  if (state?.status === "loading") {
    return (
      <div className="mockup-thumb-placeholder" role="status" aria-label={`Loading ${name} preview`}>
        <Loader2 className="spin" size={22} aria-hidden="true" />
      </div>
    );
  }
  return <div className="mockup-thumb-placeholder" />;
}

export function ColumnSplitter({
  percent,
  dragging,
  ariaLabel,
  testId,
  onDragStart,
  onSplit,
}: {
  percent: number;
  dragging: boolean;
  ariaLabel: string;
  testId?: string;
  onDragStart: () => void;
  onSplit: (percent: number) => void;
}) {
  return (
    <div
      className={`pipeline-splitter${dragging ? " dragging" : ""}`}
      role="separator"
      aria-orientation="vertical"
      aria-valuenow={Math.round(percent)}
      aria-valuemin={20}
      aria-valuemax={80}
      aria-label={ariaLabel}
      data-testid={testId}
      tabIndex={0}
      data-tooltip="Drag to resize the two columns, or double-click to reset the split"
      onMouseDown={(e) => {
        e.preventDefault();
        onDragStart();
      }}
      onDoubleClick={() => onSplit(SPLIT_DEFAULT)}
      onKeyDown={(e) => {
        const next = split_after_key(percent, e.key);
        if (next !== null) {
          e.preventDefault();
          onSplit(next);
        }
      }}
    >
      <span className="pipeline-splitter-grip" />
    </div>
  );
}
