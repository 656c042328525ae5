// What an automation render renders with: the collection or the named mockup sets, the export
// format and the output folder; the first thing that cannot be found is the job's error.

import { find_collection_by_id_or_name, resolve_collection_psds, type LibraryCollection } from "../services/collections";
import { find_export_format } from "../services/exportPresets";
import type { TemplateSet } from "../services/libraryTypes";
import type { ExportFormatPreset, RenderOutputTarget } from "../services/types";
import { NO_COLLECTION_MESSAGE, normalize_automation_path, read_sets, type AutomationRunState } from "./jobIntake";
import { automation_message, default_automation_settings, resolve_automation_output, type AutomationSettings } from "./settingsModel";

export interface AutomationRenderTarget {
  collection: { id: string; name: string } | null;
  sets: TemplateSet[];
  missing: string[];
  formatId: string;
  formatName: string;
  outputRoot: string | null;
  output: RenderOutputTarget;
  outputLabel: string;
}

export type RenderTargetResolution =
  | { ok: true; target: AutomationRenderTarget }
  | { ok: false; code: string; message: string };

const fail = (code: string, message: string): RenderTargetResolution => ({ ok: false, code, message });

/** The mockup set at the path (compared in one form), else the first by name without regard to case. */
export function find_template_set<T extends Pick<TemplateSet, "path" | "name">>(sets: readonly T[], reference: string): T | null {
  const key = normalize_automation_path(reference);
  const name = reference.trim().toLowerCase();
  return sets.find((s) => normalize_automation_path(s.path) === key) ?? sets.find((s) => s.name.trim().toLowerCase() === name) ?? null;
}

export function resolve_automation_render_target(
  entry: Pick<AutomationRunState, "collection" | "request">,
  collections: readonly LibraryCollection[],
  mockupsRoot: string,
  sets: readonly TemplateSet[],
  formats: readonly ExportFormatPreset[],
  appSettings: { outputRoot?: unknown; defaultExportFormatId?: unknown },
  output: AutomationSettings["output"] = default_automation_settings().output,
): RenderTargetResolution {
  let collection: AutomationRenderTarget["collection"] = null;
  let chosen: TemplateSet[] = [];
  let missing: string[] = [];
  if (entry.collection !== null) {
    const found = find_collection_by_id_or_name(collections, entry.collection);
    if (!found) {
      return fail(
        "collection-not-found",
        `Collection "${entry.collection.trim()}" was not found. Create it in Library › Mockup PSDs, or refresh the right-click menu by opening Wendelark.`,
      );
    }
    const resolved = resolve_collection_psds(found, mockupsRoot, sets);
    if (resolved.present.length === 0) {
      return fail(
        "collection-empty",
        found.psds.length === 0
          ? automation_message("collectionHasNoPsds", { name: found.name })
          : automation_message("collectionPsdsGone", { count: found.psds.length, name: found.name }),
      );
    }
    collection = { id: found.id, name: found.name };
    chosen = resolved.sets;
    missing = resolved.missing;
  } else {
    const wanted = read_sets(entry.request.sets);
    if (wanted === null) return fail("collection-not-found", NO_COLLECTION_MESSAGE);
    for (const reference of wanted) {
      const set = find_template_set(sets, reference);
      if (!set) return fail("set-not-found", `Mockup set "${reference}" was not found in the library.`);
      if (!chosen.includes(set)) chosen.push(set);
    }
  }

  const requested = typeof entry.request.formatId === "string" && entry.request.formatId.trim() !== "" ? entry.request.formatId : null;
  const formatRef = requested ?? (typeof appSettings.defaultExportFormatId === "string" ? appSettings.defaultExportFormatId : "");
  const preset = find_export_format(formats, formatRef);
  if (!preset) {
    return fail(
      "format-not-found",
      requested !== null
        ? `Export format "${requested}" was not found.`
        : automation_message("noDefaultFormat"),
    );
  }

  const resolvedOutput = resolve_automation_output(entry.request, appSettings, output);
  if (!resolvedOutput.ok) return fail(resolvedOutput.code, resolvedOutput.message);
  return {
    ok: true,
    target: {
      collection,
      sets: chosen,
      missing,
      formatId: preset.id,
      formatName: preset.name,
      outputRoot: resolvedOutput.target.kind === "root" ? resolvedOutput.target.root : null,
      output: resolvedOutput.target,
      outputLabel: resolvedOutput.label,
    },
  };
}
