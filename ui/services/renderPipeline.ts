// One render job from files on disk to written images, in two run shapes: direct (render and
// write each template at once) and staged (render every pair to a preview first, then write
// the kept ones in job order). Templates and designs go to the engine as file references; the
// rendered and recompressed images stay in the backend behind handles until they are written
// or let go, so the page only ever holds a small preview address.

import { call_command } from "./adapter";
import { error_text, log_debug_event } from "./debugLog";
import { validate_export_preset } from "./exportPresets";
import { compress_kept_image } from "./imageCompression";
import { file_name_of, mime_type_for_path } from "./localFiles";
import {
  build_beside_design_output_path,
  build_design_folder_output_path,
  derive_render_design_name,
  write_kept_rendered_file,
} from "./outputNaming";
import { resolve_placement_mode, resolve_saved_placement_modes } from "./placementModes";
import type { RenderControl } from "./renderConcurrency";
import { WriteFailure } from "./writeFailures";
import type {
  ExportFormatPreset,
  RenderFileError,
  RenderJob,
  RenderJobResult,
  RenderProgressEvent,
  RenderedFileRecord,
  StagedRenderHandlers,
} from "./types";
import {
  FileRef,
  RENDERER_CLIENT,
  release_results,
  result_url,
  type DesignInput,
  type RenderTemplateInput,
  type ResultHandle,
  type SavedAlignmentsReply,
} from "../workers/rendererClient";

/**
 * Files the staged shape has in flight at once in its write stage (at most its concurrency).
 * Each write ends in the backend's flushes to disk, which side by side share the disk's
 * commits: the write stage of a batch of 4000-pixel files is shorter with more of them.
 */
export const STAGED_WRITES_IN_FLIGHT = 6;

/** Longest side of the preview the page shows of a staged render: tile sized, so a grid of them stays cheap to draw. */
export const RENDER_PREVIEW_MAX_SIZE = 384;

export interface RenderJobOutput {
  root: string;
  layout: "design-folder" | "beside-design";
  remember: boolean;
}

export interface RenderJobContext {
  job: RenderJob;
  exportFormat: ExportFormatPreset;
  outputRoot: string;
  outputLayout: RenderJobOutput["layout"];
  rememberOutputRoot: boolean;
  defaultAlignment: string;
  designName: string;
  templateSetName: string;
  primaryDesign: DesignInput;
  placementDesigns: Record<string, DesignInput>;
  /** What the jobs of one run look up once for all of them. */
  shared?: RunLookups;
}

/**
 * Lookups the jobs of a run share: a batch puts every design on the same mockups under one
 * output root, and each lookup is a round trip through the page between two renders or writes.
 */
export interface RunLookups {
  /** The saved alignments of each template by path. */
  alignments: Map<string, Promise<SavedAlignmentsReply>>;
}

export function run_lookups(): RunLookups {
  return { alignments: new Map() };
}

/** Looks `key` up in `cache` once; a failed lookup is forgotten, so the next one asks again. */
function once<T>(cache: Map<string, Promise<T>> | undefined, key: string, look: () => Promise<T>): Promise<T> {
  if (!cache) return look();
  let found = cache.get(key);
  if (!found) {
    const asked = look();
    cache.set(key, asked);
    asked.catch(() => {
      if (cache.get(key) === asked) cache.delete(key);
    });
    found = asked;
  }
  return found;
}

export interface RenderTemplate {
  path: string;
  name: string;
  sizeBytes?: number;
  modifiedMs?: number;
}

export interface RenderedPairOutput {
  /** The recompressed image, kept in the backend until it is written or released. */
  output: ResultHandle;
  /** The preview image, kept until the page releases it; absent in the direct shape. */
  preview: ResultHandle | null;
  previewUrl: string;
  width: number;
  height: number;
  relativePath: string;
}

export interface StagedRenderShell {
  listTemplates(job: RenderJob): Promise<RenderTemplate[]>;
  openJob(job: RenderJob, preset: ExportFormatPreset): Promise<RenderJobContext>;
  renderPair(context: RenderJobContext, template: RenderTemplate, onProgress: (percent: number, stage: string) => void): Promise<RenderedPairOutput>;
  writePair(context: RenderJobContext, template: RenderTemplate, output: RenderedPairOutput): Promise<string>;
  /** Lets go of an output that will not be written. */
  releaseOutput?(output: RenderedPairOutput): void;
}

