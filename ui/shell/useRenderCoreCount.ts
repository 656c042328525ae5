// The machine's core count for render choices: the web view's figure first, then the backend's.

import { useEffect, useState } from "react";
import type { DesktopAdapter } from "../services/adapter";
import { error_text, log_debug_event } from "../services/debugLog";
import { browser_core_count, normalize_core_count } from "../services/renderConcurrency";

export function use_render_core_count(adapter: DesktopAdapter | null | undefined): number {
  const [cores, setCores] = useState(browser_core_count);
  useEffect(() => {
    if (!adapter?.detectRenderConcurrency) return;
    let live = true;
    adapter.detectRenderConcurrency().then(
      (count) => {
        if (live) setCores(normalize_core_count(count));
      },
      (error: unknown) => log_debug_event("renderConcurrency.detect.failed", { error: error_text(error) }),
    );
    return () => {
      live = false;
    };
  }, [adapter]);
  return cores;
}
