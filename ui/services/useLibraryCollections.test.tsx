import { act, renderHook, waitFor } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import type { DesktopAdapter } from "./adapter";
import { create_collection, type LibraryCollections } from "./collections";
import { use_library_collections } from "./useLibraryCollections";

function fakeAdapter(initial: LibraryCollections, failWrite = false) {
  let stored = initial;
  const listeners = new Set<() => void>();
  const adapter: DesktopAdapter = {
    readLibraryCollections: vi.fn(async () => stored),
    writeLibraryCollections: vi.fn(async (_root: string, value: LibraryCollections) => {
      if (failWrite) throw "Failed to write collections '/l/collections.json': No space left on device";
      stored = value;
      for (const l of [...listeners]) l();
    }),
    subscribeToCollectionChanges: (l) => {
      listeners.add(l);
      return () => listeners.delete(l);
    },
  };
  return adapter;
}

const start = create_collection({ version: 1, collections: [] }, "Shirts", "s", ["Set/a.psd"]);

describe("use_library_collections", () => {
  it("adds PSDs with a notice, and writes nothing when all are already there", async () => {
    const adapter = fakeAdapter(start);
    const { result } = renderHook(() => use_library_collections(adapter, "/l"));
    await waitFor(() => expect(result.current.file).not.toBeNull());
    await act(async () => expect(await result.current.addPsds("s", ["set/A.psd"])).toBe(true));
    expect(adapter.writeLibraryCollections).not.toHaveBeenCalled();
    expect(result.current.notice).toBe('Already in "Shirts".');
    await act(async () => expect(await result.current.addPsds("s", ["Set/b.psd", "Set/c.psd"])).toBe(true));
    expect(result.current.notice).toBe('Added 2 mockups to "Shirts".');
    expect(result.current.file!.collections[0]!.psds).toEqual(["Set/a.psd", "Set/b.psd", "Set/c.psd"]);
  });

  it("shows a failed write's sentence and returns to what the file holds", async () => {
    const adapter = fakeAdapter(start, true);
    const { result } = renderHook(() => use_library_collections(adapter, "/l"));
    await waitFor(() => expect(result.current.file).not.toBeNull());
    await act(async () => {
      expect(await result.current.apply("delete", () => ({ version: 1, collections: [] }))).toBe(false);
    });
    expect(result.current.error).toBe(
      "Collections not saved: Failed to write collections '/l/collections.json': No space left on device",
    );
    expect(result.current.file).toEqual(start);
  });

  it("never writes over a file it could not read", async () => {
    const adapter: DesktopAdapter = {
      readLibraryCollections: vi.fn(async () => {
        throw new Error("collections.json is not valid JSON (Unexpected token)");
      }),
      writeLibraryCollections: vi.fn(),
    };
    const { result } = renderHook(() => use_library_collections(adapter, "/l"));
    await waitFor(() => expect(result.current.error).not.toBeNull());
    expect(result.current.error).toBe("Collections could not be read: collections.json is not valid JSON (Unexpected token)");
    await act(async () => expect(await result.current.apply("create", (v) => create_collection(v, "New"))).toBe(false));
    expect(adapter.writeLibraryCollections).not.toHaveBeenCalled();
  });

  it("is not supported without a library root", () => {
    const { result } = renderHook(() => use_library_collections(fakeAdapter(start), "  "));
    expect(result.current.supported).toBe(false);
    expect(result.current.file).toEqual({ version: 1, collections: [] });
  });
});
