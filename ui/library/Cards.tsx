// The cards of the four walls. Each is an article keyed for the marquee by its path, selects on
// click, renames on double-click (designs and mockups), deletes with Delete/Backspace and opens
// its actions menu on right-click.

import { ImageOff } from "lucide-react";
import { memo, useRef, useState, type CSSProperties, type MouseEvent as ReactMouseEvent, type ReactNode } from "react";
import type { DesktopAdapter } from "../services/adapter";
import { log_debug_event } from "../services/debugLog";
import type { PixelSize } from "../services/designPixelSize";
import type { PsdThumbnailState } from "../services/psdThumbnails";
import { CardActionCorners, CardName, handle_card_delete_key, type FileActionsHandle } from "./FileActionsMenu";
import { rename_library_file, type FileMutation } from "./fileActions";
import { file_tooltip_text, format_file_size, type FileKind } from "./fileKinds";
import { collection_card_label, mockup_status_caption, type WallScan } from "./wallModels";
import { DesignThumb, FailedThumb } from "../shell/kit/DesignThumb";
import { PsdThumbnail } from "./WallKit";
import { use_is_selected } from "./hooks";
import { is_interactive_target, type WallSelection } from "./wallSelection";

export interface CardClick {
  target: EventTarget | null;
  shiftKey: boolean;
  ctrlKey: boolean;
  metaKey: boolean;
}

export interface CardCommon {
  adapter: DesktopAdapter;
  root: string;
  path: string;
  name: string;
  /** The wall's selection: the card follows its own key in it. */
  selection: WallSelection;
  busy: boolean;
  onSelect: (path: string, event: CardClick) => void;
  onMutated: (mutation: FileMutation) => void;
  onError: (text: string) => void;
}

/**
 * Walls build each card's `common` afresh on every render; comparing it field by field lets a
 * wall render re-render only the cards whose own props changed.
 */
export function same_card_props<P extends { common: CardCommon }>(a: Readonly<P>, b: Readonly<P>): boolean {
  const keys = new Set([...Object.keys(a), ...Object.keys(b)]) as Set<keyof P>;
  for (const key of keys) {
    if (key === "common") {
      const x = a.common as unknown as Record<string, unknown>;
      const y = b.common as unknown as Record<string, unknown>;
      for (const field of new Set([...Object.keys(x), ...Object.keys(y)])) if (!Object.is(x[field], y[field])) return false;
    } else if (!Object.is(a[key], b[key])) return false;
  }
  return true;
}

function CardShell({
  kind,
  className,
  common,
  style,
  extraAttrs,
  renameable,
  onPointerDown,
  consumeClick,
  children,
}: {
  kind: FileKind;
  className: string;
  common: CardCommon;
  style?: CSSProperties;
  extraAttrs?: Record<string, string>;
  renameable: boolean;
  onPointerDown?: (event: React.PointerEvent<HTMLElement>) => void;
  consumeClick?: () => boolean;
  children: (parts: { menuRef: React.RefObject<FileActionsHandle | null>; name: ReactNode; startRename: () => void }) => ReactNode;
}) {
  const { adapter, root, path, name, busy } = common;
  const selected = use_is_selected(common.selection, path);
  const menuRef = useRef<FileActionsHandle | null>(null);
  const [editing, setEditing] = useState(false);
  const startRename = () => {
    if (!renameable || busy) return;
    log_debug_event("mockupActions.renameRequested", { path, via: "doubleClick" });
    setEditing(true);
  };
  const nameNode = renameable ? (
    <CardName
      name={name}
      kind={kind}
      editing={editing}
      onStartEdit={startRename}
      onCancel={() => setEditing(false)}
      onRename={async (typed) => {
        const outcome = await rename_library_file(adapter, root, kind, { path, name }, typed);
        if (outcome.status === "invalid") return outcome.error;
        setEditing(false);
        if (outcome.status === "failed") common.onError(outcome.error);
        else common.onMutated(outcome.mutation);
        return null;
      }}
    />
  ) : (
    <strong className="mockup-card-name">{name}</strong>
  );
  return (
    <article
      className={`mockup-card library-mockup-card ${className}${selected ? " selected" : ""}`}
      tabIndex={0}
      aria-label={name}
      data-tooltip={file_tooltip_text(name, path)}
      data-selected={selected ? "true" : "false"}
      data-marquee-key={path}
      style={style}
      {...extraAttrs}
      onPointerDown={onPointerDown}
      onDragStart={(e) => e.preventDefault()}
      onClick={(e: ReactMouseEvent) => {
        if (consumeClick?.()) return;
        if (is_interactive_target(e.target) || editing) return;
        common.onSelect(path, e);
      }}
      onDoubleClick={(e) => {
        if (is_interactive_target(e.target)) return;
        startRename();
      }}
      onKeyDown={(e) => {
        if (editing) return;
        handle_card_delete_key(e, kind, adapter, busy, menuRef.current);
      }}
      onContextMenu={(e) => menuRef.current?.openContextMenu(e)}
    >
      {children({ menuRef, name: nameNode, startRename })}
    </article>
  );
}

