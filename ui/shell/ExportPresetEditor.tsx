// Edits the output options of one export preset; every change goes to the host as a patch.
import { useId, useState } from "react";
import {
  COMPRESSION_LABELS,
  COMPRESSION_LEVELS,
  DEFAULT_CUSTOM_SIZE,
  DPI_MAX,
  DPI_MIN,
  EXPORT_DPI_PRESETS,
  EXPORT_FORMAT_CHOICES,
  PNG_COMPRESSION_NOTE,
  export_dpi_note,
  validate_dpi_text,
  type CompressionLevel,
} from "../services/exportPresets";
import type { CustomSize, ExportFormatPreset } from "../services/types";
import { COMPRESSION_QUALITY } from "../services/imageCompression";


export function export_size_label(preset: ExportFormatPreset): string {
  const size = preset.customSize;
  if (preset.sizeMode === "custom" && size) {
    return size.width === size.height ? `${size.width} px` : `${size.width}×${size.height} px`;
  }
  return "original size";
}

export function compression_label(preset: ExportFormatPreset): string {
  if (preset.compression === "none") return "no compression";
  const label = COMPRESSION_LABELS[preset.compression as CompressionLevel] ?? preset.compression;
  return `${label} compression`;
}

export function describe_export_preset(preset: ExportFormatPreset, appDpi: number): string {
  const dpi = preset.dpiOverride ? preset.dpi : appDpi;
  return [preset.extension.toUpperCase(), `${dpi} DPI`, export_size_label(preset), compression_label(preset)].join(" · ");
}

export interface ExportPresetEditorProps {
  preset: ExportFormatPreset | null;
  settingsDpi: number;
  onPatch: (patch: Partial<ExportFormatPreset>) => void;
  dpiNoteSuffix?: string;
}

function Choice({
  label,
  chosen,
  disabled,
  tooltip,
  onClick,
}: {
  label: string;
  chosen: boolean;
  disabled?: boolean;
  tooltip: string;
  onClick: () => void;
}) {
  return (
    <button
      type="button"
      className={chosen ? "segment active" : "segment"}
      aria-pressed={chosen}
      disabled={disabled}
      data-tooltip={tooltip}
      onClick={onClick}
    >
      {label}
    </button>
  );
}