export function render_pair_id(job: Pick<RenderJob, "designId">, templatePath: string): string {
  return `${job.designId}:${templatePath}`;
}

export function find_job_export_format(job: RenderJob, presets: readonly ExportFormatPreset[]): ExportFormatPreset | null {
  return presets.find((preset) => preset.id === job.exportFormatId) ?? presets[0] ?? null;
}

/** Why a job's preset cannot be rendered, or null; checked before any file is touched. */
export function export_format_problem(preset: ExportFormatPreset): string | null {
  const { valid, errors } = validate_export_preset(preset);
  return valid ? null : `Export format "${preset.name}" is invalid: ${errors.join(", ")}.`;
}

export async function list_job_templates(job: RenderJob): Promise<RenderTemplate[]> {
  const fromSelection = (job.templatePaths?.length ?? 0) > 0;
  let templates: RenderTemplate[];
  if (fromSelection) {
    templates = job.templatePaths!.map((path) => ({ path, name: file_name_of(path) }));
  } else {
    const files = await call_command<Array<{ path: string; name: string; sizeBytes?: number; modifiedMs?: number }>>("list_psd_files", {
      folderPath: job.selectedTemplateSetPath,
    });
    templates = files.map((file) => ({ path: file.path, name: file.name, sizeBytes: file.sizeBytes, modifiedMs: file.modifiedMs }));
  }
  log_debug_event("adapter.renderSingleJob.psdFilesListed", { designId: job.designId, count: templates.length, fromSelection });
  return templates;
}

/** A design file as the engine reads it, checked once per job so a missing design fails the job. */
export async function design_input(path: string): Promise<DesignInput> {
  const identity = await call_command<{ size: number; modifiedMs: number }>("stat_file", { path });
  return { file: new FileRef(path, identity.size, identity.modifiedMs), mimeType: mime_type_for_path(path), name: file_name_of(path) };
}

export function design_folder_output(root: string): RenderJobOutput {
  return { root, layout: "design-folder", remember: true };
}

export async function open_render_job(
  job: RenderJob,
  preset: ExportFormatPreset,
  output: RenderJobOutput,
  defaultAlignment: string,
  shared?: RunLookups,
): Promise<RenderJobContext> {
  // A placement usually shows the primary design itself: one check per file.
  const checked = new Map<string, Promise<DesignInput>>();
  const input_of = (path: string): Promise<DesignInput> => once(checked, path, () => design_input(path));
  const primaryDesign = await input_of(job.primaryDesignPath);
  const placementDesigns: Record<string, DesignInput> = {};
  for (const [id, path] of Object.entries(job.placementInputs ?? {})) {
    if (path !== "") placementDesigns[id] = await input_of(path);
  }
  return {
    job,
    exportFormat: preset,
    outputRoot: output.root,
    outputLayout: output.layout,
    rememberOutputRoot: output.remember,
    defaultAlignment,
    designName: derive_render_design_name(job),
    templateSetName: file_name_of(job.selectedTemplateSetPath),
    primaryDesign,
    placementDesigns,
    shared,
  };
}

export async function build_render_template_input(
  context: RenderJobContext,
  template: RenderTemplate,
  preset: ExportFormatPreset,
): Promise<RenderTemplateInput> {
  // Damaged saved alignments fail the template here, before the engine renders anything.
  const saved = await once(context.shared?.alignments, template.path, () => RENDERER_CLIENT.readPlacementAlignments(template.path));
  return {
    templatePath: template.path,
    templateName: template.name,
    template: new FileRef(template.path, template.sizeBytes || undefined, template.sizeBytes ? template.modifiedMs : undefined),
    // The engine names the design in its sentences: its file, never the job's slug.
    primaryDesignName: context.primaryDesign.name,
    primaryDesign: context.primaryDesign.file,
    primaryDesignMimeType: context.primaryDesign.mimeType,
    placementDesigns: context.placementDesigns,
    placementMode: resolve_placement_mode(preset, saved.templateAlignment, context.defaultAlignment),
    placementModesByLinkedFileId: resolve_saved_placement_modes(saved, preset, context.defaultAlignment),
    exportFormat: preset,
  };
}

