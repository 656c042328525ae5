// The PSD thumbnail store of the walls: one state per PSD path, requested once for the life of
// the store. Object URLs of fresh thumbnails are revoked when the store resets, and a request
// that ends after a reset is dropped with its URL.

import { useSyncExternalStore } from "react";
import type { DesktopAdapter } from "./adapter";
import { error_text } from "./debugLog";

export type PsdThumbnailState =
  | { status: "loading" }
  | { status: "ready"; url: string }
  | { status: "error"; message: string };

export interface PsdThumbnailStore {
  request(entry: { path: string; name: string; sizeBytes?: number; modifiedMs?: number }): void;
  stateFor(path: string): PsdThumbnailState | undefined;
  reset(): void;
  subscribe(listener: () => void): () => void;
  getVersion(): number;
}

function revoke(url: string): void {
  if (url.startsWith("blob:")) URL.revokeObjectURL(url);
}

export function create_psd_thumbnail_store(adapter: DesktopAdapter): PsdThumbnailStore {
  let states = new Map<string, PsdThumbnailState>();
  let version = 0;
  let generation = 0;
  const listeners = new Set<() => void>();
  let notifyTimer: ReturnType<typeof setTimeout> | null = null;
  const notify = (): void => {
    if (notifyTimer !== null) clearTimeout(notifyTimer);
    notifyTimer = null;
    for (const listener of [...listeners]) listener();
  };
  // Cached thumbnails arrive in bursts, each answer in a task of its own; every call re-renders
  // the wall and the shelf, so the walls hear of them at most once a frame.
  const changed = (): void => {
    version++;
    notifyTimer ??= setTimeout(notify, 16);
  };
  return {
    request(entry) {
      if (states.has(entry.path)) return;
      states.set(entry.path, { status: "loading" });
      changed();
      const mine = generation;
      const finish = (state: PsdThumbnailState): void => {
        if (mine !== generation) {
          if (state.status === "ready") revoke(state.url);
          return;
        }
        states.set(entry.path, state);
        changed();
      };
      if (!adapter.getTemplateThumbnail) {
        finish({ status: "error", message: "This app cannot render PSD previews" });
        return;
      }
      adapter.getTemplateThumbnail(entry).then(
        (url) => finish({ status: "ready", url }),
        (failure: unknown) => finish({ status: "error", message: error_text(failure) }),
      );
    },
    stateFor: (path) => states.get(path),
    reset() {
      generation++;
      for (const state of states.values()) if (state.status === "ready") revoke(state.url);
      states = new Map();
      version++;
      notify();
    },
    subscribe(listener) {
      const entry = () => listener();
      listeners.add(entry);
      return () => {
        listeners.delete(entry);
      };
    },
    getVersion: () => version,
  };
}

const thumbnailStores = new WeakMap<DesktopAdapter, PsdThumbnailStore>();

export function psd_thumbnail_store_for(adapter: DesktopAdapter): PsdThumbnailStore {
  let store = thumbnailStores.get(adapter);
  if (!store) {
    store = create_psd_thumbnail_store(adapter);
    thumbnailStores.set(adapter, store);
  }
  return store;
}

export function use_psd_thumbnails(adapter: DesktopAdapter): PsdThumbnailStore {
  const store = psd_thumbnail_store_for(adapter);
  useSyncExternalStore(store.subscribe, store.getVersion, store.getVersion);
  return store;
}
