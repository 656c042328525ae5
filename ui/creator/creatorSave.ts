// File names of created mockups: the name the user types, cleaned into a safe ".psd" name,
// and the next free "mockup-<n>.psd" among the library's PSDs.

import { file_name_of } from "../services/localFiles";

const UNSAFE_CHARACTERS = /[<>:"|?*\u0000-\u001f/\\]/g;

export function clean_psd_file_name(text: string): string {
  const cleaned = file_name_of(text).replace(UNSAFE_CHARACTERS, "").trim();
  if (cleaned === "") return "";
  return /\.psd$/i.test(cleaned) ? cleaned : `${cleaned}.psd`;
}

export function next_created_psd_name(names: readonly string[]): string {
  let highest = 0;
  for (const name of names) {
    const last = file_name_of(name).trim();
    const match = /^mockup-(\d+)\.psd$/i.exec(last);
    if (match) highest = Math.max(highest, Number(match[1]));
  }
  return `mockup-${highest + 1}.psd`;
}

/** The range of the name that is selected when the prompt opens: all but a final ".psd". */
export function name_selection_end(name: string): number {
  return name.toLowerCase().endsWith(".psd") ? name.length - 4 : name.length;
}
