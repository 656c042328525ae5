// End-to-end probe: the Generate page's panels on a card of their own, with an in-memory backend,
// so tests can look at them in the real web view (WebGL, layout, both themes).

import { useRef, useState } from "react";
import { createRoot } from "react-dom/client";
import type { DesktopAdapter } from "../services/adapter";
import { DEFAULT_EXPORT_PRESETS, DEFAULT_SETTINGS, copy_preset } from "../services/exportPresets";
import type { ExportFormatPreset, RenderJob, RenderJobResult, WendelarkSettings } from "../services/types";
import { ExportSettingsButton, ExportSettingsPanel } from "./ExportSettingsPanel";
import { FailureSummary } from "./FailureSummary";
import { ResultSkeleton, ResultThumb, ResultsShaderLayer } from "./ResultsAnimation";
import { use_export_settings } from "./exportSettings";

const PREVIEW =
  "data:image/svg+xml;utf8," +
  encodeURIComponent(
    '<svg xmlns="http://www.w3.org/2000/svg" width="200" height="200"><rect width="200" height="200" fill="#d8e6e3"/><circle cx="100" cy="92" r="46" fill="#12907f"/><rect x="40" y="150" width="120" height="14" rx="7" fill="#07695f"/></svg>',
  );

const job = (designId: string) => ({ designId }) as unknown as RenderJob;
const RESULTS: RenderJobResult[] = [
  { job: job("sunset-wave::Shirts"), status: "failed", files: [], fileErrors: [{ file: "front.psd", message: "cancelled" }, { file: "back.psd", message: "cancelled" }] },
  { job: job("a-very-long-design-name-for-the-summer-collection-final::Mugs"), status: "failed", files: [], error: "Could not read the PSD: the file ends early" },
];
const split = (id: string) => {
  const [design = id, set = ""] = id.split("::");
  return { design, set };
};

function Probe({ adapter, active }: { adapter: DesktopAdapter; active: boolean }) {
  const [settings, setSettings] = useState<WendelarkSettings>({ ...DEFAULT_SETTINGS, outputRoot: "/home/me/Pictures/Wendelark renders" });
  const [formats, setFormats] = useState<ExportFormatPreset[]>(() => DEFAULT_EXPORT_PRESETS.map(copy_preset));
  const [open, setOpen] = useState(true);
  const [message, setMessage] = useState("");
  const buttonRef = useRef<HTMLButtonElement | null>(null);
  const arrived = useRef(new Set<string>());
  const state = use_export_settings(settings, formats);
  return (
    <div className="generate-panels-probe" data-testid="generate-panels-probe">
      <div className="generate-panels-probe-grid">
        <ResultsShaderLayer active={active}>
          <div className="generate-panels-probe-tiles">
            <ResultThumb id="one" name="sunset-wave → front.psd" src={PREVIEW} arrivedIds={arrived.current} />
            <ResultSkeleton name="sunset-wave → back.psd" />
            <ResultSkeleton name="ocean → front.psd" />
            <ResultSkeleton name="ocean → back.psd" />
          </div>
        </ResultsShaderLayer>
        <FailureSummary results={RESULTS} splitJobId={split} />
        <p data-testid="probe-message">{message}</p>
        <p data-testid="probe-effective" hidden>{JSON.stringify(state.effectivePreset)}</p>
      </div>
      <div className="generate-panels-probe-actions">
        <ExportSettingsButton open={open} onToggle={setOpen} buttonRef={buttonRef} />
      </div>
      <ExportSettingsPanel
        adapter={adapter}
        settings={settings}
        exportFormats={formats}
        onSettingsChange={setSettings}
        onExportFormatsChange={setFormats}
        state={state}
        open={open}
        onClose={() => setOpen(false)}
        anchorRef={buttonRef}
        onMessage={setMessage}
      />
    </div>
  );
}

/** Mounts the probe over the page; answers a function that removes it. */
export function mount_generate_panels_probe(options: { active?: boolean; detectRenderConcurrency?: () => Promise<number> } = {}): () => void {
  const adapter: DesktopAdapter = {
    writeSettings: async () => undefined,
    writeExportFormats: async () => undefined,
    pickDirectory: async () => null,
    openPath: async () => undefined,
  };
  if (options.detectRenderConcurrency) adapter.detectRenderConcurrency = options.detectRenderConcurrency;
  const host = document.createElement("div");
  document.body.append(host);
  const root = createRoot(host);
  root.render(<Probe adapter={adapter} active={options.active ?? true} />);
  return () => {
    root.unmount();
    host.remove();
  };
}
