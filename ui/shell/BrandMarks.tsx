// The brand colours and the two drawn marks: the square mark and the lockup beside the wordmark.

export const BRAND_COLORS = {
  green: "#12907f",
  deep: "#07695f",
  white: "#ffffff",
  ink: "#10141a",
} as const;

export const BRAND_CARD = {
  viewBox: { width: 1000, height: 1500 },
  size: { width: 2800, height: Math.round((2800 * 1500) / 1000) },
  mark: { width: 540, x: 230, y: 480 },
  wordmark: { x: 110.93, baseline: 1160, scale: 0.9 },
  labelBacking: { x: 80, y: 1060, width: 840, height: 145, radius: 16 },
  dashedFrame: { strokeWidth: 24, dash: 56, gap: 56 },
  pattern: { color: "#d5d7d9", cellWidth: 110, cellHeight: 130, dashLength: 44, dashThickness: 16 },
} as const;

export const LOCKUP_WIDTH = 1008.6;
export const LOCKUP_HEIGHT = 122.8;
const MARK_SQUARE = { x: 2.5, y: 2.5, size: 95, radius: 23.5, strokeWidth: 5 };

/** The initial, filling the box from (24.8, 27.41) to (75.2, 77.81). */
export const BRAND_GLYPH_PATH =
  "M24.8 27.41H34.1L40.7 59.2L46.3 37.6H53.7L59.3 59.2L65.9 27.41H75.2L64.3 77.81H55.7L50 56.4L44.3 77.81H35.7Z";

/**
 * The wordmark's letters as filled outlines, the plain part ("Wendel") and the accent part ("ark"):
 * letters of even 13-unit strokes with round ends, from x 144 to the lockup's right edge 1008.6,
 * capitals from y 25.3 to the baseline at 97.3 (72 units). Subpaths run clockwise and overlap,
 * so the non-zero fill joins them; the counters of "d" and "a" run the other way and stay open.
 */
