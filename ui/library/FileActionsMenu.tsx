// The actions menu of one file (open, reveal, Photopea, rename, duplicate, delete), its rename
// form and delete confirmation, the card corner controls, the inline rename and the Delete key.

import {
  Copy,
  ExternalLink,
  FolderSearch,
  MoreHorizontal,
  PencilLine,
  Trash2,
  Image as ImageIcon,
} from "lucide-react";
import {
  useCallback,
  useEffect,
  useImperativeHandle,
  useLayoutEffect,
  useMemo,
  useRef,
  useState,
  type MouseEvent as ReactMouseEvent,
  type KeyboardEvent as ReactKeyboardEvent,
  type ReactNode,
  type Ref,
} from "react";
import { createPortal } from "react-dom";
import type { DesktopAdapter } from "../services/adapter";
import { error_text, log_debug_event } from "../services/debugLog";
import {
  file_action_list,
  file_kind_info,
  file_name_extension,
  file_name_stem,
  validate_new_file_name,
  type FileActionId,
  type FileKind,
} from "./fileKinds";
import {
  can_hand_to_external_editor,
  delete_library_file,
  duplicate_library_file,
  open_in_photopea,
  rename_library_file,
  type FileMutation,
  type LibraryFileRef,
} from "./fileActions";
import { ActionList, move_action_list_focus, type MenuAction } from "../shell/kit/ActionList";
import { is_editable_target, point_rect, position_popover, type PopupPlacement, type RectLike } from "../shell/kit/placement";

export interface LeadingAction {
  id: string;
  label: string;
  hint: string;
  icon?: ReactNode;
  /** Shown but not offered, its hint saying why. */
  disabled?: boolean;
  onSelect: () => void;
}

export interface FileActionsHandle {
  startDelete: () => void;
  openContextMenu: (event: { clientX: number; clientY: number; target: EventTarget | null; preventDefault: () => void }) => void;
}

type Mode = "closed" | "menu" | "rename" | "delete";

const ICONS: Record<FileActionId, ReactNode> = {
  open: <ExternalLink size={16} aria-hidden="true" />,
  reveal: <FolderSearch size={16} aria-hidden="true" />,
  photopea: <ImageIcon size={16} aria-hidden="true" />,
  rename: <PencilLine size={16} aria-hidden="true" />,
  duplicate: <Copy size={16} aria-hidden="true" />,
  delete: <Trash2 size={16} aria-hidden="true" />,
};

function portal_host(from: Element | null): Element {
  return from?.closest(".editor-shell") ?? document.body;
}

/** Against the pointer: top-left corner at the point; against the trigger: right edges aligned. */
function place_panel(panel: HTMLElement, anchor: RectLike, atPointer: boolean): PopupPlacement {
  const box = panel.getBoundingClientRect();
  return position_popover(
    anchor,
    { width: box.width, height: box.height },
    { width: window.innerWidth, height: window.innerHeight },
    atPointer ? { align: "start", gap: 0 } : { align: "end" },
  );
}

