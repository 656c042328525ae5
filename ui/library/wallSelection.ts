// The selection of one wall: keys (file paths) and an anchor, as a plain store.

export interface SelectionSnapshot {
  selected: ReadonlySet<string>;
  anchor: string | null;
}

export interface SelectModifiers {
  shift?: boolean;
  ctrl?: boolean;
  meta?: boolean;
}

export class WallSelection {
  private snapshot: SelectionSnapshot = { selected: new Set(), anchor: null };
  private visible: readonly string[] = [];
  private readonly listeners = new Set<() => void>();
  private readonly keyListeners = new Map<string, Set<() => void>>();

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  /** Called only when this key joins or leaves the selection: a card follows its own key. */
  subscribeKey(key: string, listener: () => void): () => void {
    let set = this.keyListeners.get(key);
    if (!set) this.keyListeners.set(key, (set = new Set()));
    set.add(listener);
    return () => {
      set.delete(listener);
      if (set.size === 0 && this.keyListeners.get(key) === set) this.keyListeners.delete(key);
    };
  }

  getSnapshot = (): SelectionSnapshot => this.snapshot;

  get selected(): ReadonlySet<string> {
    return this.snapshot.selected;
  }

  get anchor(): string | null {
    return this.snapshot.anchor;
  }

  /** The cards currently shown, in wall order (Shift ranges run over these). */
  setVisibleKeys(keys: readonly string[]): void {
    this.visible = keys;
  }

  /** Every file of the wall's listing; anything else leaves the selection. */
  setValidKeys(keys: Iterable<string>): void {
    const valid = keys instanceof Set ? (keys as Set<string>) : new Set(keys);
    const { selected, anchor } = this.snapshot;
    let changed = anchor !== null && !valid.has(anchor);
    const next = new Set<string>();
    for (const key of selected) {
      if (valid.has(key)) next.add(key);
      else changed = true;
    }
    if (!changed) return;
    this.set(next, anchor !== null && valid.has(anchor) ? anchor : null);
  }

  select(key: string, mods: SelectModifiers = {}): void {
    const { selected, anchor } = this.snapshot;
    if (mods.ctrl || mods.meta) {
      const next = new Set(selected);
      if (next.has(key)) next.delete(key);
      else next.add(key);
      this.set(next, key);
      return;
    }
    if (mods.shift && anchor !== null) {
      const from = this.visible.indexOf(anchor);
      const to = this.visible.indexOf(key);
      if (from >= 0 && to >= 0) {
        const next = new Set(selected);
        const [lo, hi] = from <= to ? [from, to] : [to, from];
        for (let i = lo; i <= hi; i += 1) next.add(this.visible[i]!);
        this.set(next, anchor);
        return;
      }
    }
    this.set(new Set([key]), key);
  }

  selectAll(keys: Iterable<string>): void {
    this.set(new Set(keys), null);
  }

  replace(keys: Iterable<string>): void {
    const next = new Set(keys);
    const { anchor } = this.snapshot;
    if (same_set(next, this.snapshot.selected) && (anchor === null || next.has(anchor))) return;
    this.set(next, anchor !== null && next.has(anchor) ? anchor : null);
  }

  clear(): void {
    if (this.snapshot.selected.size === 0 && this.snapshot.anchor === null) return;
    this.set(new Set(), null);
  }

  remove(keys: Iterable<string>): void {
    const next = new Set(this.snapshot.selected);
    let changed = false;
    for (const key of keys) changed = next.delete(key) || changed;
    if (!changed) return;
    const { anchor } = this.snapshot;
    this.set(next, anchor !== null && next.has(anchor) ? anchor : null);
  }

  private set(selected: Set<string>, anchor: string | null): void {
    const before = this.snapshot.selected;
    this.snapshot = { selected, anchor };
    for (const listener of [...this.listeners]) listener();
    if (this.keyListeners.size === 0) return;
    const changed: string[] = [];
    for (const key of before) if (!selected.has(key)) changed.push(key);
    for (const key of selected) if (!before.has(key)) changed.push(key);
    for (const key of changed) {
      const set = this.keyListeners.get(key);
      if (set) for (const listener of [...set]) listener();
    }
  }
}

export function same_set(a: ReadonlySet<string>, b: ReadonlySet<string>): boolean {
  if (a.size !== b.size) return false;
  for (const key of a) if (!b.has(key)) return false;
  return true;
}

/** A button, field, link or editable element (or inside one): a card click there is not a selection. */
export function is_interactive_target(target: EventTarget | null): boolean {
  const el = target as Element | null;
  if (!el || typeof el.closest !== "function") return false;
  return el.closest('button, input, textarea, select, a, [contenteditable="true"]') !== null;
}

export function is_mac_platform(platform: string, userAgent: string): boolean {
  const text = `${platform} ${userAgent}`.toLowerCase();
  return ["mac", "iphone", "ipad", "ipod"].some((word) => text.includes(word));
}

export interface KeyLike {
  key?: string;
  keyCode?: number;
  altKey?: boolean;
  shiftKey?: boolean;
  ctrlKey?: boolean;
  metaKey?: boolean;
}

export function is_select_all_key(event: KeyLike, mac: boolean): boolean {
  const isA = (event.key ?? "").toLowerCase() === "a" || event.keyCode === 65;
  if (!isA || event.altKey || event.shiftKey) return false;
  return mac ? !!event.metaKey && !event.ctrlKey : !!event.ctrlKey && !event.metaKey;
}
