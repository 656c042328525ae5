// A design image in a tile or card: the small copy of it (made once, shared by every tile that
// shows the same file), asked for only when the tile comes near the screen.

import { ImageOff } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { DESIGN_THUMBNAILS } from "./designThumbnails";

/** `onSize` hears the file's own size in pixels, from the copy or from the file itself. */
export function DesignThumb({ src, name, onSize, iconSize = 22 }: { src: string; name: string; onSize?: (w: number, h: number) => void; iconSize?: number }) {
  const [failed, setFailed] = useState(false);
  const [shown, setShown] = useState<string | null>(null);
  const holder = useRef<HTMLSpanElement | null>(null);
  const sizeRef = useRef(onSize);
  sizeRef.current = onSize;
  useEffect(() => {
    setShown(null);
    if (!src) return;
    let live = true;
    let held = false;
    const start = () => {
      if (held) return;
      held = true;
      void DESIGN_THUMBNAILS.acquire(src).then((thumb) => {
        if (!live) return;
        if (thumb.width > 0) sizeRef.current?.(thumb.width, thumb.height);
        setShown(thumb.url);
      });
    };
    // Only tiles on or near the screen make their copy, as the browser's lazy loading did.
    const element = holder.current;
    let watcher: IntersectionObserver | null = null;
    if (element && typeof IntersectionObserver !== "undefined") {
      watcher = new IntersectionObserver(
        (entries) => {
          if (entries.some((e) => e.isIntersecting)) {
            watcher?.disconnect();
            start();
          }
        },
        { rootMargin: "400px" },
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
  }, [src]);
  if (!src || failed) {
    return (
      <div className="mockup-thumb-placeholder failed" role="img" aria-label={`${name} preview failed`}>
        <ImageOff size={iconSize} aria-hidden="true" />
      </div>
    );
  }
  if (shown === null) return <span ref={holder} className="mockup-thumb design-thumb-pending" role="img" aria-label={`${name} preview`} />;
  return (
    <img
      className="mockup-thumb"
      src={shown}
      alt={`${name} preview`}
      decoding="async"
      draggable={false}
      onLoad={(e) => {
        // A copy reported the file's size already; the file itself tells its own.
        if (shown === src) onSize?.(e.currentTarget.naturalWidth, e.currentTarget.naturalHeight);
      }}
      onError={() => setFailed(true)}
    />
  );
}
