// The settings page: every change is written to settings.json the moment it is made.

import {
  AlignHorizontalJustifyEnd,
  AlignHorizontalJustifyStart,
  AlignVerticalJustifyEnd,
  AlignVerticalJustifyStart,
  Check,
  FolderOpen,
  FolderSearch,
  FolderTree,
  LoaderCircle,
  Minus,
  Palette,
  Plus,
  SlidersHorizontal,
  SquareSquare,
  TriangleAlert,
  type LucideIcon,
} from "lucide-react";
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type ReactNode } from "react";
import type { DesktopAdapter } from "../services/adapter";
import { error_text, log_debug_event } from "../services/debugLog";
import { DPI_MAX, DPI_MIN, EXPORT_DPI_PRESETS, validate_dpi_text } from "../services/exportPresets";
import { ALIGNMENT_OPTIONS, type Alignment } from "../services/placementModes";
import {
  auto_render_concurrency,
  describe_render_concurrency,
  normalize_core_count,
  parse_render_concurrency_choice,
  render_concurrency_label,
  render_concurrency_options,
} from "../services/renderConcurrency";
import type { ExportFormatPreset, WendelarkSettings } from "../services/types";
import { THEME_TITLES, UI_ZOOM_DEFAULT, UI_ZOOM_MAX, UI_ZOOM_MIN, UI_ZOOM_STEP, clamp_ui_zoom, ui_zoom_from_percent, ui_zoom_percent, type ThemeSetting } from "./appearance";
import { describe_export_preset } from "./ExportPresetEditor";
import {
  SETTINGS_SECTIONS,
  SettingsSaveQueue,
  active_settings_section,
  library_subfolder,
  normalize_settings_record,
  patch_changes,
  platform_file_manager_name,
  type SaveOutcome,
  type SettingsPatch,
  type SettingsSaveStatus,
  type SettingsSectionInfo,
} from "./settingsModel";
import { use_render_core_count } from "./useRenderCoreCount";

export interface ShellSection {
  info: SettingsSectionInfo;
  icon: ReactNode;
  content: ReactNode;
}

export interface AppearanceProps {
  theme: ThemeSetting;
  onThemeChange: (theme: ThemeSetting) => void;
  uiZoom: number;
  onUiZoomChange: (zoom: number) => void;
}

export interface SettingsPageProps {
  adapter: DesktopAdapter;
  settings: WendelarkSettings;
  exportFormats: ExportFormatPreset[];
  onSettingsChange: (settings: WendelarkSettings) => void;
  onExportFormatsChange?: (presets: ExportFormatPreset[]) => void;
  toolbarTarget?: HTMLElement | null;
  appearance: AppearanceProps;
  shellSections?: ShellSection[];
}

const ALIGNMENT_ICONS: Record<Alignment, LucideIcon> = {
  center: SquareSquare,
  top: AlignVerticalJustifyStart,
  bottom: AlignVerticalJustifyEnd,
  left: AlignHorizontalJustifyStart,
  right: AlignHorizontalJustifyEnd,
};

const [SECTION_APPEARANCE, SECTION_FOLDERS, SECTION_RENDERING] = SETTINGS_SECTIONS as readonly [
  SettingsSectionInfo,
  SettingsSectionInfo,
  SettingsSectionInfo,
];

const SAVE_STATUS_TOOLTIP =
  "Every change on this page is written to disk as soon as you make it — a typed folder path or DPI when you leave the field or press Enter";

type FieldName = "libraryRoot" | "outputRoot";

interface FieldError {
  field: string;
  message: string;
}

function SaveStatus({ status }: { status: SettingsSaveStatus }) {
  let body: ReactNode;
  if (status === "saving") body = (<><LoaderCircle size={14} className="spin" aria-hidden="true" /> Saving…</>);
  else if (status === "saved") body = (<><Check size={14} aria-hidden="true" /> Saved</>);
  else if (status === "failed") body = (<><TriangleAlert size={14} aria-hidden="true" /> Not saved</>);
  else body = "Changes save automatically";
  return (
    <div className="settings-save-status" data-testid="settings-save-status" data-state={status} role="status" data-tooltip={SAVE_STATUS_TOOLTIP}>
      {body}
    </div>
  );
}

