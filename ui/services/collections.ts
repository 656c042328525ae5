// Collections: named groups of library PSDs, kept as paths relative to the Mockups folder in
// the library's collections.json. Every change is a pure function from one value to the next.

import type { LibraryFile, TemplateSet } from "./libraryTypes";

export interface LibraryCollection {
  id: string;
  name: string;
  psds: string[];
}

export interface LibraryCollections {
  version: 1;
  collections: LibraryCollection[];
}

export const COLLECTION_NAME_MAX = 120;
export const COLLECTIONS_FILE = "collections.json";
export const COLLECTION_COLORS = [
  "#12907f",
  "#e0803a",
  "#5b6cff",
  "#d9488f",
  "#8a5cf6",
  "#2b9be0",
  "#c9a400",
  "#4c9a2a",
] as const;

const ID_PATTERN = /^[A-Za-z0-9_-]{1,64}$/;

export function empty_collections(): LibraryCollections {
  return { version: 1, collections: [] };
}

export function normalize_relative_psd_path(path: string): string | null {
  const parts = path
    .replace(/\\/g, "/")
    .split("/")
    .filter((part) => part !== "" && part !== ".");
  if (parts.length === 0 || parts.includes("..")) return null;
  return parts.join("/");
}

export function collection_psd_key(path: string): string {
  return (normalize_relative_psd_path(path) ?? path).toLowerCase();
}

export function collection_name_key(name: string): string {
  return name.trim().toLowerCase();
}

export function is_collection_id(value: unknown): value is string {
  return typeof value === "string" && ID_PATTERN.test(value);
}

function isObject(value: unknown): value is Record<string, unknown> {
  return value !== null && typeof value === "object" && !Array.isArray(value);
}

export function normalize_collections(value: unknown): LibraryCollections {
  const source = isObject(value) ? value : {};
  const entries = Array.isArray(source.collections) ? source.collections : [];
  const ids = new Set<string>();
  const names = new Set<string>();
  const collections: LibraryCollection[] = [];
  for (const entry of entries) {
    if (!isObject(entry) || !is_collection_id(entry.id) || typeof entry.name !== "string") continue;
    const name = entry.name.trim();
    if (name === "" || ids.has(entry.id) || names.has(collection_name_key(name))) continue;
    ids.add(entry.id);
    names.add(collection_name_key(name));
    const psds: string[] = [];
    const seen = new Set<string>();
    for (const psd of Array.isArray(entry.psds) ? entry.psds : []) {
      if (typeof psd !== "string") continue;
      const normalized = normalize_relative_psd_path(psd);
      if (normalized === null || seen.has(normalized.toLowerCase())) continue;
      seen.add(normalized.toLowerCase());
      psds.push(normalized);
    }
    collections.push({ id: entry.id, name, psds });
  }
  return { version: 1, collections };
}

export function parse_collections_json(text: string | null | undefined): LibraryCollections {
  if (text === null || text === undefined || text.trim() === "") return empty_collections();
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch (error) {
    throw new Error(`${COLLECTIONS_FILE} is not valid JSON (${error instanceof Error ? error.message : String(error)})`);
  }
  return normalize_collections(parsed);
}

export function serialize_collections_json(value: unknown): string {
  return JSON.stringify(normalize_collections(value), null, 2) + "\n";
}

export function new_collection_id(nowMs: number = Date.now(), random: () => number = Math.random): string {
  const limit = 2176782336; // 36^6
  const number = Math.min(limit - 1, Math.floor(random() * limit));
  return `c-${Math.floor(nowMs).toString(36)}-${number.toString(36).padStart(6, "0")}`;
}

export function validate_collection_name(
  name: string,
  collections: LibraryCollections,
  exceptId?: string,
): string | null {
  const trimmed = name.trim();
  if (trimmed === "") return "Enter a collection name.";
  if (trimmed.length > COLLECTION_NAME_MAX) return `A collection name can be at most ${COLLECTION_NAME_MAX} characters.`;
  const key = collection_name_key(trimmed);
  const other = collections.collections.find((c) => c.id !== exceptId && collection_name_key(c.name) === key);
  if (other) return `A collection named "${other.name}" already exists.`;
  return null;
}

export function collection_color(id: string): string {
  let hash = 2166136261;
  for (let i = 0; i < id.length; i++) {
    hash ^= id.charCodeAt(i);
    hash = Math.imul(hash, 16777619) >>> 0;
  }
  return COLLECTION_COLORS[hash % COLLECTION_COLORS.length]!;
}

export function sort_collections(list: readonly LibraryCollection[]): LibraryCollection[] {
  return [...list].sort(
    (a, b) => collection_name_key(a.name).localeCompare(collection_name_key(b.name)) || a.id.localeCompare(b.id),
  );
}

export function find_collection(value: LibraryCollections, id: string): LibraryCollection {
  const found = value.collections.find((c) => c.id === id);
  if (!found) throw new Error("That collection no longer exists.");
  return found;
}

function replaceCollection(value: LibraryCollections, next: LibraryCollection): LibraryCollections {
  return { version: 1, collections: value.collections.map((c) => (c.id === next.id ? next : c)) };
}

export function create_collection(
  value: LibraryCollections,
  name: string,
  id: string = new_collection_id(),
  psds: readonly string[] = [],
): LibraryCollections {
  const problem = validate_collection_name(name, value);
  if (problem !== null) throw new Error(problem);
  if (!is_collection_id(id) || value.collections.some((c) => c.id === id)) throw new Error(`Invalid collection id: ${id}`);
  const created: LibraryCollections = {
    version: 1,
    collections: [...value.collections, { id, name: name.trim(), psds: [] }],
  };
  return psds.length > 0 ? add_to_collection(created, id, psds) : created;
}

