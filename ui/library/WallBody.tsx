// The scrolling body of a wall: the area of its marquee and Ctrl/Alt-wheel zoom.

import { useRef, type CSSProperties, type ReactNode, type RefObject } from "react";
import { use_marquee_selection, use_wheel_zoom, type WallSelectionHook } from "./hooks";
import { library_zoom_style } from "./wallZoom";

export function WallBody({
  className,
  selection,
  setZoom,
  bodyRef,
  marqueeEnabled = true,
  children,
}: {
  className: string;
  selection: WallSelectionHook;
  setZoom: (update: (zoom: number) => number) => void;
  bodyRef?: RefObject<HTMLDivElement | null>;
  marqueeEnabled?: boolean;
  children: ReactNode;
}) {
  const own = useRef<HTMLDivElement | null>(null);
  const ref = bodyRef ?? own;
  const model = selection.model;
  use_marquee_selection(ref, {
    getSelection: () => model.selected,
    onChange: (next) => model.replace(next),
    enabled: marqueeEnabled,
  });
  use_wheel_zoom(ref, setZoom);
  return (
    <div ref={ref} className={`pipeline-body library-wall ${className}`}>
      {children}
    </div>
  );
}

export function WallGrid({ zoom, className = "", children }: { zoom: number; className?: string; children: ReactNode }) {
  return (
    <div className={`library-grid ${className}`} style={library_zoom_style(zoom) as CSSProperties}>
      {children}
    </div>
  );
}
