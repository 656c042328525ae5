// The rules the command-line tool checks before the app runs, against the table of cases its
// own tests read as well: both sides must answer every case alike.
import { describe, expect, it } from "vitest";
import table from "../../tests/cli/shared-rule-cases.json";
import {
  absolute_library_path,
  find_collection_by_id_or_name,
  normalize_relative_psd_path,
  parse_collections_json,
  resolve_collection_psds,
  type LibraryCollection,
} from "../services/collections";
import type { TemplateSet } from "../services/libraryTypes";
import {
  DEFAULT_EXPORT_PRESETS,
  export_formats_or_builtin,
  find_export_format,
  pick_default_export_format_id,
} from "../services/exportPresets";
import { normalize_automation_path } from "./jobIntake";
import { find_template_set } from "./renderTarget";
import {
  automation_message,
  is_absolute_folder_path,
  normalize_automation_settings,
  resolve_automation_output,
  serialize_automation_settings,
  validate_automation_subfolder,
  type AutomationSettings,
} from "./settingsModel";

interface Named {
  id: string;
  name: string;
}
interface Format extends Named {
  extension: string;
}
type Output = AutomationSettings["output"];
interface Cases {
  collectionLookup: { collections: Named[]; cases: { text: string; found: string | null }[] };
  exportFormatLookup: { formats: Named[]; cases: { text: string; found: string | null }[] };
  setLookup: { sets: { name: string; path: string }[]; cases: { reference: string; found: string | null }[] };
  defaultFormat: { formats: string[]; cases: { stored: string; id: string }[] };
  automationPath: { text: string; normalized: string }[];
  exportFormatList: { about: string; stored?: unknown; formats: "builtin" | Format[] }[];
  absoluteFolderPath: { text: string; absolute: boolean }[];
  subfolder: { text?: string; repeat?: { text: string; times: number }; message: string | null }[];
  normalizeSettings: { stored: unknown; settings: Omit<AutomationSettings, "version"> }[];
  storedText: { settings: Omit<AutomationSettings, "version">; syncedAt: string; text: string }[];
  absoluteLibraryPath: { folder: string; relative: string; path: string }[];
  relativePsdPath: { text: string; normalized: string | null }[];
  collectionsDocument: { about: string; text: string; collections: { id: string; name: string; psds: string[] }[] }[];
  collectionPsds: {
    mockupsRoot: string;
    sets: { name: string; path: string; psds: string[] }[];
    cases: { psds: string[]; sets: { name: string; psds: string[] }[]; missing: string[] }[];
  };
  outputResolution: {
    jobRoot: string | null;
    appOutputRoot: string;
    output: Output;
    root?: string | null;
    subfolder?: string | null;
    label?: string;
    error?: string;
  }[];
  messages: { name: Parameters<typeof automation_message>[0]; fill: Record<string, string>; text: string }[];
}
const cases = table as unknown as Cases;