export function FileActionsMenu({
  adapter,
  root,
  kind,
  file,
  disabled = false,
  onMutated,
  onError,
  triggerLabel,
  onRenameRequested,
  leadingActions = [],
  showTrigger = true,
  ref,
}: {
  adapter: DesktopAdapter;
  root: string;
  kind: FileKind;
  file: LibraryFileRef;
  disabled?: boolean;
  onMutated: (mutation: FileMutation) => void;
  onError: (text: string) => void;
  triggerLabel?: string;
  onRenameRequested?: () => void;
  leadingActions?: readonly LeadingAction[];
  showTrigger?: boolean;
  ref?: Ref<FileActionsHandle>;
}) {
  const info = file_kind_info(kind);
  const actions = file_action_list(kind, adapter).filter((a) => a.id !== "photopea" || can_hand_to_external_editor(adapter));
  const [mode, setMode] = useState<Mode>("closed");
  const [pointer, setPointer] = useState<{ x: number; y: number } | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const [draft, setDraft] = useState("");
  const [position, setPosition] = useState<PopupPlacement | null>(null);
  const trigger = useRef<HTMLButtonElement | HTMLSpanElement | null>(null);
  const panel = useRef<HTMLDivElement | null>(null);
  const input = useRef<HTMLInputElement | null>(null);
  const offered = actions.length > 0 || leadingActions.length > 0;
  const canDelete = actions.some((a) => a.id === "delete");

  const close = useCallback((restoreFocus: boolean) => {
    setMode("closed");
    setPointer(null);
    setError("");
    setPosition(null);
    if (restoreFocus) (trigger.current as HTMLElement | null)?.focus?.();
  }, []);

  useImperativeHandle(
    ref,
    () => ({
      startDelete: () => {
        if (!canDelete || disabled) return;
        log_debug_event("mockupActions.deleteRequested", { path: file.path });
        setPointer(null);
        setError("");
        setMode("delete");
      },
      openContextMenu: (event) => {
        if (!offered || disabled || is_editable_target(event.target)) return;
        if (panel.current && event.target instanceof Node && panel.current.contains(event.target)) return;
        event.preventDefault();
        log_debug_event("mockupActions.contextMenu", {
          path: file.path,
          x: event.clientX,
          y: event.clientY,
          actions: [...leadingActions.map((a) => a.id), ...actions.map((a) => a.id)],
        });
        setPointer({ x: event.clientX, y: event.clientY });
        setError("");
        setMode("menu");
      },
    }),
    [actions, canDelete, disabled, file.path, leadingActions, offered],
  );

  useLayoutEffect(() => {
    if (mode === "closed" || !panel.current) return;
    const update = () => {
      if (!panel.current) return;
      const anchor = pointer ? point_rect(pointer.x, pointer.y) : (trigger.current?.getBoundingClientRect() ?? point_rect(0, 0));
      setPosition(place_panel(panel.current, anchor, pointer !== null));
    };
    update();
    window.addEventListener("resize", update);
    window.addEventListener("scroll", update, true);
    return () => {
      window.removeEventListener("resize", update);
      window.removeEventListener("scroll", update, true);
    };
  }, [mode, pointer]);

  // The panel stays hidden until placed, and a hidden element cannot take the focus.
  const placed = position !== null;
  useEffect(() => {
    if (mode === "closed" || !placed) return;
    if (mode === "rename") {
      input.current?.focus();
      input.current?.select();
    } else panel.current?.focus();
  }, [mode, placed]);

  useEffect(() => {
    if (mode === "closed") return;
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== "Escape") return;
      event.preventDefault();
      event.stopPropagation();
      close(true);
    };
    const onPress = (event: MouseEvent) => {
      const t = event.target as Node;
      if (panel.current?.contains(t) || trigger.current?.contains(t)) return;
      close(false);
    };
    document.addEventListener("keydown", onKey, true);
    document.addEventListener("mousedown", onPress, true);
    return () => {
      document.removeEventListener("keydown", onKey, true);
      document.removeEventListener("mousedown", onPress, true);
    };
  }, [mode, close]);

  if (!offered) return null;

  const runAction = async (id: FileActionId) => {
    log_debug_event("mockupActions.selected", { action: id, path: file.path });
    if (id === "rename") {
      if (onRenameRequested) {
        close(false);
        onRenameRequested();
        return;
      }
      setDraft(file_name_stem(file.name, kind));
      setError("");
      setMode("rename");
      return;
    }
    if (id === "delete") {
      log_debug_event("mockupActions.deleteRequested", { path: file.path });
      setMode("delete");
      return;
    }
    setBusy(true);
    const prefix =
      id === "open"
        ? `Could not open the ${info.noun}`
        : id === "reveal"
          ? `Could not show the ${info.noun} in its folder`
          : id === "photopea"
            ? `Could not open the ${info.noun} in Photopea`
            : `Could not duplicate the ${info.noun}`;
    try {
      if (id === "open") await adapter.openPath!(file.path);
      else if (id === "reveal") await adapter.revealPath!(file.path);
      else if (id === "photopea") {
        const url = await open_in_photopea(adapter, file.path);
        log_debug_event("mockupActions.photopea", { path: file.path, url });
      }
      else if (id === "duplicate") {
        const outcome = await duplicate_library_file(adapter, root, kind, file);
        if (outcome.status !== "ok") throw new Error(outcome.error.replace(`${prefix}: `, ""));
        onMutated(outcome.mutation);
      }
      setBusy(false);
      close(true);
    } catch (failure) {
      setBusy(false);
      const text = error_text(failure);
      log_debug_event("mockupActions.failed", { action: id, path: file.path, error: text });
      onError(`${prefix}: ${text}`);
      close(false);
    }
  };

  const submitRename = async () => {
    if (busy) return;
    setBusy(true);
    const outcome = await rename_library_file(adapter, root, kind, file, draft);
    setBusy(false);
    if (outcome.status === "invalid") setError(outcome.error);
    else if (outcome.status === "failed") {
      onError(outcome.error);
      close(false);
    } else {
      onMutated(outcome.mutation);
      close(false);
    }
  };

  const submitDelete = async () => {
    if (busy) return;
    setBusy(true);
    const outcome = await delete_library_file(adapter, root, kind, file);
    setBusy(false);
    if (outcome.status === "ok") onMutated(outcome.mutation);
    else onError(outcome.error);
    close(false);
  };

  const menuKeys = (event: ReactKeyboardEvent) => {
    if (move_action_list_focus(panel.current, event.key)) event.preventDefault();
  };
  const menuActions: MenuAction[] = [
    ...leadingActions.map((a) => ({
      id: a.id,
      label: a.label,
      hint: a.hint,
      icon: a.icon,
      disabled: a.disabled === true,
      onSelect: () => {
        close(false);
        a.onSelect();
      },
    })),
    ...actions.map((a) => ({
      id: a.id,
      label: a.label,
      hint: a.hint,
      icon: ICONS[a.id],
      destructive: a.destructive,
      onSelect: () => void runAction(a.id),
    })),
  ];

  const openMenu = () => {
    if (mode !== "closed") {
      close(false);
      return;
    }
    log_debug_event("mockupActions.opened", { path: file.path, actions: actions.map((a) => a.id) });
    setPointer(null);
    setMode("menu");
  };

  const ending = file_name_extension(file.name, kind);
  const tooltip =
    kind === "generated" || kind === "mockup-image" ? `Open, reveal or delete ${file.name}` : `Rename, reveal, open or delete ${file.name}`;

  return (
    <>
      {showTrigger ? (
        <button
          ref={trigger as Ref<HTMLButtonElement>}
          type="button"
          className="mockup-actions-trigger icon-button"
          aria-label={triggerLabel ?? `Actions for ${file.name}`}
          aria-haspopup="dialog"
          aria-expanded={mode !== "closed"}
          data-tooltip={tooltip}
          disabled={disabled}
          onClick={openMenu}
        >
          <MoreHorizontal size={16} aria-hidden="true" />
        </button>
      ) : (
        <span ref={trigger as Ref<HTMLSpanElement>} className="mockup-actions-host" hidden />
      )}
      {mode !== "closed"
        ? createPortal(
            <div
              ref={panel}
              className={`mockup-actions-menu mockup-actions-${mode}`}
              role="dialog"
              aria-label={`Actions for ${file.name}`}
              data-anchor={pointer ? "pointer" : "trigger"}
              data-placement={position?.placement ?? "below"}
              data-mode={mode}
              tabIndex={-1}
              style={{ position: "fixed", left: position?.left ?? 0, top: position?.top ?? 0, visibility: position ? "visible" : "hidden" }}
              onKeyDown={mode === "menu" ? menuKeys : undefined}
              onContextMenu={(e) => e.preventDefault()}
            >
              {mode === "rename" || mode === "delete" ? (
                <div className="mockup-actions-heading">
                  <strong>{mode === "rename" ? `Rename ${info.noun}` : `Delete ${info.noun}?`}</strong>
                  <span className="mockup-actions-file" data-tooltip={file.path}>
                    {file.name}
                  </span>
                </div>
              ) : null}
              {mode === "menu" ? (
                <ActionList actions={menuActions} busy={busy} />
              ) : null}
              {mode === "rename" ? (
                <form
                  className="mockup-rename-form"
                  onSubmit={(e) => {
                    e.preventDefault();
                    void submitRename();
                  }}
                >
                  <label htmlFor="mockup-rename-input">New name</label>
                  <div className="mockup-rename-row">
                    <input
                      ref={input}
                      id="mockup-rename-input"
                      data-tooltip="Type the new name, then press Enter"
                      aria-label={`New name for ${file.name}`}
                      value={draft}
                      disabled={busy}
                      onChange={(e) => {
                        setDraft(e.target.value);
                        setError("");
                      }}
                    />
                    <span className="mockup-rename-ending">{ending}</span>
                  </div>
                  {error ? <div className="inline-alert">{error}</div> : null}
                  <div className="mockup-actions-buttons">
                    <button type="button" data-tooltip="Close this menu without changing anything" disabled={busy} onClick={() => close(true)}>
                      Cancel
                    </button>
                    <button type="submit" className="primary" data-tooltip={`Rename ${file.name} on disk`} disabled={busy}>
                      Rename
                    </button>
                  </div>
                </form>
              ) : null}
              {mode === "delete" ? (
                <div className="mockup-delete-confirm">
                  <p>This deletes the file from your computer. It cannot be undone.</p>
                  <div className="mockup-actions-buttons">
                    <button type="button" data-tooltip="Close this menu without changing anything" disabled={busy} onClick={() => close(true)}>
                      Cancel
                    </button>
                    <button
                      type="button"
                      className="danger"
                      data-tooltip={`Delete ${file.name} from your computer — this cannot be undone`}
                      disabled={busy}
                      onClick={() => void submitDelete()}
                    >
                      <Trash2 size={15} aria-hidden="true" />
                      Delete
                    </button>
                  </div>
                </div>
              ) : null}
            </div>,
            portal_host(trigger.current),
          )
        : null}
    </>
  );
}