export function ExportPresetEditor({ preset, settingsDpi, onPatch, dpiNoteSuffix = "Change it under App defaults below." }: ExportPresetEditorProps) {
  const uid = useId();
  const [shownId, setShownId] = useState<string | null>(preset?.id ?? null);
  const [customDpiMode, setCustomDpiMode] = useState(false);
  const [typedDpi, setTypedDpi] = useState<string | null>(null);
  const presetId = preset?.id ?? null;
  let mode = customDpiMode;
  let typed = typedDpi;
  if (presetId !== shownId) {
    // Another preset: its own DPI choice, not the last one's.
    setShownId(presetId);
    setCustomDpiMode(false);
    setTypedDpi(null);
    mode = false;
    typed = null;
  }

  const none = preset === null;
  const extension = preset?.extension === "jpeg" ? "jpg" : preset?.extension;
  const customSize: CustomSize = preset?.customSize ?? DEFAULT_CUSTOM_SIZE;
  const isCustomSize = preset?.sizeMode === "custom";
  const customDpiActive = preset !== null && (mode || !(EXPORT_DPI_PRESETS as readonly number[]).includes(preset.dpi));
  const dpiText = typed ?? (preset ? String(preset.dpi) : "");
  const dpiError = customDpiActive && preset?.dpiOverride ? validate_dpi_text(dpiText) : null;
  const compressionNote = preset && preset.compression !== "none" && preset.extension === "png" ? PNG_COMPRESSION_NOTE : null;

  const patchSize = (next: Partial<CustomSize>) => onPatch({ sizeMode: "custom", customSize: { ...customSize, ...next } });

  return (
    <div className="export-preset-editor">
      <section className="render-control-section" aria-labelledby={`${uid}-format`}>
        <h4 id={`${uid}-format`}>Format</h4>
        <div className="segmented">
          {EXPORT_FORMAT_CHOICES.map((choice) => (
            <Choice
              key={choice.extension}
              label={choice.label}
              chosen={extension === choice.extension}
              disabled={none}
              tooltip={`Export every rendered image as ${choice.label}`}
              onClick={() => onPatch({ extension: choice.extension })}
            />
          ))}
        </div>
      </section>

      <section className="render-control-section" aria-labelledby={`${uid}-size`}>
        <h4 id={`${uid}-size`}>Size</h4>
        <div className="segmented">
          <Choice
            label="Original"
            chosen={preset?.sizeMode === "mockup-original"}
            disabled={none}
            tooltip="Export at each mockup's own pixel size"
            onClick={() => onPatch({ sizeMode: "mockup-original", customSize: undefined })}
          />
          <Choice
            label="Custom"
            chosen={isCustomSize}
            disabled={none}
            tooltip="Export at a fixed width and height you choose"
            onClick={() => onPatch({ sizeMode: "custom", customSize: { ...customSize } })}
          />
        </div>
        {isCustomSize ? (
          <div className="export-size-fields">
            <label className="field-inline">
              <span>Width</span>
              <input
                type="number"
                min={1}
                value={customSize.width}
                data-tooltip="Export width in pixels"
                onChange={(event) => patchSize({ width: Number(event.target.value) })}
              />
            </label>
            <label className="field-inline">
              <span>Height</span>
              <input
                type="number"
                min={1}
                value={customSize.height}
                data-tooltip="Export height in pixels"
                onChange={(event) => patchSize({ height: Number(event.target.value) })}
              />
            </label>
            <fieldset className="segmented">
              <legend className="visually-hidden">Fit</legend>
              <Choice
                label="Contain"
                chosen={(customSize.fit ?? "contain") === "contain"}
                tooltip="Fit the whole render inside the size, leaving empty edges"
                onClick={() => patchSize({ fit: "contain" })}
              />
              <Choice
                label="Cover"
                chosen={customSize.fit === "cover"}
                tooltip="Fill the size completely, cropping the overflow"
                onClick={() => patchSize({ fit: "cover" })}
              />
            </fieldset>
          </div>
        ) : null}
      </section>

      <section className="render-control-section" aria-labelledby={`${uid}-dpi`}>
        <h4 id={`${uid}-dpi`}>DPI</h4>
        <label className="check-row" data-tooltip="Use a DPI just for this preset instead of the app's Export DPI">
          <input
            type="checkbox"
            data-testid="dpi-override"
            checked={preset?.dpiOverride === true}
            disabled={none}
            onChange={(event) => {
              setCustomDpiMode(false);
              setTypedDpi(null);
              onPatch({ dpiOverride: event.target.checked });
            }}
          />
          <span>Override DPI</span>
        </label>
        {preset?.dpiOverride ? (
          <>
            <div className="segmented" data-testid="dpi-options">
              {EXPORT_DPI_PRESETS.map((dpi) => (
                <Choice
                  key={dpi}
                  label={String(dpi)}
                  chosen={!customDpiActive && preset.dpi === dpi}
                  tooltip={`Write ${dpi} DPI into every exported file`}
                  onClick={() => {
                    setCustomDpiMode(false);
                    setTypedDpi(null);
                    onPatch({ dpi });
                  }}
                />
              ))}
              <Choice
                label="Custom"
                chosen={customDpiActive}
                tooltip="Type your own DPI value"
                onClick={() => {
                  setTypedDpi(null);
                  setCustomDpiMode(true);
                }}
              />
            </div>
            {customDpiActive ? (
              <label className="field-inline">
                <span>Custom DPI</span>
                <input
                  type="number"
                  min={DPI_MIN}
                  max={DPI_MAX}
                  step={1}
                  value={dpiText}
                  aria-invalid={dpiError !== null}
                  data-tooltip={`DPI written into every exported file (${DPI_MIN}–${DPI_MAX})`}
                  onChange={(event) => {
                    const text = event.target.value;
                    setTypedDpi(text);
                    if (validate_dpi_text(text) === null) onPatch({ dpi: Number(text) });
                  }}
                />
              </label>
            ) : null}
            {dpiError ? (
              <p className="field-note warning" role="alert" data-testid="dpi-error">
                {dpiError} Still exporting at {preset.dpi} DPI.
              </p>
            ) : null}
          </>
        ) : (
          <p className="field-note" data-testid="dpi-note">
            {export_dpi_note(settingsDpi, dpiNoteSuffix)}
          </p>
        )}
      </section>

      <section className="render-control-section" aria-labelledby={`${uid}-compression`}>
        <h4 id={`${uid}-compression`}>Compression</h4>
        <div className="segmented">
          {COMPRESSION_LEVELS.map((level) => (
            <Choice
              key={level}
              label={COMPRESSION_LABELS[level]}
              chosen={preset?.compression === level}
              disabled={none}
              tooltip={
                level === "none"
                  ? "Export at full quality with no extra compression"
                  : `${COMPRESSION_LABELS[level]} compression: smaller files at ${COMPRESSION_QUALITY[level]}% quality`
              }
              onClick={() => onPatch({ compression: level })}
            />
          ))}
        </div>
        {compressionNote ? (
          <p className="field-note" data-testid="compression-note">
            {compressionNote}
          </p>
        ) : null}
      </section>
    </div>
  );
}
