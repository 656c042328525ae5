// The status bar's app zoom: a slider with a preview bubble and a preset menu.

import { ChevronDown } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { UI_ZOOM_PRESETS, ui_zoom_from_percent, ui_zoom_percent } from "./appearance";

const TRACK_INSET_PX = 5;

/** A track measured in screen pixels, which stay put while the zoom changes under a drag. */
interface Track {
  left: number;
  width: number;
  inset: number;
}

/** Screen pixels per page pixel: the web view's zoom as the page lays out right now. */
export function screen_scale(fallback: number): number {
  const ratio = typeof window !== "undefined" && window.innerWidth > 0 ? window.outerWidth / window.innerWidth : NaN;
  return Number.isFinite(ratio) && ratio > 0 ? ratio : fallback;
}

export function percent_at(track: Track, x: number): { percent: number; ratio: number } {
  const span = track.width - 2 * track.inset;
  const ratio = span > 0 ? Math.min(1, Math.max(0, (x - track.left - track.inset) / span)) : 0;
  return { ratio, percent: Math.round((0.5 + ratio * 1.5) * 100) };
}

export function ZoomControl({ zoom, onChange }: { zoom: number; onChange: (zoom: number) => void }) {
  const percent = ui_zoom_percent(zoom);
  const slider = useRef<HTMLInputElement | null>(null);
  const track = useRef<Track | null>(null);
  const dragging = useRef(false);
  const [hover, setHover] = useState<number | null>(null);
  const [focused, setFocused] = useState(false);
  const [trackWidth, setTrackWidth] = useState(0);
  const menu = useRef<HTMLDetailsElement | null>(null);
  const summary = useRef<HTMLElement | null>(null);
  const [menuOpen, setMenuOpen] = useState(false);

  // In screen pixels: each step of a drag changes the zoom, and with it every page position,
  // so the track is held where the user saw it when the drag began.
  const measure = (): Track | null => {
    const input = slider.current;
    if (!input) return null;
    const rect = input.getBoundingClientRect();
    const scale = screen_scale(zoom);
    return { left: rect.left * scale, width: rect.width * scale, inset: TRACK_INSET_PX * scale };
  };
  const screenX = (clientX: number) => clientX * screen_scale(zoom);

  useEffect(() => {
    const update = () => setTrackWidth(slider.current?.offsetWidth ?? 0);
    update();
    window.addEventListener("resize", update);
    return () => window.removeEventListener("resize", update);
  }, []);

  useEffect(() => {
    if (!menuOpen) return;
    const onDown = (event: PointerEvent) => {
      if (menu.current && event.target instanceof Node && menu.current.contains(event.target)) return;
      setMenuOpen(false);
    };
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== "Escape") return;
      event.preventDefault();
      setMenuOpen(false);
      summary.current?.focus();
    };
    document.addEventListener("pointerdown", onDown, true);
    document.addEventListener("keydown", onKey, true);
    return () => {
      document.removeEventListener("pointerdown", onDown, true);
      document.removeEventListener("keydown", onKey, true);
    };
  }, [menuOpen]);

  const preview = hover ?? (focused ? percent : null);
  const previewRatio = preview === null ? 0 : (preview - 50) / 150;
  const previewLeft = TRACK_INSET_PX + (trackWidth - 2 * TRACK_INSET_PX) * previewRatio;

  const setFromPointer = (x: number) => {
    const t = track.current ?? measure();
    if (!t) return;
    const { percent: next } = percent_at(t, screenX(x));
    setHover(next);
    onChange(ui_zoom_from_percent(next));
  };

  return (
    <div className="status-app-zoom">
      <span className="status-app-zoom-label" data-tooltip="Scale the whole interface">
        App zoom
      </span>
      <div className="status-app-zoom-track">
        <input
          ref={slider}
          type="range"
          className="range"
          aria-label="App zoom"
          aria-describedby="status-app-zoom-preview"
          min={50}
          max={200}
          step={1}
          value={percent}
          style={{ ["--zoom-fill" as string]: `${((percent - 50) / 150) * 100}%` }}
          onChange={(event) => onChange(ui_zoom_from_percent(Number(event.target.value)))}
          onPointerDown={(event) => {
            if (event.button !== 0) return;
            event.preventDefault();
            event.currentTarget.focus();
            event.currentTarget.setPointerCapture?.(event.pointerId);
            dragging.current = true;
            track.current = measure();
            setFromPointer(event.clientX);
          }}
          onPointerMove={(event) => {
            if (dragging.current) {
              setFromPointer(event.clientX);
              return;
            }
            const t = measure();
            if (t) setHover(percent_at(t, screenX(event.clientX)).percent);
          }}
          onPointerUp={(event) => {
            if (!dragging.current) return;
            dragging.current = false;
            track.current = null;
            event.currentTarget.releasePointerCapture?.(event.pointerId);
            setHover(null);
          }}
          onPointerCancel={() => {
            dragging.current = false;
            track.current = null;
          }}
          onLostPointerCapture={() => {
            dragging.current = false;
            track.current = null;
          }}
          onPointerLeave={() => {
            if (!dragging.current) setHover(null);
          }}
          onKeyDown={() => setHover(null)}
          onFocus={() => {
            setFocused(true);
            setHover(null);
          }}
          onBlur={() => {
            setFocused(false);
            setHover(null);
          }}
        />
        <span
          id="status-app-zoom-preview"
          className="status-app-zoom-preview"
          role="tooltip"
          hidden={preview === null}
          style={{ left: previewLeft }}
        >
          {preview ?? percent}%
        </span>
      </div>
      <details
        ref={menu}
        className="status-app-zoom-menu"
        data-testid="status-app-zoom-menu"
        open={menuOpen}
        onToggle={(event) => setMenuOpen(event.currentTarget.open)}
      >
        <summary
          ref={summary}
          aria-label={`App zoom presets: ${percent}%`}
          data-tooltip="Choose an app zoom preset"
          onClick={(event) => {
            event.preventDefault();
            setMenuOpen((open) => !open);
          }}
        >
          <span data-testid="status-app-zoom-value">{percent}%</span>
          <ChevronDown size={14} aria-hidden="true" />
        </summary>
        <div className="status-app-zoom-panel" role="group" aria-label="App zoom presets">
          {UI_ZOOM_PRESETS.map((preset) => (
            <button
              key={preset}
              type="button"
              aria-pressed={preset === percent}
              className={preset === percent ? "active" : undefined}
              data-tooltip={`Scale the whole interface to ${preset}%`}
              onClick={() => {
                onChange(ui_zoom_from_percent(preset));
                setMenuOpen(false);
                summary.current?.focus();
              }}
            >
              {preset}%
            </button>
          ))}
        </div>
      </details>
    </div>
  );
}