export interface ActionsMenuRegistry {
  /** One stable callback per key that records (or forgets) that row's menu. */
  ref: (key: string) => (handle: FileActionsHandle | null) => void;
  /** One stable handler per key that opens that row's menu at the pointer. */
  contextMenu: (key: string) => (event: ReactMouseEvent) => void;
  /** Opens that row's delete confirmation. */
  startDelete: (key: string) => void;
}

/** Menus of a list that keeps one per row, reached by the row's key. */
export function use_actions_menu_registry(): ActionsMenuRegistry {
  const menus = useRef(new Map<string, FileActionsHandle>());
  const refs = useRef(new Map<string, (handle: FileActionsHandle | null) => void>());
  const openers = useRef(new Map<string, (event: ReactMouseEvent) => void>());
  return useMemo(
    () => ({
      ref: (key) => {
        let found = refs.current.get(key);
        if (!found) {
          const own: (handle: FileActionsHandle | null) => void = (handle) => {
            if (handle) {
              menus.current.set(key, handle);
              return;
            }
            // The row is gone: its callbacks go too, so a long session's lists do not keep one
            // per file ever shown. A callback replaced by a newer one (a remount) leaves that
            // one's menu in place.
            if (refs.current.get(key) !== own) return;
            menus.current.delete(key);
            refs.current.delete(key);
            openers.current.delete(key);
          };
          found = own;
          refs.current.set(key, found);
        }
        return found;
      },
      contextMenu: (key) => {
        let found = openers.current.get(key);
        if (!found) {
          found = (event) => menus.current.get(key)?.openContextMenu(event);
          openers.current.set(key, found);
        }
        return found;
      },
      startDelete: (key) => menus.current.get(key)?.startDelete(),
    }),
    [],
  );
}

