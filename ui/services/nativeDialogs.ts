// The native open and save dialogs (platform commands of the backend, docs/transport.md).

import { call_command } from "./adapter";

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export interface OpenDialogOptions {
  title?: string;
  multiple?: boolean;
  directory?: boolean;
  defaultPath?: string;
  filters?: DialogFilter[];
}

export interface SaveDialogOptions {
  title?: string;
  defaultPath?: string;
  filters?: DialogFilter[];
}

/** Answers none when cancelled, one path, or a list of paths (multiple). */
export function open_dialog(options: OpenDialogOptions): Promise<string | string[] | null> {
  return call_command<string | string[] | null>("plugin:dialog|open", { ...options });
}

export function save_dialog(options: SaveDialogOptions): Promise<string | null> {
  return call_command<string | null>("plugin:dialog|save", { ...options });
}

/** A dialog's answer as a list: none gives an empty list. */
export function dialog_paths(answer: string | string[] | null | undefined): string[] {
  if (answer === null || answer === undefined) return [];
  return Array.isArray(answer) ? answer : [answer];
}