export function SettingsRow({
  label,
  tooltip,
  htmlFor,
  error,
  hint,
  children,
}: {
  label: string;
  tooltip?: string;
  htmlFor?: string;
  error?: ReactNode;
  hint?: ReactNode;
  children: ReactNode;
}) {
  return (
    <div className="settings-row">
      <label className="settings-row-label" htmlFor={htmlFor} data-tooltip={tooltip}>
        {label}
      </label>
      <div className="settings-row-control">
        {children}
        {error ? (
          <p className="settings-row-error" role="alert">
            {error}
          </p>
        ) : hint ? (
          <div className="settings-row-hint">{hint}</div>
        ) : null}
      </div>
    </div>
  );
}

function SettingsCard({ info, icon, children }: { info: SettingsSectionInfo; icon: ReactNode; children: ReactNode }) {
  const headingId = `settings-section-${info.id}-title`;
  return (
    <section className="settings-card" id={`settings-section-${info.id}`} aria-labelledby={headingId} data-section={info.id}>
      <header className="settings-card-head">
        <span className="settings-card-icon" aria-hidden="true">
          {icon}
        </span>
        <div>
          <h3 id={headingId}>{info.title}</h3>
          <p className="settings-card-description">{info.description}</p>
        </div>
      </header>
      <div className="settings-card-rows">{children}</div>
    </section>
  );
}

function AppearanceSettings({ appearance }: { appearance: AppearanceProps }) {
  const zoom = clamp_ui_zoom(appearance.uiZoom);
  const setZoom = (source: string, value: number) => {
    const next = clamp_ui_zoom(value);
    if (next === zoom) return;
    log_debug_event("settings.appearance.uiZoom", { source, zoom: next });
    appearance.onUiZoomChange(next);
  };
  const percent = ui_zoom_percent(zoom);
  return (
    <>
      <SettingsRow
        label="Theme"
        htmlFor="settings-theme"
        tooltip="Light, dark, or follow your operating system live. The theme button on the left rail changes the same setting."
      >
        <select
          id="settings-theme"
          className="select"
          value={appearance.theme}
          data-tooltip="Light, dark, or follow your operating system"
          onChange={(event) => {
            const theme = event.target.value as ThemeSetting;
            log_debug_event("settings.appearance.theme", { theme });
            appearance.onThemeChange(theme);
          }}
        >
          {(Object.keys(THEME_TITLES) as ThemeSetting[]).map((theme) => (
            <option key={theme} value={theme}>
              {THEME_TITLES[theme]}
            </option>
          ))}
        </select>
      </SettingsRow>
      <SettingsRow
        label="Interface zoom"
        htmlFor="settings-ui-zoom"
        tooltip="Scales the whole interface. Ctrl or Cmd with the mouse wheel does the same anywhere in the app, as do Ctrl/Cmd + +, - and 0. A view with a zoom of its own — the Creator canvas, the Generate galleries, the results popup — keeps that zoom for itself."
        hint="Also Ctrl/Cmd + wheel, or Ctrl/Cmd + / − / 0"
      >
        <div className="settings-zoom-control" data-testid="settings-ui-zoom-control">
          <button
            type="button"
            className="icon-button"
            aria-label="Zoom the interface out"
            data-tooltip="Make everything in the app smaller"
            disabled={zoom <= UI_ZOOM_MIN}
            onClick={() => setZoom("button-out", zoom - UI_ZOOM_STEP)}
          >
            <Minus size={16} aria-hidden="true" />
          </button>
          <input
            id="settings-ui-zoom"
            className="range"
            type="range"
            min={50}
            max={200}
            step={1}
            value={percent}
            style={{ ["--zoom-fill" as string]: `${((percent - 50) / 150) * 100}%` }}
            data-tooltip="Drag to scale the whole interface"
            onChange={(event) => setZoom("slider", ui_zoom_from_percent(Number(event.target.value)))}
          />
          <button
            type="button"
            className="icon-button"
            aria-label="Zoom the interface in"
            data-tooltip="Make everything in the app bigger"
            disabled={zoom >= UI_ZOOM_MAX}
            onClick={() => setZoom("button-in", zoom + UI_ZOOM_STEP)}
          >
            <Plus size={16} aria-hidden="true" />
          </button>
          <span className="settings-zoom-value" data-testid="settings-ui-zoom-value" data-tooltip="Current interface scale">
            {percent}%
          </span>
          <button
            type="button"
            className="button"
            data-tooltip="Put the interface scale back to 75%"
            disabled={zoom === UI_ZOOM_DEFAULT}
            onClick={() => setZoom("reset", UI_ZOOM_DEFAULT)}
          >
            Reset
          </button>
        </div>
      </SettingsRow>
    </>
  );
}

