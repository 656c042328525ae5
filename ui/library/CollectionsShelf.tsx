// The collections shelf beside the mockups wall: create, rename, delete, outline, fill by drag
// or "Add selected", remove single PSDs, missing marks.

import { AlertTriangle, Check, FileImage, PencilLine, Plus, Trash2, X } from "lucide-react";
import { useEffect, useRef, useState, type CSSProperties } from "react";
import {
  collection_color,
  create_collection,
  delete_collection,
  remove_from_collection,
  rename_collection,
  sort_collections,
  validate_collection_name,
  collection_psd_key,
  type LibraryCollection,
} from "../services/collections";
import type { PsdThumbnailStore } from "../services/psdThumbnails";
import type { LibraryCollectionsHook } from "../services/useLibraryCollections";
import { file_tooltip_text } from "./fileKinds";
import { useDismissTooltipWhenOpen } from "../shell/kit/Tooltip";

const q = (name: string) => `"${name}"`;

export interface ShelfDrag {
  count: number;
  targetId: string;
}

export function CollectionNameForm({
  label,
  submitLabel,
  start,
  busy,
  onSubmit,
  onCancel,
}: {
  label: string;
  submitLabel: string;
  start: string;
  busy: boolean;
  onSubmit: (name: string) => Promise<string | null>;
  onCancel: () => void;
}) {
  const [text, setText] = useState(start);
  const [error, setError] = useState<string | null>(null);
  const input = useRef<HTMLInputElement | null>(null);
  useEffect(() => input.current?.focus(), []);
  return (
    <form
      className="library-collection-form"
      aria-label={label}
      onSubmit={async (e) => {
        e.preventDefault();
        setError(await onSubmit(text));
      }}
      onClick={(e) => e.stopPropagation()}
    >
      <input
        ref={input}
        aria-label="Collection name"
        placeholder="Collection name"
        data-testid="library-collection-name"
        maxLength={200}
        value={text}
        onChange={(e) => {
          setText(e.target.value);
          setError(null);
        }}
        onKeyDown={(e) => {
          if (e.key === "Escape") {
            e.preventDefault();
            e.stopPropagation();
            onCancel();
          }
        }}
      />
      <div className="library-collection-form-buttons">
        <button type="submit" className="primary" disabled={busy}>
          <Check size={15} aria-hidden="true" />
          {submitLabel}
        </button>
        <button type="button" onClick={onCancel}>
          Cancel
        </button>
      </div>
      {error ? (
        <div role="alert" className="inline-alert">
          {error}
        </div>
      ) : null}
    </form>
  );
}

