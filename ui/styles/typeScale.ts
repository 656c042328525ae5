// The type scale (tokens.css) sets font sizes at a quarter and draws them through two faces at
// four times their size. A system where neither source of a face is found would draw that text
// at the quarter size, unreadable: there the page goes back to plain fonts at full size.

const SCALED_FACES = ["Wendelark UI", "Wendelark Mono"];

export const PLAIN_TYPE: Readonly<Record<string, string>> = {
  "--type-scale": "1",
  "--font-ui": "var(--font-ui-plain)",
  "--font-mono": "var(--font-mono-plain)",
};

/** Loads the scaled faces; if one cannot be found, sets the plain fonts and sizes on the page. */
export async function keep_type_readable(doc: Document = document): Promise<boolean> {
  const fonts = (doc as Document & { fonts?: FontFaceSet }).fonts;
  if (!fonts) return true;
  const faces: FontFace[] = [];
  fonts.forEach((face) => {
    if (SCALED_FACES.includes(face.family.replace(/^["']|["']$/g, ""))) faces.push(face);
  });
  try {
    await Promise.all(faces.map((face) => face.load()));
    return true;
  } catch {
    for (const [name, value] of Object.entries(PLAIN_TYPE)) doc.documentElement.style.setProperty(name, value);
    return false;
  }
}