export async function render_template_pair(
  context: RenderJobContext,
  template: RenderTemplate,
  onProgress: (percent: number, stage: string) => void,
  withPreview = true,
): Promise<RenderedPairOutput> {
  const preset = context.exportFormat;
  const renderOnce = async () => {
    const input = await build_render_template_input(context, template, preset);
    if (withPreview) input.previewMaxSize = RENDER_PREVIEW_MAX_SIZE;
    return RENDERER_CLIENT.renderPsdTemplate(input, (message) => onProgress(message.percent, message.stage));
  };
  let rendered;
  try {
    rendered = await renderOnce();
  } catch (error) {
    // A design saved again during the batch: its new content is rendered, for this pair and the job's next ones.
    if (!(await refresh_changed_designs(context, error_text(error)))) throw error;
    rendered = await renderOnce();
  }
  let compressed;
  try {
    onProgress(97, "compress");
    compressed = await compress_kept_image(rendered.bytes, preset.extension, preset.dpi, preset.compression);
  } catch (error) {
    void release_results(rendered.preview ? [rendered.bytes.$handle, rendered.preview.$handle] : [rendered.bytes.$handle]);
    throw error;
  }
  log_debug_event("adapter.renderSingleJob.compressed", {
    templatePath: template.path,
    level: preset.compression,
    appliedQuality: compressed.appliedQuality,
    encoder: compressed.encoder,
    sourceByteLength: compressed.sourceByteLength,
    byteLength: compressed.byteLength,
  });
  const parts = {
    designName: context.designName,
    templateSetName: context.templateSetName,
    mockupName: template.name,
    extension: preset.extension,
  };
  const relativePath =
    context.outputLayout === "beside-design" ? build_beside_design_output_path(parts) : build_design_folder_output_path(parts);
  const preview = rendered.preview ?? null;
  return {
    output: compressed.bytes,
    preview,
    previewUrl: preview ? result_url(preview) : "",
    width: rendered.width,
    height: rendered.height,
    relativePath,
  };
}

/**
 * The engine refuses a file whose size or modification time changed since it was checked.
 * When that file is one of the job's designs, its identity is read again (the design cache
 * keys on it, so the new content is decoded); answers whether anything was refreshed.
 */
export async function refresh_changed_designs(context: RenderJobContext, message: string): Promise<boolean> {
  if (!message.includes("has changed since it was listed")) return false;
  const designs = [context.primaryDesign, ...Object.values(context.placementDesigns)];
  const named = designs.filter((d) => message.includes(`"${d.file.path}"`));
  if (named.length === 0) return false;
  const fresh = new Map<string, DesignInput>();
  for (const d of named) if (!fresh.has(d.file.path)) fresh.set(d.file.path, await design_input(d.file.path));
  const swap = (d: DesignInput) => fresh.get(d.file.path) ?? d;
  context.primaryDesign = swap(context.primaryDesign);
  for (const [id, d] of Object.entries(context.placementDesigns)) context.placementDesigns[id] = swap(d);
  log_debug_event("adapter.renderSingleJob.designChanged", { designId: context.job.designId, paths: [...fresh.keys()] });
  return true;
}

export async function write_rendered_pair(context: RenderJobContext, output: RenderedPairOutput): Promise<string> {
  // Before every write: a folder dropped from the registry during the run is remembered again.
  if (context.rememberOutputRoot) await call_command("remember_generated_root", { outputRoot: context.outputRoot });
  let outputPath: string;
  try {
    outputPath = await write_kept_rendered_file(context.outputRoot, output.relativePath, output.output.$handle);
  } catch (error) {
    throw new WriteFailure(context.outputRoot, output.relativePath, error_text(error));
  }
  log_debug_event("adapter.renderSingleJob.fileWritten", {
    designId: context.job.designId,
    outputPath,
    width: output.width,
    height: output.height,
  });
  return outputPath;
}

/** Frees what the backend still keeps of an output (the write consumes the image itself). */
export function release_rendered_output(output: RenderedPairOutput, withPreview: boolean): void {
  const handles = [output.output.$handle];
  if (withPreview && output.preview) handles.push(output.preview.$handle);
  void release_results(handles);
}

