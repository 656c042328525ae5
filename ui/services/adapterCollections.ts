// Collections of the adapter, and the rewrite of collection entries after a mockup rename or
// delete.

import {
  call_command,
  notify_collections_changed,
  refresh_right_click_menus,
  subscribe_to_collection_changes,
  type AdapterArea,
  type AdapterState,
} from "./adapter";
import { read_effective_settings } from "./adapterSettings";
import {
  parse_collections_json,
  relative_library_path,
  remove_collection_psds,
  rename_collection_psd,
  serialize_collections_json,
  type LibraryCollections,
} from "./collections";
import { error_text, log_debug_event } from "./debugLog";
import { mockups_root_of } from "./libraryRoots";

async function readCollections(libraryRoot: string): Promise<LibraryCollections> {
  const text = await call_command<string | null>("read_library_collections", { libraryRoot });
  return parse_collections_json(text);
}

async function writeCollections(libraryRoot: string, collections: LibraryCollections): Promise<void> {
  await call_command("write_library_collections", { libraryRoot, json: serialize_collections_json(collections) });
}

export type CollectionRewrite =
  | { kind: "rename"; path: string; nextPath: string }
  | { kind: "delete"; path: string };

/** Keeps collections pointing at a mockup that was renamed or deleted; failures only log. */
export async function update_collection_references(
  state: AdapterState,
  source: string,
  rewrite: CollectionRewrite,
): Promise<void> {
  try {
    const { libraryRoot } = await read_effective_settings(state);
    if (libraryRoot.trim() === "") return;
    // A collections file that cannot be read is left alone: it is never replaced here.
    const current = await readCollections(libraryRoot);
    const folder = mockups_root_of(libraryRoot);
    const relative = (path: string) => relative_library_path(folder, path);
    let next = current;
    if (rewrite.kind === "rename") {
      const from = relative(rewrite.path);
      const to = relative(rewrite.nextPath);
      if (from !== null && to !== null) next = rename_collection_psd(current, from, to);
    } else {
      const gone = relative(rewrite.path);
      if (gone !== null) next = remove_collection_psds(current, [gone]);
    }
    if (next === current) return;
    await writeCollections(libraryRoot, next);
    notify_collections_changed(source);
    refresh_right_click_menus(source);
  } catch (error) {
    log_debug_event("adapter.collections.referenceUpdateFailed", { source, error: error_text(error) });
  }
}

export const collectionsArea: AdapterArea = () => ({
  async readLibraryCollections(libraryRoot) {
    const collections = await readCollections(libraryRoot);
    log_debug_event("adapter.readLibraryCollections", { libraryRoot, count: collections.collections.length });
    return collections;
  },

  async writeLibraryCollections(libraryRoot, collections) {
    log_debug_event("adapter.writeLibraryCollections", { libraryRoot, count: collections.collections.length });
    await writeCollections(libraryRoot, collections);
    notify_collections_changed("writeLibraryCollections");
    refresh_right_click_menus("writeLibraryCollections");
  },

  subscribeToCollectionChanges: subscribe_to_collection_changes,
});
