// "Delete all" and delete-selected for a wall, with the confirmation that names what goes.

import { Trash2 } from "lucide-react";
import { useState } from "react";
import type { DesktopAdapter } from "../services/adapter";
import { log_debug_event } from "../services/debugLog";
import { delete_library_file } from "./fileActions";
import { file_action_list, plural_noun, type FileKind } from "./fileKinds";
import {
  delete_all_tooltip,
  delete_selected_tooltip,
  run_section_delete,
  section_delete_failure_text,
  section_delete_texts,
  type DeleteScope,
  type SectionItem,
} from "./sectionDelete";
import { useDismissTooltipWhenOpen } from "../shell/kit/Tooltip";

export interface SectionDeleteConfig {
  adapter: DesktopAdapter;
  kind: FileKind;
  root: string;
  items: readonly SectionItem[];
  shownCount: number;
  selected: readonly SectionItem[];
  disabled?: boolean;
  compact?: boolean;
  onDone: (removed: SectionItem[], failed: { item: SectionItem; error: string }[]) => void;
  onError: (text: string) => void;
}

export function SectionDeleteControl(config: SectionDeleteConfig) {
  const { adapter, kind, root, items, shownCount, selected, disabled, compact, onDone, onError } = config;
  const [scope, setScope] = useState<DeleteScope | null>(null);
  const [deleting, setDeleting] = useState(false);
  if (!file_action_list(kind, adapter).some((a) => a.id === "delete")) return null;
  const plural = plural_noun(kind);
  const request = (next: DeleteScope) => {
    const count = next === "all" ? items.length : selected.length;
    log_debug_event("librarySection.delete.requested", { kind, scope: next, count });
    setScope(next);
  };
  const texts = scope ? section_delete_texts(kind, scope, items, shownCount, selected) : null;
  useDismissTooltipWhenOpen(texts !== null);
  const confirm = async () => {
    if (deleting || !scope) return;
    setDeleting(true);
    const targets = scope === "all" ? [...items] : [...selected];
    const outcome = await run_section_delete(targets, root, async (r, item) => {
      const result = await delete_library_file(adapter, r, kind, item);
      return result.status === "ok" ? { ok: true } : { ok: false, error: result.status === "failed" || result.status === "invalid" ? result.error : "" };
    });
    log_debug_event("librarySection.delete.finished", { kind, scope, removed: outcome.removed.length, failed: outcome.failed.length });
    setDeleting(false);
    setScope(null);
    if (outcome.failed.length) onError(section_delete_failure_text(outcome.failed));
    onDone(outcome.removed, outcome.failed);
  };
  return (
    <span className={`library-section-delete${compact ? " compact" : ""}`}>
      <button
        type="button"
        className="danger subtle"
        aria-label={`Delete all ${plural}`}
        data-tooltip={delete_all_tooltip(kind)}
        disabled={disabled || items.length === 0}
        onClick={() => request("all")}
      >
        Delete all
      </button>
      <button
        type="button"
        className="icon-button danger subtle"
        aria-label={`Delete selected ${plural}`}
        data-tooltip={delete_selected_tooltip(kind, selected.length)}
        disabled={disabled || selected.length === 0}
        onClick={() => request("selected")}
      >
        <Trash2 size={15} aria-hidden="true" />
      </button>
      {texts ? (
        <div className="modal-backdrop">
          <div
            className="library-import-modal library-section-delete-modal"
            role="dialog"
            aria-modal="true"
            aria-label={texts.title}
            aria-busy={deleting}
            onKeyDown={(e) => {
              if (e.key === "Escape" && !deleting) {
                e.stopPropagation();
                setScope(null);
              }
            }}
          >
            <h2>{texts.title}</h2>
            <p>{texts.text}</p>
            <ul className="library-delete-list" aria-label={`${plural} to delete`}>
              {texts.names.map((item) => (
                <li key={item.id} data-tooltip={item.path}>
                  {item.name}
                </li>
              ))}
              {texts.more ? <li className="library-delete-more">{texts.more}</li> : null}
            </ul>
            <p className="library-delete-warning">{texts.warning}</p>
            <div className="modal-actions">
              <button type="button" data-tooltip="Close without deleting anything" disabled={deleting} onClick={() => !deleting && setScope(null)}>
                Cancel
              </button>
              <button type="button" className="danger" data-tooltip={texts.confirmTooltip} disabled={deleting} onClick={() => void confirm()} autoFocus>
                <Trash2 size={15} aria-hidden="true" />
                {deleting ? "Deleting…" : "Delete"}
              </button>
            </div>
          </div>
        </div>
      ) : null}
    </span>
  );
}
