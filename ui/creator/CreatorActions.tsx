// The creator's way out: "Save to library" (a named PSD in Mockups/Created), "Export PSD"
// (anywhere, through the native save dialog) and "Export mockup image" (a preset's PNG, JPEG or
// WebP), with the naming and export prompts, the message line and the saved-file actions.

import {
  Check,
  Download,
  ExternalLink,
  FileOutput,
  FolderSearch,
  ImageDown,
  Library,
  LoaderCircle,
  Save,
  X,
  type LucideIcon,
} from "lucide-react";
import { useEffect, useRef, useState, type FormEvent, type KeyboardEvent, type ReactNode } from "react";
import type { DesktopAdapter, ImageExportSettings, SaveDestination, SavedFileAction, SavedFileResult } from "../services/adapter";
import { error_text, log_debug_event } from "../services/debugLog";
import { reveal_action_label } from "../services/fileManagerName";
import { file_name_of } from "../services/localFiles";
import type { ExportFormatPreset } from "../services/types";
import { ExportPresetEditor, describe_export_preset } from "../shell/ExportPresetEditor";
import { IMAGE_EXPORT_DESTINATION_ID, creator_export_file_name, creator_psd_client, export_creator_raster } from "./creatorExport";
import {
  current_design,
  document_size,
  effective_alignment,
  is_default_design,
  fallback_design,
  type CreatorDocument,
  type CreatorPlacement,
} from "./creatorRecords";
import { default_design_raster, export_rasters, image_to_raster, type DesignRasters, type RgbaRaster } from "./creatorRasters";
import { displaced_placements } from "./compositePreview";
import { clean_psd_file_name, name_selection_end, next_created_psd_name } from "./creatorSave";
import type { CreatorEditor, DecodedImage } from "./creatorEditor";
import { use_editor_slice } from "./editorStore";
import { PsdCapabilityError, type CreatorPlacementInput } from "../workers/creatorPsdClient";

const MESSAGE_MS = 15_000;
const SAVED_ACTIONS_MS = 12_000;
const SAVED_PROMPT_MS = 1_400;

export interface CreatorMessage {
  tone: "success" | "error" | "info";
  text: string;
  file: { path: string; destinationId: string } | null;
}

interface NamePrompt {
  destination: SaveDestination;
  encoding: Promise<Uint8Array>;
  name: string;
  phase: "naming" | "saving" | "saved";
  typed: boolean;
  right: number;
  reselect: number;
}

interface ExportPrompt {
  settings: ImageExportSettings;
  selectedId: string;
  edited: ExportFormatPreset | null;
  phase: "settings" | "exporting";
  right: number;
}

interface SavedActions {
  file: { path: string; destinationId: string };
  actions: SavedFileAction[];
}

export interface CreatorActionsProps {
  adapter: DesktopAdapter;
  /** What is saved and exported: its document as it is when the action runs. */
  editor: CreatorEditor;
  /** The decoded photo, when there is one. */
  photo: DecodedImage | null;
  rasters: DesignRasters;
}

const DESTINATION_ICONS: Record<string, LucideIcon> = { save: Save, export: FileOutput };
const ACTION_ICONS: Record<string, LucideIcon> = { library: Library, reveal: FolderSearch, photopea: ImageDown, open: ExternalLink };

function shown_placements(doc: CreatorDocument): CreatorPlacement[] {
  return doc.placements.filter((p) => !p.hidden);
}

function right_offset(button: HTMLElement | null): number {
  const group = button?.closest(".creator-actions");
  if (!button || !group) return 0;
  return Math.max(0, Math.round(group.getBoundingClientRect().right - button.getBoundingClientRect().right));
}

function as_input(placements: readonly CreatorPlacement[]): CreatorPlacementInput[] {
  return placements as unknown as CreatorPlacementInput[];
}

/** A prompt over the action row: its title, a cancel button, and Escape inside it cancels. */
function ActionPrompt(props: {
  className: string;
  label: string;
  title?: string;
  testId: string;
  state: string;
  right: number;
  cancelLabel: string;
  cancelTestId: string;
  cancelDisabled: boolean;
  onCancel(): void;
  children: ReactNode;
}) {
  const onKeyDown = (event: KeyboardEvent) => {
    if (event.key !== "Escape") return;
    event.preventDefault();
    event.stopPropagation();
    props.onCancel();
  };
  return (
    <section className={props.className} aria-label={props.label} data-testid={props.testId} data-state={props.state} style={{ right: props.right }} onKeyDown={onKeyDown}>
      <div className="creator-name-popover-head">
        <strong>{props.title ?? props.label}</strong>
        <button
          type="button"
          className="icon-button"
          aria-label={props.cancelLabel}
          data-tooltip={props.cancelLabel}
          data-testid={props.cancelTestId}
          disabled={props.cancelDisabled}
          onClick={props.onCancel}
        >
          <X size={15} aria-hidden="true" />
        </button>
      </div>
      {props.children}
    </section>
  );
}

