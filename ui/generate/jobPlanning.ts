// What a batch will make: the usable selected PSDs, the designs per placement position, the
// exact image count, the first reason a run cannot start, the estimate and its texts, and the
// lazy job sequence handed to the render in chunks. Pure functions of the page's state.

import type { TemplateSet } from "../services/libraryTypes";
import type { ExportFormatPreset, PsdScanResult, RenderJob } from "../services/types";

/** Largest image count a batch may have (2^53 − 1). */
export const MAX_PLANNED_OUTPUTS = 9007199254740991n;

export const TEMPORARY_SET_NAME = "Temporary batch";

export interface BatchDesign {
  id: string;
  name: string;
  path?: string;
}

export interface PlanSet {
  path: string;
  name: string;
  psdFiles: ReadonlyArray<{ path: string; name: string }>;
}

export interface UsableEntry {
  set: PlanSet;
  scan: PsdScanResult;
}

/** The set a temporary PSD forms on its own. */
export function temporary_set_of(scan: PsdScanResult): TemplateSet {
  return { path: scan.path, name: TEMPORARY_SET_NAME, psdFiles: [{ path: scan.path, name: scan.name, sizeBytes: 0, modifiedMs: 0 }] };
}

export function collect_usable_selections(
  sets: readonly PlanSet[],
  scans: Readonly<Record<string, PsdScanResult | undefined>>,
  selected: ReadonlySet<string>,
): UsableEntry[] {
  const out: UsableEntry[] = [];
  for (const set of sets) {
    for (const file of set.psdFiles) {
      if (!selected.has(file.path)) continue;
      const scan = scans[file.path];
      if (scan && scan.status === "usable") out.push({ set, scan });
    }
  }
  return out;
}

export function position_count(entries: readonly UsableEntry[]): number {
  return entries.reduce((n, e) => Math.max(n, e.scan.placements.length), 1);
}

export function designs_per_position<T extends BatchDesign>(batch: readonly T[], selections: readonly ReadonlySet<string>[], positions: number): T[][] {
  const out: T[][] = [];
  for (let i = 0; i < positions; i++) {
    const chosen = selections[i];
    out.push(chosen ? batch.filter((d) => chosen.has(d.id)) : []);
  }
  return out;
}

export function count_planned_outputs(entries: readonly UsableEntry[], perPosition: readonly (readonly BatchDesign[])[]): bigint {
  let total = 0n;
  for (const entry of entries) {
    const placements = entry.scan.placements;
    if (placements.length === 0) continue;
    let product = 1n;
    for (let j = 0; j < placements.length; j++) product *= BigInt(perPosition[j]?.length ?? 0);
    total += product;
  }
  return total;
}

export interface BlockerState {
  batchSize: number;
  perPosition: readonly (readonly BatchDesign[])[];
  entries: readonly UsableEntry[];
  outputCount: bigint;
  selectedMockupCount: number;
  preset: ExportFormatPreset | null;
  outputRoot: string;
}

export const NO_RENDERABLE_MOCKUP_MESSAGE = "None of the selected mockups can be rendered.";

export function find_render_blocker(state: BlockerState): string | null {
  const positions = state.perPosition.length;
  if (state.batchSize === 0) return "Add at least one design image first.";
  const empty = state.perPosition.findIndex((list) => list.length === 0);
  if (empty >= 0) return positions === 1 ? "Select at least one design." : `Select at least one design for Placement ${empty + 1}.`;
  if (state.entries.some((e) => e.scan.placements.length === 0)) return "Selected mockup has no placement metadata. Rescan the library.";
  if (state.outputCount > MAX_PLANNED_OUTPUTS) return "This batch exceeds the supported output count. Reduce the placement selections.";
  if (state.selectedMockupCount === 0) return "Select at least one mockup.";
  // Selected PSDs that all turned out unusable would start a run that makes nothing and says nothing.
  if (state.entries.length === 0) return NO_RENDERABLE_MOCKUP_MESSAGE;
  if (!state.preset) return "Select an export format.";
  if (state.outputRoot.trim() === "") return "Choose an output folder first.";
  return null;
}

const compact = (value: unknown): string => JSON.stringify(value);

