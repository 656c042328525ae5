// The application's single tooltip, driven by any element's data-tooltip text.

import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { createPortal } from "react-dom";
import { log_debug_event, position_tooltip } from "./placement";

export const TOOLTIP_ID = "wendelark-tooltip";
export const TOOLTIP_DEFAULT_DELAY_MS = 100;

export function tooltip_anchor_of(target: EventTarget | null): HTMLElement | null {
  if (!target || typeof (target as Element).closest !== "function") return null;
  const anchor = (target as Element).closest<HTMLElement>("[data-tooltip]");
  if (!anchor) return null;
  return (anchor.getAttribute("data-tooltip") ?? "").trim() === "" ? null : anchor;
}

export function tooltip_text_of(anchor: Element): string {
  return (anchor.getAttribute("data-tooltip") ?? "").trim();
}

export function tooltip_delay_of(anchor: Element): number {
  const raw = anchor.getAttribute("data-tooltip-delay");
  if (raw === null || raw.trim() === "") return TOOLTIP_DEFAULT_DELAY_MS;
  const value = Number(raw);
  return Number.isFinite(value) && value >= 0 ? value : TOOLTIP_DEFAULT_DELAY_MS;
}

// The shown host's hide, so a dialog that opens over the tooltip's anchor can take it down: the
// pointer has not moved, so no pointerout would.
let hideShown: (() => void) | null = null;

export function dismiss_tooltip(): void {
  hideShown?.();
}

/** Takes the tooltip down whenever `open` turns true (a modal dialog appearing over its anchor). */
export function useDismissTooltipWhenOpen(open = true): void {
  useEffect(() => {
    if (open) dismiss_tooltip();
  }, [open]);
}

interface Shown {
  anchor: HTMLElement;
  text: string;
  immediate: boolean;
}

interface Placed {
  top: number;
  left: number;
  placement: "above" | "below";
}

export function TooltipHost() {
  const [shown, setShown] = useState<Shown | null>(null);
  const [placed, setPlaced] = useState<Placed | null>(null);
  const element = useRef<HTMLDivElement | null>(null);
  const shownRef = useRef<Shown | null>(null);

  useEffect(() => {
    let mode: "keyboard" | "pointer" = "keyboard";
    let pending: { anchor: HTMLElement; timer: ReturnType<typeof setTimeout> | null } | null = null;

    const cancelPending = () => {
      if (pending?.timer) clearTimeout(pending.timer);
      pending = null;
    };
    const show = (anchor: HTMLElement, delay: number) => {
      pending = null;
      if (!anchor.isConnected) return;
      const text = tooltip_text_of(anchor);
      if (text === "") return;
      // An anchor under an open modal dialog is not what the user is looking at; the newest
      // dialog (last in the document) is the one on top.
      const modals = document.querySelectorAll('[aria-modal="true"]');
      const top = modals.length > 0 ? modals[modals.length - 1]! : null;
      if (top && !top.contains(anchor)) return;
      log_debug_event("tooltip.shown", { text, delay });
      const next = { anchor, text, immediate: delay === 0 };
      shownRef.current = next;
      setPlaced(null);
      setShown(next);
    };
    const request = (anchor: HTMLElement) => {
      if (shownRef.current?.anchor === anchor || pending?.anchor === anchor) return;
      cancelPending();
      const delay = tooltip_delay_of(anchor);
      if (delay === 0) {
        show(anchor, 0);
        return;
      }
      pending = { anchor, timer: null };
      const entry = pending;
      entry.timer = setTimeout(() => {
        if (pending === entry) show(anchor, delay);
      }, delay);
    };
    const hide = () => {
      cancelPending();
      if (shownRef.current) {
        shownRef.current = null;
        setShown(null);
        setPlaced(null);
      }
    };

    const onOver = (event: Event) => {
      const anchor = tooltip_anchor_of(event.target);
      if (!anchor) hide();
      else request(anchor);
    };
    const onOut = (event: Event) => {
      const to = (event as PointerEvent).relatedTarget as Node | null;
      const current = shownRef.current?.anchor ?? pending?.anchor;
      if (current && !(to && current.contains(to))) hide();
    };
    const onDown = () => {
      mode = "pointer";
      hide();
    };
    const onKey = (event: Event) => {
      mode = "keyboard";
      if ((event as KeyboardEvent).key === "Escape") hide();
    };
    const onFocusIn = (event: Event) => {
      if (mode !== "keyboard") return;
      const anchor = tooltip_anchor_of(event.target);
      if (anchor) request(anchor);
    };

    hideShown = hide;
    document.addEventListener("pointerover", onOver, true);
    document.addEventListener("pointerout", onOut, true);
    document.addEventListener("pointerdown", onDown, true);
    document.addEventListener("keydown", onKey, true);
    document.addEventListener("focusin", onFocusIn, true);
    document.addEventListener("focusout", hide, true);
    document.addEventListener("scroll", hide, true);
    window.addEventListener("blur", hide);
    return () => {
      cancelPending();
      if (hideShown === hide) hideShown = null;
      document.removeEventListener("pointerover", onOver, true);
      document.removeEventListener("pointerout", onOut, true);
      document.removeEventListener("pointerdown", onDown, true);
      document.removeEventListener("keydown", onKey, true);
      document.removeEventListener("focusin", onFocusIn, true);
      document.removeEventListener("focusout", hide, true);
      document.removeEventListener("scroll", hide, true);
      window.removeEventListener("blur", hide);
    };
  }, []);

  // The anchor points at the tooltip while it shows; its own describedby comes back after.
  useEffect(() => {
    if (!shown) return;
    const anchor = shown.anchor;
    const previous = anchor.getAttribute("aria-describedby");
    anchor.setAttribute("aria-describedby", TOOLTIP_ID);
    return () => {
      if (previous === null) anchor.removeAttribute("aria-describedby");
      else anchor.setAttribute("aria-describedby", previous);
    };
  }, [shown]);

  useLayoutEffect(() => {
    if (!shown || !element.current) return;
    const anchorRect = shown.anchor.getBoundingClientRect();
    const box = element.current.getBoundingClientRect();
    setPlaced(
      position_tooltip(anchorRect, { width: box.width, height: box.height }, { width: window.innerWidth, height: window.innerHeight }),
    );
  }, [shown]);

  if (!shown) return null;
  return createPortal(
    <div
      ref={element}
      id={TOOLTIP_ID}
      className="app-tooltip"
      role="tooltip"
      data-testid="app-tooltip"
      data-placement={placed?.placement ?? "above"}
      data-ready={placed ? "true" : "false"}
      data-immediate={shown.immediate ? "true" : "false"}
      style={{ top: placed?.top ?? 0, left: placed?.left ?? 0 }}
    >
      {shown.text}
    </div>,
    document.body,
  );
}
