// Work for the next display frame. Work queued while a frame's work runs (a render it caused
// asking for its composite) runs in the same frame, after it, so one pointer move is drawn
// in one frame; a pointer move's frame may run ahead of the display frame (ahead_of_frame).
// Drawing (`at_frame_end`) comes last, once the frame's changes are all made: the stage draws
// once per frame, and what it draws is current.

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

/** When a frame's work last ran ahead of the display frame (ahead_of_frame); -Infinity once a display frame came. */
let aheadAt = -Infinity;
let aheadAsked = false;
// Once this long after the last run ahead, the next may run ahead also before the display frame
// comes: a display frame held back (a busy machine) does not hold the moves back with it.
const AHEAD_INTERVAL_MS = 15;

function runFrame(): void {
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

function flush(): void {
  scheduled = false;
  aheadAt = -Infinity;
  runFrame();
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

/**
 * Runs `run` with a frame's work, the work it queues and the frame's draws, as soon as the task
 * that asks (a pointer move's handler) is done, when no frame's work has run ahead since the
 * last display frame or in the last AHEAD_INTERVAL_MS; else in the next display frame. A
 * pointer move is then drawn when it comes, ready for the next display frame, instead of
 * waiting for that frame to start its work.
 */
export function ahead_of_frame(run: () => void): () => void {
  const cancel = queue(run, false);
  const may = () => phase === "idle" && performance.now() - aheadAt >= AHEAD_INTERVAL_MS;
  if (!aheadAsked && may()) {
    aheadAsked = true;
    queueMicrotask(() => {
      aheadAsked = false;
      if (!may()) return;
      aheadAt = performance.now();
      runFrame();
    });
  }
  return cancel;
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