describe("rules shared with the command-line tool", () => {
  it("finds a collection by id, else by name", () => {
    const collections = cases.collectionLookup.collections.map((c): LibraryCollection => ({ ...c, psds: [] }) as unknown as LibraryCollection);
    for (const { text, found } of cases.collectionLookup.cases) {
      expect(find_collection_by_id_or_name(collections, text)?.id ?? null, text).toBe(found);
    }
  });

  it("finds an export format by id, else by name", () => {
    for (const { text, found } of cases.exportFormatLookup.cases) {
      expect(find_export_format(cases.exportFormatLookup.formats, text)?.id ?? null, text).toBe(found);
    }
  });

  it("reads collections.json and resolves a collection's PSDs", () => {
    for (const { folder, relative, path } of cases.absoluteLibraryPath) expect(absolute_library_path(folder, relative)).toBe(path);
    for (const { text, normalized } of cases.relativePsdPath) expect(normalize_relative_psd_path(text), text).toBe(normalized);
    for (const { about, text, collections } of cases.collectionsDocument) {
      expect(parse_collections_json(text).collections, about).toEqual(collections);
    }
    const { mockupsRoot, cases: resolutions } = cases.collectionPsds;
    const sets: TemplateSet[] = cases.collectionPsds.sets.map((s) => ({
      name: s.name,
      path: s.path,
      psdFiles: s.psds.map((path) => ({ path, name: path.split("/").pop()!, sizeBytes: 1, modifiedMs: 1 })),
    }));
    for (const c of resolutions) {
      const resolved = resolve_collection_psds({ id: "c", name: "C", psds: c.psds }, mockupsRoot, sets);
      const label = c.psds.join(", ");
      expect(
        resolved.sets.map((s) => ({ name: s.name, psds: s.psdFiles.map((f) => f.path) })),
        label,
      ).toEqual(c.sets);
      expect(resolved.present.length, label).toBe(c.sets.reduce((n, s) => n + s.psds.length, 0));
      expect(resolved.missing, label).toEqual(c.missing);
    }
  });

  it("finds a mockup set by path, else by name", () => {
    for (const { reference, found } of cases.setLookup.cases) {
      expect(find_template_set(cases.setLookup.sets, reference)?.path ?? null, reference).toBe(found);
    }
  });

  it("picks the default format as the app does", () => {
    const formats = cases.defaultFormat.formats.map((id) => ({ id }));
    for (const { stored, id } of cases.defaultFormat.cases) expect(pick_default_export_format_id(formats, stored), stored).toBe(id);
  });

  it("compares paths in one form", () => {
    for (const { text, normalized } of cases.automationPath) expect(normalize_automation_path(text), text).toBe(normalized);
  });

  it("reads the stored export formats, or the built-in ones", () => {
    for (const { about, stored, formats } of cases.exportFormatList) {
      const expected = formats === "builtin" ? DEFAULT_EXPORT_PRESETS : formats;
      const read = export_formats_or_builtin(stored ?? null).map(({ id, name, extension }) => ({ id, name, extension }));
      expect(read, about).toEqual(expected.map(({ id, name, extension }) => ({ id, name, extension })));
    }
  });

  it("checks custom folders and subfolder names", () => {
    for (const { text, absolute } of cases.absoluteFolderPath) expect(is_absolute_folder_path(text), text).toBe(absolute);
    for (const c of cases.subfolder) {
      const text = c.repeat ? c.repeat.text.repeat(c.repeat.times) : c.text!;
      expect(validate_automation_subfolder(text), text).toBe(c.message);
    }
  });

  it("normalises and writes automation-settings.json", () => {
    for (const { stored, settings } of cases.normalizeSettings) {
      expect(normalize_automation_settings(stored), JSON.stringify(stored)).toEqual({ version: 1, ...settings });
    }
    for (const { settings, syncedAt, text } of cases.storedText) {
      expect(serialize_automation_settings({ version: 1, ...settings }, syncedAt)).toBe(text);
    }
  });

  it("resolves where a render writes", () => {
    for (const c of cases.outputResolution) {
      const resolved = resolve_automation_output({ outputRoot: c.jobRoot }, { outputRoot: c.appOutputRoot }, c.output);
      const label = JSON.stringify(c);
      if (c.error !== undefined) {
        expect(resolved, label).toEqual({ ok: false, code: "output-root-missing", message: c.error });
      } else if (!resolved.ok) {
        expect.fail(`${label}: ${resolved.message}`);
      } else {
        const { target } = resolved;
        expect(target.kind === "root" ? target.root : null, label).toBe(c.root);
        expect(target.kind === "beside-design" ? target.subfolder : null, label).toBe(c.subfolder);
        expect(resolved.label, label).toBe(c.label);
      }
    }
  });

  it("fills in the texts both sides say", () => {
    for (const { name, fill, text } of cases.messages) expect(automation_message(name, fill)).toBe(text);
  });
});
