// Work for the next display frame. Work queued while a frame's work runs (a render it caused
// asking for its composite) runs in the same frame, after it, so one pointer move is drawn
// in one frame.

interface Job {
  run: () => void;
  cancelled: boolean;
}

let jobs: Job[] = [];
let scheduled = false;
let running = false;

const request = (flush: () => void): void => {
  if (typeof requestAnimationFrame === "function") requestAnimationFrame(flush);
  else setTimeout(flush, 16);
};

function flush(): void {
  scheduled = false;
  running = true;
  try {
    for (let i = 0; i < jobs.length; i++) {
      const job = jobs[i]!;
      if (job.cancelled) continue;
      try {
        job.run();
      } catch (error) {
        // One failing job does not hold back the others; the error still surfaces.
        queueMicrotask(() => {
          throw error;
        });
      }
    }
  } finally {
    jobs = [];
    running = false;
  }
}

/** Runs `run` in the next display frame (or in this one, when called from a frame's work); answers the cancel. */
export function in_next_frame(run: () => void): () => void {
  const job: Job = { run, cancelled: false };
  jobs.push(job);
  if (!running && !scheduled) {
    scheduled = true;
    request(flush);
  }
  return () => {
    job.cancelled = true;
  };
}