function assign_ref<T>(ref: Ref<T> | undefined, value: T | null): void {
  if (typeof ref === "function") ref(value);
  else if (ref) (ref as React.RefObject<T | null>).current = value;
}

/** The bin button that starts deleting a file from disk. */
export function QuickDeleteButton({ name, busy, size, onClick }: { name: string; busy: boolean; size: number; onClick: () => void }) {
  return (
    <button
      type="button"
      className="library-quick-delete icon-button danger"
      aria-label={`Delete ${name}`}
      data-tooltip={`Delete ${name} from disk — this cannot be undone`}
      disabled={busy}
      onClick={onClick}
    >
      <Trash2 size={size} aria-hidden="true" />
    </button>
  );
}

/** The card's top-right actions menu and bottom-right quick delete. */
export function CardActionCorners({
  adapter,
  root,
  kind,
  file,
  busy,
  onMutated,
  onError,
  onRenameRequested,
  menuRef,
  onQuickDelete,
}: {
  adapter: DesktopAdapter;
  root: string;
  kind: FileKind;
  file: LibraryFileRef;
  busy: boolean;
  onMutated: (mutation: FileMutation) => void;
  onError: (text: string) => void;
  onRenameRequested?: () => void;
  menuRef: Ref<FileActionsHandle>;
  /** Replaces the library's own quick delete (its debug event and the menu it opens). */
  onQuickDelete?: () => void;
}) {
  const canDelete = file_action_list(kind, adapter).some((a) => a.id === "delete");
  const own = useRef<FileActionsHandle | null>(null);
  const setMenu = useCallback(
    (handle: FileActionsHandle | null) => {
      own.current = handle;
      assign_ref(menuRef, handle);
    },
    [menuRef],
  );
  return (
    <>
      <div className="library-card-corner top">
        <FileActionsMenu
          ref={setMenu}
          adapter={adapter}
          root={root}
          kind={kind}
          file={file}
          disabled={busy}
          onMutated={onMutated}
          onError={onError}
          onRenameRequested={onRenameRequested}
        />
      </div>
      {canDelete ? (
        <div className="library-card-corner bottom">
          <QuickDeleteButton
            name={file.name}
            busy={busy}
            size={15}
            onClick={() => {
              if (onQuickDelete) {
                onQuickDelete();
                return;
              }
              log_debug_event("library.item.quickDelete", { kind, path: file.path });
              own.current?.startDelete();
            }}
          />
        </div>
      ) : null}
    </>
  );
}

