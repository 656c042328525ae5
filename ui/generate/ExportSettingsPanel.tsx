// The floating panel behind the Generate page's "Export settings" button: the preset the batch
// renders with (and saving its edits), alignment, the app-wide defaults and the output folder.
//
//   const exportState = use_export_settings(settings, exportFormats);   // once, in the page
//   <ExportSettingsButton open={open} onToggle={setOpen} buttonRef={buttonRef} />
//   <ExportSettingsPanel adapter settings exportFormats onSettingsChange onExportFormatsChange
//     state={exportState} open={open} onClose={() => setOpen(false)} anchorRef={buttonRef}
//     onMessage={setPageMessage} />
// Planning and the batch run read `exportState.effectivePreset`.

import {
  AlignHorizontalJustifyEnd,
  AlignHorizontalJustifyStart,
  AlignVerticalJustifyEnd,
  AlignVerticalJustifyStart,
  Check,
  FolderOpen,
  FolderPen,
  Plus,
  Save,
  SlidersHorizontal,
  SquareSquare,
  Trash2,
  type LucideIcon,
} from "lucide-react";
import { useCallback, useEffect, useId, useLayoutEffect, useRef, useState, type RefObject } from "react";
import { createPortal } from "react-dom";
import type { DesktopAdapter } from "../services/adapter";
import { error_text, log_debug_event } from "../services/debugLog";
import {
  DPI_MAX,
  DPI_MIN,
  EXPORT_DPI_PRESETS,
  new_export_preset,
  save_export_preset,
  validate_dpi_text,
} from "../services/exportPresets";
import { ALIGNMENT_OPTIONS, type Alignment } from "../services/placementModes";
import {
  describe_render_concurrency,
  normalize_render_concurrency,
  parse_render_concurrency_choice,
  render_concurrency_label,
  render_concurrency_options,
} from "../services/renderConcurrency";
import type { ExportFormatPreset, WendelarkSettings } from "../services/types";
import { ExportPresetEditor } from "../shell/ExportPresetEditor";
import { position_popover, type PopupPlacement } from "../shell/kit/placement";
import { use_render_core_count } from "../shell/useRenderCoreCount";
import { PANEL_MAX_HEIGHT, apply_preset_patch, panel_layout, read_ui_zoom, split_output_path, type ExportSettingsState } from "./exportSettings";
import "./panels.css";

export const ALIGNMENT_ICONS: Record<Alignment, LucideIcon> = {
  center: SquareSquare,
  top: AlignVerticalJustifyStart,
  bottom: AlignVerticalJustifyEnd,
  left: AlignHorizontalJustifyStart,
  right: AlignHorizontalJustifyEnd,
};

export const EXPORT_SETTINGS_TOOLTIP = "Format, size, DPI, compression, placement, destination and the app render defaults";

export interface ExportSettingsButtonProps {
  open: boolean;
  onToggle: (open: boolean) => void;
  buttonRef: RefObject<HTMLButtonElement | null>;
  disabled?: boolean;
  className?: string;
}

/** The action-row button; it toggles the panel and keeps the focus where it is. */
export function ExportSettingsButton({ open, onToggle, buttonRef, disabled, className = "button" }: ExportSettingsButtonProps) {
  return (
    <button
      ref={buttonRef}
      type="button"
      className={className}
      aria-expanded={open}
      aria-haspopup="dialog"
      data-testid="export-settings-button"
      data-tooltip={EXPORT_SETTINGS_TOOLTIP}
      disabled={disabled}
      onClick={() => {
        if (!open) log_debug_event("render.exportSettings.opened");
        onToggle(!open);
      }}
    >
      <SlidersHorizontal size={16} aria-hidden="true" />
      Export settings
    </button>
  );
}