/** The jobs of a batch, made one at a time as they are pulled. */
export function* plan_render_jobs(
  entries: readonly UsableEntry[],
  perPosition: readonly (readonly BatchDesign[])[],
  exportFormatId: string,
): Generator<RenderJob, void, undefined> {
  const used = new Set<string>();
  const placementIds = (e: UsableEntry) => e.scan.placements.map((p) => p.id);
  for (const entry of entries) {
    const ids = placementIds(entry);
    const key = compact([entry.set.path, ids]);
    const single = ids.length === 1;
    if (single) {
      if (used.has(key)) continue;
      used.add(key);
    }
    const sameSet = entries.filter((e) => e.set.path === entry.set.path);
    const group = single
      ? sameSet.filter((e) => e.scan.placements.length === 1 && e.scan.placements[0]!.id === ids[0]).map((e) => e.scan.path)
      : [entry.scan.path];
    if (ids.length === 0) throw new Error(`${entry.scan.name} has no placement metadata.`);
    const lists = ids.map((_, j) => perPosition[j] ?? []);
    if (lists.some((l) => l.length === 0)) throw new Error("Every placement needs a selected design.");
    const shortForm = single && sameSet.every((e) => e.scan.placements.length === 1 && e.scan.placements[0]!.id === ids[0]);
    const indices = ids.map(() => 0);
    for (;;) {
      const chosen = indices.map((i, j) => lists[j]![i]!);
      const d0 = chosen[0]!;
      const designId = shortForm
        ? `${d0.id}::${entry.set.path}`
        : `${d0.id}::${entry.set.path}::${compact([entry.scan.path, chosen.map((d) => d.id)])}`;
      const placementInputs: Record<string, string> = {};
      ids.forEach((id, j) => {
        placementInputs[id] = chosen[j]!.path ?? chosen[j]!.name;
      });
      yield {
        designId,
        primaryDesignPath: d0.path ?? d0.name,
        selectedTemplateSetPath: entry.set.path,
        templatePaths: group,
        placementInputs,
        exportFormatId,
      };
      let j = ids.length - 1;
      while (j >= 0) {
        indices[j]! += 1;
        if (indices[j]! < lists[j]!.length) break;
        indices[j] = 0;
        j -= 1;
      }
      if (j < 0) break;
    }
  }
}

export interface BatchEstimate {
  seconds: number;
  bytes: number;
}

const BYTES_PER_PIXEL: Record<string, number> = { jpg: 0.5, jpeg: 0.5, png: 1.6, webp: 0.35 };

export function estimate_render_batch(
  preset: ExportFormatPreset | null,
  selected: Iterable<string>,
  scans: Readonly<Record<string, PsdScanResult | undefined>>,
  outputCount: bigint,
): BatchEstimate | null {
  if (outputCount === 0n) return null;
  let area = 0;
  let usable = 0;
  for (const path of selected) {
    const scan = scans[path];
    if (!scan || scan.status !== "usable") continue;
    usable += 1;
    area += preset?.sizeMode === "custom" && preset.customSize ? preset.customSize.width * preset.customSize.height : scan.width * scan.height;
  }
  if (usable === 0) return null;
  const pixels = (area / usable) * Number(outputCount);
  return { seconds: pixels / 1_000_000 / 1.2, bytes: pixels * (BYTES_PER_PIXEL[preset?.extension ?? ""] ?? 0.5) };
}

export function format_duration(seconds: number): string {
  if (seconds < 60) return `~${Math.max(1, Math.round(seconds))} s`;
  const minutes = Math.round(seconds / 60);
  if (minutes < 60) return `~${minutes} min`;
  return `~${Math.round(minutes / 6) / 10} h`;
}

export function format_estimate_size(bytes: number): string {
  if (bytes < 1_048_576) return `${Math.max(1, Math.round(bytes / 1024))} KB`;
  const mb = bytes / 1_048_576;
  return mb < 100 ? `${mb.toFixed(1)} MB` : `${Math.round(mb)} MB`;
}

const COMPRESSION_WORDS: Record<string, string> = { low: "Low", medium: "Medium", high: "High", "very-high": "Very High" };

export interface EstimateTexts {
  designs: string;
  mockups: string;
  images: string;
  tooltip: string;
  format: string;
}