export function handle_card_delete_key(
  event: ReactKeyboardEvent,
  kind: FileKind,
  adapter: DesktopAdapter,
  busy: boolean,
  menu: FileActionsHandle | null,
): void {
  if (event.key !== "Delete" && event.key !== "Backspace") return;
  if (is_editable_target(event.target) || busy) return;
  if (!file_action_list(kind, adapter).some((a) => a.id === "delete")) return;
  event.preventDefault();
  log_debug_event("library.item.deleteKey", { key: event.key, kind });
  menu?.startDelete();
}

/** The bold card name that turns into a rename field. */
export function CardName({
  name,
  kind,
  editing,
  onStartEdit,
  onRename,
  onCancel,
}: {
  name: string;
  kind: FileKind;
  editing: boolean;
  onStartEdit: () => void;
  onRename: (typed: string) => Promise<string | null>;
  onCancel: () => void;
}) {
  if (editing) return <InlineRenameField name={name} kind={kind} onRename={onRename} onCancel={onCancel} />;
  return (
    <strong
      className="mockup-card-name"
      data-tooltip={`${name} — double-click to rename`}
      onDoubleClick={(e) => {
        e.stopPropagation();
        onStartEdit();
      }}
    >
      {name}
    </strong>
  );
}

/** `onRename` answers an error to show, or null once renamed. */
export function InlineRenameField({
  name,
  kind,
  onRename,
  onCancel,
}: {
  name: string;
  kind: FileKind;
  onRename: (typed: string) => Promise<string | null>;
  onCancel: () => void;
}) {
  const start = file_name_stem(name, kind);
  const [text, setText] = useState(start);
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);
  const field = useRef<HTMLInputElement | null>(null);
  const done = useRef(false);
  useEffect(() => {
    field.current?.focus();
    field.current?.select();
  }, []);
  const submit = async () => {
    if (busy || done.current) return;
    const check = validate_new_file_name(name, text, kind);
    if (!check.ok) {
      setError(check.error);
      return;
    }
    setBusy(true);
    const failure = await onRename(text);
    setBusy(false);
    if (failure) setError(failure);
    else done.current = true;
  };
  return (
    <div className="mockup-card-rename" onClick={(e) => e.stopPropagation()} onDoubleClick={(e) => e.stopPropagation()}>
      <div className="mockup-card-rename-row">
        <input
          ref={field}
          className="mockup-card-name-input"
          aria-label={`Rename ${name}`}
          data-tooltip="Type the new name, then press Enter — Escape cancels"
          value={text}
          disabled={busy}
          onChange={(e) => {
            setText(e.target.value);
            setError("");
          }}
          onKeyDown={(e) => {
            e.stopPropagation();
            if (e.key === "Enter") {
              e.preventDefault();
              void submit();
            } else if (e.key === "Escape") {
              e.preventDefault();
              done.current = true;
              onCancel();
            }
          }}
          onBlur={() => {
            if (done.current || busy) return;
            if (text.trim() === start) {
              done.current = true;
              onCancel();
            } else void submit();
          }}
        />
        <span className="mockup-card-ending">{file_name_extension(name, kind)}</span>
      </div>
      {error ? <div className="inline-alert mockup-card-rename-error">{error}</div> : null}
    </div>
  );
}