export interface ExportSettingsPanelProps {
  adapter: DesktopAdapter;
  settings: WendelarkSettings;
  exportFormats: ExportFormatPreset[];
  onSettingsChange: (settings: WendelarkSettings) => void;
  onExportFormatsChange: (presets: ExportFormatPreset[]) => void;
  /** The page's export state (`use_export_settings`). */
  state: ExportSettingsState;
  open: boolean;
  /** Done and Escape also give the focus back to the button; a press outside does not move it. */
  onClose: () => void;
  /** The "Export settings" button the panel hangs from. */
  anchorRef: RefObject<HTMLElement | null>;
  /** The page's message line; "" clears it. */
  onMessage: (message: string) => void;
}

type SettingsField = "defaultExportFormatId" | "exportDpi" | "defaultAlignment" | "renderConcurrency" | "outputRoot";

interface Position extends PopupPlacement {
  room: number;
  maxWidth: number;
}

export function ExportSettingsPanel(props: ExportSettingsPanelProps) {
  if (!props.open) return null;
  return createPortal(<OpenPanel {...props} />, document.body);
}

function OpenPanel({
  adapter,
  settings,
  exportFormats,
  onSettingsChange,
  onExportFormatsChange,
  state,
  onClose,
  anchorRef,
  onMessage,
}: ExportSettingsPanelProps) {
  const uid = useId();
  const panelRef = useRef<HTMLDivElement | null>(null);
  const [position, setPosition] = useState<Position | null>(null);
  const [newFormOpen, setNewFormOpen] = useState(false);
  const [newName, setNewName] = useState("");
  const [customDpiMode, setCustomDpiMode] = useState(false);
  const [dpiText, setDpiText] = useState("");
  const cores = use_render_core_count(adapter);

  // Settings saves run one after another, each on the newest record.
  const latestSettings = useRef(settings);
  latestSettings.current = settings;
  const saveChain = useRef<Promise<void>>(Promise.resolve());
  const latestFormats = useRef(exportFormats);
  latestFormats.current = exportFormats;

  const saveSetting = useCallback(
    <K extends SettingsField>(field: K, value: WendelarkSettings[K]): Promise<string | null> => {
      const run = saveChain.current.then(async () => {
        const next: WendelarkSettings = { ...latestSettings.current, [field]: value };
        if (!adapter.writeSettings) throw new Error("Settings cannot be saved here.");
        await adapter.writeSettings(next);
        latestSettings.current = next;
        onSettingsChange(next);
      });
      saveChain.current = run.catch(() => undefined);
      return run.then(
        () => null,
        (error: unknown) => error_text(error),
      );
    },
    [adapter, onSettingsChange],
  );

  // A failed save of an app default is logged, not shown: the control keeps showing the saved value.
  const saveDefault = <K extends SettingsField>(event: string, field: K, value: WendelarkSettings[K]) => {
    log_debug_event(event, { [field]: value });
    void saveSetting(field, value).then((error) => {
      if (error !== null) log_debug_event(event.replace(/\.changed$/, ".persistFailed"), { error });
    });
  };

  // Placement: in the page's own coordinates (divided by the UI zoom), against the button.
  const place = useCallback(() => {
    const panel = panelRef.current;
    const anchor = anchorRef.current;
    if (!panel) return;
    const zoom = read_ui_zoom();
    const viewport = { width: window.innerWidth / zoom, height: window.innerHeight / zoom };
    const raw = anchor?.getBoundingClientRect() ?? { top: viewport.height, bottom: viewport.height, left: viewport.width, right: viewport.width };
    const rect = { top: raw.top / zoom, bottom: raw.bottom / zoom, left: raw.left / zoom, right: raw.right / zoom };
    const layout = panel_layout(rect, viewport);
    const height = Math.min(panel.scrollHeight, layout.room, PANEL_MAX_HEIGHT);
    const width = Math.min(panel.offsetWidth, layout.maxWidth);
    const placed = position_popover(rect, { width, height }, viewport, { align: "end" });
    setPosition((old) =>
      old &&
      old.top === placed.top &&
      old.left === placed.left &&
      old.placement === placed.placement &&
      old.room === layout.room &&
      old.maxWidth === layout.maxWidth
        ? old
        : { ...placed, ...layout },
    );
  }, [anchorRef]);

  useLayoutEffect(() => {
    place();
    const panel = panelRef.current;
    window.addEventListener("resize", place);
    document.addEventListener("scroll", place, true);
    const observer = typeof ResizeObserver !== "undefined" ? new ResizeObserver(() => place()) : null;
    if (panel) observer?.observe(panel);
    return () => {
      window.removeEventListener("resize", place);
      document.removeEventListener("scroll", place, true);
      observer?.disconnect();
    };
  }, [place]);

  const placed = position !== null;
  useEffect(() => {
    if (placed) panelRef.current?.focus({ preventScroll: true });
  }, [placed]);

  // Escape closes and gives the focus back; a press outside panel and button just closes.
  useEffect(() => {
    const keydown = (event: KeyboardEvent) => {
      if (event.key !== "Escape") return;
      event.stopPropagation();
      onClose();
      anchorRef.current?.focus();
    };
    const pointerdown = (event: MouseEvent) => {
      const target = event.target as Node | null;
      if (target && (panelRef.current?.contains(target) || anchorRef.current?.contains(target))) return;
      onClose();
    };
    document.addEventListener("keydown", keydown, true);
    document.addEventListener("mousedown", pointerdown, true);
    return () => {
      document.removeEventListener("keydown", keydown, true);
      document.removeEventListener("mousedown", pointerdown, true);
    };
  }, [anchorRef, onClose]);

  const { effectivePreset, savedPreset, editedDiffers } = state;

  const choosePreset = (id: string) => {
    state.choose(id);
    log_debug_event("render.exportFormat.changed", { exportFormatId: id });
    void saveSetting("defaultExportFormatId", id).then((error) => {
      if (error !== null) log_debug_event("render.exportFormat.persistFailed", { error });
    });
  };

  const patch = (change: Partial<ExportFormatPreset>) => {
    const next = apply_preset_patch(state.effectivePreset, change);
    if (!next) return;
    state.setEditedPreset(next);
    log_debug_event("render.exportPreset.edited", { id: next.id, patch: change });
    onMessage("");
  };

  const updatePreset = async () => {
    const edited = state.editedPreset;
    if (!edited) return;
    log_debug_event("render.updatePreset.clicked", { id: edited.id, name: edited.name });
    try {
      const saved = await save_export_preset(adapter, latestFormats.current, edited, onExportFormatsChange);
      state.setEditedPreset(saved);
      log_debug_event("render.updatePreset.complete", { id: saved.id });
    } catch (error) {
      onMessage(`Could not update preset: ${error_text(error)}`);
    }
  };

  const saveNewPreset = async () => {
    const name = newName.trim();
    if (name === "") return;
    const formats = latestFormats.current;
    const preset = new_export_preset(
      name,
      formats.map((p) => p.id),
      effectivePreset ?? undefined,
    );
    try {
      const saved = await save_export_preset(adapter, formats, preset, onExportFormatsChange);
      setNewName("");
      setNewFormOpen(false);
      choosePreset(saved.id);
    } catch (error) {
      onMessage(`Could not save preset: ${error_text(error)}`);
    }
  };

  const deletePreset = async () => {
    const victim = savedPreset;
    if (!victim) return;
    const remaining = latestFormats.current.filter((p) => p.id !== victim.id);
    try {
      if (!adapter.writeExportFormats) throw new Error("Export formats cannot be saved here.");
      await adapter.writeExportFormats(remaining);
      onExportFormatsChange(remaining);
    } catch (error) {
      onMessage(`Could not delete preset: ${error_text(error)}`);
      return;
    }
    const first = remaining[0];
    if (first) choosePreset(first.id);
    else state.choose("");
  };

  // App DPI
  const dpiIsPreset = (EXPORT_DPI_PRESETS as readonly number[]).includes(settings.exportDpi);
  const customDpi = customDpiMode || !dpiIsPreset;
  const shownDpiText = customDpiMode ? dpiText : String(settings.exportDpi);
  const dpiProblem = customDpi ? validate_dpi_text(shownDpiText) : null;

  const overrideOn = effectivePreset?.alignmentOverride === true;
  const pressedAlignment = (effectivePreset?.alignment as Alignment | undefined) ?? "center";
  const concurrency = normalize_render_concurrency(settings.renderConcurrency, cores);
  const outputRoot = settings.outputRoot.trim();
  const [pathHead, pathTail] = split_output_path(outputRoot);
  const deleteName = savedPreset ? `Delete ${savedPreset.name}` : "Delete preset";

  const style: Record<string, string | number> = {
    top: position?.top ?? 0,
    left: position?.left ?? 0,
    visibility: placed ? "visible" : "hidden",
  };
  if (position) {
    style["--export-settings-room"] = `${position.room}px`;
    style.maxWidth = position.maxWidth;
  }

  return (
    <div
      ref={panelRef}
      className="export-settings-panel"
      role="dialog"
      aria-label="Export settings"
      tabIndex={-1}
      data-testid="export-settings-panel"
      data-placement={position?.placement ?? "below"}
      style={style}
    >
      <header className="export-settings-head">
        <h3>Export settings</h3>
        <button
          type="button"
          className="button primary"
          data-testid="export-settings-done"
          data-tooltip="Close this panel — your settings are kept"
          onClick={() => {
            onClose();
            anchorRef.current?.focus();
          }}
        >
          <Check size={15} aria-hidden="true" />
          Done
        </button>
      </header>

      <div className="export-settings-body">
        <section className="export-settings-section" aria-labelledby={`${uid}-preset`}>
          <h4 id={`${uid}-preset`}>Preset</h4>
          <label className="export-settings-field">
            <span>Saved format</span>
            <select
              className="select"
              data-testid="export-format-select"
              data-tooltip="The export preset this batch renders with"
              value={state.chosenId}
              onChange={(event) => choosePreset(event.target.value)}
            >
              {savedPreset === null ? <option value={state.chosenId}>No export format selected</option> : null}
              {exportFormats.map((preset) => (
                <option key={preset.id} value={preset.id}>
                  {preset.name}
                </option>
              ))}
            </select>
          </label>
          <div className="export-settings-actions">
            {editedDiffers ? (
              <button
                type="button"
                className="button primary"
                data-testid="update-preset"
                data-tooltip="Save the changed options back into this preset"
                onClick={() => void updatePreset()}
              >
                <Save size={15} aria-hidden="true" />
                Update preset
              </button>
            ) : null}
            <button
              type="button"
              className="button"
              data-testid="new-preset"
              aria-expanded={newFormOpen}
              data-tooltip="Save the options below as a new named export preset"
              onClick={() => {
                setNewFormOpen((was) => !was);
                setNewName("");
              }}
            >
              <Plus size={15} aria-hidden="true" />
              New preset
            </button>
            <button
              type="button"
              className="button danger"
              data-testid="delete-preset"
              aria-label={deleteName}
              disabled={savedPreset === null}
              data-tooltip={savedPreset ? `Delete the “${savedPreset.name}” preset` : "Delete the selected export preset"}
              onClick={() => void deletePreset()}
            >
              <Trash2 size={15} aria-hidden="true" />
              Delete
            </button>
          </div>
          {editedDiffers ? (
            <p className="field-note export-settings-unsaved" data-testid="unsaved-preset-note">
              Unsaved changes are used for the next render. Save them with Update preset.
            </p>
          ) : null}
          {newFormOpen ? (
            <form
              className="export-settings-new-preset"
              aria-label="New export preset"
              data-testid="new-preset-form"
              onSubmit={(event) => {
                event.preventDefault();
                void saveNewPreset();
              }}
            >
              <label className="export-settings-field">
                <span>Name</span>
                <input
                  className="text-input"
                  data-testid="new-preset-name"
                  placeholder="Web JPG"
                  data-tooltip="Name for the new preset, e.g. Web JPG"
                  value={newName}
                  autoFocus
                  onChange={(event) => setNewName(event.target.value)}
                />
              </label>
              <p className="field-note">Saves the options below under this name. The preset id is generated.</p>
              <button
                type="submit"
                className="button primary"
                data-testid="save-preset"
                disabled={newName.trim() === ""}
                data-tooltip="Save the options below under this name"
              >
                <Save size={15} aria-hidden="true" />
                Save preset
              </button>
            </form>
          ) : null}
        </section>

        <ExportPresetEditor preset={effectivePreset} settingsDpi={settings.exportDpi} onPatch={patch} />

        <section className="export-settings-section" aria-labelledby={`${uid}-alignment`}>
          <h4 id={`${uid}-alignment`}>Alignment</h4>
          <label className="switch-row" data-tooltip="Force one alignment for the whole batch instead of the one saved in each mockup">
            <input
              type="checkbox"
              role="switch"
              data-testid="alignment-override"
              checked={overrideOn}
              disabled={effectivePreset === null}
              onChange={(event) => patch({ alignmentOverride: event.target.checked })}
            />
            <span className="switch-track" aria-hidden="true" />
            <span>Override alignment</span>
          </label>
          {overrideOn ? (
            <div className="segmented" role="group" aria-label="Alignment" data-testid="alignment-options">
              {ALIGNMENT_OPTIONS.map((option) => {
                const Icon = ALIGNMENT_ICONS[option.alignment];
                const chosen = pressedAlignment === option.alignment;
                return (
                  <button
                    key={option.alignment}
                    type="button"
                    className={chosen ? "segment icon-segment active" : "segment icon-segment"}
                    aria-pressed={chosen}
                    data-tooltip={`Place every design ${option.label.toLowerCase()} inside its smart object`}
                    onClick={() => patch({ alignment: option.alignment })}
                  >
                    <Icon size={15} aria-hidden="true" />
                    <span>{option.label}</span>
                  </button>
                );
              })}
            </div>
          ) : (
            <p className="field-note">
              Each mockup is rendered with the alignment it was created with, or the app's Default alignment when it has none.
            </p>
          )}
        </section>

        <section className="export-settings-section" aria-labelledby={`${uid}-app`}>
          <h4 id={`${uid}-app`}>App defaults</h4>
          <p className="field-note">App-wide, shared with Settings. Every batch starts from these.</p>

          <div className="export-settings-field" data-tooltip="DPI every preset uses unless it overrides it — shared with Settings">
            <span id={`${uid}-dpi`}>Export DPI</span>
            <div className="segmented" role="group" aria-labelledby={`${uid}-dpi`} data-testid="app-dpi-options">
              {EXPORT_DPI_PRESETS.map((dpi) => {
                const chosen = !customDpi && settings.exportDpi === dpi;
                return (
                  <button
                    key={dpi}
                    type="button"
                    className={chosen ? "segment active" : "segment"}
                    aria-pressed={chosen}
                    onClick={() => {
                      setCustomDpiMode(false);
                      saveDefault("render.appExportDpi.changed", "exportDpi", dpi);
                    }}
                  >
                    {dpi}
                  </button>
                );
              })}
              <button
                type="button"
                className={customDpi ? "segment active" : "segment"}
                aria-pressed={customDpi}
                onClick={() => {
                  setCustomDpiMode(true);
                  setDpiText(String(settings.exportDpi));
                }}
              >
                Custom
              </button>
            </div>
          </div>
          {customDpi ? (
            <label className="field-inline">
              <span>App custom DPI</span>
              <input
                type="number"
                min={DPI_MIN}
                max={DPI_MAX}
                step={1}
                data-testid="app-custom-dpi"
                aria-label="App custom DPI"
                aria-invalid={dpiProblem !== null}
                data-tooltip={`Your own app-wide DPI (${DPI_MIN}–${DPI_MAX})`}
                value={shownDpiText}
                onChange={(event) => {
                  const text = event.target.value;
                  setCustomDpiMode(true);
                  setDpiText(text);
                  if (validate_dpi_text(text) === null) saveDefault("render.appExportDpi.changed", "exportDpi", Number(text));
                }}
              />
            </label>
          ) : null}
          {dpiProblem ? (
            <p className="field-note warning" role="alert" data-testid="app-dpi-error">
              {dpiProblem} Still saving {settings.exportDpi}.
            </p>
          ) : null}

          <div className="export-settings-field">
            <span id={`${uid}-default-alignment`}>Default alignment</span>
            <div className="segmented" role="group" aria-labelledby={`${uid}-default-alignment`} data-testid="app-alignment-options">
              {ALIGNMENT_OPTIONS.map((option) => {
                const Icon = ALIGNMENT_ICONS[option.alignment];
                const chosen = settings.defaultAlignment === option.alignment;
                const lower = option.label.toLowerCase();
                return (
                  <button
                    key={option.alignment}
                    type="button"
                    className={chosen ? "segment icon-segment active" : "segment icon-segment"}
                    aria-pressed={chosen}
                    aria-label={`Default alignment ${lower}`}
                    data-tooltip={`Place a design ${lower} when its mockup does not say — shared with Settings`}
                    onClick={() => saveDefault("render.appDefaultAlignment.changed", "defaultAlignment", option.alignment)}
                  >
                    <Icon size={15} aria-hidden="true" />
                  </button>
                );
              })}
            </div>
          </div>

          <label className="export-settings-field">
            <span>Render concurrency</span>
            <select
              className="select"
              data-testid="app-render-concurrency"
              data-tooltip="How many images render at the same time — shared with Settings"
              value={String(concurrency)}
              onChange={(event) =>
                saveDefault("render.appConcurrency.changed", "renderConcurrency", parse_render_concurrency_choice(event.target.value))
              }
            >
              {render_concurrency_options(cores).map((value) => (
                <option key={value} value={value}>
                  {render_concurrency_label(value)}
                </option>
              ))}
            </select>
          </label>
          <p className="field-note" data-testid="app-concurrency-note">
            {describe_render_concurrency(cores)}
          </p>
        </section>

        <section className="export-settings-section" aria-labelledby={`${uid}-destination`}>
          <h4 id={`${uid}-destination`}>Destination</h4>
          <p
            className="export-settings-path"
            data-testid="export-output-path"
            data-tooltip={outputRoot ? `Rendered files are written to ${outputRoot}` : "No output folder selected"}
          >
            {outputRoot ? (
              <>
                <span className="export-settings-path-head">{pathHead}</span>
                <span className="export-settings-path-tail">{pathTail}</span>
              </>
            ) : (
              <span className="export-settings-path-empty">No folder selected</span>
            )}
          </p>
          <div className="export-settings-actions">
            {outputRoot && adapter.openPath ? (
              <button
                type="button"
                className="button"
                data-testid="export-open-folder"
                data-tooltip="Opens this folder in your file manager"
                onClick={() => {
                  log_debug_event("render.openOutputFolder.clicked", { outputRoot });
                  adapter.openPath!(outputRoot).then(
                    () => log_debug_event("render.openOutputFolder.complete", { outputRoot }),
                    (error: unknown) => {
                      log_debug_event("render.openOutputFolder.failed", { error: error_text(error) });
                      onMessage(`Could not open the output folder: ${error_text(error)}`);
                    },
                  );
                }}
              >
                <FolderOpen size={15} aria-hidden="true" />
                Open folder
              </button>
            ) : null}
            <button
              type="button"
              className="button"
              data-testid="export-change-folder"
              data-tooltip="Pick a different folder for rendered files"
              disabled={!adapter.pickDirectory}
              onClick={() => {
                log_debug_event("render.chooseOutput.clicked");
                void adapter.pickDirectory?.(outputRoot ? { defaultPath: outputRoot } : undefined).then(
                  (chosen) => {
                    if (!chosen) return;
                    void saveSetting("outputRoot", chosen).then((error) => {
                      if (error !== null) onMessage(`Could not save the output folder: ${error}`);
                    });
                  },
                  (error: unknown) => onMessage(error_text(error)),
                );
              }}
            >
              <FolderPen size={15} aria-hidden="true" />
              Change
            </button>
          </div>
        </section>
      </div>
    </div>
  );
}