interface FolderFieldProps {
  id: string;
  field: FieldName;
  label: string;
  name: string;
  labelTooltip: string;
  fieldTooltip: string;
  chooseTooltip: string;
  hint: ReactNode;
  text: string;
  saved: string;
  error: string | null;
  fileManager: string;
  canOpen: boolean;
  onText: (text: string) => void;
  onCommit: (text: string) => void;
  onOpen: (() => void) | null;
  onChoose: (() => void) | null;
}

function FolderField(props: FolderFieldProps) {
  const blank = props.text.trim() === "";
  return (
    <SettingsRow label={props.label} htmlFor={props.id} tooltip={props.labelTooltip} error={props.error} hint={props.hint}>
      <div className="folder-field">
        <input
          id={props.id}
          className="text-input"
          type="text"
          spellCheck={false}
          placeholder="Choose folder"
          value={props.text}
          data-tooltip={props.fieldTooltip}
          onChange={(event) => props.onText(event.target.value)}
          onBlur={() => props.onCommit(props.text)}
          onKeyDown={(event) => {
            if (event.key === "Enter") {
              event.preventDefault();
              props.onCommit(props.text);
            } else if (event.key === "Escape") {
              event.preventDefault();
              props.onText(props.saved);
            }
          }}
        />
        {props.canOpen ? (
          <button
            type="button"
            className="icon-button"
            aria-label={`Open ${props.name} in ${props.fileManager}`}
            data-tooltip={blank ? `Choose a folder first — there is nothing to open in ${props.fileManager}` : `Open this folder in ${props.fileManager}`}
            disabled={blank}
            onClick={() => props.onOpen?.()}
          >
            <FolderOpen size={16} aria-hidden="true" />
          </button>
        ) : null}
        {props.onChoose ? (
          <button type="button" className="button" aria-label={`Choose ${props.name}`} data-tooltip={props.chooseTooltip} onClick={() => props.onChoose?.()}>
            <FolderSearch size={16} aria-hidden="true" />
            <span>Choose…</span>
          </button>
        ) : null}
      </div>
    </SettingsRow>
  );
}

function pluralRenders(n: number): string {
  return `${n} parallel render${n === 1 ? "" : "s"}`;
}

