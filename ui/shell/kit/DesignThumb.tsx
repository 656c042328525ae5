// A design image in a tile or card: the small copy of it (made once, shared by every tile that
// shows the same file). A lazy tile asks for it only when it comes near the screen; an eager
// one (the Library's cards) asks as soon as it is drawn, and moves its turn ahead once it is on
// screen, so the copies of a whole page are ready before it is scrolled.

import { ImageOff } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { DESIGN_THUMBNAILS } from "./designThumbnails";
import { is_svg_name, read_svg_render_size } from "../../services/designPixelSize";

/** The stand-in for a design that shows no image; `label` says why. */
export function FailedThumb({ label, iconSize = 22, testId }: { label: string; iconSize?: number; testId?: string }) {
  return (
    <div className="mockup-thumb-placeholder failed" role="img" aria-label={label} data-testid={testId}>
      <ImageOff size={iconSize} aria-hidden="true" />
    </div>
  );
}

/**
 * `onSize` hears the file's own size in pixels, from the copy or from the file itself; for an SVG
 * the size the engine draws it at (the web view gives one without width and height a default box).
 */
export function DesignThumb({
  src,
  name,
  onSize,
  iconSize = 22,
  eager = false,
}: {
  src: string;
  name: string;
  onSize?: (w: number, h: number) => void;
  iconSize?: number;
  eager?: boolean;
}) {
  const [failed, setFailed] = useState(false);
  const [shown, setShown] = useState<string | null>(null);
  const [asked, setAsked] = useState(false);
  const holder = useRef<HTMLSpanElement | null>(null);
  const sizeRef = useRef(onSize);
  sizeRef.current = onSize;
  const srcRef = useRef(src);
  srcRef.current = src;
  const report = (width: number, height: number) => {
    if (!sizeRef.current) return;
    if (!is_svg_name(name)) return sizeRef.current(width, height);
    const asked = src;
    void read_svg_render_size(asked).then((size) => {
      if (size && asked === srcRef.current) sizeRef.current?.(size.width, size.height);
    });
  };
  useEffect(() => {
    setShown(null);
    setAsked(false);
    if (!src) return;
    let live = true;
    let held = false;
    const start = () => {
      if (held) return;
      held = true;
      setAsked(true);
      void DESIGN_THUMBNAILS.acquire(src).then((thumb) => {
        if (!live) return;
        if (thumb.width > 0) report(thumb.width, thumb.height);
        setShown(thumb.url);
      });
    };
    if (eager) start();
    const element = holder.current;
    let watcher: IntersectionObserver | null = null;
    if (element && typeof IntersectionObserver !== "undefined") {
      watcher = new IntersectionObserver(
        (entries) => {
          if (!entries.some((e) => e.isIntersecting)) return;
          watcher?.disconnect();
          if (eager) DESIGN_THUMBNAILS.hurry(src);
          else start();
        },
        // lazy tiles start a little ahead of the scroll, as the browser's lazy loading did
        { rootMargin: eager ? "0px" : "400px" },
      );
      watcher.observe(element);
    } else {
      start();
    }
    return () => {
      live = false;
      watcher?.disconnect();
      if (held) DESIGN_THUMBNAILS.release(src);
    };
  }, [src, eager]);
  if (!src || failed) {
    return (
      <FailedThumb label={`${name} preview failed`} iconSize={iconSize} />
    );
  }
  if (shown === null) {
    return <span ref={holder} className="mockup-thumb design-thumb-pending" role="img" aria-label={`${name} preview`} data-requested={asked ? "true" : "false"} />;
  }
  return (
    <img
      className="mockup-thumb"
      src={shown}
      alt={`${name} preview`}
      decoding="async"
      draggable={false}
      onLoad={(e) => {
        // A copy reported the file's size already; the file itself tells its own.
        if (shown === src) report(e.currentTarget.naturalWidth, e.currentTarget.naturalHeight);
      }}
      onError={() => setFailed(true)}
    />
  );
}
