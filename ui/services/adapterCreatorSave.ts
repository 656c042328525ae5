import { reveal_action_label } from "./fileManagerName";
// Saving from the mockup creator, saved-file actions and the hand-off of a PSD to the outside
// web editor.

import {
  adapterState,
  call_command,
  notify_library_changed,
  type AdapterArea,
  type DesktopAdapter,
  type SaveDestination,
  type SavedFileAction,
} from "./adapter";
import { read_effective_settings, read_export_formats } from "./adapterSettings";
import { scan_psd_template } from "./adapterScans";
import { log_debug_event } from "./debugLog";
import { mockups_root_of } from "./libraryRoots";
import type { TemplateSet } from "./libraryTypes";
import { save_dialog } from "./nativeDialogs";
import { invokeRaw } from "./transport";

export const EXTERNAL_EDITOR_BASE_URL = "https://www.photopea.com/";
const DEFAULT_PSD_NAME = "wendelark-mockup.psd";
/** The rendered-file writer's own sentence for a target that is already there. */
const OUTPUT_TARGET_EXISTS = "Output target already exists";

export const SAVE_DESTINATIONS: readonly SaveDestination[] = Object.freeze([
  {
    id: "library",
    label: "Save to library",
    title: "Name the mockup and save it into your library (Created)",
    icon: "save",
    primary: true,
    promptName: true,
  },
  { id: "folder", label: "Export PSD", title: "Name the .psd file and choose where to save it", icon: "export" },
]);

export function ensure_file_extension(path: string, extension: string): string {
  const normalized = "." + extension.replace(/^\./, "").toLowerCase();
  const accepted = normalized === ".jpg" || normalized === ".jpeg" ? [".jpg", ".jpeg"] : [normalized];
  const base = path.slice(Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\")) + 1).toLowerCase();
  if (accepted.some((ending) => base.length > ending.length && base.endsWith(ending))) return path;
  return path + normalized;
}

/**
 * The path to write after a save dialog. The dialog asked before replacing the file it was
 * given; a name without the extension gets it here, and a file under that longer name was
 * never confirmed, so it is left alone.
 */
export async function confirmed_save_path(
  chosen: string,
  extension: string,
  exists: (path: string) => Promise<boolean>,
): Promise<string> {
  const path = ensure_file_extension(chosen, extension);
  if (path !== chosen && (await exists(path))) {
    throw new Error(`'${path}' already exists. Choose that file in the save dialog to replace it, or pick another name.`);
  }
  return path;
}

const fileExists = (path: string) => call_command<boolean>("file_exists", { path });

/** Whether a folder is there (links followed). */
async function folder_exists(path: string): Promise<boolean> {
  try {
    const found = await call_command<{ kind?: string }>("stat_file", { path, folders: true });
    return found.kind === "folder";
  } catch {
    return false;
  }
}

export function missing_library_message(root: string): string {
  return `The library folder '${root}' is missing. Choose your library folder again in Settings › Folders, then save.`;
}

export function is_inside_folder(path: string, folder: string): boolean {
  if (folder.trim() === "") return false;
  const clean = (text: string) => text.replace(/\\/g, "/").replace(/\/+$/, "");
  return clean(path).startsWith(clean(folder) + "/");
}

/** The raw frame of write_rendered_file_raw: u32 LE header length, the JSON header, the bytes. */
export function frame_rendered_file(outputRoot: string, relativePath: string, bytes: Uint8Array): Uint8Array {
  const header = new TextEncoder().encode(JSON.stringify({ outputRoot, relativePath }));
  const frame = new Uint8Array(4 + header.length + bytes.length);
  new DataView(frame.buffer).setUint32(0, header.length, true);
  frame.set(header, 4);
  frame.set(bytes, 4 + header.length);
  return frame;
}

export interface SavedFileActionsInput {
  path: string;
  destinationId: string | null | undefined;
  mockupsRoot: string;
  libraryDestinationId: string;
  revealLabel: string;
  allowExternalEditor: boolean;
  kind: "psd" | "image";
}

export function saved_file_actions_for(input: SavedFileActionsInput): SavedFileAction[] {
  const actions: SavedFileAction[] = [];
  if (
    input.kind === "psd" &&
    (input.destinationId === input.libraryDestinationId || is_inside_folder(input.path, input.mockupsRoot))
  ) {
    actions.push({
      id: "inspect-library",
      label: "Inspect in library",
      title: "Show the Library view, where this mockup now sits",
      icon: "library",
    });
  } else {
    actions.push({
      id: "open",
      label: "Open",
      title: `Open the ${input.kind === "image" ? "image" : "PSD"} in whichever app your system uses for it`,
      icon: "open",
    });
  }
  actions.push({ id: "reveal", label: input.revealLabel, title: "Select the file inside the folder it lives in", icon: "reveal" });
  if (input.allowExternalEditor) {
    actions.push({
      id: "photopea",
      label: "Open in Photopea",
      title: "Open the PSD in the Photopea web editor in your browser",
      icon: "photopea",
    });
  }
  return actions;
}


export function can_hand_to_external_editor(adapter: DesktopAdapter): boolean {
  return typeof adapter.serveFileForExternalApp === "function" && typeof adapter.openExternalUrl === "function";
}

export function external_editor_url(servedUrl: string): string {
  return `${EXTERNAL_EDITOR_BASE_URL}#${encodeURIComponent(JSON.stringify({ files: [servedUrl] }))}`;
}

export async function open_in_photopea(adapter: DesktopAdapter, path: string): Promise<string> {
  if (!can_hand_to_external_editor(adapter)) throw new Error("This app cannot hand files to Photopea.");
  const served = await adapter.serveFileForExternalApp!(path);
  const servedUrl = typeof served === "string" ? served : String((served as { url?: unknown })?.url ?? served);
  const url = external_editor_url(servedUrl);
  await adapter.openExternalUrl!(url);
  return url;
}

function asBytes(bytes: Uint8Array | ArrayBuffer): Uint8Array {
  return bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes);
}