function progressPercent(completed: number, total: number, inner: number): number {
  if (total === 0) return 100;
  return Math.min(100, ((completed + inner / 100) / total) * 100);
}

class JobProgress {
  completed = 0;
  total = 0;
  constructor(
    private readonly designId: string,
    private readonly onProgress?: (event: RenderProgressEvent) => void,
  ) {}

  report(stage: string, inner = 0, currentFile?: string, templatePath?: string): void {
    if (!this.onProgress) return;
    const event: RenderProgressEvent = {
      designId: this.designId,
      completedFiles: this.completed,
      totalFiles: this.total,
      percent: progressPercent(this.completed, this.total, inner),
      stage,
    };
    if (currentFile !== undefined) event.currentFile = currentFile;
    if (templatePath !== undefined) event.templatePath = templatePath;
    this.onProgress(event);
  }

  /** Counts an item as finished and reports its outcome. */
  finish(stage: string, currentFile?: string, templatePath?: string): void {
    this.completed += 1;
    this.report(stage, 0, currentFile, templatePath);
  }
}

function joinFailures(failures: readonly RenderFileError[]): string {
  return failures.length === 0 ? "No PSD files rendered." : failures.map((f) => `${f.file}: ${f.message}`).join("; ");
}

/** Runs `work` for indexes 0..count-1 with `runners` concurrent runners. */
export async function run_index_pool(count: number, runners: number, work: (index: number) => Promise<void>): Promise<void> {
  let next = 0;
  const runner = async (): Promise<void> => {
    while (next < count) {
      const index = next++;
      await work(index);
    }
  };
  await Promise.all(Array.from({ length: Math.max(1, Math.min(runners, count)) }, runner));
}

/** How many pairs the jobs hold at most; a job that lists its set's PSDs later counts as many. */
export function render_pair_count(jobs: readonly RenderJob[]): number {
  let count = 0;
  for (const job of jobs) {
    const listed = job.templatePaths?.length ?? 0;
    if (listed === 0) return Number.MAX_SAFE_INTEGER;
    count += listed;
  }
  return count;
}

/**
 * Spreads the (job, template) pairs of `jobCount` jobs over `runners` concurrent runners, in
 * job and template order. A job is opened once, by the runner that reaches it first, while the
 * others go on with the pairs already handed out; `open` answers the job's templates (none when
 * the job cannot run) and never throws.
 */
export async function run_pair_pool(
  jobCount: number,
  runners: number,
  open: (job: number) => Promise<readonly RenderTemplate[]>,
  work: (job: number, template: RenderTemplate, position: number) => Promise<void>,
): Promise<void> {
  let current = -1;
  let templates: readonly RenderTemplate[] = [];
  let next = 0;
  let opening: Promise<void> | null = null;
  const take = async (): Promise<[number, RenderTemplate, number] | null> => {
    for (;;) {
      if (opening) {
        await opening;
        continue;
      }
      if (current >= 0 && next < templates.length) {
        const position = next++;
        return [current, templates[position]!, position];
      }
      if (current + 1 >= jobCount) return null;
      const job = current + 1;
      opening = open(job).then((listed) => {
        current = job;
        templates = listed;
        next = 0;
        opening = null;
      });
    }
  };
  const runner = async (): Promise<void> => {
    for (let pair = await take(); pair !== null; pair = await take()) await work(...pair);
  };
  await Promise.all(Array.from({ length: Math.max(1, runners) }, runner));
}

/** Opens one job for a run: its preset checked, its templates listed, its context made; never throws. */
async function open_run_job(
  job: RenderJob,
  exportFormats: readonly ExportFormatPreset[],
  shell: Pick<StagedRenderShell, "listTemplates" | "openJob">,
): Promise<{ context: RenderJobContext | null; templates: RenderTemplate[]; error: string | null }> {
  const preset = find_job_export_format(job, exportFormats);
  if (!preset) return { context: null, templates: [], error: "Export format is missing." };
  const problem = export_format_problem(preset);
  if (problem) return { context: null, templates: [], error: problem };
  try {
    const templates = await shell.listTemplates(job);
    const context = await shell.openJob(job, preset);
    return { context, templates, error: null };
  } catch (error) {
    return { context: null, templates: [], error: error_text(error) };
  }
}

