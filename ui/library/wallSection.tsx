// What the library walls share around their cards: selection over the shown and matching files,
// the items of section delete, the delete control wired to the selection, Refresh and the pager.

import { RefreshCw } from "lucide-react";
import { useCallback, useMemo, useState, type ComponentProps } from "react";
import type { DesktopAdapter } from "../services/adapter";
import { log_debug_event } from "../services/debugLog";
import type { CardClick } from "./Cards";
import type { FileKind } from "./fileKinds";
import { use_select_all_shortcut, use_selected, use_wall_selection, type WallSelectionHook } from "./hooks";
import { SectionDeleteControl } from "./SectionDeleteControl";
import type { SectionItem } from "./sectionDelete";
import type { WallSelection } from "./wallSelection";
import { LibrarySectionHeader, type SearchBoxProps } from "./WallKit";

export interface WallFileLike {
  path: string;
  name: string;
  root?: string;
}

export interface WallSectionState {
  selection: WallSelectionHook;
  /** Ref callback for the wall's section element (the root of its Ctrl+A shortcut). */
  setRoot: (el: HTMLElement | null) => void;
  onSelect: (path: string, event: CardClick) => void;
  items: SectionItem[];
}

/**
 * Selection over the shown files (Shift ranges) with every listed file as the valid set; Ctrl+A
 * selects every matching file, shown or not.
 */
export function use_wall_section<T extends WallFileLike>({
  entries,
  matching,
  visible,
  selectionModel,
  active,
}: {
  /** Every listed file (the valid keys and the section-delete items). */
  entries: readonly WallFileLike[];
  matching: readonly T[];
  visible: readonly T[];
  selectionModel: WallSelection;
  active: boolean;
}): WallSectionState {
  const visibleKeys = useMemo(() => visible.map((e) => e.path), [visible]);
  const validKeys = useMemo(() => entries.map((e) => e.path), [entries]);
  const selection = use_wall_selection(visibleKeys, validKeys, selectionModel);
  const [root, setRoot] = useState<HTMLElement | null>(null);
  const getRoot = useCallback(() => root, [root]);
  use_select_all_shortcut(getRoot, active, () => selection.selectAll(matching.map((e) => e.path)));
  const onSelect = useCallback(
    (path: string, e: CardClick) => selectionModel.select(path, { shift: e.shiftKey, ctrl: e.ctrlKey, meta: e.metaKey }),
    [selectionModel],
  );
  const items: SectionItem[] = useMemo(
    () => entries.map((e) => ({ id: e.path, name: e.name, path: e.path, ...(e.root ? { root: e.root } : {}) })),
    [entries],
  );
  return { selection, setRoot, onSelect, items };
}

/** Section delete of a wall: the removed files leave the selection, then the wall relists. */
export function WallSectionDelete({
  adapter,
  kind,
  root,
  wall,
  shownCount,
  selectionModel,
  disabled,
  debugEvent,
  relist,
  onError,
}: {
  adapter: DesktopAdapter;
  kind: FileKind;
  root: string;
  wall: Pick<WallSectionState, "items">;
  shownCount: number;
  selectionModel: WallSelection;
  disabled: boolean;
  debugEvent: string;
  relist: () => void;
  onError: (text: string) => void;
}) {
  // Subscribed here, not in the wall: a selection change re-renders this control, not every card.
  const selected = use_selected(selectionModel);
  const order = useMemo(() => new Map(wall.items.map((item, index) => [item.path, index])), [wall.items]);
  const selectedItems = useMemo(() => {
    const at: number[] = [];
    for (const path of selected) {
      const index = order.get(path);
      if (index !== undefined) at.push(index);
    }
    return at.sort((a, b) => a - b).map((index) => wall.items[index]!);
  }, [selected, order, wall.items]);
  return (
    <SectionDeleteControl
      adapter={adapter}
      kind={kind}
      root={root}
      items={wall.items}
      shownCount={shownCount}
      selected={selectedItems}
      disabled={disabled}
      onDone={(removed, failed) => {
        selectionModel.remove(removed.map((r) => r.path));
        log_debug_event(debugEvent, { removed: removed.length, failed: failed.length });
        relist();
      }}
      onError={onError}
    />
  );
}

export function WallRefreshButton({ label, tooltip, disabled, onClick }: { label: string; tooltip: string; disabled: boolean; onClick: () => void }) {
  return (
    <button type="button" className="icon-button" aria-label={label} data-tooltip={tooltip} disabled={disabled} onClick={onClick}>
      <RefreshCw size={16} aria-hidden="true" />
    </button>
  );
}

/** The wall's footer: how many are shown and, while more remain, "Show more". */
export function WallPager({ text, more, tooltip, onMore }: { text: string; more: boolean; tooltip: string; onMore: () => void }) {
  return (
    <div className="library-wall-pager">
      <span>{text}</span>
      {more ? (
        <button type="button" data-tooltip={tooltip} onClick={onMore}>
          Show more
        </button>
      ) : null}
    </div>
  );
}

/** A wall's header: title and count, its section delete (when given) and its search box (when given). */
export function WallHeader({
  remove,
  search,
  ...header
}: Omit<ComponentProps<typeof LibrarySectionHeader>, "deleteControl" | "search"> & {
  remove: ComponentProps<typeof WallSectionDelete> | null;
  search: (Omit<SearchBoxProps, "placeholder"> & { placeholder?: string }) | null;
}) {
  return (
    <LibrarySectionHeader
      {...header}
      deleteControl={remove ? <WallSectionDelete {...remove} /> : null}
      search={search ? { ...search, placeholder: search.placeholder ?? search.label } : null}
    />
  );
}
