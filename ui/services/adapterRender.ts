// Render runs: admission (one run per page at a time), the output root, the pool, and the
// page's preview registry. The direct run serves automation, the staged run the Generate page.

import { call_command, call_generated_listeners, type AdapterArea, type AdapterState, type StagedRunHandlers } from "./adapter";
import { read_effective_settings } from "./adapterSettings";
import { error_text, log_debug_event } from "./debugLog";
import { apply_export_dpi } from "./exportPresets";
import { RENDER_CONTROL, compute_render_concurrency, get_render_core_count } from "./renderConcurrency";
import {
  design_folder_output,
  list_job_templates,
  open_render_job,
  release_rendered_output,
  render_pair_count,
  render_template_pair,
  run_direct_render,
  run_staged_render,
  write_rendered_pair,
  type RenderJobOutput,
  run_lookups,
} from "./renderPipeline";
import type { ExportFormatPreset, RenderJob, RenderJobResult, RenderOutputTarget, RenderProgressEvent } from "./types";
import { handle_of_result_url, release_results } from "../workers/rendererClient";
import { output_root_sentence, write_failure_kind } from "./writeFailures";

export const ALREADY_RUNNING_MESSAGE = "A render is already running. Wait for it to finish.";
export const MISSING_OUTPUT_ROOT_MESSAGE = "Choose a default output root in Settings first.";

let renderRunActive = false;

interface RegisteredPreview {
  url: string;
  handle: string | null;
}
const renderPreviewRegistry = new Map<string, RegisteredPreview>();

export function is_render_run_active(): boolean {
  return renderRunActive;
}

/** Lets go of the given previews (all when none are given). */
export function release_render_previews(pairIds?: readonly string[]): void {
  const ids = pairIds ?? [...renderPreviewRegistry.keys()];
  const handles: string[] = [];
  for (const id of ids) {
    const preview = renderPreviewRegistry.get(id);
    if (!preview) continue;
    renderPreviewRegistry.delete(id);
    if (preview.handle) handles.push(preview.handle);
    else if (preview.url.startsWith("blob:")) URL.revokeObjectURL(preview.url);
  }
  void release_results(handles);
}

function jobSummary(jobs: readonly RenderJob[]) {
  return jobs.map((job) => ({
    designId: job.designId,
    primaryDesignPath: job.primaryDesignPath,
    selectedTemplateSetPath: job.selectedTemplateSetPath,
    placementInputs: job.placementInputs,
    exportFormatId: job.exportFormatId,
  }));
}

function completeEvent(results: readonly RenderJobResult[]) {
  log_debug_event("adapter.renderJobs.complete", {
    resultCount: results.length,
    successCount: results.filter((r) => r.status === "success").length,
    files: results.flatMap((r) => r.files.map((f) => f.outputPath)),
  });
}

function missingRoot(jobs: readonly RenderJob[]): RenderJobResult[] {
  log_debug_event("adapter.renderJobs.missingOutputRoot", { jobCount: jobs.length });
  return jobs.map((job) => ({ job, status: "failed", files: [], error: MISSING_OUTPUT_ROOT_MESSAGE }));
}

/** The folder of a path; with a subfolder, that subfolder of it. */
export function beside_design_folder(path: string, subfolder: string | null): string {
  const cut = Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\"));
  const folder = cut <= 0 ? path : path.slice(0, cut);
  if (subfolder === null || subfolder === "") return folder;
  const separator = path.includes("\\") && !path.includes("/") ? "\\" : "/";
  return `${folder}${separator}${subfolder}`;
}

/**
 * Refuses a run whose output root cannot take a file (read-only, no permission, not a folder)
 * before anything is rendered, with one sentence naming the folder.
 */
export async function check_output_root(outputRoot: string): Promise<void> {
  try {
    await call_command("probe_output_root", { outputRoot });
  } catch (error) {
    const raw = error_text(error);
    log_debug_event("adapter.renderJobs.outputRootRefused", { outputRoot, error: raw });
    throw new Error(output_root_sentence(outputRoot, write_failure_kind(raw), raw));
  }
}

function admit(jobCount: number): void {
  if (renderRunActive) {
    log_debug_event("adapter.renderJobs.alreadyRunning", { jobCount });
    throw new Error(ALREADY_RUNNING_MESSAGE);
  }
  renderRunActive = true;
}