interface DirectJobState {
  files: Array<RenderedFileRecord | null>;
  failures: Array<RenderFileError | null>;
  error: string | null;
  progress: JobProgress;
}

export interface DirectRenderRun {
  jobs: RenderJob[];
  exportFormats: readonly ExportFormatPreset[];
  shell: Pick<StagedRenderShell, "listTemplates" | "openJob" | "writePair">;
  /** Renders one pair without a preview. */
  renderPair: StagedRenderShell["renderPair"];
  control: RenderControl;
  concurrency?: number;
  onProgress?: (event: RenderProgressEvent) => void;
  written?: (record: RenderedFileRecord, outputRoot: string) => void;
}

/** The direct shape: every pair rendered and written at once, the pairs of all jobs spread over the runners; never throws. */
export async function run_direct_render(run: DirectRenderRun): Promise<RenderJobResult[]> {
  const { jobs, control, shell } = run;
  const states: DirectJobState[] = jobs.map((job) => ({ files: [], failures: [], error: null, progress: new JobProgress(job.designId, run.onProgress) }));
  const contexts: Array<RenderJobContext | null> = jobs.map(() => null);
  await run_pair_pool(
    jobs.length,
    Math.max(1, run.concurrency ?? 1),
    async (index) => {
      const job = jobs[index]!;
      log_debug_event("adapter.renderSingleJob.start", {
        designId: job.designId,
        templateSetPath: job.selectedTemplateSetPath,
        exportFormatId: job.exportFormatId,
      });
      const opened = await open_run_job(job, run.exportFormats, shell);
      const state = states[index]!;
      if (opened.error !== null) {
        log_debug_event("adapter.renderSingleJob.failure", { designId: job.designId, error: opened.error });
        state.error = opened.error;
        return [];
      }
      contexts[index] = opened.context;
      state.progress.total = opened.templates.length;
      state.files = opened.templates.map(() => null);
      state.failures = opened.templates.map(() => null);
      state.progress.report("starting");
      return opened.templates;
    },
    async (index, template, position) => {
      const job = jobs[index]!;
      const state = states[index]!;
      const context = contexts[index]!;
      const progress = state.progress;
      if (control.paused && !control.cancelled) {
        progress.report("paused", 0, template.name, template.path);
        await control.waitWhilePaused();
      }
      if (control.cancelled) {
        state.failures[position] = { file: template.name, message: "cancelled" };
        progress.finish("cancelled", template.name, template.path);
        return;
      }
      try {
        const pair = await run.renderPair(context, template, (p, stage) => progress.report(stage, p, template.name, template.path));
        // Pairs render side by side: one that ends after a cancel is let go, never written.
        if (control.cancelled) {
          release_rendered_output(pair, true);
          state.failures[position] = { file: template.name, message: "cancelled" };
          progress.finish("cancelled", template.name, template.path);
          return;
        }
        let outputPath: string;
        try {
          outputPath = await shell.writePair(context, template, pair);
        } finally {
          release_rendered_output(pair, true);
        }
        const record: RenderedFileRecord = {
          jobId: render_pair_id(job, template.path),
          designId: job.designId,
          templateSetPath: job.selectedTemplateSetPath,
          templatePath: template.path,
          outputPath,
          width: pair.width,
          height: pair.height,
        };
        state.files[position] = record;
        run.written?.(record, context.outputRoot);
        progress.finish("rendered", template.name, template.path);
      } catch (error) {
        const message = error_text(error);
        log_debug_event("adapter.renderSingleJob.fileFailed", { designId: job.designId, templatePath: template.path, error: message });
        state.failures[position] = { file: template.name, message };
        progress.finish("failed", template.name, template.path);
      }
    },
  );
  return jobs.map((job, index) => {
    const state = states[index]!;
    if (state.error !== null) return { job, status: "failed", files: [], error: state.error };
    const files = state.files.filter((f): f is RenderedFileRecord => f !== null);
    const failures = state.failures.filter((f): f is RenderFileError => f !== null);
    const status = files.length > 0 ? "success" : "failed";
    log_debug_event("adapter.renderSingleJob.complete", { designId: job.designId, status, fileCount: files.length });
    const result: RenderJobResult = { job, status, files };
    if (status === "failed") result.error = joinFailures(failures);
    if (failures.length > 0) result.fileErrors = failures;
    return result;
  });
}

