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

const LOCKUP_WIDTH = 1008.6;
const LOCKUP_HEIGHT = 122.8;
const MARK_SQUARE = { x: 2.5, y: 2.5, size: 95, radius: 23.5, strokeWidth: 5 };

/** The initial, filling the box from (24.8, 27.41) to (75.2, 77.81). */
export const BRAND_GLYPH_PATH =
  "M24.8 27.41H34.1L40.7 59.2L46.3 37.6H53.7L59.3 59.2L65.9 27.41H75.2L64.3 77.81H55.7L50 56.4L44.3 77.81H35.7Z";

/** The wordmark's letters as monoline outlines (stroked), plain part and accent part. */
export const WORDMARK_PLAIN_PATH =
  "M150.5 31.8L183 90.8L219 51.8L255 90.8L287.5 31.8M329.9 70.3H390.9A30.5 20.5 0 1 0 383.8 83.5M433.4 49.8V90.8M433.4 71.8A26.5 22 0 0 1 486.4 71.8V90.8M528.9 70.3A30.5 20.5 0 1 0 589.9 70.3A30.5 20.5 0 1 0 528.9 70.3M589.9 31.8V90.8M632.3 70.3H693.3A30.5 20.5 0 1 0 686.2 83.5M735.8 31.8V90.8";
export const WORDMARK_ACCENT_PATH =
  "M778.2 70.3A30.5 20.5 0 1 0 839.2 70.3A30.5 20.5 0 1 0 778.2 70.3M839.2 49.8V90.8M881.7 49.8V90.8M881.7 69.8A31 20 0 0 1 912.7 49.8M955.1 31.8V90.8M1002.1 49.8L955.1 77.3M974.3 66.3L1002.1 90.8";
const WORDMARK_STROKE = 13;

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
      <g fill="none" strokeWidth={WORDMARK_STROKE} strokeLinecap="round" strokeLinejoin="round">
        <path d={WORDMARK_PLAIN_PATH} stroke={textColor} />
        <path d={WORDMARK_ACCENT_PATH} stroke={BRAND_COLORS.green} />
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
