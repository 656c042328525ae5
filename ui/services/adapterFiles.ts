// Files, outside applications and rendered files of the adapter.

import {
  call_command,
  call_generated_listeners,
  logged,
  subscribe_to_collection_changes,
  subscribe_to_generated_changes,
  subscribe_to_library_changes,
  type AdapterArea,
} from "./adapter";
import { read_effective_settings } from "./adapterSettings";
import { log_debug_event } from "./debugLog";
import { file_preview_url } from "./localFiles";
import type { GeneratedFilesListing } from "./types";

export const filesArea: AdapterArea = (state) => ({
  async fileExists(path) {
    const exists = await call_command<boolean>("file_exists", { path });
    log_debug_event("adapter.fileExists", { path, exists });
    return exists;
  },
  openPath: (path) => logged("openPath", { path }, () => call_command<void>("open_path", { path })),
  revealPath: (path) => logged("revealPath", { path }, () => call_command<void>("reveal_path", { path })),
  serveFileForExternalApp: (path) =>
    logged(
      "serveFileForExternalApp",
      { path },
      () => call_command<string>("serve_file_once", { path }),
      () => ({ path, expiresInSeconds: 120 }),
    ),
  openExternalUrl: (url) => logged("openExternalUrl", { url }, () => call_command<void>("open_url", { url })),

  previewUrlForPath: (path) => file_preview_url(path),
  listGeneratedFiles: (outputRoot) => call_command<GeneratedFilesListing>("list_generated_files", { outputRoot }),
  rememberGeneratedRoot: (outputRoot) => call_command<void>("remember_generated_root", { outputRoot }),
  subscribeToGeneratedChanges: subscribe_to_generated_changes,
  subscribeToLibraryChanges: subscribe_to_library_changes,
  subscribeToCollectionChanges: subscribe_to_collection_changes,

  async deleteRenderedFile(path) {
    // A file written by this page is deleted under the root it was written to, even after the
    // settings' output root has changed since.
    const outputRoot = state.writtenRoots.get(path) ?? (await read_effective_settings(state)).outputRoot;
    log_debug_event("adapter.deleteRenderedFile.start", { path, outputRoot });
    await call_command("delete_rendered_file", { outputRoot, path });
    state.writtenRoots.delete(path);
    call_generated_listeners();
    log_debug_event("adapter.deleteRenderedFile.complete", { path });
  },

  async deleteGeneratedFile(root, path) {
    log_debug_event("adapter.deleteGeneratedFile.start", { root, path });
    await call_command("delete_generated_file", { root, path });
    call_generated_listeners();
    log_debug_event("adapter.deleteGeneratedFile.complete", { root, path });
  },
});
