// The batch's spinners: they turn one step on each beat of the run, in the same redraw as the
// run's news, instead of on a clock of their own.

import { Loader2 } from "lucide-react";
import { useEffect, useRef } from "react";
import { REDUCED_MOTION_QUERY } from "./ResultsAnimation";

/** Degrees a spinner turns on one beat. */
export const BEAT_SPINNER_STEP_DEG = 45;

export function BeatSpinner({ onBeat, size, label }: { onBeat: (listener: () => void) => () => void; size: number; label?: string }) {
  const ref = useRef<SVGSVGElement | null>(null);
  useEffect(() => {
    let step = 0;
    const still = typeof window.matchMedia === "function" ? window.matchMedia(REDUCED_MOTION_QUERY) : null;
    return onBeat(() => {
      const icon = ref.current;
      if (!icon || still?.matches) return;
      step = (step + 1) % (360 / BEAT_SPINNER_STEP_DEG);
      icon.style.transform = `rotate(${step * BEAT_SPINNER_STEP_DEG}deg)`;
    });
  }, [onBeat]);
  return <Loader2 ref={ref} className="beat-spinner" size={size} aria-hidden={label ? undefined : true} aria-label={label} />;
}