export function estimate_texts(args: {
  perPosition: readonly (readonly BatchDesign[])[];
  currentPlacementCount: number;
  selectedMockupCount: number;
  outputCount: bigint;
  estimate: BatchEstimate | null;
  preset: ExportFormatPreset | null;
}): EstimateTexts {
  const { perPosition, currentPlacementCount: k, selectedMockupCount: m, outputCount: n, estimate, preset } = args;
  const designs =
    perPosition.length > 1 ? `${perPosition.map((l) => l.length).join(" × ")} designs per placement ·` : `${k} ${k === 1 ? "design" : "designs"} ×`;
  const mockups = `${m}${m === 1 ? " mockup" : " mockups"}`;
  const images = `${n.toString()}${n === 1n ? " image" : " images"}${estimate ? ` · ${format_duration(estimate.seconds)}` : ""}`;
  let format = estimate ? `≈ ${format_estimate_size(estimate.bytes)} · ` : "";
  if (!preset) format += "No export format selected";
  else {
    const size =
      preset.sizeMode === "custom" && preset.customSize
        ? preset.customSize.width === preset.customSize.height
          ? `${preset.customSize.width} px`
          : `${preset.customSize.width}×${preset.customSize.height} px`
        : "original size";
    const compression = preset.compression === "none" ? "no compression" : `${COMPRESSION_WORDS[preset.compression] ?? preset.compression} compression`;
    format += `${preset.extension.toUpperCase()} ${size} · ${compression}`;
  }
  return { designs, mockups, images, tooltip: `${designs} ${mockups} ${images}`, format };
}

export interface LibraryItemFacts {
  name: string;
  path?: string;
  folder?: string;
  sizeBytes?: number;
  modifiedMs?: number;
  pixelSize?: { width: number; height: number };
  scan?: PsdScanResult | "scanning";
  temporary?: boolean;
}

export interface LibraryItemDescription {
  name: string;
  facts: string[];
  status?: { text: string; unsupported: boolean };
  path?: string;
}

function byte_size_text(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 ** 2) return `${(bytes / 1024).toFixed(1)} KB`;
  if (bytes < 1024 ** 3) return `${(bytes / 1024 ** 2).toFixed(1)} MB`;
  return `${(bytes / 1024 ** 3).toFixed(1)} GB`;
}

const two = (n: number) => String(n).padStart(2, "0");

export function describe_library_item(item: LibraryItemFacts): LibraryItemDescription {
  const facts: string[] = [];
  const dot = item.name.lastIndexOf(".");
  if (dot > 0 && dot < item.name.length - 1) facts.push(item.name.slice(dot + 1).toUpperCase());
  const scan = item.scan && item.scan !== "scanning" ? item.scan : null;
  const size = scan ? { width: scan.width, height: scan.height } : item.pixelSize;
  if (size && size.width > 0 && size.height > 0) facts.push(`${size.width} × ${size.height} px`);
  if (typeof item.sizeBytes === "number" && item.sizeBytes >= 0) facts.push(byte_size_text(item.sizeBytes));
  if (typeof item.modifiedMs === "number" && item.modifiedMs > 0) {
    const d = new Date(item.modifiedMs);
    facts.push(`Modified ${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())} ${two(d.getHours())}:${two(d.getMinutes())}`);
  }
  if (item.folder) facts.push(`Folder ${item.folder}`);
  if (item.temporary) facts.push("Temporary, not in the library");
  const out: LibraryItemDescription = { name: item.name, facts };
  if (item.path !== undefined) out.path = item.path;
  if (item.scan === "scanning") out.status = { text: "Scanning…", unsupported: false };
  else if (scan && scan.status !== "usable") out.status = { text: `Cannot render: ${scan.unsupportedReason || "unsupported PSD"}`, unsupported: true };
  else if (scan) {
    const n = scan.placements.length;
    const labels = scan.placements.map((p) => String(p.label ?? p.name ?? "")).filter(Boolean);
    out.status = { text: `${n}${n === 1 ? " smart object" : " smart objects"}${labels.length ? `: ${labels.join(", ")}` : ""}`, unsupported: false };
  }
  return out;
}
