// The creator's in-memory document: the mockup photo, the fallback design and the ordered
// placements, the values a blend mode and an alignment may take, and the built-in default
// design. Records are immutable values; helpers return the same object when nothing changes.

import { BRAND_COLORS, BRAND_GLYPH_PATH, WORDMARK_ACCENT_PATH, WORDMARK_BOX, WORDMARK_PLAIN_PATH } from "../shell/BrandMarks";
import type { Point, Quad } from "./geometry";
import type { WarpGrid } from "./warpGrid";

export type { Point, Quad, WarpGrid };

export interface CreatorDesign {
  previewUrl: string;
  label?: string;
  width?: number;
  height?: number;
  path?: string;
}

export interface CreatorDesignSet {
  readonly items: readonly CreatorDesign[];
  readonly index: number;
}

export const BLEND_MODES = [
  { value: "normal", label: "Normal" },
  { value: "darken", label: "Darken" },
  { value: "multiply", label: "Multiply" },
  { value: "color-burn", label: "Color Burn" },
  { value: "linear-burn", label: "Linear Burn" },
  { value: "darker-color", label: "Darker Color" },
  { value: "lighten", label: "Lighten" },
  { value: "screen", label: "Screen" },
  { value: "color-dodge", label: "Color Dodge" },
  { value: "linear-dodge", label: "Linear Dodge (Add)" },
  { value: "lighter-color", label: "Lighter Color" },
  { value: "overlay", label: "Overlay" },
  { value: "soft-light", label: "Soft Light" },
  { value: "hard-light", label: "Hard Light" },
  { value: "vivid-light", label: "Vivid Light" },
  { value: "linear-light", label: "Linear Light" },
  { value: "pin-light", label: "Pin Light" },
  { value: "hard-mix", label: "Hard Mix" },
  { value: "difference", label: "Difference" },
  { value: "exclusion", label: "Exclusion" },
  { value: "subtract", label: "Subtract" },
  { value: "divide", label: "Divide" },
  { value: "hue", label: "Hue" },
  { value: "saturation", label: "Saturation" },
  { value: "color", label: "Color" },
  { value: "luminosity", label: "Luminosity" },
] as const;

export type BlendMode = (typeof BLEND_MODES)[number]["value"];

export const ALIGNMENTS = [
  { value: "center", label: "Center" },
  { value: "top", label: "Top" },
  { value: "bottom", label: "Bottom" },
  { value: "left", label: "Left" },
  { value: "right", label: "Right" },
] as const;

export type PlacementAlignment = (typeof ALIGNMENTS)[number]["value"];
export const DEFAULT_ALIGNMENT: PlacementAlignment = "center";

export interface CreatorPlacement {
  id: string;
  label: string;
  color: string;
  opacity: number;
  blendMode: BlendMode;
  displacement: boolean;
  displacementStrength?: number;
  targetQuad: Quad;
  warp?: WarpGrid;
  design?: CreatorDesign;
  hidden?: boolean;
  alignment?: PlacementAlignment;
  /** Only on the displaced copies handed to the preview and the writers. */
  displacementBaseWarp?: WarpGrid;
}

export interface CreatorDocument {
  readonly backgroundSet: CreatorDesignSet | null;
  readonly designSet: CreatorDesignSet;
  readonly placements: readonly CreatorPlacement[];
}

export const EMPTY_DOCUMENT_SIZE = { width: 860, height: 620 } as const;

// ---- design sets

export function make_design_set(items: readonly CreatorDesign[]): CreatorDesignSet | null {
  return items.length === 0 ? null : { items: [...items], index: 0 };
}

export function current_design(set: CreatorDesignSet | null | undefined): CreatorDesign | null {
  return set?.items[set.index] ?? null;
}

export function replace_current_design(set: CreatorDesignSet, entry: CreatorDesign): CreatorDesignSet {
  if (set.items[set.index] === entry) return set;
  const items = set.items.slice();
  items[set.index] = entry;
  return { items, index: set.index };
}

export function fill_design_size(set: CreatorDesignSet, previewUrl: string, width: number, height: number): CreatorDesignSet {
  let changed = false;
  const items = set.items.map((item) => {
    if (item.previewUrl !== previewUrl || (item.width === width && item.height === height)) return item;
    changed = true;
    return { ...item, width, height };
  });
  return changed ? { items, index: set.index } : set;
}

// ---- document

function positive(value: unknown): value is number {
  return typeof value === "number" && Number.isFinite(value) && value > 0;
}

export function document_size(doc: CreatorDocument): { width: number; height: number } {
  const photo = current_design(doc.backgroundSet);
  if (photo && positive(photo.width) && positive(photo.height)) return { width: photo.width, height: photo.height };
  return { ...EMPTY_DOCUMENT_SIZE };
}

export function effective_alignment(placement: Pick<CreatorPlacement, "alignment">): PlacementAlignment {
  return placement.alignment ?? DEFAULT_ALIGNMENT;
}