export interface CardCollectionMark {
  id: string;
  name: string;
  color: string;
}

export const MockupCard = memo(function MockupCard({
  common,
  scan,
  thumbnail,
  collections,
  highlightColor,
  onCollectionPointerDown,
  consumeClick,
}: {
  common: CardCommon;
  scan: WallScan | null;
  thumbnail: PsdThumbnailState | undefined;
  collections: readonly CardCollectionMark[];
  highlightColor: string | null;
  onCollectionPointerDown?: (path: string, event: React.PointerEvent<HTMLElement>) => void;
  consumeClick?: () => boolean;
}) {
  const unsupported = scan?.status === "unsupported";
  const caption = mockup_status_caption(scan);
  const names = collections.map((c) => c.name);
  return (
    <CardShell
      kind="mockup"
      className={`${unsupported ? "unsupported" : ""}${highlightColor ? " collection-highlighted" : ""}`}
      common={common}
      renameable
      style={highlightColor ? ({ "--collection-color": highlightColor } as CSSProperties) : undefined}
      extraAttrs={{ "data-collection-highlighted": highlightColor ? "true" : "false" }}
      onPointerDown={onCollectionPointerDown ? (e) => onCollectionPointerDown(common.path, e) : undefined}
      consumeClick={consumeClick}
    >
      {({ menuRef, name, startRename }) => (
        <>
          <div className="mockup-card-thumb">
            <PsdThumbnail state={thumbnail} name={common.name} />
            {unsupported ? <span className="mockup-card-badge">Unsupported</span> : null}
          </div>
          <CommonCorners common={common} kind="mockup" menuRef={menuRef} onRenameRequested={startRename} />
          {collections.length > 0 ? (
            <div
              className="library-card-collections"
              data-testid="library-card-collections"
              role="img"
              aria-label={collection_card_label(names)}
              data-tooltip={`Collections : ${names.join(", ")}`}
            >
              {collections.map((c) => (
                <span
                  key={c.id}
                  className="library-card-collection-dot"
                  data-testid="library-card-collection-dot"
                  data-collection-id={c.id}
                  style={{ background: c.color }}
                />
              ))}
            </div>
          ) : null}
          <div className="mockup-card-body">
            {name}
            <span className={`mockup-card-caption${unsupported ? " unsupported" : ""}`} data-tooltip={unsupported ? caption : undefined}>
              {caption}
            </span>
            {thumbnail?.status === "error" ? (
              <span className="mockup-card-caption failed" data-tooltip={thumbnail.message}>
                Preview failed: {thumbnail.message}
              </span>
            ) : null}
          </div>
        </>
      )}
    </CardShell>
  );
}, same_card_props);

export const DesignCard = memo(function DesignCard({ common, sizeBytes, unreadable }: { common: CardCommon; sizeBytes: number; unreadable?: string }) {
  const [natural, setNatural] = useState<PixelSize | null>(null);
  const src = common.adapter.previewUrlForPath?.(common.path) ?? "";
  return (
    <CardShell kind="design" className="design-library-card" common={common} renameable>
      {({ menuRef, name, startRename }) => (
        <>
          <div className="mockup-card-thumb">
            {unreadable ? (
              <FailedThumb label={`${common.name} is not a readable image`} iconSize={28} />
            ) : (
              // the small copy: print-size designs redrawn from full size made every repaint of the wall
              // slow; asked for as soon as the card is drawn, so the whole page fills without scrolling
              <DesignThumb
                src={src}
                name={common.name}
                iconSize={28}
                eager
                onSize={(width, height) => setNatural((n) => (n && n.width === width && n.height === height ? n : { width, height }))}
              />
            )}
          </div>
          <CommonCorners common={common} kind="design" menuRef={menuRef} onRenameRequested={startRename} />
          <div className="mockup-card-body">
            {name}
            {unreadable ? (
              <span className="mockup-card-caption unsupported" data-testid="design-unreadable" data-tooltip={unreadable}>
                Unreadable · {format_file_size(sizeBytes)}
              </span>
            ) : (
              <span className="mockup-card-caption">
                {natural ? `${natural.width} × ${natural.height} · ` : ""}
                {format_file_size(sizeBytes)}
              </span>
            )}
          </div>
        </>
      )}
    </CardShell>
  );
}, same_card_props);

