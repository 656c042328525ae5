import { afterEach, describe, expect, it, vi } from "vitest";
import { create_psd_thumbnail_store } from "./psdThumbnails";

afterEach(() => vi.unstubAllGlobals());

describe("PSD thumbnail store", () => {
  it("requests each path once, revokes object URLs on reset and drops answers that come after it", async () => {
    const revoke = vi.fn();
    vi.stubGlobal("URL", Object.assign(class extends URL {}, { revokeObjectURL: revoke }));
    let late!: (url: string) => void;
    const getTemplateThumbnail = vi
      .fn()
      .mockResolvedValueOnce("blob:one")
      .mockRejectedValueOnce("Layer effects are not supported")
      .mockReturnValueOnce(new Promise<string>((resolve) => (late = resolve)));
    const store = create_psd_thumbnail_store({ getTemplateThumbnail });
    store.request({ path: "/a.psd", name: "a" });
    store.request({ path: "/a.psd", name: "a" });
    store.request({ path: "/b.psd", name: "b" });
    await Promise.resolve();
    await Promise.resolve();
    expect(store.stateFor("/a.psd")).toEqual({ status: "ready", url: "blob:one" });
    expect(store.stateFor("/b.psd")).toEqual({ status: "error", message: "Layer effects are not supported" });
    store.request({ path: "/b.psd", name: "b" });
    expect(getTemplateThumbnail).toHaveBeenCalledTimes(2);

    store.request({ path: "/c.psd", name: "c" });
    const version = store.getVersion();
    store.reset();
    expect(store.getVersion()).toBe(version + 1);
    expect(revoke).toHaveBeenCalledWith("blob:one");
    late("blob:late");
    await Promise.resolve();
    expect(store.stateFor("/c.psd")).toBeUndefined();
    expect(revoke).toHaveBeenCalledWith("blob:late");
  });

  it("fails every request without the adapter operation", () => {
    const store = create_psd_thumbnail_store({});
    store.request({ path: "/a.psd", name: "a" });
    expect(store.stateFor("/a.psd")).toEqual({ status: "error", message: "This app cannot render PSD previews" });
  });
});