export function CollectionsShelf({
  hook,
  entries,
  settled,
  thumbnails,
  selectedRelative,
  highlightedId,
  setHighlightedId,
  drag,
  disabled,
}: {
  hook: LibraryCollectionsHook;
  entries: ReadonlyMap<string, { path: string; name: string }>;
  settled: boolean;
  thumbnails: PsdThumbnailStore;
  selectedRelative: readonly string[];
  highlightedId: string;
  setHighlightedId: (id: string) => void;
  drag: ShelfDrag;
  disabled: boolean;
}) {
  const { file, saving, error, notice, setNotice, apply, addPsds } = hook;
  const [creating, setCreating] = useState(false);
  const [renamingId, setRenamingId] = useState("");
  const [deleting, setDeleting] = useState<LibraryCollection | null>(null);
  useDismissTooltipWhenOpen(deleting !== null);
  const busy = disabled || saving || !file;
  const list = file ? sort_collections(file.collections) : [];

  useEffect(() => {
    if (highlightedId && file && !file.collections.some((c) => c.id === highlightedId)) setHighlightedId("");
  }, [file, highlightedId, setHighlightedId]);

  const create = async (name: string): Promise<string | null> => {
    if (!file) return null;
    const problem = validate_collection_name(name, file);
    if (problem) return problem;
    const trimmed = name.trim();
    const saved = await apply("create", (current) => create_collection(current, trimmed));
    if (saved) {
      setNotice(`Created ${q(trimmed)}. Drag mockups onto it to fill it.`);
      setCreating(false);
    }
    return null;
  };

  const rename = async (c: LibraryCollection, name: string): Promise<string | null> => {
    if (!file) return null;
    const problem = validate_collection_name(name, file, c.id);
    if (problem) return problem;
    const trimmed = name.trim();
    const saved = await apply("rename", (current) => rename_collection(current, c.id, trimmed));
    if (saved) {
      setNotice(`Renamed to ${q(trimmed)}.`);
      setRenamingId("");
    }
    return null;
  };

  const remove = async (c: LibraryCollection, stored: string, label: string) => {
    const saved = await apply("remove", (current) => remove_from_collection(current, c.id, [stored]));
    if (saved) setNotice(`Removed ${label} from ${q(c.name)}.`);
  };

  const confirmDelete = async () => {
    const c = deleting;
    if (!c) return;
    const saved = await apply("delete", (current) => delete_collection(current, c.id));
    setDeleting(null);
    if (saved) {
      if (highlightedId === c.id) setHighlightedId("");
      setNotice(`Deleted collection ${q(c.name)}. Its PSDs stay in the library.`);
    }
  };

  const count = selectedRelative.length;
  return (
    <aside
      className={`library-collections-shelf${drag.count > 0 ? " drag-active" : ""}`}
      aria-label="Collections"
      data-testid="library-collections"
      data-state={!file ? "loading" : saving ? "saving" : "ready"}
    >
      <h3>Collections</h3>
      <p className="library-collections-hint">Drag mockups onto a collection. Click a collection to outline its mockups.</p>
      {list.length ? (
        <ul className="library-collection-list">
          {list.map((c) => {
            const color = collection_color(c.id);
            const outlined = highlightedId === c.id;
            const over = drag.count > 0 && drag.targetId === c.id;
            return (
              <li
                key={c.id}
                className={`library-collection-entry${outlined ? " highlighted" : ""}${drag.count > 0 ? " drop-ready" : ""}${over ? " drop-over" : ""}`}
                style={{ "--collection-color": color } as CSSProperties}
                data-testid="library-collection-entry"
                data-collection-id={c.id}
                data-collection-drop={c.id}
                data-highlighted={outlined ? "true" : "false"}
                data-drop-over={over ? "true" : "false"}
                onClick={(e) => {
                  if (renamingId === c.id) return;
                  if ((e.target as Element).closest("button, input, form")) return;
                  setHighlightedId(outlined ? "" : c.id);
                }}
              >
                {renamingId === c.id ? (
                  <CollectionNameForm
                    label={`Rename collection ${q(c.name)}`}
                    submitLabel="Save"
                    start={c.name}
                    busy={busy}
                    onSubmit={(name) => rename(c, name)}
                    onCancel={() => setRenamingId("")}
                  />
                ) : (
                  <div className="library-collection-head">
                    <button
                      type="button"
                      className="library-collection-toggle"
                      aria-pressed={outlined}
                      aria-label={`${outlined ? "Stop outlining" : "Outline"} the mockups of ${q(c.name)}`}
                      data-tooltip={outlined ? `Stop outlining the mockups of ${q(c.name)}` : `Outline the mockups of ${q(c.name)} on the wall`}
                      onClick={() => setHighlightedId(outlined ? "" : c.id)}
                    >
                      <span className="library-collection-color" data-testid="library-collection-color" data-color={color} style={{ background: color }} />
                      <span className="library-collection-name">{c.name}</span>
                      <span className="library-collection-count" data-testid="library-collection-count">
                        {c.psds.length}
                      </span>
                    </button>
                    <button
                      type="button"
                      className="icon-button"
                      aria-label={`Rename collection ${q(c.name)}`}
                      data-tooltip={`Rename ${q(c.name)}`}
                      disabled={busy}
                      onClick={() => {
                        setNotice("");
                        setCreating(false);
                        setRenamingId(c.id);
                      }}
                    >
                      <PencilLine size={15} aria-hidden="true" />
                    </button>
                    <button
                      type="button"
                      className="icon-button danger subtle"
                      aria-label={`Delete collection ${q(c.name)}`}
                      data-tooltip={`Delete the collection ${q(c.name)} — its PSDs stay in the library`}
                      disabled={busy}
                      onClick={() => {
                        setNotice("");
                        setDeleting(c);
                      }}
                    >
                      <Trash2 size={15} aria-hidden="true" />
                    </button>
                  </div>
                )}
                {c.psds.length ? (
                  <ul className="library-collection-minis" aria-label={`Mockups in ${q(c.name)}`}>
                    {c.psds.map((stored) => {
                      const found = entries.get(collection_psd_key(stored));
                      const missing = !found && settled;
                      const label = found?.name ?? stored;
                      const thumb = found ? thumbnails.stateFor(found.path) : undefined;
                      const tooltip = missing
                        ? `${stored}\nno longer in the library; renders skip it`
                        : found
                          ? file_tooltip_text(found.name, found.path)
                          : stored;
                      return (
                        <li
                          key={stored}
                          className={`library-collection-mini${missing ? " missing" : ""}`}
                          data-testid="library-collection-mini"
                          data-psd={stored}
                          data-missing={missing ? "true" : "false"}
                          data-tooltip={tooltip}
                        >
                          {thumb?.status === "ready" ? (
                            <img src={thumb.url} alt={`${label} preview`} draggable={false} />
                          ) : missing ? (
                            <span className="library-collection-mini-placeholder" role="img" aria-label={`${stored} is missing`}>
                              <AlertTriangle size={14} aria-hidden="true" />
                            </span>
                          ) : (
                            <span className="library-collection-mini-placeholder" role="img" aria-label={`${label} preview`}>
                              <FileImage size={14} aria-hidden="true" />
                            </span>
                          )}
                          <button
                            type="button"
                            className="library-collection-mini-remove"
                            aria-label={missing ? `Drop the missing ${stored} from ${q(c.name)}` : `Remove ${label} from ${q(c.name)}`}
                            disabled={busy}
                            onClick={() => void remove(c, stored, found ? found.name : `the missing ${stored}`)}
                          >
                            <X size={11} aria-hidden="true" />
                          </button>
                        </li>
                      );
                    })}
                  </ul>
                ) : (
                  <p className="library-collection-empty">Drop mockups here.</p>
                )}
                <button
                  type="button"
                  className="library-collection-add-selected"
                  aria-label={`Add selected mockups to ${q(c.name)}`}
                  data-tooltip={
                    count > 0
                      ? `Add the ${count}${count === 1 ? " selected mockup" : " selected mockups"} to ${q(c.name)}`
                      : "Select mockups first (click, Ctrl/Cmd+click, Shift+click), then add them here"
                  }
                  disabled={busy || count === 0}
                  onClick={() => void addPsds(c.id, [...selectedRelative])}
                >
                  {count > 0 ? `Add ${count} selected` : "Add selected"}
                </button>
              </li>
            );
          })}
        </ul>
      ) : null}
      {creating ? (
        <CollectionNameForm label="New collection" submitLabel="Create" start="" busy={busy} onSubmit={create} onCancel={() => setCreating(false)} />
      ) : (
        <button
          type="button"
          className="library-collection-new"
          data-tooltip="Create an empty collection, then drag mockups onto it"
          disabled={busy}
          onClick={() => {
            setNotice("");
            setRenamingId("");
            setCreating(true);
          }}
        >
          <Plus size={15} aria-hidden="true" />
          New collection
        </button>
      )}
      {error ? (
        <div role="alert" className="inline-alert" data-testid="library-collections-error">
          {error}
        </div>
      ) : notice ? (
        <div role="status" className="library-collections-notice" data-testid="library-collections-status">
          {notice}
        </div>
      ) : null}
      {deleting ? (
        <div className="modal-backdrop">
          <div className="library-import-modal" role="dialog" aria-modal="true" aria-label={`Delete collection ${q(deleting.name)}?`}>
            <h2>Delete collection {q(deleting.name)}?</h2>
            <p>
              The collection goes; its {deleting.psds.length} {deleting.psds.length === 1 ? "PSD" : "PSDs"} stay in the library and in any other collection.
            </p>
            <div className="modal-actions">
              <button type="button" onClick={() => setDeleting(null)}>
                Cancel
              </button>
              <button type="button" className="danger" disabled={saving} onClick={() => void confirmDelete()}>
                <Trash2 size={15} aria-hidden="true" />
                Delete collection
              </button>
            </div>
          </div>
        </div>
      ) : null}
    </aside>
  );
}
