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
} from "../workers/rendererClient";

/** Longest side of the preview the page shows of a staged render. */
export const RENDER_PREVIEW_MAX_SIZE = 1024;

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
async function design_input(path: string): Promise<DesignInput> {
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
): Promise<RenderJobContext> {
  const primaryDesign = await design_input(job.primaryDesignPath);
  const placementDesigns: Record<string, DesignInput> = {};
  for (const [id, path] of Object.entries(job.placementInputs ?? {})) {
    if (path !== "") placementDesigns[id] = await design_input(path);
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
  };
}

export async function build_render_template_input(
  context: RenderJobContext,
  template: RenderTemplate,
  preset: ExportFormatPreset,
): Promise<RenderTemplateInput> {
  // Damaged saved alignments fail the template here, before the engine renders anything.
  const saved = await RENDERER_CLIENT.readPlacementAlignments(template.path);
  return {
    templatePath: template.path,
    templateName: template.name,
    template: new FileRef(template.path, template.sizeBytes || undefined, template.sizeBytes ? template.modifiedMs : undefined),
    primaryDesignName: context.designName,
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
  const input = await build_render_template_input(context, template, preset);
  if (withPreview) input.previewMaxSize = RENDER_PREVIEW_MAX_SIZE;
  const rendered = await RENDERER_CLIENT.renderPsdTemplate(input, (message) => onProgress(message.percent, message.stage));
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

export async function write_rendered_pair(context: RenderJobContext, output: RenderedPairOutput): Promise<string> {
  if (context.rememberOutputRoot) await call_command("remember_generated_root", { outputRoot: context.outputRoot });
  const outputPath = await write_kept_rendered_file(context.outputRoot, output.relativePath, output.output.$handle);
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

  report(stage: string, inner = 0, currentFile?: string): void {
    if (!this.onProgress) return;
    const event: RenderProgressEvent = {
      designId: this.designId,
      completedFiles: this.completed,
      totalFiles: this.total,
      percent: progressPercent(this.completed, this.total, inner),
      stage,
    };
    if (currentFile !== undefined) event.currentFile = currentFile;
    this.onProgress(event);
  }

  /** Counts an item as finished and reports its outcome. */
  finish(stage: string, currentFile?: string): void {
    this.completed += 1;
    this.report(stage, 0, currentFile);
  }
}

function joinFailures(failures: readonly RenderFileError[]): string {
  return failures.length === 0 ? "No PSD files rendered." : failures.map((f) => `${f.file}: ${f.message}`).join("; ");
}

/** The direct shape: renders and writes each template of one job; never throws. */
export async function render_single_job(
  job: RenderJob,
  presets: readonly ExportFormatPreset[],
  output: RenderJobOutput,
  defaultAlignment: string,
  control: RenderControl,
  onProgress?: (event: RenderProgressEvent) => void,
  written?: (record: RenderedFileRecord, outputRoot: string) => void,
): Promise<RenderJobResult> {
  log_debug_event("adapter.renderSingleJob.start", {
    designId: job.designId,
    templateSetPath: job.selectedTemplateSetPath,
    exportFormatId: job.exportFormatId,
  });
  const preset = find_job_export_format(job, presets);
  if (!preset) {
    log_debug_event("adapter.renderSingleJob.missingExportFormat", { designId: job.designId });
    return { job, status: "failed", files: [], error: "Export format is missing." };
  }
  const problem = export_format_problem(preset);
  if (problem) return { job, status: "failed", files: [], error: problem };
  let templates: RenderTemplate[];
  let context: RenderJobContext;
  try {
    templates = await list_job_templates(job);
    context = await open_render_job(job, preset, output, defaultAlignment);
  } catch (error) {
    const message = error_text(error);
    log_debug_event("adapter.renderSingleJob.failure", { designId: job.designId, error: message });
    return { job, status: "failed", files: [], error: message };
  }
  const progress = new JobProgress(job.designId, onProgress);
  progress.total = templates.length;
  progress.report("starting");
  const files: RenderedFileRecord[] = [];
  const failures: RenderFileError[] = [];
  for (const template of templates) {
    if (control.paused && !control.cancelled) {
      progress.report("paused", 0, template.name);
      await control.waitWhilePaused();
    }
    if (control.cancelled) {
      failures.push({ file: template.name, message: "cancelled" });
      progress.finish("cancelled", template.name);
      continue;
    }
    try {
      const pair = await render_template_pair(context, template, (p, stage) => progress.report(stage, p, template.name), false);
      let outputPath: string;
      try {
        outputPath = await write_rendered_pair(context, pair);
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
      files.push(record);
      written?.(record, context.outputRoot);
      progress.finish("rendered", template.name);
    } catch (error) {
      const message = error_text(error);
      log_debug_event("adapter.renderSingleJob.fileFailed", { designId: job.designId, templatePath: template.path, error: message });
      failures.push({ file: template.name, message });
      progress.finish("failed", template.name);
    }
  }
  const status = files.length > 0 ? "success" : "failed";
  log_debug_event("adapter.renderSingleJob.complete", { designId: job.designId, status, fileCount: files.length });
  const result: RenderJobResult = { job, status, files };
  if (status === "failed") result.error = joinFailures(failures);
  if (failures.length > 0) result.fileErrors = failures;
  return result;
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

interface StagedJobState {
  context: RenderJobContext | null;
  files: RenderedFileRecord[];
  failures: RenderFileError[];
  dropped: number;
  error: string | null;
  previews: Array<{ id: string; template: RenderTemplate; output: RenderedPairOutput | null }>;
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
  const runners = Math.max(1, Math.min(run.concurrency ?? 1, Math.max(1, jobs.length)));
  const states: StagedJobState[] = jobs.map((job) => ({
    context: null,
    files: [],
    failures: [],
    dropped: 0,
    error: null,
    previews: [],
    progress: new JobProgress(job.designId, handlers.onProgress),
  }));
  const release = (output: RenderedPairOutput | null): void => {
    if (output) shell.releaseOutput?.(output);
  };

  handlers.onStage?.("preview");
  await run_index_pool(jobs.length, runners, async (index) => {
    const job = jobs[index]!;
    const state = states[index]!;
    const preset = find_job_export_format(job, exportFormats);
    if (!preset) {
      state.error = "Export format is missing.";
      return;
    }
    state.error = export_format_problem(preset);
    if (state.error) return;
    let templates: RenderTemplate[];
    try {
      templates = await shell.listTemplates(job);
      state.context = await shell.openJob(job, preset);
    } catch (error) {
      state.error = error_text(error);
      return;
    }
    const progress = state.progress;
    progress.total = templates.length;
    progress.report("starting");
    for (const template of templates) {
      const pairId = render_pair_id(job, template.path);
      if (control.paused && !control.cancelled) {
        progress.report("paused", 0, template.name);
        await control.waitWhilePaused();
      }
      if (control.cancelled) {
        state.failures.push({ file: template.name, message: "cancelled" });
        progress.finish("cancelled", template.name);
        continue;
      }
      if (handlers.isDropped?.(pairId)) {
        state.dropped += 1;
        progress.finish("deleted", template.name);
        continue;
      }
      try {
        const output = await shell.renderPair(state.context, template, (p, stage) => progress.report(stage, p, template.name));
        state.previews.push({ id: pairId, template, output });
        handlers.onPreview?.({
          id: pairId,
          designId: job.designId,
          templateSetPath: job.selectedTemplateSetPath,
          templatePath: template.path,
          templateName: template.name,
          outputName: file_name_of(output.relativePath),
          previewUrl: output.previewUrl,
          width: output.width,
          height: output.height,
        });
        progress.finish("rendered", template.name);
      } catch (error) {
        const message = error_text(error);
        state.failures.push({ file: template.name, message });
        handlers.onItemFailed?.(pairId, message);
        progress.finish("failed", template.name);
      }
    }
  });

  if (control.cancelled) {
    for (const state of states) for (const preview of state.previews) release(preview.output);
    return finish_staged_results(jobs, states);
  }

  handlers.onStage?.("write");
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
        progress.report("paused", 0, name);
        await control.waitWhilePaused();
      }
      if (control.cancelled) {
        release(preview.output);
        preview.output = null;
        state.failures.push({ file: name, message: "cancelled" });
        progress.finish("cancelled", name);
        continue;
      }
      // A pair dropped while an earlier file was being written is let go here, never written.
      if (preview.output === null || handlers.isDropped?.(preview.id)) {
        release(preview.output);
        preview.output = null;
        state.dropped += 1;
        progress.finish("deleted", name);
        continue;
      }
      handlers.onWriteStart?.(preview.id);
      const output = preview.output;
      try {
        const outputPath = await shell.writePair(state.context!, preview.template, output);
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
      } catch (error) {
        const message = error_text(error);
        state.failures.push({ file: name, message });
        handlers.onItemFailed?.(preview.id, message);
      }
      release(output);
      preview.output = null;
      progress.finish("written", name);
    }
  }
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
