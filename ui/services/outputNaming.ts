// Names of rendered files, and the raw frame that writes a file under an output root.

import { log_debug_event } from "./debugLog";
import { file_name_of } from "./localFiles";
import { invokeRaw } from "./transport";
import type { RenderJob } from "./types";

export const OUTPUT_NAME_SEPARATOR = "__";
export const OUTPUT_SEGMENT_MAX = 80;
const DESIGN_NAME_PARTS_MAX = 60;

export interface OutputNameParts {
  designName: string;
  templateSetName: string;
  mockupName: string;
  extension: string;
}

export function make_name_slug(text: string): string {
  let value = text.trim().toLowerCase();
  const dot = value.lastIndexOf(".");
  if (dot >= 0 && dot < value.length - 1) value = value.slice(0, dot);
  value = value.replace(/[^a-z0-9]+/g, "-").replace(/^-+|-+$/g, "");
  return value === "" ? "item" : value;
}

export function cut_name_segment(slug: string): string {
  if (slug.length <= OUTPUT_SEGMENT_MAX) return slug;
  const cut = slug.slice(0, OUTPUT_SEGMENT_MAX).replace(/-+$/, "");
  return cut === "" ? slug.slice(0, OUTPUT_SEGMENT_MAX) : cut;
}

/** FNV-1a 64 over UTF-16 code units; a character outside the BMP hashes its high surrogate only. */
export function fnv1a64(text: string): string {
  const prime = 0x100000001b3n;
  const mask = 0xffffffffffffffffn;
  let hash = 0xcbf29ce484222325n;
  for (const character of text) {
    hash ^= BigInt(character.charCodeAt(0));
    hash = (hash * prime) & mask;
  }
  return hash.toString(16).padStart(16, "0");
}

export function derive_render_design_name(job: Pick<RenderJob, "primaryDesignPath" | "templatePaths" | "placementInputs">): string {
  const values = Object.values(job.placementInputs ?? {});
  if (values.length < 2) return file_name_of(job.primaryDesignPath);
  const joined = values
    .map((value, i) => `p${i + 1}-${make_name_slug(file_name_of(value))}`)
    .join("-")
    .slice(0, DESIGN_NAME_PARTS_MAX);
  const hashed = JSON.stringify([job.templatePaths ?? null, job.placementInputs ?? {}]);
  return `${joined}-${fnv1a64(hashed)}`;
}

function segment(text: string): string {
  return cut_name_segment(make_name_slug(text));
}

export function build_design_folder_output_path(parts: OutputNameParts): string {
  return `${segment(parts.designName)}/${segment(parts.templateSetName)}${OUTPUT_NAME_SEPARATOR}${segment(parts.mockupName)}.${parts.extension}`;
}

export function build_beside_design_output_path(parts: OutputNameParts): string {
  return [segment(parts.designName), segment(parts.templateSetName), segment(parts.mockupName)].join(OUTPUT_NAME_SEPARATOR) + `.${parts.extension}`;
}

function frame(header: Record<string, string>, bytes: Uint8Array): Uint8Array {
  const json = new TextEncoder().encode(JSON.stringify(header));
  const out = new Uint8Array(4 + json.byteLength + bytes.byteLength);
  new DataView(out.buffer).setUint32(0, json.byteLength, true);
  out.set(json, 4);
  out.set(bytes, 4 + json.byteLength);
  return out;
}

/** The raw body of `write_rendered_file_raw`: header length, the JSON header, the file. */
export function encode_rendered_file_frame(outputRoot: string, relativePath: string, bytes: Uint8Array): Uint8Array {
  return frame({ outputRoot, relativePath }, bytes);
}

/** Writes bytes under the output root; answers the path the backend really wrote. */
export async function frame_rendered_file(outputRoot: string, relativePath: string, bytes: Uint8Array | ArrayBuffer): Promise<string> {
  const file = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes);
  const body = encode_rendered_file_frame(outputRoot, relativePath, file);
  log_debug_event("adapter.writeRenderedFileRaw", { outputRoot, relativePath, byteLength: file.byteLength, frameLength: body.byteLength });
  return await invokeRaw<string>("write_rendered_file_raw", body);
}

/** Writes a render kept in the backend: the header names it and no bytes cross the page. */
export async function write_kept_rendered_file(outputRoot: string, relativePath: string, resultHandle: string): Promise<string> {
  const body = frame({ outputRoot, relativePath, resultHandle }, new Uint8Array(0));
  log_debug_event("adapter.writeRenderedFileRaw", { outputRoot, relativePath, resultHandle, frameLength: body.byteLength });
  return await invokeRaw<string>("write_rendered_file_raw", body);
}
