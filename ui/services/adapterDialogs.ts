// Dialogs, dropped files and picked images of the adapter.

import {
  call_command,
  notify_library_changed,
  type AdapterArea,
  type DesktopAdapter,
  type DropEvent,
  type PickedImage,
} from "./adapter";
import { read_effective_settings } from "./adapterSettings";
import { log_debug_event } from "./debugLog";
import { file_name_of, file_preview_url, mime_type_for_path } from "./localFiles";
import { dialog_paths, open_dialog } from "./nativeDialogs";
import { listen } from "./transport";

export const DROP_EVENT = "drag-drop";

const MOCKUP_FILTER = { name: "Mockup PSDs", extensions: ["psd"] };
const IMPORT_FILTER = { name: "Mockup PSDs and images", extensions: ["psd", "png", "jpg", "jpeg", "webp", "svg"] };
const DESIGN_FILES_FILTER = { name: "Design images", extensions: ["png", "jpg", "jpeg", "webp", "svg"] };
const BACKGROUND_FILTER = { name: "Mockup image", extensions: ["png", "jpg", "jpeg", "webp"] };
const DESIGN_IMAGE_FILTER = { name: "Design image", extensions: ["png", "jpg", "jpeg", "webp"] };

function withDefault(defaultPath: string | undefined): { defaultPath?: string } {
  return defaultPath ? { defaultPath } : {};
}

function randomId(): string {
  if (typeof crypto !== "undefined" && typeof crypto.randomUUID === "function") return crypto.randomUUID();
  return `${Date.now().toString(16)}-${Math.random().toString(16).slice(2)}`;
}

/** A picked image's preview: an object URL of the file's bytes (the caller releases it). */
export async function load_picked_image(path: string): Promise<PickedImage> {
  const bytes = await call_command<ArrayBuffer>("read_binary_file", { path });
  const blob = new Blob([bytes], { type: mime_type_for_path(path) });
  return { path, previewUrl: URL.createObjectURL(blob) };
}

async function pickImages(event: string, filter: typeof BACKGROUND_FILTER, defaultPath?: string): Promise<PickedImage[]> {
  log_debug_event(`adapter.${event}.open`, { defaultPath: defaultPath ?? null });
  const paths = dialog_paths(await open_dialog({ multiple: true, filters: [filter], ...withDefault(defaultPath) }));
  log_debug_event(`adapter.${event}.selected`, { count: paths.length, names: paths.map(file_name_of), paths });
  const images: PickedImage[] = [];
  for (const path of paths) images.push(await load_picked_image(path));
  return images;
}

function mockupImagesPrefix(libraryRoot: string): string {
  return (libraryRoot.replace(/[/\\]+$/, "") + "/Mockup images/").replace(/\\/g, "/");
}

async function storeBackgroundImages(
  adapter: () => DesktopAdapter,
  state: Parameters<AdapterArea>[0],
  images: Array<{ path?: string; previewUrl: string; label?: string }>,
): Promise<PickedImage[]> {
  const { libraryRoot } = await read_effective_settings(state);
  const prefix = mockupImagesPrefix(libraryRoot);
  const out: PickedImage[] = [];
  for (const image of images) {
    let path: string;
    if (image.path && image.path.replace(/\\/g, "/").startsWith(prefix)) {
      path = image.path;
    } else if (image.path) {
      const a = adapter();
      if (!a.prepareLibraryImport || !a.importLibraryItem) throw new Error("This shell cannot add files to the library");
      const plan = await a.prepareLibraryImport(libraryRoot, [image.path], "mockup-images");
      if (plan.rejected.length > 0 || plan.items.length !== 1) {
        const reasons = plan.rejected.map((r) => r.error).join("; ");
        throw new Error(reasons !== "" ? reasons : "No background image to import");
      }
      path = await a.importLibraryItem(libraryRoot, plan.items[0]!);
    } else {
      const response = await fetch(image.previewUrl);
      const bytes = new Uint8Array(await response.arrayBuffer());
      path = await call_command<string>("store_mockup_image_bytes", {
        libraryRoot,
        name: image.label ?? "background.png",
        bytes,
      });
      notify_library_changed("storeMockupImage", path);
    }
    out.push({ path, previewUrl: file_preview_url(path) });
  }
  return out;
}

/** Builds the area; `self` answers the whole adapter (for operations that use other areas). */
export function dialogsArea(self: () => DesktopAdapter): AdapterArea {
  return (state) => ({
    async pickLibraryMockupFiles() {
      return dialog_paths(await open_dialog({ multiple: true, filters: [MOCKUP_FILTER] }));
    },

    async pickLibraryImportSources(kind) {
      log_debug_event("adapter.pickLibraryImportSources.open", { kind });
      const answer =
        kind === "folders"
          ? await open_dialog({ multiple: true, directory: true })
          : await open_dialog({ multiple: true, filters: [IMPORT_FILTER] });
      const paths = dialog_paths(answer);
      log_debug_event("adapter.pickLibraryImportSources.selected", { kind, count: paths.length, paths });
      return paths;
    },

    async pickDesignFiles(options) {
      const defaultPath = options?.defaultPath;
      log_debug_event("adapter.pickDesignFiles.open", { defaultPath: defaultPath ?? null });
      const paths = dialog_paths(
        await open_dialog({ multiple: true, filters: [DESIGN_FILES_FILTER], ...withDefault(defaultPath) }),
      );
      const names = paths.map(file_name_of);
      log_debug_event("adapter.pickDesignFiles.selected", { count: paths.length, names, paths });
      return paths.map((path, i) => ({ id: randomId(), name: names[i]!, path, previewUrl: file_preview_url(path) }));
    },

    pickBackgroundImages: (options) => pickImages("pickBackgroundImage", BACKGROUND_FILTER, options?.defaultPath),
    pickDesignImages: (options) => pickImages("pickDesignImage", DESIGN_IMAGE_FILTER, options?.defaultPath),

    async pickDirectory(options) {
      const defaultPath = options?.defaultPath;
      log_debug_event("adapter.pickDirectory.open", { defaultPath: defaultPath ?? null });
      const path = dialog_paths(await open_dialog({ directory: true, multiple: false, ...withDefault(defaultPath) }))[0] ?? null;
      log_debug_event("adapter.pickDirectory.selected", { path });
      return path;
    },

    onDroppedFiles(callback) {
      return listen<DropEvent>(DROP_EVENT, ({ payload }) => {
        if (payload?.type === "over") {
          callback({ type: "over", x: payload.x ?? 0, y: payload.y ?? 0 });
        } else if (payload?.type === "drop") {
          const paths = payload.paths ?? [];
          log_debug_event("adapter.droppedFiles", { paths });
          callback({ type: "drop", paths, x: payload.x ?? 0, y: payload.y ?? 0 });
        } else {
          callback({ type: "leave" });
        }
      });
    },

    async loadImageFromPath(path) {
      log_debug_event("adapter.loadImageFromPath", { path });
      return await load_picked_image(path);
    },

    storeBackgroundImages: (images) => storeBackgroundImages(self, state, images),
  });
}