export function SettingsPage({ adapter, settings, exportFormats, onSettingsChange, appearance, shellSections = [] }: SettingsPageProps) {
  const cores = normalize_core_count(use_render_core_count(adapter));
  const coresRef = useRef(cores);
  coresRef.current = cores;
  const presetsRef = useRef(exportFormats);
  presetsRef.current = exportFormats;
  const onChangeRef = useRef(onSettingsChange);
  onChangeRef.current = onSettingsChange;

  const [status, setStatus] = useState<SettingsSaveStatus>("idle");
  const [saveError, setSaveError] = useState<FieldError | null>(null);
  const [openError, setOpenError] = useState<FieldError | null>(null);
  const lastFailed = useRef(false);
  const [, redraw] = useState(0);

  const queue = useMemo(
    () =>
      new SettingsSaveQueue(
        settings,
        (record) => {
          if (!adapter.writeSettings) return Promise.reject(new Error("Settings cannot be saved here."));
          return adapter.writeSettings(record);
        },
        (record) => normalize_settings_record(record, presetsRef.current, coresRef.current),
        (outcome: SaveOutcome) => finish(outcome),
      ),
    // One queue for the page's life.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [],
  );
  const record = queue.current();
  const recordRef = useRef(record);

  const [paths, setPaths] = useState<Record<FieldName, string>>({ libraryRoot: settings.libraryRoot, outputRoot: settings.outputRoot });
  const [customDpi, setCustomDpi] = useState(false);
  const [dpiText, setDpiText] = useState(String(settings.exportDpi));

  const six = (r: WendelarkSettings) => ({
    libraryRoot: r.libraryRoot,
    outputRoot: r.outputRoot,
    defaultExportFormatId: r.defaultExportFormatId,
    exportDpi: r.exportDpi,
    defaultAlignment: r.defaultAlignment,
    renderConcurrency: r.renderConcurrency,
  });

  function finish(outcome: SaveOutcome) {
    if (outcome.ok) {
      lastFailed.current = false;
      setSaveError(null);
      onChangeRef.current(outcome.record);
      if (outcome.inFlight === 0) setStatus("saved");
      log_debug_event("settings.save.complete", { field: outcome.field, ...six(outcome.record) });
    } else {
      lastFailed.current = true;
      const message = error_text(outcome.error);
      setSaveError({ field: outcome.field, message: `Not saved: ${message}` });
      setStatus(outcome.inFlight === 0 ? "failed" : "saving");
      log_debug_event("settings.save.failed", { field: outcome.field, error: message });
    }
    redraw((n) => n + 1);
  }

  // The shell's record (after this page's save or another page's) becomes the base under any
  // change of this page that is not written yet; typed, uncommitted texts stay.
  const lastSettings = useRef(settings);
  useEffect(() => {
    if (lastSettings.current === settings) return;
    lastSettings.current = settings;
    const previous = recordRef.current;
    queue.rebase(settings);
    const next = queue.current();
    setPaths((texts) => ({
      libraryRoot: texts.libraryRoot === previous.libraryRoot ? next.libraryRoot : texts.libraryRoot,
      outputRoot: texts.outputRoot === previous.outputRoot ? next.outputRoot : texts.outputRoot,
    }));
    setDpiText((text) => (text === String(previous.exportDpi) ? String(next.exportDpi) : text));
    redraw((n) => n + 1);
  }, [settings, queue]);
  recordRef.current = record;

  const save = useCallback(
    (field: string, patch: SettingsPatch) => {
      const current = queue.current();
      if (!patch_changes(current, patch) && !lastFailed.current) return;
      queue.enqueue(field, patch);
      const next = normalize_settings_record(queue.current(), presetsRef.current, coresRef.current);
      setStatus("saving");
      log_debug_event("settings.save.start", { field, ...six(next) });
      redraw((n) => n + 1);
    },
    [queue],
  );

  // Navigation and the active card.
  const scroller = useRef<HTMLDivElement | null>(null);
  const [active, setActive] = useState("appearance");
  const [tail, setTail] = useState(0);
  const cards: SettingsSectionInfo[] = [...SETTINGS_SECTIONS, ...shellSections.map((s) => s.info)];
  const track = useCallback(() => {
    const area = scroller.current;
    if (!area) return;
    const areaTop = area.getBoundingClientRect().top;
    const elements = [...area.querySelectorAll<HTMLElement>(":scope > .settings-card")];
    const tops = elements.map((el) => ({ id: el.dataset.section ?? "", top: el.getBoundingClientRect().top - areaTop + area.scrollTop }));
    const next = active_settings_section(tops, area.scrollTop, area.scrollHeight, area.clientHeight);
    if (next) setActive(next);
    const last = elements[elements.length - 1];
    if (last) setTail(Math.max(0, area.clientHeight - last.getBoundingClientRect().height));
  }, []);
  useLayoutEffect(() => {
    track();
  });
  useEffect(() => {
    window.addEventListener("resize", track);
    return () => window.removeEventListener("resize", track);
  }, [track]);

  const jump = (id: string) => {
    log_debug_event("settings.section.jump", { section: id });
    const area = scroller.current;
    const card = area?.querySelector<HTMLElement>(`#settings-section-${id}`);
    if (area && card) area.scrollTop += card.getBoundingClientRect().top - area.getBoundingClientRect().top;
    setActive(id);
  };

  // Folders.
  const fileManager = platform_file_manager_name();
  const openFolder = adapter.openPath ?? adapter.revealPath;
  const canOpen = Boolean(adapter.openPath || adapter.revealPath);
  const fieldNames: Record<FieldName, string> = { libraryRoot: "library root", outputRoot: "output root" };
  const open = async (field: FieldName) => {
    const path = paths[field].trim();
    log_debug_event("settings.openFolder.clicked", { field: fieldNames[field], path });
    if (path === "" || !openFolder) return;
    setOpenError(null);
    try {
      await (adapter.openPath ? adapter.openPath(path) : adapter.revealPath!(path));
      log_debug_event("settings.openFolder.complete", { field: fieldNames[field], path });
    } catch (error) {
      const message = error_text(error);
      setOpenError({ field, message: `Could not open this folder: ${message}` });
      log_debug_event("settings.openFolder.failed", { field: fieldNames[field], path, error: message });
    }
  };
  const choose = async (field: FieldName) => {
    if (!adapter.pickDirectory) return;
    const eventName = field === "libraryRoot" ? "settings.chooseLibraryRoot" : "settings.chooseOutputRoot";
    const current = queue.current()[field];
    log_debug_event(`${eventName}.clicked`, { current });
    let picked: string | null = null;
    try {
      picked = await adapter.pickDirectory(current.trim() === "" ? {} : { defaultPath: current });
    } catch (error) {
      setOpenError({ field, message: error_text(error) });
      return;
    }
    log_debug_event(`${eventName}.selected`, { path: picked });
    if (picked) {
      setPaths((texts) => ({ ...texts, [field]: picked }));
      save(field, { [field]: picked });
    }
  };
  const rowError = (field: string) => (openError?.field === field ? openError.message : saveError?.field === field ? saveError.message : null);

  // Rendering.
  const normalized = normalize_settings_record(record, exportFormats, cores);
  const chosenPreset = exportFormats.find((p) => p.id === normalized.defaultExportFormatId) ?? null;
  const dpiIsPreset = (EXPORT_DPI_PRESETS as readonly number[]).includes(record.exportDpi);
  const showCustomDpi = customDpi || !dpiIsPreset;
  const dpiCheck = showCustomDpi ? validate_dpi_text(dpiText) : null;
  const commitDpi = () => {
    if (validate_dpi_text(dpiText) !== null) return;
    save("exportDpi", { exportDpi: Number(dpiText) });
  };
  const auto = auto_render_concurrency(cores);
  const libraryTooltip =
    paths.libraryRoot.trim() === ""
      ? "One folder for the whole library — the app creates its Mockups and Designs subfolders"
      : `Mockup PSDs: ${library_subfolder(paths.libraryRoot, "Mockups")} · Designs: ${library_subfolder(paths.libraryRoot, "Designs")} — the app creates both subfolders`;

  return (
    <section className="view settings-view" aria-label="Settings">
      <div className="settings-inner">
        <header className="settings-header">
          <h2>Settings</h2>
          <SaveStatus status={status} />
        </header>
        <div className="settings-body">
          <nav className="settings-nav" aria-label="Settings sections">
            {cards.map((card) => (
              <button
                key={card.id}
                type="button"
                className={card.id === active ? "settings-nav-item active" : "settings-nav-item"}
                aria-current={card.id === active ? "true" : undefined}
                data-tooltip={`Jump to ${card.title}: ${card.description}`}
                onClick={() => jump(card.id)}
              >
                {card.title}
              </button>
            ))}
          </nav>
          <div className="settings-scroll" ref={scroller} onScroll={track}>
            <SettingsCard info={SECTION_APPEARANCE} icon={<Palette size={15} />}>
              <AppearanceSettings appearance={appearance} />
            </SettingsCard>

            <SettingsCard info={SECTION_FOLDERS} icon={<FolderTree size={15} />}>
              <FolderField
                id="settings-library-root"
                field="libraryRoot"
                label="Library root"
                name="library root"
                labelTooltip={libraryTooltip}
                fieldTooltip="The one folder that holds your library — mockup PSDs in its Mockups subfolder, design images in its Designs subfolder. Saved when you leave the field or press Enter"
                chooseTooltip="Browse for the folder that holds your library"
                hint="Holds the Mockups and Designs subfolders — each folder inside Mockups is one set"
                text={paths.libraryRoot}
                saved={record.libraryRoot}
                error={rowError("libraryRoot")}
                fileManager={fileManager}
                canOpen={canOpen}
                onText={(text) => setPaths((t) => ({ ...t, libraryRoot: text }))}
                onCommit={(text) => save("libraryRoot", { libraryRoot: text })}
                onOpen={() => void open("libraryRoot")}
                onChoose={adapter.pickDirectory ? () => void choose("libraryRoot") : null}
              />
              <FolderField
                id="settings-output-root"
                field="outputRoot"
                label="Output root"
                name="output root"
                labelTooltip="Folder every rendered image is written into — one subfolder per design"
                fieldTooltip="Folder every rendered image is written into. Saved when you leave the field or press Enter"
                chooseTooltip="Browse for the folder rendered images are written into"
                hint={
                  <>
                    One folder per design: <code>design/set__mockup.jpg</code>
                  </>
                }
                text={paths.outputRoot}
                saved={record.outputRoot}
                error={rowError("outputRoot")}
                fileManager={fileManager}
                canOpen={canOpen}
                onText={(text) => setPaths((t) => ({ ...t, outputRoot: text }))}
                onCommit={(text) => save("outputRoot", { outputRoot: text })}
                onOpen={() => void open("outputRoot")}
                onChoose={adapter.pickDirectory ? () => void choose("outputRoot") : null}
              />
            </SettingsCard>

            <SettingsCard info={SECTION_RENDERING} icon={<SlidersHorizontal size={15} />}>
              <SettingsRow
                label="Default export format"
                htmlFor="settings-export-format"
                tooltip="The export preset every new batch starts on. Presets are created and edited in the Generate view's Export settings."
                error={saveError?.field === "defaultExportFormatId" ? saveError.message : null}
                hint={
                  <span data-testid="settings-format-summary">
                    {chosenPreset ? describe_export_preset(chosenPreset, record.exportDpi) : "Presets are created in the Generate view."}
                  </span>
                }
              >
                <select
                  id="settings-export-format"
                  className="select"
                  value={normalized.defaultExportFormatId}
                  data-tooltip="Export preset every new batch starts on"
                  onChange={(event) => save("defaultExportFormatId", { defaultExportFormatId: event.target.value })}
                >
                  {exportFormats.map((preset) => (
                    <option key={preset.id} value={preset.id}>
                      {preset.name}
                    </option>
                  ))}
                </select>
              </SettingsRow>

              <SettingsRow
                label="Export DPI"
                htmlFor="settings-export-dpi"
                tooltip="Written into every exported file. A preset can override it with Override DPI in Export settings."
                error={saveError?.field === "exportDpi" ? saveError.message : null}
                hint={
                  dpiCheck ? (
                    <span className="warning" role="alert" data-testid="settings-dpi-error">
                      {dpiCheck} {record.exportDpi} DPI stays saved.
                    </span>
                  ) : null
                }
              >
                <div className="inline-controls">
                  <select
                    id="settings-export-dpi"
                    className="select"
                    value={showCustomDpi ? "custom" : String(record.exportDpi)}
                    data-tooltip="DPI written into every exported file unless a preset overrides it"
                    onChange={(event) => {
                      const value = event.target.value;
                      if (value === "custom") {
                        setCustomDpi(true);
                        setDpiText(String(record.exportDpi));
                        return;
                      }
                      setCustomDpi(false);
                      setDpiText(value);
                      save("exportDpi", { exportDpi: Number(value) });
                    }}
                  >
                    {EXPORT_DPI_PRESETS.map((dpi) => (
                      <option key={dpi} value={String(dpi)}>
                        {dpi}
                      </option>
                    ))}
                    <option value="custom">Custom</option>
                  </select>
                  {showCustomDpi ? (
                    <input
                      className="text-input settings-dpi-custom"
                      type="number"
                      min={DPI_MIN}
                      max={DPI_MAX}
                      step={1}
                      aria-label="Custom DPI"
                      placeholder="DPI"
                      aria-invalid={dpiCheck !== null}
                      data-tooltip={`Your own DPI value (${DPI_MIN}–${DPI_MAX})`}
                      value={dpiText}
                      onChange={(event) => setDpiText(event.target.value)}
                      onBlur={commitDpi}
                      onKeyDown={(event) => {
                        if (event.key === "Enter") {
                          event.preventDefault();
                          commitDpi();
                        }
                      }}
                    />
                  ) : null}
                </div>
              </SettingsRow>

              <SettingsRow
                label="Default alignment"
                tooltip="Where a design sits in the print area when the mockup does not say. A mockup made in the Creator keeps its own alignment, and a preset can force one with Override alignment in Export settings."
                error={saveError?.field === "defaultAlignment" ? saveError.message : null}
              >
                <div className="segmented" data-testid="settings-alignment-options" role="group" aria-label="Default alignment">
                  {ALIGNMENT_OPTIONS.map((option) => {
                    const Icon = ALIGNMENT_ICONS[option.alignment];
                    const chosen = record.defaultAlignment === option.alignment;
                    return (
                      <button
                        key={option.alignment}
                        type="button"
                        className={chosen ? "segment icon-segment active" : "segment icon-segment"}
                        aria-pressed={chosen}
                        aria-label={option.label}
                        data-tooltip={`Place a design ${option.label.toLowerCase()} when its mockup does not say`}
                        onClick={() => save("defaultAlignment", { defaultAlignment: option.alignment })}
                      >
                        <Icon size={16} aria-hidden="true" />
                        <span>{option.label}</span>
                      </button>
                    );
                  })}
                </div>
              </SettingsRow>

              <SettingsRow
                label="Render concurrency"
                htmlFor="settings-render-concurrency"
                tooltip={describe_render_concurrency(cores)}
                error={saveError?.field === "renderConcurrency" ? saveError.message : null}
                hint={
                  <span data-testid="settings-concurrency-hint">
                    {pluralRenders(cores)} reported · Auto uses {auto}
                  </span>
                }
              >
                <select
                  id="settings-render-concurrency"
                  data-testid="settings-render-concurrency"
                  className="select"
                  value={String(normalized.renderConcurrency)}
                  data-tooltip="How many images render at the same time — higher is faster but uses more memory"
                  onChange={(event) => save("renderConcurrency", { renderConcurrency: parse_render_concurrency_choice(event.target.value) })}
                >
                  {render_concurrency_options(cores).map((value) => (
                    <option key={value} value={value}>
                      {render_concurrency_label(value)}
                    </option>
                  ))}
                </select>
              </SettingsRow>
            </SettingsCard>

            {shellSections.map((section) => (
              <SettingsCard key={section.info.id} info={section.info} icon={section.icon}>
                {section.content}
              </SettingsCard>
            ))}
            <div className="settings-stack-tail" data-testid="settings-stack-tail" aria-hidden="true" style={{ height: tail }} />
          </div>
        </div>
      </div>
    </section>
  );
}
