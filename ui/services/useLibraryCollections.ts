// The collections of the current library root as a screen holds them: loaded through the
// adapter, changed by pure functions of the collections model one after another, shown at
// once, saved, and reloaded whenever any screen reports a change.

import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import type { DesktopAdapter } from "./adapter";
import { add_to_collection, empty_collections, find_collection, type LibraryCollections } from "./collections";
import { error_text, log_debug_event } from "./debugLog";

export interface LibraryCollectionsHook {
  supported: boolean;
  file: LibraryCollections | null;
  error: string | null;
  /** The last read's failure, as the backend put it; null once a read succeeds. */
  readError: string | null;
  /** Reads the file again (a change made where no notification reaches this page). */
  reload: () => Promise<void>;
  saving: boolean;
  notice: string;
  setNotice: (notice: string) => void;
  apply: (action: string, change: (current: LibraryCollections) => LibraryCollections) => Promise<boolean>;
  addPsds: (id: string, paths: string[]) => Promise<boolean>;
  clearError: () => void;
}

export function use_library_collections(
  adapter: DesktopAdapter,
  libraryRoot: string,
  readFailedEvent = "library.collections.readFailed",
): LibraryCollectionsHook {
  const supported =
    typeof adapter.readLibraryCollections === "function" &&
    typeof adapter.writeLibraryCollections === "function" &&
    libraryRoot.trim() !== "";
  const [file, setFile] = useState<LibraryCollections | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [readError, setReadError] = useState<string | null>(null);
  const readSeq = useRef(0);
  const [saving, setSaving] = useState(false);
  const [notice, setNotice] = useState("");
  const current = useRef<LibraryCollections | null>(null);
  const rootRef = useRef(libraryRoot);
  const queue = useRef<Promise<unknown>>(Promise.resolve());

  const load = useCallback(async () => {
    if (!supported || !adapter.readLibraryCollections) return;
    const root = libraryRoot;
    // Only the newest read counts: answers may arrive out of order.
    const seq = ++readSeq.current;
    const stale = () => rootRef.current !== root || seq !== readSeq.current;
    try {
      const value = await adapter.readLibraryCollections(root);
      if (stale()) return;
      current.current = value;
      setFile(value);
      setReadError(null);
    } catch (failure) {
      if (stale()) return;
      const message = error_text(failure);
      log_debug_event(readFailedEvent, { error: message });
      setReadError(message);
      setError(`Collections could not be read: ${message}`);
    }
  }, [adapter, libraryRoot, supported, readFailedEvent]);

  useEffect(() => {
    rootRef.current = libraryRoot;
    current.current = null;
    setFile(null);
    setError(null);
    setReadError(null);
    setNotice("");
    if (!supported) return;
    void load();
    const stop = adapter.subscribeToCollectionChanges?.(() => void load());
    return () => stop?.();
  }, [adapter, libraryRoot, supported, load]);

  const apply = useCallback(
    (action: string, change: (value: LibraryCollections) => LibraryCollections): Promise<boolean> => {
      const step = async (): Promise<boolean> => {
        const value = current.current;
        if (value === null || !adapter.writeLibraryCollections) return false;
        let next: LibraryCollections;
        try {
          next = change(value);
        } catch (failure) {
          setError(error_text(failure));
          return false;
        }
        if (next === value) return true;
        current.current = next;
        setFile(next);
        setSaving(true);
        const root = rootRef.current;
        try {
          await adapter.writeLibraryCollections(root, next);
          log_debug_event("library.collections.saved", { action, count: next.collections.length });
          setError(null);
          return true;
        } catch (failure) {
          const message = error_text(failure);
          log_debug_event("library.collections.writeFailed", { action, error: message });
          setError(`Collections not saved: ${message}`);
          await load();
          return false;
        } finally {
          setSaving(false);
        }
      };
      const run = queue.current.then(step, step);
      queue.current = run.catch(() => undefined);
      return run;
    },
    [adapter, load],
  );

  const addPsds = useCallback(
    async (id: string, paths: string[]): Promise<boolean> => {
      if (paths.length === 0) return false;
      let added = 0;
      let name = "";
      const ok = await apply("add", (value) => {
        const before = find_collection(value, id);
        const next = add_to_collection(value, id, paths);
        const after = find_collection(next, id);
        name = after.name;
        added = after.psds.length - before.psds.length;
        return added === 0 ? value : next;
      });
      if (ok) {
        setNotice(
          added === 0 ? `Already in "${name}".` : `Added ${added} ${added === 1 ? "mockup" : "mockups"} to "${name}".`,
        );
      }
      return ok;
    },
    [apply],
  );

  const clearError = useCallback(() => setError(null), []);
  // One object while nothing changed, so the walls that take it need not redraw.
  return useMemo(
    () => ({
      supported,
      file: supported ? file : empty_collections(),
      error,
      readError: supported ? readError : null,
      reload: load,
      saving,
      notice,
      setNotice,
      apply,
      addPsds,
      clearError,
    }),
    [supported, file, error, readError, load, saving, notice, apply, addPsds, clearError],
  );
}