export function rename_collection(value: LibraryCollections, id: string, name: string): LibraryCollections {
  const found = find_collection(value, id);
  const problem = validate_collection_name(name, value, id);
  if (problem !== null) throw new Error(problem);
  return replaceCollection(value, { ...found, name: name.trim() });
}

export function delete_collection(value: LibraryCollections, id: string): LibraryCollections {
  find_collection(value, id);
  return { version: 1, collections: value.collections.filter((c) => c.id !== id) };
}

export function add_to_collection(value: LibraryCollections, id: string, paths: readonly string[]): LibraryCollections {
  const found = find_collection(value, id);
  const psds = [...found.psds];
  const keys = new Set(psds.map(collection_psd_key));
  for (const path of paths) {
    const normalized = normalize_relative_psd_path(path);
    if (normalized === null) continue;
    const key = normalized.toLowerCase();
    if (keys.has(key)) continue;
    keys.add(key);
    psds.push(normalized);
  }
  return replaceCollection(value, { ...found, psds });
}

export function remove_from_collection(value: LibraryCollections, id: string, paths: readonly string[]): LibraryCollections {
  const found = find_collection(value, id);
  const keys = new Set(paths.map(collection_psd_key));
  return replaceCollection(value, { ...found, psds: found.psds.filter((p) => !keys.has(collection_psd_key(p))) });
}

export function rename_collection_psd(value: LibraryCollections, oldPath: string, newPath: string): LibraryCollections {
  const oldKey = collection_psd_key(oldPath);
  const next = normalize_relative_psd_path(newPath);
  if (next === null) return value;
  let changed = false;
  const collections = value.collections.map((collection) => {
    if (!collection.psds.some((p) => collection_psd_key(p) === oldKey)) return collection;
    changed = true;
    const taken = new Set<string>();
    const psds: string[] = [];
    for (const entry of collection.psds) {
      const text = collection_psd_key(entry) === oldKey ? next : entry;
      const key = text.toLowerCase();
      if (taken.has(key)) continue;
      taken.add(key);
      psds.push(text);
    }
    return { ...collection, psds };
  });
  return changed ? { version: 1, collections } : value;
}

export function remove_collection_psds(value: LibraryCollections, paths: readonly string[]): LibraryCollections {
  const keys = new Set(paths.map(collection_psd_key));
  let changed = false;
  const collections = value.collections.map((collection) => {
    const psds = collection.psds.filter((p) => !keys.has(collection_psd_key(p)));
    if (psds.length === collection.psds.length) return collection;
    changed = true;
    return { ...collection, psds };
  });
  return changed ? { version: 1, collections } : value;
}

export function find_collection_by_id_or_name(
  collections: readonly LibraryCollection[],
  text: string,
): LibraryCollection | null {
  const wanted = text.trim();
  return (
    collections.find((c) => c.id === wanted) ??
    collections.find((c) => collection_name_key(c.name) === collection_name_key(wanted)) ??
    null
  );
}

function slashForm(text: string): string {
  return text.trim().replace(/\\/g, "/").replace(/\/+$/, "");
}

export function relative_library_path(folder: string, path: string): string | null {
  return library_path_relativizer(folder)(path);
}

/** `relative_library_path` for many paths under one folder: the folder is prepared once. */
export function library_path_relativizer(folder: string): (path: string) => string | null {
  const base = slashForm(folder);
  const lower = base.toLowerCase();
  return (path) => {
    const full = slashForm(path);
    if (base === "" || full === "") return null;
    if (full.length <= base.length + 1) return null;
    if (full.slice(0, base.length).toLowerCase() !== lower) return null;
    if (full[base.length] !== "/") return null;
    return normalize_relative_psd_path(full.slice(base.length + 1));
  };
}

export function absolute_library_path(folder: string, relative: string): string {
  const trimmed = folder.trim();
  const separator = trimmed.includes("\\") && !trimmed.includes("/") ? "\\" : "/";
  const base = trimmed.replace(/[/\\]+$/, "");
  const normalized = normalize_relative_psd_path(relative) ?? relative;
  return base + separator + normalized.split("/").join(separator);
}

export interface ResolvedCollection {
  sets: TemplateSet[];
  present: LibraryFile[];
  missing: string[];
}

export function resolve_collection_psds(
  collection: LibraryCollection,
  folder: string,
  sets: readonly TemplateSet[],
): ResolvedCollection {
  const wanted = new Set(collection.psds.map(collection_psd_key));
  const taken = new Set<string>();
  const resolvedSets: TemplateSet[] = [];
  const present: LibraryFile[] = [];
  for (const set of sets) {
    const files = set.psdFiles.filter((file) => {
      const relative = relative_library_path(folder, file.path);
      if (relative === null) return false;
      const key = relative.toLowerCase();
      if (!wanted.has(key) || taken.has(key)) return false;
      taken.add(key);
      return true;
    });
    if (files.length > 0) {
      resolvedSets.push({ ...set, psdFiles: files });
      present.push(...files);
    }
  }
  const missing = collection.psds
    .filter((p) => !taken.has(collection_psd_key(p)))
    .map((p) => absolute_library_path(folder, p));
  return { sets: resolvedSets, present, missing };
}
