// Work for the next display frame. Work queued while a frame's work runs (a render it caused
// asking for its composite) runs in the same frame, after it, so one pointer move is drawn
// in one frame. Drawing (`at_frame_end`) comes last, once the frame's changes are all made:
// the stage draws once per frame, and what it draws is current.

interface Job {
  run: () => void;
  cancelled: boolean;
}

let jobs: Job[] = [];
let ending: Job[] = [];
let scheduled = false;
/** "work" while the frame's work runs, "end" while its drawing runs. */
let phase: "idle" | "work" | "end" = "idle";
// Queued while the frame draws: for the next frame (a draw that asks for another, as an
// animation does, must not keep this one going).
let nextJobs: Job[] = [];
let nextEnding: Job[] = [];
/** Holders that keep frames coming without work (hold_frames). */
let holds = 0;

const request = (flush: () => void): void => {
  if (typeof requestAnimationFrame === "function") requestAnimationFrame(flush);
  else setTimeout(flush, 16);
};

function runAll(list: Job[]): void {
  for (let i = 0; i < list.length; i++) {
    const job = list[i]!;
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
}

function flush(): void {
  scheduled = false;
  try {
    phase = "work";
    runAll(jobs);
    phase = "end";
    runAll(ending);
  } finally {
    jobs = nextJobs;
    ending = nextEnding;
    nextJobs = [];
    nextEnding = [];
    phase = "idle";
    if (jobs.length > 0 || ending.length > 0 || holds > 0) schedule();
  }
}

function schedule(): void {
  if (scheduled) return;
  scheduled = true;
  request(flush);
}

function queue(run: () => void, late: boolean): () => void {
  const job: Job = { run, cancelled: false };
  if (phase === "end") (late ? nextEnding : nextJobs).push(job);
  else {
    (late ? ending : jobs).push(job);
    if (phase === "idle") schedule();
  }
  return () => {
    job.cancelled = true;
  };
}

/** Runs `run` in the next display frame (or in this one, when called from a frame's work); answers the cancel. */
export function in_next_frame(run: () => void): () => void {
  return queue(run, false);
}

/** Runs `run` after the work of the next display frame (or of this one, when called from its work). */
export function at_frame_end(run: () => void): () => void {
  return queue(run, true);
}

/**
 * Keeps asking for display frames, with or without work, until the answer is called (while a
 * drag runs): the web view's frame clock stops between requests and its first frame after a
 * pause came tens of milliseconds late, after every pointer move of a drag.
 */
export function hold_frames(): () => void {
  holds += 1;
  if (phase === "idle") schedule();
  let held = true;
  return () => {
    if (!held) return;
    held = false;
    holds -= 1;
  };
}