interface StagedPreview {
  id: string;
  template: RenderTemplate;
  output: RenderedPairOutput | null;
}

interface StagedJobState {
  context: RenderJobContext | null;
  files: RenderedFileRecord[];
  failures: RenderFileError[];
  dropped: number;
  error: string | null;
  /** The previews at their template's place while they render, then the rendered ones in order. */
  slots: Array<StagedPreview | null>;
  previews: StagedPreview[];
  progress: JobProgress;
}

export interface StagedRenderRun {
  jobs: RenderJob[];
  exportFormats: readonly ExportFormatPreset[];
  shell: StagedRenderShell;
  control: RenderControl;
  concurrency?: number;
  handlers?: StagedRenderHandlers;
}

/** The staged shape: previews for every pair, then the writes in job order; never throws. */
export async function run_staged_render(run: StagedRenderRun): Promise<RenderJobResult[]> {
  const { jobs, exportFormats, shell, control } = run;
  const handlers = run.handlers ?? {};
  const runners = Math.max(1, run.concurrency ?? 1);
  const states: StagedJobState[] = jobs.map((job) => ({
    context: null,
    files: [],
    failures: [],
    dropped: 0,
    error: null,
    slots: [],
    previews: [],
    progress: new JobProgress(job.designId, handlers.onProgress),
  }));
  const release = (output: RenderedPairOutput | null): void => {
    if (output) shell.releaseOutput?.(output);
  };

  handlers.onStage?.("preview");
  await run_pair_pool(
    jobs.length,
    runners,
    async (index) => {
      const state = states[index]!;
      const opened = await open_run_job(jobs[index]!, exportFormats, shell);
      state.error = opened.error;
      if (opened.error !== null) return [];
      state.context = opened.context;
      state.slots = opened.templates.map(() => null);
      state.progress.total = opened.templates.length;
      state.progress.report("starting");
      return opened.templates;
    },
    async (index, template, position) => {
      const job = jobs[index]!;
      const state = states[index]!;
      const progress = state.progress;
      const pairId = render_pair_id(job, template.path);
      if (control.paused && !control.cancelled) {
        progress.report("paused", 0, template.name, template.path);
        await control.waitWhilePaused();
      }
      if (control.cancelled) {
        state.failures.push({ file: template.name, message: "cancelled" });
        progress.finish("cancelled", template.name, template.path);
        return;
      }
      if (handlers.isDropped?.(pairId)) {
        state.dropped += 1;
        progress.finish("deleted", template.name, template.path);
        return;
      }
      try {
        const output = await shell.renderPair(state.context!, template, (p, stage) => progress.report(stage, p, template.name, template.path));
        state.slots[position] = { id: pairId, template, output };
        handlers.onPreview?.({
          id: pairId,
          designId: job.designId,
          templateSetPath: job.selectedTemplateSetPath,
          templatePath: template.path,
          templateName: template.name,
          outputName: file_name_of(output.relativePath),
          previewUrl: output.previewUrl,
          outputUrl: result_url(output.output),
          width: output.width,
          height: output.height,
        });
        progress.finish("rendered", template.name, template.path);
      } catch (error) {
        const message = error_text(error);
        state.failures.push({ file: template.name, message });
        handlers.onItemFailed?.(pairId, message);
        progress.finish("failed", template.name, template.path);
      }
    },
  );
  // The writes keep template order, whatever order the previews finished in.
  for (const state of states) state.previews = state.slots.filter((p): p is StagedPreview => p !== null);

  if (control.cancelled) {
    for (const state of states) for (const preview of state.previews) release(preview.output);
    return finish_staged_results(jobs, states);
  }

  handlers.onStage?.("write");
  // A few writes are in flight at once (the backend flushes each to disk), never more than the
  // run's concurrency, while every item's outcome is still told in job and template order.
  const writesInFlight = Math.min(STAGED_WRITES_IN_FLIGHT, runners);
  const told: Array<Promise<() => void>> = [];
  // Files may take one name (designs or mockups that slug alike, or a name another one's
  // numbering reaches, as "front-2" after "front"): such writes go one after the other, so the
  // free name is taken in job order and the numbering does not depend on which flush ends first.
  const lastWriteOf = new Map<string, Promise<unknown>>();
  // The backend numbers a taken name "-2", "-3", ... (no leading zeros), so only such a suffix
  // can lead one name to another: "mockup-01" and "mockup-02" never meet and go side by side.
  const nameKey = (relativePath: string): string => relativePath.toLowerCase().replace(/(?:-(?:[2-9]|[1-9]\d+))+(\.[^./]*)?$/, "$1");
  // A write that fails for a reason every later file would meet too stops the writes at once.
  let stopped: string | null = null;
  const tell = async (): Promise<void> => (await told.shift()!)();
  const tellAll = async (): Promise<void> => {
    while (told.length > 0) await tell();
  };
  for (let index = 0; index < jobs.length; index++) {
    const job = jobs[index]!;
    const state = states[index]!;
    const progress = state.progress;
    for (const preview of state.previews) {
      if (handlers.isDropped?.(preview.id)) {
        release(preview.output);
        preview.output = null;
      }
    }
    progress.completed = 0;
    progress.total = state.previews.length;
    if (state.previews.length > 0) progress.report("writing");
    for (const preview of state.previews) {
      const name = preview.template.name;
      if (control.paused && !control.cancelled) {
        await tellAll();
        progress.report("paused", 0, name);
        await control.waitWhilePaused();
      }
      if (control.cancelled || stopped !== null) {
        release(preview.output);
        preview.output = null;
        told.push(
          Promise.resolve(() => {
            state.failures.push({ file: name, message: "cancelled" });
            progress.finish("cancelled", name);
          }),
        );
        continue;
      }
      // A pair dropped while an earlier file was being written is let go here, never written.
      if (preview.output === null || handlers.isDropped?.(preview.id)) {
        release(preview.output);
        preview.output = null;
        told.push(
          Promise.resolve(() => {
            state.dropped += 1;
            progress.finish("deleted", name);
          }),
        );
        continue;
      }
      handlers.onWriteStart?.(preview.id);
      const output = preview.output;
      preview.output = null;
      const key = nameKey(output.relativePath);
      const write = (lastWriteOf.get(key) ?? Promise.resolve())
        .then(() => {
          if (stopped !== null) throw new Error(stopped);
          return shell.writePair(state.context!, preview.template, output);
        })
        .catch((error: unknown) => {
          const sentence = error instanceof WriteFailure ? error.stopSentence : null;
          if (sentence !== null && stopped === null) {
            stopped = sentence;
            handlers.onStopped?.(sentence);
          }
          throw error;
        });
      lastWriteOf.set(key, write.catch(() => undefined));
      told.push(
        write.then(
          (outputPath) => () => {
            const record: RenderedFileRecord = {
              jobId: preview.id,
              designId: job.designId,
              templateSetPath: job.selectedTemplateSetPath,
              templatePath: preview.template.path,
              outputPath,
              width: output.width,
              height: output.height,
            };
            state.files.push(record);
            handlers.onWritten?.(record);
            progress.finish("written", name);
          },
          (error: unknown) => () => {
            const message = error_text(error);
            state.failures.push({ file: name, message });
            handlers.onItemFailed?.(preview.id, message);
            // A write that got through takes the output itself; one that failed may not have.
            release(output);
            progress.finish("written", name);
          },
        ),
      );
      while (told.length >= writesInFlight) await tell();
    }
  }
  await tellAll();
  return finish_staged_results(jobs, states);
}

function finish_staged_results(jobs: readonly RenderJob[], states: readonly StagedJobState[]): RenderJobResult[] {
  return jobs.map((job, index) => {
    const state = states[index]!;
    const success = state.files.length > 0 || (state.failures.length === 0 && state.error === null && state.dropped > 0);
    const result: RenderJobResult = { job, status: success ? "success" : "failed", files: state.files };
    if (!success) result.error = state.error ?? joinFailures(state.failures);
    if (state.failures.length > 0) result.fileErrors = state.failures;
    return result;
  });
}
