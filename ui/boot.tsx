// Page start-up: learns which window it is in and renders that window's view.

import { StrictMode } from "react";
import { createRoot, type Root } from "react-dom/client";
import { App, is_automation_window } from "./shell/App";
import { install_debug_log_bridge } from "./services/debugLog";
import { encodeJsonArgs, invoke, invokeRaw, listen } from "./services/transport";
import { EngineChannel, FileRef } from "./workers/engineChannel";
import { page_desktop_adapter } from "./services/desktopAdapter";
import { library_store_for } from "./services/libraryStore";
import * as collections from "./services/collections";
import { import_summary_text, run_library_import } from "./services/libraryImport";
import { CreatorPsdWorkerClient } from "./workers/creatorPsdClient";
import { THUMBNAIL_CLIENT } from "./workers/thumbnailClient";
import { mount_context_menu_probe } from "./shell/kit/probe";
import { mount_generate_panels_probe } from "./generate/probe";
import "./styles/tokens.css";
import "./shell/shell.css";
import { frame_rendered_file } from "./services/outputNaming";
import { keep_type_readable } from "./styles/typeScale";

/** The window label the backend injected; "main" when the page runs outside the app. */
export function readWindowLabel(target: Window = window): string {
  const label = target.__WENDELARK__?.label;
  return typeof label === "string" && label !== "" ? label : "main";
}

export function boot(container: HTMLElement, target: Window = window): Root {
  install_debug_log_bridge();
  void keep_type_readable(target.document);
  const label = readWindowLabel(target);
  if (is_automation_window(label)) target.document.documentElement.setAttribute("data-window", "automation");
  // One adapter per page: the only door to the backend.
  const adapter = page_desktop_adapter();
  if (target.__WENDELARK__?.e2e === true) {
    // End-to-end tests drive the transport, the adapter and the library models from injected scripts.
    target.__wendelarkTest = {
      invoke,
      invokeRaw,
      listen,
      encodeJsonArgs,
      EngineChannel,
      FileRef,
      adapter,
      libraryStoreFor: library_store_for,
      runLibraryImport: run_library_import,
      importSummaryText: import_summary_text,
      collections,
      thumbnailClient: THUMBNAIL_CLIENT,
      CreatorPsdWorkerClient,
      mount_context_menu_probe,
      mount_generate_panels_probe,
      frame_rendered_file,
    };
  }
  const root = createRoot(container);
  root.render(
    <StrictMode>
      <App label={label} adapter={adapter} />
    </StrictMode>,
  );
  return root;
}
