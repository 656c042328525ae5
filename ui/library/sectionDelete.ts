// Section delete: the confirmation's texts and the one-after-another deletion.

import { file_kind_info, plural_noun } from "./fileKinds";

export type DeleteScope = "all" | "selected";

export interface SectionItem {
  id: string;
  name: string;
  path: string;
  root?: string;
}

export interface SectionDeleteTexts {
  title: string;
  text: string;
  names: SectionItem[];
  more: string;
  warning: string;
  confirmTooltip: string;
}

const LISTED = 8;

export function section_delete_texts(
  kind: string,
  scope: DeleteScope,
  items: readonly SectionItem[],
  shownCount: number,
  selected: readonly SectionItem[],
): SectionDeleteTexts {
  const noun = file_kind_info(kind).noun;
  const plural = plural_noun(kind);
  const targets = scope === "all" ? items : selected;
  const count = targets.length;
  let title: string;
  let text: string;
  if (scope === "all") {
    title = count === 1 ? `Delete the only ${noun}?` : `Delete all ${count} ${plural}?`;
    const hidden = items.length - shownCount;
    text =
      hidden > 0
        ? `Every ${noun} in this section, including the ${hidden} hidden by your search or filters.`
        : `Every ${noun} in this section.`;
  } else {
    title = `Delete ${count} ${count === 1 ? noun : plural}?`;
    text = `The ${count === 1 ? noun : plural} you selected.`;
  }
  return {
    title,
    text,
    names: targets.slice(0, LISTED),
    more: count > LISTED ? `…and ${count - LISTED} more` : "",
    warning: `${count}${count === 1 ? " file" : " files"} will be deleted from your computer. It cannot be undone.`,
    confirmTooltip: `Delete ${count === 1 ? "this file" : "these files"} — this cannot be undone`,
  };
}

export function delete_all_tooltip(kind: string): string {
  return `Delete every ${file_kind_info(kind).noun} in this section from your computer — this cannot be undone`;
}

export function delete_selected_tooltip(kind: string, count: number): string {
  const info = file_kind_info(kind);
  if (count > 0) {
    return `Delete the ${count} selected ${count === 1 ? info.noun : plural_noun(kind)} from your computer — this cannot be undone`;
  }
  return `Select ${plural_noun(kind)} first, then delete them here`;
}

export interface SectionDeleteOutcome {
  removed: SectionItem[];
  failed: { item: SectionItem; error: string }[];
}

/** Deletes one file after another (never two at once); one failure does not stop the rest. */
export async function run_section_delete(
  targets: readonly SectionItem[],
  root: string,
  deleteOne: (root: string, item: SectionItem) => Promise<{ ok: true } | { ok: false; error: string }>,
): Promise<SectionDeleteOutcome> {
  const outcome: SectionDeleteOutcome = { removed: [], failed: [] };
  for (const item of targets) {
    const result = await deleteOne(item.root ?? root, item);
    if (result.ok) outcome.removed.push(item);
    else outcome.failed.push({ item, error: result.error });
  }
  return outcome;
}

export function section_delete_failure_text(failed: readonly { error: string }[]): string {
  const first = failed[0];
  if (!first) return "";
  return failed.length > 1 ? `${first.error} (and ${failed.length - 1} more)` : first.error;
}