function same_frame(a: { hasBackground: boolean; width: number; height: number }, b: { hasBackground: boolean; width: number; height: number }): boolean {
  return a.hasBackground === b.hasBackground && a.width === b.width && a.height === b.height;
}

export function CreatorActions({ adapter, editor, photo, rasters }: CreatorActionsProps) {
  const [message, setMessageState] = useState<CreatorMessage | null>(null);
  const [prompt, setPrompt] = useState<NamePrompt | null>(null);
  const [exporting, setExporting] = useState<ExportPrompt | null>(null);
  const [saved, setSaved] = useState<SavedActions | null>(null);
  const input = useRef<HTMLInputElement | null>(null);
  // What the row shows; the actions read the editor's document when they run, so a drag
  // whose steps this row never rendered is saved as dragged.
  const { hasBackground, width, height } = use_editor_slice(
    editor,
    (state) => ({ hasBackground: state.history.present.backgroundSet !== null, ...document_size(state.history.present) }),
    same_frame,
  );
  const promptRef = useRef(prompt);
  promptRef.current = prompt;
  const rastersRef = useRef(rasters);
  rastersRef.current = rasters;
  const photoRef = useRef(photo);
  photoRef.current = photo;

  const hasPhoto = hasBackground && photo !== null;
  const busy = prompt !== null || exporting !== null;
  const destinations = adapter.saveDestinations ?? [];

  const setMessage = (next: CreatorMessage | null) => setMessageState(next);
  useEffect(() => {
    if (!message || message.tone === "error") return;
    const timer = setTimeout(() => setMessageState((m) => (m === message ? null : m)), MESSAGE_MS);
    return () => clearTimeout(timer);
  }, [message]);
  useEffect(() => {
    if (!saved) return;
    const timer = setTimeout(() => {
      setSaved((s) => (s === saved ? null : s));
      log_debug_event("creator.savedActions.expired", { path: saved.file.path });
    }, SAVED_ACTIONS_MS);
    return () => clearTimeout(timer);
  }, [saved]);
  useEffect(() => {
    if (prompt?.phase !== "saved") return;
    const timer = setTimeout(() => setPrompt((p) => (p === prompt ? null : p)), SAVED_PROMPT_MS);
    return () => clearTimeout(timer);
  }, [prompt]);
  // Focus and select the name whenever the prompt starts naming or takes a suggestion.
  useEffect(() => {
    if (prompt?.phase !== "naming" || !input.current) return;
    input.current.focus();
    input.current.setSelectionRange(0, name_selection_end(input.current.value));
  }, [prompt?.phase, prompt?.reselect]); // eslint-disable-line react-hooks/exhaustive-deps

  const background = (current: CreatorDocument): RgbaRaster => {
    const image = photoRef.current;
    if (!image || !current.backgroundSet) throw new Error("Import a mockup image first.");
    const { width, height } = document_size(current);
    return image_to_raster(image, width, height);
  };

  const encode = async (): Promise<Uint8Array> => {
    const current = editor.document;
    if (!current.backgroundSet || !photoRef.current) throw new Error("Import a mockup image first.");
    const { width, height } = document_size(current);
    let fallback = rastersRef.current.fallback;
    if (!fallback) {
      try {
        fallback = await default_design_raster();
      } catch {
        fallback = null;
      }
    }
    const shown = shown_placements(current);
    log_debug_event("creator.savePsd.design", {
      embedded: fallback !== null,
      isDefault: is_default_design(fallback_design(current)) || rastersRef.current.fallback === null,
    });
    if (!fallback) log_debug_event("creator.savePsd.designUnavailable", { hasDesignRaster: false });
    log_debug_event("creator.savePsd.encodeStarted", { width, height, placements: shown.length });
    // Only the placements' own pixels: the writer gives the others the fallback design itself.
    const placementDesigns = export_rasters(shown, rastersRef.current, null);
    return creator_psd_client().encode({
      width,
      height,
      background: background(current),
      alignment: shown[0] ? effective_alignment(shown[0]) : "center",
      placements: as_input(await displaced_placements(photoRef.current, { width, height }, shown)),
      ...(fallback ? { design: { design: fallback, placementDesigns } } : {}),
    });
  };

  const showSavedActions = async (file: { path: string; destinationId: string }) => {
    if (!adapter.savedFileActions) return;
    try {
      const actions = await adapter.savedFileActions(file);
      if (actions.length === 0) return;
      log_debug_event("creator.savedActions.shown", { path: file.path, destination: file.destinationId, actions: actions.map((a) => a.id) });
      setSaved({ file, actions });
    } catch (error) {
      log_debug_event("creator.savedActions.unavailable", { path: file.path, error: error_text(error) });
    }
  };

  const writePsd = async (destination: SaveDestination, encoding: Promise<Uint8Array>, name: string | undefined): Promise<boolean> => {
    try {
      const bytes = await encoding;
      if (!adapter.savePsd) throw new Error("This app cannot save PSD files.");
      const result: SavedFileResult | null = await adapter.savePsd(bytes, destination.id, name);
      if (!result) {
        setMessage({ tone: "info", text: "Save cancelled.", file: null });
        log_debug_event("creator.savePsd.cancelled");
        return false;
      }
      log_debug_event("creator.savePsd.saved", { path: result.path, destination: destination.id, byteLength: bytes.byteLength });
      const scan = await adapter.validateSavedPsd!({ path: result.path, name: file_name_of(result.path) });
      if (scan.status !== "usable") {
        const reason = (scan as { unsupportedReason?: string | null }).unsupportedReason;
        setMessage({ tone: "error", text: reason || "Saved PSD validation failed.", file: null });
        log_debug_event("creator.savePsd.validationFailed", { path: result.path, status: scan.status, unsupportedReason: reason ?? null });
        return false;
      }
      const text = result.message || "Saved to:";
      const withFile = result.revealPath || !result.message;
      setMessage({ tone: "success", text, file: withFile ? { path: result.revealPath || result.path, destinationId: destination.id } : null });
      void showSavedActions({ path: result.path, destinationId: destination.id });
      log_debug_event("creator.savePsd.validationPassed", {
        path: result.path,
        destination: destination.id,
        status: scan.status,
        placements: scan.placements?.length ?? 0,
      });
      return true;
    } catch (error) {
      const text = error_text(error);
      setMessage({ tone: "error", text, file: null });
      if (error instanceof PsdCapabilityError || (error as { name?: string })?.name === "PsdCapabilityError") {
        log_debug_event("creator.savePsd.capabilityError", { error: text });
      } else {
        log_debug_event("creator.savePsd.failure", { error: text });
      }
      return false;
    }
  };

  const save = (destination: SaveDestination, button: HTMLElement | null) => {
    const current = editor.document;
    const shown = shown_placements(current);
    const alignments = new Set(shown.map(effective_alignment));
    log_debug_event("creator.savePsd.clicked", {
      hasImage: hasPhoto,
      placementCount: shown.length,
      hiddenCount: current.placements.length - shown.length,
      destination: destination.id ?? null,
      alignment: shown[0] ? effective_alignment(shown[0]) : "center",
      mixedAlignments: alignments.size > 1,
      promptName: destination.promptName === true,
    });
    setMessage(null);
    setSaved(null);
    setPrompt(null);
    if (!hasPhoto) {
      setMessage({ tone: "error", text: "Import a mockup image first.", file: null });
      log_debug_event("creator.savePsd.missingBackground");
      return;
    }
    const encoding = encode();
    encoding.catch(() => undefined); // reported when the write waits for it
    if (!destination.promptName) {
      void writePsd(destination, encoding, undefined);
      return;
    }
    const opened: NamePrompt = {
      destination,
      encoding,
      name: next_created_psd_name([]),
      phase: "naming",
      typed: false,
      right: right_offset(button),
      reselect: 0,
    };
    setPrompt(opened);
    adapter.suggestSaveName?.().then(
      (suggested) => {
        setPrompt((p) => {
          if (!p || p.encoding !== encoding || p.phase !== "naming" || p.typed) return p;
          log_debug_event("creator.savePsd.nameSuggested", { destination: destination.id, suggested });
          return { ...p, name: suggested, reselect: p.reselect + 1 };
        });
      },
      (error: unknown) => log_debug_event("creator.savePsd.nameSuggestionFailed", { error: error_text(error) }),
    );
  };

  const confirmName = (event?: FormEvent) => {
    event?.preventDefault();
    const p = promptRef.current;
    if (!p || p.phase !== "naming") return;
    const name = clean_psd_file_name(p.name);
    if (name === "") return;
    log_debug_event("creator.savePsd.nameConfirmed", { destination: p.destination.id, name });
    setPrompt({ ...p, name, phase: "saving" });
    void writePsd(p.destination, p.encoding, name).then((ok) => {
      setPrompt((current) => {
        if (!current || current.encoding !== p.encoding) return current;
        return ok ? { ...current, phase: "saved" } : null;
      });
    });
  };

  const cancelNaming = () => {
    const p = promptRef.current;
    if (!p || p.phase === "saving") return;
    log_debug_event("creator.savePsd.nameCancelled", { destination: p.destination.id, phase: p.phase });
    setPrompt(null);
    setMessage({ tone: "info", text: "Save cancelled.", file: null });
  };

  const exportImage = async (button: HTMLElement | null) => {
    log_debug_event("creator.exportImage.clicked", { hasImage: hasPhoto, placementCount: shown_placements(editor.document).length });
    setMessage(null);
    setSaved(null);
    setPrompt(null);
    if (!hasPhoto) {
      setMessage({ tone: "error", text: "Import a mockup image first.", file: null });
      log_debug_event("creator.exportImage.missingBackground");
      return;
    }
    const right = right_offset(button);
    try {
      const settings = await adapter.readImageExportSettings!();
      const selected = settings.presets.find((p) => p.id === settings.defaultPresetId) ?? settings.presets[0];
      if (!selected) throw new Error("No export preset is available.");
      setExporting({ settings, selectedId: selected.id, edited: null, phase: "settings", right });
      log_debug_event("creator.exportImage.promptOpened", {
        presetId: selected.id,
        presetCount: settings.presets.length,
        exportDpi: settings.exportDpi,
      });
    } catch (error) {
      setMessage({ tone: "error", text: error_text(error), file: null });
      log_debug_event("creator.exportImage.settingsUnavailable", { error: error_text(error) });
    }
  };

  const currentPreset = (e: ExportPrompt | null): ExportFormatPreset | null =>
    e ? (e.edited ?? e.settings.presets.find((p) => p.id === e.selectedId) ?? null) : null;

  const confirmExport = async () => {
    const e = exporting;
    const preset = currentPreset(e);
    if (!e || e.phase !== "settings" || !preset) return;
    setExporting({ ...e, phase: "exporting" });
    log_debug_event("creator.exportImage.confirmed", {
      presetId: preset.id,
      extension: preset.extension,
      sizeMode: preset.sizeMode,
      compression: preset.compression,
    });
    try {
      const current = editor.document;
      const { width, height } = document_size(current);
      const shown = shown_placements(current);
      let fallback = rastersRef.current.fallback;
      if (!fallback) fallback = await default_design_raster().catch(() => null);
      const rasters = export_rasters(shown, rastersRef.current, fallback);
      const composite = await creator_psd_client().composite({
        width,
        height,
        background: background(current),
        placements: as_input(await displaced_placements(photoRef.current!, { width, height }, shown)),
        rasters,
      });
      const result = await export_creator_raster({ raster: composite, preset, exportDpi: e.settings.exportDpi });
      const name = creator_export_file_name(current_design(current.backgroundSet), result.extension);
      log_debug_event("creator.exportImage.encoded", {
        name,
        extension: result.extension,
        width: result.width,
        height: result.height,
        dpi: result.dpi,
        byteLength: result.bytes.byteLength,
      });
      const answer = await adapter.saveExportedImage!(result.bytes, {
        name,
        extension: result.extension,
        width: result.width,
        height: result.height,
      });
      setExporting(null);
      if (!answer) {
        setMessage({ tone: "info", text: "Export cancelled.", file: null });
        log_debug_event("creator.exportImage.cancelled");
        return;
      }
      const withFile = answer.revealPath || !answer.message;
      setMessage({
        tone: "success",
        text: answer.message || "Exported to:",
        file: withFile ? { path: answer.revealPath || answer.path, destinationId: IMAGE_EXPORT_DESTINATION_ID } : null,
      });
      log_debug_event("creator.exportImage.saved", {
        path: answer.path,
        name,
        extension: result.extension,
        width: result.width,
        height: result.height,
      });
      void showSavedActions({ path: answer.path, destinationId: IMAGE_EXPORT_DESTINATION_ID });
    } catch (error) {
      setExporting(null);
      setMessage({ tone: "error", text: error_text(error), file: null });
      log_debug_event("creator.exportImage.failure", { error: error_text(error) });
    }
  };

  const cancelExport = () => {
    if (!exporting || exporting.phase === "exporting") return;
    log_debug_event("creator.exportImage.promptCancelled", { presetId: exporting.selectedId });
    setExporting(null);
    setMessage({ tone: "info", text: "Export cancelled.", file: null });
  };

  const runSavedAction = async (action: SavedFileAction, file: { path: string; destinationId: string }) => {
    log_debug_event("creator.savedActions.clicked", { action: action.id, path: file.path });
    try {
      await adapter.runSavedFileAction!(action.id, file);
    } catch (error) {
      setMessage({ tone: "error", text: `${action.label} failed: ${error_text(error)}`, file: null });
      log_debug_event("creator.savedActions.failed", { action: action.id, path: file.path, error: error_text(error) });
    }
    setSaved(null);
  };

  const reveal = async (file: { path: string; destinationId: string }) => {
    log_debug_event("creator.saveNotice.revealClicked", { path: file.path });
    try {
      await adapter.revealSavedFile!(file);
    } catch (error) {
      setMessage({ tone: "error", text: error_text(error), file: null });
      log_debug_event("creator.saveNotice.revealFailed", { path: file.path, error: error_text(error) });
    }
  };

  const preset = currentPreset(exporting);
  const messageClass = message?.tone === "success" ? "inline-success" : message?.tone === "error" ? "inline-alert" : "muted";
  let status: ReactNode = null;
  if (prompt?.phase === "naming") status = <span className="muted">Writing the PSD while you type…</span>;
  else if (prompt?.phase === "saving")
    status = (
      <>
        <LoaderCircle size={14} className="spin" aria-hidden="true" /> Saving…
      </>
    );
  else if (prompt?.phase === "saved")
    status = (
      <>
        <Check size={14} aria-hidden="true" /> Saved
      </>
    );

  return (
    <div className="creator-actions" data-testid="creator-actions">
      {prompt ? (
        <ActionPrompt
          className="creator-name-popover"
          label="Name this mockup"
          testId="creator-name-popover"
          state={prompt.phase}
          right={prompt.right}
          cancelLabel="Cancel this save"
          cancelTestId="creator-name-cancel"
          cancelDisabled={prompt.phase === "saving"}
          onCancel={cancelNaming}
        >
          <form className="creator-name-popover-form" onSubmit={confirmName}>
            <input
              ref={input}
              className="creator-name-popover-input text-input"
              aria-label="Mockup PSD file name"
              data-tooltip="Name the .psd file — the extension is added for you"
              data-testid="creator-name-input"
              spellCheck={false}
              autoComplete="off"
              disabled={prompt.phase !== "naming"}
              value={prompt.name}
              onChange={(event) => {
                const name = event.target.value;
                setPrompt((p) => (p ? { ...p, name, typed: true } : p));
              }}
            />
            <button
              type="submit"
              className="button button-export"
              data-tooltip="Save the mockup under this name"
              data-testid="creator-name-confirm"
              disabled={prompt.phase !== "naming" || clean_psd_file_name(prompt.name) === ""}
            >
              <Save size={15} aria-hidden="true" /> Save
            </button>
          </form>
          <p className="creator-name-popover-status" role="status" data-testid="creator-name-status">
            {status}
          </p>
        </ActionPrompt>
      ) : null}
      {exporting ? (
        <ActionPrompt
          className="creator-name-popover creator-export-popover"
          label="Export mockup image settings"
          title="Export mockup image"
          testId="creator-export-popover"
          state={exporting.phase}
          right={exporting.right}
          cancelLabel="Cancel this export"
          cancelTestId="creator-export-cancel"
          cancelDisabled={exporting.phase === "exporting"}
          onCancel={cancelExport}
        >
          <div className="render-controls creator-export-popover-body">
            <section className="render-control-section" aria-label="Preset">
              <h4>Preset</h4>
              <label className="field-label visually-hidden-label render-format-select">
                <span className="visually-hidden">Export preset</span>
                <select
                  className="select"
                  data-tooltip="The export preset this image starts from"
                  data-testid="creator-export-preset"
                  disabled={exporting.phase === "exporting"}
                  value={exporting.selectedId}
                  onChange={(event) => {
                    const presetId = event.target.value;
                    setExporting((e) => (e ? { ...e, selectedId: presetId, edited: null } : e));
                    log_debug_event("creator.exportImage.presetSelected", { presetId });
                  }}
                >
                  {exporting.settings.presets.map((p) => (
                    <option key={p.id} value={p.id}>
                      {p.name}
                    </option>
                  ))}
                </select>
              </label>
              <p className="render-control-note" data-testid="creator-export-summary">
                {preset ? describe_export_preset(preset, exporting.settings.exportDpi) : "No export preset is available."}
              </p>
            </section>
            <ExportPresetEditor
              preset={preset}
              settingsDpi={exporting.settings.exportDpi}
              dpiNoteSuffix="Change it in Settings."
              onPatch={(patch) =>
                setExporting((e) => {
                  if (!e) return e;
                  const base = currentPreset(e);
                  return base ? { ...e, edited: { ...base, ...patch } } : e;
                })
              }
            />
          </div>
          <div className="creator-export-popover-foot">
            <p className="creator-name-popover-status" role="status" data-testid="creator-export-status">
              {exporting.phase === "exporting" ? (
                <>
                  <LoaderCircle size={14} className="spin" aria-hidden="true" /> Rendering the image…
                </>
              ) : (
                <span className="muted">
                  {Math.round(width)} × {Math.round(height)} px mockup
                </span>
              )}
            </p>
            <button
              type="button"
              className="button button-export"
              data-tooltip="Render the mockup with its designs and choose where to save the image"
              data-testid="creator-export-confirm"
              disabled={exporting.phase !== "settings" || !preset}
              onClick={() => void confirmExport()}
            >
              <Download size={15} aria-hidden="true" /> Export
            </button>
          </div>
        </ActionPrompt>
      ) : null}
      {saved ? (
        <section className="creator-saved-popover" aria-label="Saved mockup actions" data-testid="creator-saved-actions">
          <div className="creator-saved-popover-head">
            <strong>Saved</strong>
            <button
              type="button"
              className="icon-button"
              aria-label="Dismiss saved actions"
              data-tooltip="Close this popup"
              onClick={() => {
                setSaved(null);
                log_debug_event("creator.savedActions.dismissed", { path: saved.file.path });
              }}
            >
              <X size={15} aria-hidden="true" />
            </button>
          </div>
          <p className="creator-saved-popover-file" data-tooltip={saved.file.path}>
            {file_name_of(saved.file.path)}
          </p>
          <div className="creator-saved-popover-actions">
            {saved.actions.map((action) => {
              const Icon = ACTION_ICONS[action.icon] ?? ExternalLink;
              return (
                <button
                  key={action.id}
                  type="button"
                  className="button button-secondary"
                  data-tooltip={action.title || action.label}
                  data-testid={`creator-saved-action-${action.id}`}
                  onClick={() => void runSavedAction(action, saved.file)}
                >
                  <Icon size={15} aria-hidden="true" /> {action.label}
                </button>
              );
            })}
          </div>
        </section>
      ) : null}
      {message ? (
        <p
          className={`creator-save-message ${messageClass}`}
          role="status"
          data-testid="creator-save-message"
          data-tooltip={message.file ? `${message.text} ${message.file.path}` : message.text}
        >
          {message.text}
          {message.file ? (
            <>
              {" "}
              <button
                type="button"
                className="creator-save-path"
                data-testid="creator-save-path"
                data-tooltip={`${reveal_action_label()} — select this file where it lives`}
                onClick={() => void reveal(message.file!)}
              >
                {message.file.path}
              </button>
            </>
          ) : null}
        </p>
      ) : null}
      {destinations.map((destination) => {
        const Icon = DESTINATION_ICONS[destination.icon] ?? Save;
        return (
          <button
            key={destination.id}
            type="button"
            className={destination.primary ? "button button-export" : "button button-secondary"}
            data-tooltip={destination.title}
            data-testid={`creator-save-${destination.id}`}
            disabled={!hasPhoto || busy}
            onClick={(event) => save(destination, event.currentTarget)}
          >
            <Icon size={15} aria-hidden="true" /> {destination.label}
          </button>
        );
      })}
      <button
        type="button"
        className="button button-secondary"
        data-tooltip="Export the mockup with its designs applied as a PNG, JPG or WEBP image"
        data-testid="creator-export-image"
        disabled={!hasPhoto || busy}
        onClick={(event) => void exportImage(event.currentTarget)}
      >
        <ImageDown size={15} aria-hidden="true" /> Export mockup image
      </button>
    </div>
  );
}