export const WORDMARK_PLAIN_PATH =
  "M144.81 34.94A6.5 6.5 0 0 1 147.36 26.11A6.5 6.5 0 0 1 156.19 28.66L188.69 87.66A6.5 6.5 0 0 1 186.14 96.49A6.5 6.5 0 0 1 177.31 93.94L144.81 34.94ZM187.78 95.21A6.5 6.5 0 0 1 178.59 95.58A6.5 6.5 0 0 1 178.22 86.39L214.22 47.39A6.5 6.5 0 0 1 223.41 47.02A6.5 6.5 0 0 1 223.78 56.21L187.78 95.21ZM214.22 56.21A6.5 6.5 0 0 1 214.59 47.02A6.5 6.5 0 0 1 223.78 47.39L259.78 86.39A6.5 6.5 0 0 1 259.41 95.58A6.5 6.5 0 0 1 250.22 95.21L214.22 56.21ZM260.69 93.94A6.5 6.5 0 0 1 251.86 96.49A6.5 6.5 0 0 1 249.31 87.66L281.81 28.66A6.5 6.5 0 0 1 290.64 26.11A6.5 6.5 0 0 1 293.19 34.94L260.69 93.94ZM329.9 76.8A6.5 6.5 0 0 1 323.4 70.3A6.5 6.5 0 0 1 329.9 63.8L390.9 63.8A6.5 6.5 0 0 1 397.4 70.3A6.5 6.5 0 0 1 390.9 76.8L329.9 76.8ZM397.4 70.28L384.4 70.32A24 14 0 0 0 337.83 65.59A24 14 0 0 0 378.81 79.33L388.79 87.67A37 27 0 0 1 325.6 61.17A37 27 0 0 1 397.4 70.28ZM397.4 70.3A6.5 6.5 0 0 1 390.9 76.8A6.5 6.5 0 0 1 384.4 70.3A6.5 6.5 0 0 1 390.9 63.8A6.5 6.5 0 0 1 397.4 70.3ZM390.3 83.5A6.5 6.5 0 0 1 383.8 90A6.5 6.5 0 0 1 377.3 83.5A6.5 6.5 0 0 1 383.8 77A6.5 6.5 0 0 1 390.3 83.5ZM426.9 49.8A6.5 6.5 0 0 1 433.4 43.3A6.5 6.5 0 0 1 439.9 49.8L439.9 90.8A6.5 6.5 0 0 1 433.4 97.3A6.5 6.5 0 0 1 426.9 90.8L426.9 49.8ZM426.9 71.8A33 28.5 0 0 1 459.9 43.3A33 28.5 0 0 1 492.9 71.8L479.9 71.8A20 15.5 0 0 0 459.9 56.3A20 15.5 0 0 0 439.9 71.8L426.9 71.8ZM439.9 71.8A6.5 6.5 0 0 1 433.4 78.3A6.5 6.5 0 0 1 426.9 71.8A6.5 6.5 0 0 1 433.4 65.3A6.5 6.5 0 0 1 439.9 71.8ZM492.9 71.8A6.5 6.5 0 0 1 486.4 78.3A6.5 6.5 0 0 1 479.9 71.8A6.5 6.5 0 0 1 486.4 65.3A6.5 6.5 0 0 1 492.9 71.8ZM479.9 71.8A6.5 6.5 0 0 1 486.4 65.3A6.5 6.5 0 0 1 492.9 71.8L492.9 90.8A6.5 6.5 0 0 1 486.4 97.3A6.5 6.5 0 0 1 479.9 90.8L479.9 71.8ZM596.4 70.3A37 27 0 0 1 540.9 93.68A37 27 0 0 1 540.9 46.92A37 27 0 0 1 596.4 70.3ZM583.4 70.3A24 14 0 0 0 547.4 58.18A24 14 0 0 0 547.4 82.42A24 14 0 0 0 583.4 70.3ZM583.4 31.8A6.5 6.5 0 0 1 589.9 25.3A6.5 6.5 0 0 1 596.4 31.8L596.4 90.8A6.5 6.5 0 0 1 589.9 97.3A6.5 6.5 0 0 1 583.4 90.8L583.4 31.8ZM632.3 76.8A6.5 6.5 0 0 1 625.8 70.3A6.5 6.5 0 0 1 632.3 63.8L693.3 63.8A6.5 6.5 0 0 1 699.8 70.3A6.5 6.5 0 0 1 693.3 76.8L632.3 76.8ZM699.8 70.28L686.8 70.32A24 14 0 0 0 640.23 65.59A24 14 0 0 0 681.21 79.33L691.19 87.67A37 27 0 0 1 628 61.17A37 27 0 0 1 699.8 70.28ZM699.8 70.3A6.5 6.5 0 0 1 693.3 76.8A6.5 6.5 0 0 1 686.8 70.3A6.5 6.5 0 0 1 693.3 63.8A6.5 6.5 0 0 1 699.8 70.3ZM692.7 83.5A6.5 6.5 0 0 1 686.2 90A6.5 6.5 0 0 1 679.7 83.5A6.5 6.5 0 0 1 686.2 77A6.5 6.5 0 0 1 692.7 83.5ZM729.3 31.8A6.5 6.5 0 0 1 735.8 25.3A6.5 6.5 0 0 1 742.3 31.8L742.3 90.8A6.5 6.5 0 0 1 735.8 97.3A6.5 6.5 0 0 1 729.3 90.8L729.3 31.8Z";
export const WORDMARK_ACCENT_PATH =
  "M845.7 70.3A37 27 0 0 1 790.2 93.68A37 27 0 0 1 790.2 46.92A37 27 0 0 1 845.7 70.3ZM832.7 70.3A24 14 0 0 0 796.7 58.18A24 14 0 0 0 796.7 82.42A24 14 0 0 0 832.7 70.3ZM832.7 49.8A6.5 6.5 0 0 1 839.2 43.3A6.5 6.5 0 0 1 845.7 49.8L845.7 90.8A6.5 6.5 0 0 1 839.2 97.3A6.5 6.5 0 0 1 832.7 90.8L832.7 49.8ZM875.2 49.8A6.5 6.5 0 0 1 881.7 43.3A6.5 6.5 0 0 1 888.2 49.8L888.2 90.8A6.5 6.5 0 0 1 881.7 97.3A6.5 6.5 0 0 1 875.2 90.8L875.2 49.8ZM875.2 69.8A37.5 26.5 0 0 1 912.7 43.3L912.7 56.3A24.5 13.5 0 0 0 888.2 69.8L875.2 69.8ZM888.2 69.8A6.5 6.5 0 0 1 881.7 76.3A6.5 6.5 0 0 1 875.2 69.8A6.5 6.5 0 0 1 881.7 63.3A6.5 6.5 0 0 1 888.2 69.8ZM919.2 49.8A6.5 6.5 0 0 1 912.7 56.3A6.5 6.5 0 0 1 906.2 49.8A6.5 6.5 0 0 1 912.7 43.3A6.5 6.5 0 0 1 919.2 49.8ZM948.6 31.8A6.5 6.5 0 0 1 955.1 25.3A6.5 6.5 0 0 1 961.6 31.8L961.6 90.8A6.5 6.5 0 0 1 955.1 97.3A6.5 6.5 0 0 1 948.6 90.8L948.6 31.8ZM998.82 44.19A6.5 6.5 0 0 1 1007.71 46.52A6.5 6.5 0 0 1 1005.38 55.41L958.38 82.91A6.5 6.5 0 0 1 949.49 80.58A6.5 6.5 0 0 1 951.82 71.69L998.82 44.19ZM970 71.18A6.5 6.5 0 0 1 969.42 62A6.5 6.5 0 0 1 978.6 61.42L1006.4 85.92A6.5 6.5 0 0 1 1006.98 95.1A6.5 6.5 0 0 1 997.8 95.68L970 71.18Z";
