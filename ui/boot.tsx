// Page start-up: learns which window it is in and renders that window's view.

import { StrictMode } from "react";
import { createRoot, type Root } from "react-dom/client";
import { App } from "./shell/App";
import { encodeJsonArgs, invoke, invokeRaw, listen } from "./services/transport";
import { EngineChannel, FileRef } from "./workers/engineChannel";
import { install_debug_log_bridge } from "./services/debugLog";
import { create_desktop_adapter } from "./services/desktopAdapter";

/** The window label the backend injected; "main" when the page runs outside the app. */
export function readWindowLabel(target: Window = window): string {
  const label = target.__WENDELARK__?.label;
  return typeof label === "string" && label !== "" ? label : "main";
}

export function boot(container: HTMLElement, target: Window = window): Root {
  install_debug_log_bridge();
  // One adapter per page: the only door to the backend.
  const adapter = create_desktop_adapter();
  if (target.__WENDELARK__?.e2e === true) {
    // End-to-end tests drive the transport and the adapter from injected scripts.
    target.__wendelarkTest = { invoke, invokeRaw, listen, encodeJsonArgs, EngineChannel, FileRef, adapter };
  }
  const root = createRoot(container);
  root.render(
    <StrictMode>
      <App label={readWindowLabel(target)} />
    </StrictMode>,
  );
  return root;
}
