// The settings page's pure rules: its cards, the active card, the record it writes and the
// save queue that applies every change to the latest record at write time.

import { pick_default_export_format_id } from "../services/exportPresets";
import { normalize_render_concurrency } from "../services/renderConcurrency";
import type { ExportFormatPreset, WendelarkSettings } from "../services/types";

export interface SettingsSectionInfo {
  id: string;
  title: string;
  description: string;
}

export const SETTINGS_SECTIONS: readonly SettingsSectionInfo[] = [
  { id: "appearance", title: "Appearance", description: "How the app looks: its theme, and how large the whole interface is drawn." },
  { id: "folders", title: "Folders", description: "Where mockups and designs are read from and where renders are written." },
  { id: "rendering", title: "Rendering", description: "Defaults every new render batch starts from." },
];

export const SETTINGS_ACTIVE_OFFSET_PX = 24;

export type SettingsSaveStatus = "idle" | "saving" | "saved" | "failed";

export { platform_file_manager_name } from "../services/fileManagerName";

export { library_subfolder } from "../services/libraryRoots";

export function normalize_settings_record(
  record: WendelarkSettings,
  presets: readonly ExportFormatPreset[],
  cores: number,
): WendelarkSettings {
  return {
    ...record,
    defaultExportFormatId: pick_default_export_format_id(presets, record.defaultExportFormatId),
    renderConcurrency: normalize_render_concurrency(record.renderConcurrency, cores),
  };
}

export interface CardTop {
  id: string;
  top: number;
}

/** The card the navigation marks: the last one at the end of the scroll, else the last one above the line. */
export function active_settings_section(
  cards: readonly CardTop[],
  scrollTop: number,
  scrollHeight: number,
  clientHeight: number,
): string | null {
  const first = cards[0];
  const last = cards[cards.length - 1];
  if (!first || !last) return null;
  if (scrollHeight > clientHeight && scrollHeight - clientHeight - scrollTop <= 1) return last.id;
  let active = first.id;
  for (const card of cards) if (card.top <= scrollTop + SETTINGS_ACTIVE_OFFSET_PX) active = card.id;
  return active;
}

export type SettingsPatch = Partial<WendelarkSettings>;

export function patch_changes(record: WendelarkSettings, patch: SettingsPatch): boolean {
  return (Object.keys(patch) as Array<keyof WendelarkSettings>).some((key) => record[key] !== patch[key]);
}

interface QueuedPatch {
  seq: number;
  field: string;
  patch: SettingsPatch;
}

export interface SaveOutcome {
  field: string;
  record: WendelarkSettings;
  ok: boolean;
  error?: unknown;
  /** Saves still queued or running after this one. */
  inFlight: number;
}

/**
 * Saves run one after another. Each write is built when its turn comes, from the latest record
 * the page knows (the shell's, which other pages' saves update) with every change of this page
 * not yet written on top, so no write undoes another page's change.
 */
export class SettingsSaveQueue {
  private base: WendelarkSettings;
  private pending: QueuedPatch[] = [];
  private seq = 0;
  private tail: Promise<void> = Promise.resolve();
  private inFlight = 0;

  constructor(
    base: WendelarkSettings,
    private readonly write: (record: WendelarkSettings) => Promise<void>,
    private readonly normalize: (record: WendelarkSettings) => WendelarkSettings,
    private readonly done: (outcome: SaveOutcome) => void,
  ) {
    this.base = base;
  }

  /** The record the page draws: the latest known record with this page's unwritten changes. */
  current(): WendelarkSettings {
    return this.pending.reduce<WendelarkSettings>((record, entry) => ({ ...record, ...entry.patch }), this.base);
  }

  saves_in_flight(): number {
    return this.inFlight;
  }

  /** A newer record from outside (the shell); kept under this page's unwritten changes. */
  rebase(record: WendelarkSettings): void {
    this.base = record;
  }

  enqueue(field: string, patch: SettingsPatch): void {
    const entry: QueuedPatch = { seq: ++this.seq, field, patch };
    this.pending.push(entry);
    this.inFlight += 1;
    this.tail = this.tail.then(() => this.run(entry));
  }

  idle(): Promise<void> {
    return this.tail;
  }

  private async run(entry: QueuedPatch): Promise<void> {
    const upTo = this.pending.filter((p) => p.seq <= entry.seq);
    const startBase = this.base;
    const record = this.normalize(upTo.reduce<WendelarkSettings>((r, p) => ({ ...r, ...p.patch }), startBase));
    try {
      await this.write(record);
      // A record that came in during the write keeps its changes; this page's go on top.
      this.base =
        this.base === startBase
          ? record
          : this.normalize(upTo.reduce<WendelarkSettings>((r, p) => ({ ...r, ...p.patch }), this.base));
      this.pending = this.pending.filter((p) => p.seq > entry.seq);
      this.inFlight -= 1;
      this.done({ field: entry.field, record: this.base, ok: true, inFlight: this.inFlight });
    } catch (error) {
      this.inFlight -= 1;
      this.done({ field: entry.field, record, ok: false, error, inFlight: this.inFlight });
    }
  }
}