export const WORDMARK_BOX = { x: 144, top: 25.3, baseline: 97.3, right: LOCKUP_WIDTH } as const;

interface MarkColours {
  background?: string;
  border?: string;
  glyph?: string;
}

function MarkShapes({ background = BRAND_COLORS.white, border = BRAND_COLORS.deep, glyph = BRAND_COLORS.deep }: MarkColours) {
  return (
    <>
      <rect
        x={MARK_SQUARE.x}
        y={MARK_SQUARE.y}
        width={MARK_SQUARE.size}
        height={MARK_SQUARE.size}
        rx={MARK_SQUARE.radius}
        fill={background}
        stroke={border}
        strokeWidth={MARK_SQUARE.strokeWidth}
      />
      <path d={BRAND_GLYPH_PATH} fill={glyph} stroke={glyph} strokeWidth={3} strokeLinejoin="round" paintOrder="stroke" />
    </>
  );
}

export function BrandMark({ size = 24, className, ...colours }: { size?: number; className?: string } & MarkColours) {
  return (
    <svg
      className={className}
      data-testid="brand-mark"
      width={size}
      height={size}
      viewBox="0 0 100 100"
      role="presentation"
      aria-hidden="true"
      focusable="false"
    >
      <MarkShapes {...colours} />
    </svg>
  );
}

export function BrandLockup({
  height = 28,
  className,
  textColor = "currentColor",
  decorative = false,
  ...colours
}: { height?: number; className?: string; textColor?: string; decorative?: boolean } & MarkColours) {
  const width = (height * LOCKUP_WIDTH) / LOCKUP_HEIGHT;
  const scale = 118 / 100;
  const a11y = decorative
    ? ({ role: "presentation", "aria-hidden": true } as const)
    : ({ role: "img", "aria-label": "Wendelark" } as const);
  return (
    <svg
      className={className}
      data-testid="brand-lockup"
      width={width}
      height={height}
      viewBox={`0 0 ${LOCKUP_WIDTH} ${LOCKUP_HEIGHT}`}
      focusable="false"
      {...a11y}
    >
      <g transform={`scale(${scale})`}>
        <MarkShapes {...colours} />
      </g>
      <g data-wordmark="Wendelark">
        <path d={WORDMARK_PLAIN_PATH} fill={textColor} />
        <path d={WORDMARK_ACCENT_PATH} fill={BRAND_COLORS.green} />
      </g>
    </svg>
  );
}

/** The mark as markup text, for drawing it outside React (the creator's default design). */
export function brand_mark_svg(options: MarkColours & { backdrop?: string } = {}): string {
  const background = options.background ?? BRAND_COLORS.white;
  const border = options.border ?? BRAND_COLORS.deep;
  const glyph = options.glyph ?? BRAND_COLORS.deep;
  const backdrop = options.backdrop ? `<rect width="100" height="100" fill="${options.backdrop}"/>` : "";
  return (
    backdrop +
    `<rect x="${MARK_SQUARE.x}" y="${MARK_SQUARE.y}" width="${MARK_SQUARE.size}" height="${MARK_SQUARE.size}" rx="${MARK_SQUARE.radius}" fill="${background}" stroke="${border}" stroke-width="${MARK_SQUARE.strokeWidth}"/>` +
    `<path d="${BRAND_GLYPH_PATH}" fill="${glyph}" stroke="${glyph}" stroke-width="3" stroke-linejoin="round" paint-order="stroke"/>`
  );
}
