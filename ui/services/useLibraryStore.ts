// A screen's hold on the library store: re-renders on every change, counts as connected while
// mounted and points the store at the screen's library root.

import { useEffect, useSyncExternalStore } from "react";
import type { DesktopAdapter } from "./adapter";
import { library_store_for, type LibraryStore, type LibraryStoreState } from "./libraryStore";

export function use_library_store(adapter: DesktopAdapter, libraryRoot: string): { library: LibraryStoreState; store: LibraryStore } {
  const store = library_store_for(adapter);
  const library = useSyncExternalStore(store.subscribe, store.getState, store.getState);
  useEffect(() => store.connect(), [store]);
  useEffect(() => store.setRoots(libraryRoot), [store, libraryRoot]);
  return { library, store };
}