/** The direct run; with a target it is `run_render_jobs` of the automation window. */
export async function run_render_jobs(
  state: AdapterState,
  jobs: RenderJob[],
  presets: ExportFormatPreset[],
  options: { onProgress?: (event: RenderProgressEvent) => void; output?: RenderOutputTarget } = {},
): Promise<RenderJobResult[]> {
  log_debug_event("adapter.renderJobs.start", { jobCount: jobs.length, output: options.output ?? null, jobs: jobSummary(jobs) });
  admit(jobs.length);
  let started = false;
  try {
    const settings = await read_effective_settings(state);
    const target = options.output;
    let root: string | null;
    if (target?.kind === "beside-design") root = null;
    else if (target?.kind === "root") root = target.root.trim() || settings.outputRoot;
    else root = settings.outputRoot;
    if (root === "") return missingRoot(jobs);
    started = true;
    RENDER_CONTROL.begin();
    const effective = apply_export_dpi(presets, settings.exportDpi);
    const shared = run_lookups();
    const outputOf = (job: RenderJob): RenderJobOutput =>
      target?.kind === "beside-design"
        ? { root: beside_design_folder(job.primaryDesignPath, target.subfolder), layout: "beside-design", remember: target.subfolder !== null }
        : design_folder_output(root!);
    const results = await run_direct_render({
      jobs,
      exportFormats: effective,
      control: RENDER_CONTROL,
      concurrency: compute_render_concurrency(settings.renderConcurrency, render_pair_count(jobs), await get_render_core_count()),
      shell: {
        listTemplates: list_job_templates,
        openJob: (job, preset) => open_render_job(job, preset, outputOf(job), settings.defaultAlignment, shared),
        writePair: (context, _template, output) => write_rendered_pair(context, output),
      },
      renderPair: (context, template, onProgress) => render_template_pair(context, template, onProgress, false),
      onProgress: options.onProgress,
      written: (record, outputRoot) => state.writtenRoots.set(record.outputPath, outputRoot),
    });
    completeEvent(results);
    return results;
  } finally {
    renderRunActive = false;
    if (started) call_generated_listeners();
  }
}

async function run_staged(
  state: AdapterState,
  jobs: RenderJob[],
  presets: ExportFormatPreset[],
  handlers: StagedRunHandlers = {},
): Promise<RenderJobResult[]> {
  log_debug_event("adapter.renderJobs.start", { jobCount: jobs.length, staged: true, jobs: jobSummary(jobs) });
  admit(jobs.length);
  let started = false;
  try {
    const settings = await read_effective_settings(state);
    if (settings.outputRoot === "") return missingRoot(jobs);
    await check_output_root(settings.outputRoot);
    if (handlers.append !== true) release_render_previews();
    started = true;
    RENDER_CONTROL.begin();
    const outputRoot = settings.outputRoot;
    const shared = run_lookups();
    const results = await run_staged_render({
      jobs,
      exportFormats: apply_export_dpi(presets, settings.exportDpi),
      control: RENDER_CONTROL,
      concurrency: compute_render_concurrency(settings.renderConcurrency, render_pair_count(jobs), await get_render_core_count()),
      shell: {
        listTemplates: list_job_templates,
        openJob: (job, preset) => open_render_job(job, preset, design_folder_output(outputRoot), settings.defaultAlignment, shared),
        renderPair: (context, template, onProgress) => render_template_pair(context, template, onProgress, true),
        writePair: (context, _template, output) => write_rendered_pair(context, output),
        releaseOutput: (output) => release_rendered_output(output, false),
      },
      handlers: {
        ...handlers,
        onPreview: (item) => {
          // A pair id seen again replaces its preview: the old one is let go, never leaked.
          if (renderPreviewRegistry.has(item.id)) release_render_previews([item.id]);
          renderPreviewRegistry.set(item.id, { url: item.previewUrl, handle: handle_of_result_url(item.previewUrl) });
          handlers.onPreview?.(item);
        },
        onWritten: (record) => {
          state.writtenRoots.set(record.outputPath, outputRoot);
          handlers.onWritten?.(record);
        },
      },
    });
    completeEvent(results);
    return results;
  } finally {
    renderRunActive = false;
    if (started) call_generated_listeners();
  }
}

function whileRunning(event: string, act: () => void): void {
  if (!renderRunActive) return;
  act();
  log_debug_event(event, {});
}

export const renderArea: AdapterArea = (state) => ({
  renderJobs: (jobs, exportFormats, onProgress) => run_render_jobs(state, jobs, exportFormats, { onProgress }),
  renderJobsStaged: (jobs, exportFormats, handlers) => run_staged(state, jobs, exportFormats, handlers),
  cancelRenderJobs: () => whileRunning("adapter.renderJobs.cancelRequested", () => RENDER_CONTROL.cancel()),
  pauseRenderJobs: () => whileRunning("adapter.renderJobs.pauseRequested", () => RENDER_CONTROL.pause()),
  resumeRenderJobs: () => whileRunning("adapter.renderJobs.resumeRequested", () => RENDER_CONTROL.resume()),
  releaseRenderPreviews: (ids) => release_render_previews(ids),
});
