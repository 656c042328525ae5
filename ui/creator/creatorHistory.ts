// The creator's undo history: pure functions over {past, present, future, gestureKey}. A
// gesture key merges every change of one drag, slider move or typing run into one step.

import type { CreatorDocument } from "./creatorRecords";

export const CREATOR_HISTORY_LIMIT = 200;

export interface CreatorHistory<T = CreatorDocument> {
  readonly past: readonly T[];
  readonly present: T;
  readonly future: readonly T[];
  readonly gestureKey?: string;
}

export interface RecordOptions {
  gestureKey?: string;
  limit?: number;
}

export function create_history<T>(document: T): CreatorHistory<T> {
  return { past: [], present: document, future: [] };
}

export function can_undo(history: CreatorHistory<unknown>): boolean {
  return history.past.length > 0;
}

export function can_redo(history: CreatorHistory<unknown>): boolean {
  return history.future.length > 0;
}

export function record_change<T>(
  history: CreatorHistory<T>,
  document: T,
  options: RecordOptions = {},
): { history: CreatorHistory<T>; evicted: T[] } {
  if (document === history.present) return { history, evicted: [] };
  const key = options.gestureKey;
  if (key !== undefined && key === history.gestureKey) {
    return { history: { past: history.past, present: document, future: [], gestureKey: key }, evicted: [] };
  }
  const rawLimit = options.limit ?? CREATOR_HISTORY_LIMIT;
  const limit = Math.max(1, Number.isFinite(rawLimit) ? Math.trunc(rawLimit) : CREATOR_HISTORY_LIMIT);
  let past = [...history.past, history.present];
  let evicted: T[] = [];
  if (past.length > limit) {
    evicted = past.slice(0, past.length - limit);
    past = past.slice(past.length - limit);
  }
  const next: CreatorHistory<T> = key === undefined ? { past, present: document, future: [] } : { past, present: document, future: [], gestureKey: key };
  return { history: next, evicted };
}

export function end_gesture<T>(history: CreatorHistory<T>): CreatorHistory<T> {
  if (history.gestureKey === undefined) return history;
  return { past: history.past, present: history.present, future: history.future };
}

export function undo_history<T>(history: CreatorHistory<T>): CreatorHistory<T> {
  if (history.past.length === 0) return history;
  const past = history.past.slice(0, -1);
  return { past, present: history.past[history.past.length - 1]!, future: [history.present, ...history.future] };
}

export function redo_history<T>(history: CreatorHistory<T>): CreatorHistory<T> {
  if (history.future.length === 0) return history;
  return { past: [...history.past, history.present], present: history.future[0]!, future: history.future.slice(1) };
}