export function creatorSaveArea(self: () => DesktopAdapter): AdapterArea {
  return (state) => ({
    saveDestinations: SAVE_DESTINATIONS,

    async suggestSaveName() {
      const settings = await read_effective_settings(state);
      const folder = mockups_root_of(settings.libraryRoot);
      let sets: TemplateSet[] = [];
      if (folder !== "") sets = await call_command<TemplateSet[]>("list_template_sets", { libraryRoot: folder });
      let highest = 0;
      for (const set of sets) {
        for (const file of set.psdFiles) {
          const match = /^mockup-(\d+)\.psd$/i.exec(file.name);
          if (match) highest = Math.max(highest, Number(match[1]));
        }
      }
      const suggested = `mockup-${highest + 1}.psd`;
      log_debug_event("adapter.suggestSaveName", { suggested, setCount: sets.length });
      return suggested;
    },

    async savePsd(bytes, destination = "library", name) {
      const data = asBytes(bytes);
      log_debug_event("adapter.savePsd.start", { byteLength: data.byteLength, destination, name: name ?? null });
      const fileName = ensure_file_extension((name ?? "").trim() || DEFAULT_PSD_NAME, "psd");
      if (destination === "folder") {
        log_debug_event("adapter.savePsd.saveDialog.open", { defaultPath: fileName });
        const chosen = await save_dialog({
          title: "Export PSD",
          defaultPath: fileName,
          filters: [{ name: "Photoshop document", extensions: ["psd"] }],
        });
        if (chosen === null || chosen === undefined) {
          log_debug_event("adapter.savePsd.cancelled", { destination: "folder" });
          return null;
        }
        const path = await confirmed_save_path(chosen, "psd", fileExists);
        log_debug_event("adapter.savePsd.saveDialog.selected", { chosen, path });
        const written = await call_command<string>("write_file_at_path", { path, bytes: data });
        log_debug_event("adapter.savePsd.complete", { destination, path: written });
        return { path: written, message: "Exported to:", revealPath: written };
      }
      const settings = await read_effective_settings(state);
      const outputRoot = mockups_root_of(settings.libraryRoot);
      if (outputRoot === "") {
        log_debug_event("adapter.savePsd.missingLibraryRoot");
        throw new Error("Choose a library root in Settings before saving mockups.");
      }
      // The writer would make the folders again; a library that vanished is the user's to fix.
      if (!(await folder_exists(settings.libraryRoot))) throw new Error(missing_library_message(settings.libraryRoot));
      // The writer would pick a free name; a save into the library must not quietly rename.
      const target = `${outputRoot.replace(/[/\\]+$/, "")}/Created/${fileName}`;
      if (await call_command<boolean>("file_exists", { path: target })) throw OUTPUT_TARGET_EXISTS;
      const path = await invokeRaw<string>(
        "write_rendered_file_raw",
        frame_rendered_file(outputRoot, `Created/${fileName}`, data),
      );
      log_debug_event("adapter.savePsd.complete", { destination: "library", path, name: fileName });
      notify_library_changed("creator.saveToLibrary", path);
      return { path, message: "Saved to:", revealPath: path };
    },

    async validateSavedPsd({ path, name }) {
      log_debug_event("adapter.validateSavedPsd.start", { path, name });
      const result = await scan_psd_template({ path, name });
      log_debug_event("adapter.validateSavedPsd.complete", {
        path,
        status: result.status,
        placements: result.placements?.length ?? 0,
      });
      return result;
    },

    async readImageExportSettings() {
      const [presets, settings] = await Promise.all([read_export_formats(), read_effective_settings(state)]);
      const wanted = (settings.defaultExportFormatId ?? "").trim();
      const defaultPresetId = presets.some((p) => p.id === wanted) ? wanted : (presets[0]?.id ?? "");
      log_debug_event("adapter.readImageExportSettings", {
        presetCount: presets.length,
        defaultPresetId,
        exportDpi: settings.exportDpi,
      });
      return { presets, defaultPresetId, exportDpi: settings.exportDpi };
    },

    async saveExportedImage(bytes, { name, extension, width, height }) {
      const data = asBytes(bytes);
      const defaultPath = ensure_file_extension(name, extension);
      log_debug_event("adapter.saveExportedImage.start", { byteLength: data.byteLength, defaultPath, extension, width, height });
      const ext = extension.replace(/^\./, "").toLowerCase();
      const chosen = await save_dialog({
        title: "Export mockup image",
        defaultPath,
        filters: [{ name: `${ext.toUpperCase()} image`, extensions: ext === "jpg" || ext === "jpeg" ? ["jpg", "jpeg"] : [ext] }],
      });
      if (chosen === null || chosen === undefined) {
        log_debug_event("adapter.saveExportedImage.cancelled");
        return null;
      }
      const path = await confirmed_save_path(chosen, extension, fileExists);
      log_debug_event("adapter.saveExportedImage.saveDialog.selected", { chosen, path });
      const written = await call_command<string>("write_file_at_path", { path, bytes: data });
      log_debug_event("adapter.saveExportedImage.complete", { path: written });
      return { path: written, message: "Exported to:", revealPath: written };
    },

    async savedFileActions({ path, destinationId }) {
      const settings = await read_effective_settings(state);
      const actions = saved_file_actions_for({
        path,
        destinationId,
        mockupsRoot: mockups_root_of(settings.libraryRoot),
        libraryDestinationId: "library",
        revealLabel: reveal_action_label(),
        allowExternalEditor: destinationId !== "image",
        kind: destinationId === "image" ? "image" : "psd",
      });
      log_debug_event("adapter.savedFileActions", {
        path,
        destination: destinationId ?? null,
        actions: actions.map((a) => a.id),
      });
      return actions;
    },

    async revealSavedFile({ path }) {
      log_debug_event("adapter.revealSavedFile", { path });
      await call_command("reveal_path", { path });
    },

    async runSavedFileAction(actionId, { path }) {
      log_debug_event("adapter.runSavedFileAction.start", { actionId, path });
      if (actionId === "inspect-library") {
        const opener = adapterState.libraryViewOpener;
        if (!opener) throw new Error("The Library view is not available.");
        opener(path);
      } else if (actionId === "open") {
        await call_command("open_path", { path });
      } else if (actionId === "reveal") {
        await call_command("reveal_path", { path });
      } else if (actionId === "photopea") {
        await open_in_photopea(self(), path);
      } else {
        throw new Error(`Unknown saved-file action: ${actionId}`);
      }
      log_debug_event("adapter.runSavedFileAction.complete", { actionId, path });
    },
  });
}
