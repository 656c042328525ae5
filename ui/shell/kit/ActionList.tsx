// Action lists and the context menu built on them.

import { useCallback, useEffect, useLayoutEffect, useRef, useState, type ReactNode } from "react";
import { createPortal } from "react-dom";
import { is_editable_target, log_debug_event, point_rect, position_popover } from "./placement";

export interface MenuAction {
  id: string;
  label: string;
  hint?: string;
  icon?: ReactNode;
  destructive?: boolean;
  disabled?: boolean;
  onSelect: () => void;
}

export interface ContextMenuState {
  x: number;
  y: number;
  label: string;
  actions: MenuAction[];
  anchor: Element | null;
}

/** `itemRole` "menuitem" for lists that stand as a menu's entries (inside a role="menu" element). */
export function ActionList({ actions, busy = false, itemRole }: { actions: readonly MenuAction[]; busy?: boolean; itemRole?: "menuitem" }) {
  return (
    <div className="mockup-actions-list">
      {actions.map((action) => (
        <button
          key={action.id}
          type="button"
          role={itemRole}
          className={action.destructive ? "mockup-action-option destructive" : "mockup-action-option"}
          data-action-id={action.id}
          data-tooltip={action.hint}
          disabled={busy || action.disabled === true}
          onClick={() => action.onSelect()}
        >
          {action.icon ? <span className="mockup-action-icon">{action.icon}</span> : null}
          <span className="mockup-action-text">
            <strong>{action.label}</strong>
            {action.hint ? <small>{action.hint}</small> : null}
          </span>
        </button>
      ))}
    </div>
  );
}

const FOCUS_KEYS = new Set(["ArrowDown", "ArrowUp", "Home", "End"]);

/** Moves the focus among a menu's enabled options; true when the key was one of the menu's. */
export function move_action_list_focus(menu: Element | null | undefined, key: string): boolean {
  if (!menu || !FOCUS_KEYS.has(key)) return false;
  const options = [...menu.querySelectorAll<HTMLButtonElement>("button.mockup-action-option")].filter((b) => !b.disabled);
  if (options.length === 0) return true;
  const current = options.indexOf(document.activeElement as HTMLButtonElement);
  let next: number;
  if (key === "Home") next = 0;
  else if (key === "End") next = options.length - 1;
  else if (current < 0) next = key === "ArrowDown" ? 0 : options.length - 1;
  else next = key === "ArrowDown" ? (current + 1) % options.length : (current - 1 + options.length) % options.length;
  options[next]?.focus();
  return true;
}

export function use_context_menu() {
  const [state, setState] = useState<ContextMenuState | null>(null);
  const open = useCallback((event: React.MouseEvent | MouseEvent, label: string, actions: MenuAction[]): boolean => {
    if (event.defaultPrevented || actions.length === 0 || is_editable_target(event.target)) return false;
    event.preventDefault();
    const current = event.currentTarget;
    const anchor = current instanceof Element ? current : event.target instanceof Element ? event.target : null;
    log_debug_event("contextMenu.opened", { label, x: event.clientX, y: event.clientY, actions: actions.map((a) => a.id) });
    setState({ x: event.clientX, y: event.clientY, label, actions, anchor });
    return true;
  }, []);
  const close = useCallback(() => setState(null), []);
  return { state, open, close };
}

export function ContextMenu({ state, onClose }: { state: ContextMenuState | null; onClose: () => void }) {
  const menu = useRef<HTMLDivElement | null>(null);
  const [placed, setPlaced] = useState<{ top: number; left: number; placement: "above" | "below" } | null>(null);

  const place = useCallback(() => {
    if (!state || !menu.current) return;
    const box = menu.current.getBoundingClientRect();
    setPlaced(
      position_popover(
        point_rect(state.x, state.y),
        { width: box.width, height: box.height },
        { width: window.innerWidth, height: window.innerHeight },
        { align: "start", gap: 0 },
      ),
    );
  }, [state]);

  useLayoutEffect(() => {
    setPlaced(null);
    place();
  }, [place]);

  useEffect(() => {
    if (!state) return;
    menu.current?.focus();
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== "Escape") return;
      event.stopPropagation();
      onClose();
    };
    const onDown = (event: MouseEvent) => {
      if (menu.current && event.target instanceof Node && menu.current.contains(event.target)) return;
      onClose();
    };
    window.addEventListener("resize", place);
    document.addEventListener("keydown", onKey, true);
    document.addEventListener("mousedown", onDown, true);
    return () => {
      window.removeEventListener("resize", place);
      document.removeEventListener("keydown", onKey, true);
      document.removeEventListener("mousedown", onDown, true);
    };
  }, [state, onClose, place]);

  if (!state) return null;
  const actions = state.actions.map((action) => ({
    ...action,
    onSelect: () => {
      log_debug_event("contextMenu.selected", { label: state.label, action: action.id });
      onClose();
      action.onSelect();
    },
  }));
  return createPortal(
    <div
      ref={menu}
      className="mockup-actions-menu context-menu"
      role="dialog"
      aria-label={state.label}
      tabIndex={-1}
      data-anchor="pointer"
      data-placement={placed?.placement ?? "below"}
      data-placed={placed ? "true" : "false"}
      style={{ top: placed?.top ?? state.y, left: placed?.left ?? state.x }}
      onContextMenu={(event) => event.preventDefault()}
      onKeyDown={(event) => {
        if (move_action_list_focus(menu.current, event.key)) event.preventDefault();
      }}
    >
      <ActionList actions={actions} />
    </div>,
    document.body,
  );
}
