// The report of one import of outside files: progress while copying, then the summary.

import { Loader2 } from "lucide-react";
import type { LibraryImportState } from "../services/libraryImport";
import { import_summary_text } from "../services/libraryImport";
import { library_target_folder_name } from "../services/libraryRoots";
import { format_file_size } from "./fileKinds";
import { useDismissTooltipWhenOpen } from "../shell/kit/Tooltip";

export function import_progress_percent(state: LibraryImportState): number {
  return Math.round((state.processed * 100) / Math.max(1, state.items.length));
}

export function import_title(state: LibraryImportState): string {
  if (state.phase === "importing") return "Adding to library";
  return state.phase === "complete" ? "Added to library" : "Finished with errors";
}

export function ImportReportModal({ state, note, onClose }: { state: LibraryImportState; note?: string | null; onClose: () => void }) {
  const importing = state.phase === "importing";
  const current = state.currentIndex !== null ? state.items[state.currentIndex] : undefined;
  const percent = import_progress_percent(state);
  useDismissTooltipWhenOpen();
  return (
    <div className="modal-backdrop">
      <div className="library-import-modal" role="dialog" aria-modal="true" aria-label="Add to library">
        <div className="import-modal-heading">
          {importing ? <Loader2 className="spin" size={20} aria-label="Import in progress" /> : null}
          <div>
            <h2>{import_title(state)}</h2>
            <p className="import-modal-count">
              {importing
                ? `${state.processed} of ${state.items.length} files copied.`
                : import_summary_text({
                    added: state.added,
                    failed: state.errors.length,
                    skipped: state.skipped.length,
                    unreadable: state.unreadable,
                  })}
            </p>
            {!importing && note ? (
              <p className="import-modal-note" data-testid="library-import-note">
                {note}
              </p>
            ) : null}
          </div>
        </div>
        <progress max={100} value={percent} aria-label="Import progress" data-tooltip="How much of this import has finished" />
        {importing && current ? (
          <div className="import-modal-current">
            <strong>{current.name}</strong>
            <span>{format_file_size(current.sizeBytes)}</span>
            <span className="import-modal-target">
              Adding to {library_target_folder_name(current.library)}/{current.destinationSetName}
            </span>
          </div>
        ) : null}
        {state.errors.length ? (
          <ul className="import-modal-list failed" aria-label="Files that failed">
            {state.errors.map((text, i) => (
              <li key={i}>{text}</li>
            ))}
          </ul>
        ) : null}
        {!importing && state.unreadable.length ? (
          <ul className="import-modal-list failed" aria-label="Files that are not readable images" data-testid="library-import-unreadable">
            {state.unreadable.map((u, i) => (
              <li key={i}>
                {u.name}: {u.reason}
              </li>
            ))}
          </ul>
        ) : null}
        {state.skipped.length ? (
          <ul className="import-modal-list" aria-label="Files skipped">
            {state.skipped.map((text, i) => (
              <li key={i}>{text}</li>
            ))}
          </ul>
        ) : null}
        {!importing ? (
          <div className="modal-actions">
            <button type="button" className="primary" data-tooltip="Close this import report" onClick={onClose} autoFocus>
              Close
            </button>
          </div>
        ) : null}
      </div>
    </div>
  );
}
