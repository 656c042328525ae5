// Library files and sets of the adapter.

import { call_command, logged, notify_library_changed, subscribe_to_library_changes, type AdapterArea } from "./adapter";
import { update_collection_references } from "./adapterCollections";
import type { DesignSet, LibraryImportPlan, TemplateSet } from "./libraryTypes";

async function listDesignSets(designRoot: string): Promise<DesignSet[]> {
  return await logged(
    "listDesignSets",
    { designRoot },
    () => call_command<DesignSet[]>("list_design_sets", { designRoot }),
    (sets) => ({ designRoot, count: sets.length, names: sets.map((s) => s.name) }),
  );
}

export const libraryArea: AdapterArea = (state) => ({
  listTemplateSets: (root) =>
    logged(
      "listTemplateSets",
      { libraryRoot: root },
      () => call_command<TemplateSet[]>("list_template_sets", { libraryRoot: root }),
      (sets) => ({ libraryRoot: root, count: sets.length, names: sets.map((s) => s.name) }),
    ),

  async importTemplateSet(libraryRoot, sourcePath) {
    const set = await logged(
      "importTemplateSet",
      { libraryRoot, sourcePath },
      () => call_command<TemplateSet>("import_template_set", { libraryRoot, sourcePath }),
      (s) => ({ libraryRoot, sourcePath, importedPath: s.path, psdCount: s.psdFiles.length }),
    );
    notify_library_changed("importTemplateSet", set.path);
    return set;
  },

  prepareLibraryImport: (libraryRoot, sourcePaths, imageDestination) =>
    logged(
      "prepareLibraryImport",
      { libraryRoot, sourceCount: sourcePaths.length, sourcePaths },
      () =>
        imageDestination === undefined
          ? call_command<LibraryImportPlan>("prepare_library_import", { libraryRoot, sourcePaths })
          : call_command<LibraryImportPlan>("prepare_library_import_to", { libraryRoot, sourcePaths, imageDestination }),
      (plan) => ({ itemCount: plan.items.length, rejectedCount: plan.rejected.length }),
    ),

  async importLibraryItem(libraryRoot, item) {
    const path = await logged(
      "importLibraryItem",
      { libraryRoot, sourcePath: item.sourcePath, destinationSetName: item.destinationSetName },
      () => call_command<string>("import_library_item", { libraryRoot, item }),
      (importedPath) => ({ sourcePath: item.sourcePath, importedPath }),
    );
    notify_library_changed("importLibraryItem", path);
    return path;
  },

  async renameLibraryMockup(libraryRoot, path, nextName) {
    const nextPath = await logged(
      "renameLibraryMockup",
      { libraryRoot, path, nextName },
      () => call_command<string>("rename_library_mockup", { libraryRoot, path, nextName }),
      (next) => ({ path, nextPath: next }),
    );
    await update_collection_references(state, "renameLibraryMockup", { kind: "rename", path, nextPath });
    notify_library_changed("renameLibraryMockup", nextPath);
    return nextPath;
  },

  async duplicateLibraryMockup(libraryRoot, path) {
    const nextPath = await logged(
      "duplicateLibraryMockup",
      { libraryRoot, path },
      () => call_command<string>("duplicate_library_mockup", { libraryRoot, path }),
      (next) => ({ path, nextPath: next }),
    );
    notify_library_changed("duplicateLibraryMockup", nextPath);
    return nextPath;
  },

  async deleteLibraryMockup(libraryRoot, path) {
    await logged(
      "deleteLibraryMockup",
      { libraryRoot, path },
      () => call_command<void>("delete_library_mockup", { libraryRoot, path }),
      () => ({ path }),
    );
    await update_collection_references(state, "deleteLibraryMockup", { kind: "delete", path });
    notify_library_changed("deleteLibraryMockup", path);
  },

  listDesignSets,
  listMockupImageSets: listDesignSets,
  inspectDesignFiles: (paths) => call_command<Array<{ path: string; problem: string | null }>>("inspect_design_files", { paths }),

  async renameDesignFile(root, path, nextName) {
    const nextPath = await logged(
      "renameDesignFile",
      { root, path, nextName },
      () => call_command<string>("rename_design_file", { root, path, nextName }),
      (next) => ({ path, nextPath: next }),
    );
    notify_library_changed("renameDesignFile", nextPath);
    return nextPath;
  },

  async duplicateDesignFile(root, path) {
    const nextPath = await logged(
      "duplicateDesignFile",
      { root, path },
      () => call_command<string>("duplicate_design_file", { root, path }),
      (next) => ({ path, nextPath: next }),
    );
    notify_library_changed("duplicateDesignFile", nextPath);
    return nextPath;
  },

  async deleteDesignFile(root, path) {
    await logged("deleteDesignFile", { root, path }, () => call_command<void>("delete_design_file", { root, path }), () => ({
      path,
    }));
    notify_library_changed("deleteDesignFile", path);
  },

  async deleteMockupImage(root, path) {
    await logged("deleteMockupImage", { root, path }, () => call_command<void>("delete_design_file", { root, path }), () => ({
      path,
    }));
    notify_library_changed("deleteMockupImage", path);
  },

  subscribeToLibraryChanges: subscribe_to_library_changes,
});