/** The design shown for placements without their own: the design set's current entry. */
export function fallback_design(doc: CreatorDocument): CreatorDesign {
  return current_design(doc.designSet) ?? DEFAULT_DESIGN;
}

export function placement_design(doc: CreatorDocument, placement: CreatorPlacement): CreatorDesign {
  return placement.design ?? fallback_design(doc);
}

/** Every image address a document refers to (photo set, design set, placement designs). */
export function document_image_urls(doc: CreatorDocument): string[] {
  const urls: string[] = [];
  for (const item of doc.backgroundSet?.items ?? []) urls.push(item.previewUrl);
  for (const item of doc.designSet.items) urls.push(item.previewUrl);
  for (const placement of doc.placements) if (placement.design) urls.push(placement.design.previewUrl);
  return urls;
}

// ---- default design

export const DEFAULT_DESIGN_LABEL = "Wendelark default design";
export const DEFAULT_DESIGN_TILE_PATH = "wendelark://default-design";
export const DEFAULT_DESIGN_TILE = Object.freeze({
  path: DEFAULT_DESIGN_TILE_PATH,
  name: DEFAULT_DESIGN_LABEL,
  setName: "Built in",
});

// The wordmark's words as drawn by the brand lockup, moved so the baseline is y = 0 and the
// first letter starts at x = 0.
const WORDMARK_ORIGIN = { x: WORDMARK_BOX.x, y: WORDMARK_BOX.baseline };
export const WORDMARK_WORDS = [
  { word: "Wendel", path: WORDMARK_PLAIN_PATH, highlighted: false },
  { word: "ark", path: WORDMARK_ACCENT_PATH, highlighted: true },
] as const;

function brand_mark_group(): string {
  const square =
    `<rect x="2.5" y="2.5" width="95" height="95" rx="23.5" fill="${BRAND_COLORS.white}" ` +
    `stroke="${BRAND_COLORS.deep}" stroke-width="5"/>`;
  const glyph =
    `<path d="${BRAND_GLYPH_PATH}" fill="${BRAND_COLORS.deep}" stroke="${BRAND_COLORS.deep}" ` +
    `stroke-width="3" stroke-linejoin="round" paint-order="stroke"/>`;
  return `<g data-brand-mark="true" transform="translate(230 480) scale(5.4)">${square}${glyph}</g>`;
}

function wordmark_group(): string {
  const words = WORDMARK_WORDS.map(
    ({ word, path, highlighted }) =>
      `<path data-word="${word}" d="${path}" fill="${highlighted ? BRAND_COLORS.green : BRAND_COLORS.white}"/>`,
  ).join("");
  return (
    `<g data-wordmark="Wendelark" transform="translate(110.93 1160) scale(0.9)">` +
    `<g transform="translate(${-WORDMARK_ORIGIN.x} ${-WORDMARK_ORIGIN.y})">${words}</g></g>`
  );
}

/** The default design's markup: a white card with dashes, a dashed brand frame, the mark and the wordmark. */
export function default_design_svg(): string {
  return (
    `<svg xmlns="http://www.w3.org/2000/svg" width="2800" height="4200" viewBox="0 0 1000 1500" role="img" aria-label="Wendelark">` +
    `<defs><pattern id="default-design-dashes" width="110" height="130" patternUnits="userSpaceOnUse">` +
    `<path d="M0 8H44M55 73H99" stroke="#d5d7d9" stroke-width="16" fill="none"/></pattern></defs>` +
    `<rect width="1000" height="1500" fill="#ffffff" data-background="white"/>` +
    `<rect width="1000" height="1500" fill="url(#default-design-dashes)" data-pattern="dashes"/>` +
    `<rect x="12" y="12" width="976" height="1476" fill="none" stroke="${BRAND_COLORS.green}" stroke-width="24" ` +
    `stroke-dasharray="56 56" data-frame="dashed"/>` +
    brand_mark_group() +
    `<rect x="80" y="1060" width="840" height="145" rx="16" fill="${BRAND_COLORS.ink}" data-label-backing="dark"/>` +
    wordmark_group() +
    `</svg>`
  );
}

export const DEFAULT_DESIGN_URL = "data:image/svg+xml;charset=utf-8," + encodeURIComponent(default_design_svg());

export const DEFAULT_DESIGN: CreatorDesign = Object.freeze({
  previewUrl: DEFAULT_DESIGN_URL,
  label: DEFAULT_DESIGN_LABEL,
  width: 2800,
  height: 4200,
});

export function is_default_design(design: Pick<CreatorDesign, "previewUrl"> | null | undefined): boolean {
  return design?.previewUrl === DEFAULT_DESIGN_URL;
}

export function is_default_design_tile(tile: { path: string } | null | undefined): boolean {
  return tile?.path === DEFAULT_DESIGN_TILE_PATH;
}

export function initial_document(): CreatorDocument {
  return { backgroundSet: null, designSet: { items: [DEFAULT_DESIGN], index: 0 }, placements: [] };
}