/** The card's action corners, wired to the card's shared props; the menu's Rename starts the card's own field. */
function CommonCorners({
  common,
  kind,
  menuRef,
  onRenameRequested,
}: {
  common: CardCommon;
  kind: Parameters<typeof CardActionCorners>[0]["kind"];
  menuRef: Parameters<typeof CardActionCorners>[0]["menuRef"];
  onRenameRequested?: () => void;
}) {
  return (
    <CardActionCorners
      adapter={common.adapter}
      root={common.root}
      kind={kind}
      file={{ path: common.path, name: common.name }}
      busy={common.busy}
      onMutated={common.onMutated}
      onError={common.onError}
      menuRef={menuRef}
      onRenameRequested={onRenameRequested}
    />
  );
}

function ImageBody({ common, unavailable, failed, setFailed }: { common: CardCommon; unavailable: string; failed: boolean; setFailed: (v: boolean) => void }) {
  const src = common.adapter.previewUrlForPath?.(common.path) ?? "";
  return failed || !src ? (
    <div className="mockup-thumb-placeholder failed" role="img" aria-label={`${common.name} preview ${unavailable}`}>
      <ImageOff size={28} aria-hidden="true" />
    </div>
  ) : (
    <img
      className="mockup-thumb"
      src={src}
      alt={`${common.name} preview`}
      loading="lazy"
      decoding="async"
      draggable={false}
      onError={() => setFailed(true)}
    />
  );
}

export const MockupImageCard = memo(function MockupImageCard({ common, folder }: { common: CardCommon; folder: string }) {
  const [failed, setFailed] = useState(false);
  return (
    <CardShell kind="mockup-image" className="mockup-image-library-card" common={common} renameable={false}>
      {({ menuRef, name }) => (
        <>
          <div className="mockup-card-thumb">
            <ImageBody common={common} unavailable="unavailable" failed={failed} setFailed={setFailed} />
          </div>
          <CommonCorners common={common} kind="mockup-image" menuRef={menuRef} />
          <div className="mockup-card-body">
            {name}
            <span className="mockup-card-caption">{folder}</span>
            {failed ? <span className="mockup-card-caption failed">Image unavailable. Refresh to re-read the folder.</span> : null}
          </div>
        </>
      )}
    </CardShell>
  );
}, same_card_props);

export const GeneratedFileCard = memo(function GeneratedFileCard({
  common,
  folder,
  onPreview,
}: {
  common: CardCommon;
  folder: string;
  onPreview: (path: string) => void;
}) {
  const [failed, setFailed] = useState(false);
  return (
    <CardShell kind="generated" className="generated-library-card" common={common} renameable={false}>
      {({ menuRef }) => (
        <>
          <button
            type="button"
            className="generated-preview-button"
            aria-label={`Preview ${common.name}`}
            data-tooltip={file_tooltip_text(common.name, common.path)}
            onClick={(e) => {
              e.stopPropagation();
              if (e.ctrlKey || e.metaKey || e.shiftKey) {
                common.onSelect(common.path, { target: null, shiftKey: e.shiftKey, ctrlKey: e.ctrlKey, metaKey: e.metaKey });
                return;
              }
              onPreview(common.path);
            }}
          >
            <div className="mockup-card-thumb">
              <ImageBody common={common} unavailable="unavailable" failed={failed} setFailed={setFailed} />
            </div>
            <span className="mockup-card-body">
              <strong className="mockup-card-name">{common.name}</strong>
              <span className="mockup-card-caption">{folder || common.root}</span>
            </span>
          </button>
          <CommonCorners common={common} kind="generated" menuRef={menuRef} />
          {failed ? <span className="mockup-card-caption failed">File unavailable. Refresh to check its folder.</span> : null}
        </>
      )}
    </CardShell>
  );
}, same_card_props);
