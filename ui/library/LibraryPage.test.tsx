import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { DesktopAdapter, DropEvent } from "../services/adapter";
import type { LibraryImportItemDto } from "../services/libraryTypes";
import type { WendelarkSettings } from "../services/types";
import { LibraryPage } from "./LibraryPage";

const ROOT = "/lib";

function file(path: string, sizeBytes = 2048) {
  return { path, name: path.split("/").pop()!, sizeBytes, modifiedMs: 1 };
}

function fakeAdapter(overrides: Partial<DesktopAdapter> = {}) {
  let drop: ((e: DropEvent) => void) | null = null;
  const disk = {
    psds: ["/lib/Mockups/Tees/a.psd", "/lib/Mockups/Tees/b.psd", "/lib/Mockups/Tees/broken.psd"],
    designs: ["/lib/Designs/Art/cat.png", "/lib/Designs/Art/dog.png"],
  };
  const imported: LibraryImportItemDto[] = [];
  const adapter: DesktopAdapter = {
    listTemplateSets: async () => [{ path: "/lib/Mockups/Tees", name: "Tees", psdFiles: disk.psds.map((p) => file(p)) }],
    listDesignSets: async () => [{ path: "/lib/Designs/Art", name: "Art", designFiles: disk.designs.map((p) => file(p)) }],
    listMockupImageSets: async () => [],
    scanPsdTemplate: async (f) =>
      f.name === "broken.psd"
        ? { path: f.path, name: f.name, status: "unsupported", width: 0, height: 0, placements: [], unsupportedReason: "File is not a valid PSD" }
        : { path: f.path, name: f.name, status: "usable", width: 3000, height: 2000, placements: [{} as never] },
    getTemplateThumbnail: async () => "data:image/png;base64,AAAA",
    previewUrlForPath: (p) => `asset://localhost/${p}`,
    deleteDesignFile: vi.fn(async (_root: string, path: string) => {
      if (path.endsWith("dog.png")) throw "The file is in use";
      disk.designs = disk.designs.filter((d) => d !== path);
    }),
    renameDesignFile: vi.fn(async (_root: string, path: string, next: string) => path.replace(/[^/]+$/, next)),
    deleteLibraryMockup: vi.fn(async () => undefined),
    openPath: vi.fn(async () => undefined),
    revealPath: vi.fn(async () => undefined),
    prepareLibraryImport: vi.fn(async (_root: string, paths: string[]) => ({
      items: paths.map((p) => ({
        sourcePath: p,
        name: p.split("/").pop()!,
        library: (p.endsWith(".psd") ? "mockups" : "designs") as LibraryImportItemDto["library"],
        destinationSetName: "Dropped",
        destinationSubfolder: "Dropped",
        sizeBytes: 10,
      })),
      rejected: [],
    })),
    importLibraryItem: vi.fn(async (_root: string, item: LibraryImportItemDto) => {
      imported.push(item);
      return `/lib/x/${item.name}`;
    }),
    onDroppedFiles: (cb) => {
      drop = cb;
      return () => (drop = null);
    },
    ...overrides,
  };
  return { adapter, disk, imported, drop: (e: DropEvent) => act(async () => drop?.(e)) };
}

const settings = { libraryRoot: ROOT, outputRoot: "/out" } as WendelarkSettings;

afterEach(cleanup);

describe("LibraryPage", () => {
  it("shows all sections at once, only the current one laid out and drawn first", async () => {
    const { adapter } = fakeAdapter();
    const { container } = render(<LibraryPage adapter={adapter} settings={settings} section="mockups" />);
    const pipeline = container.querySelector(".library-pipeline")!;
    // the hidden walls follow after the shown one has painted
    expect(pipeline.querySelector(".mockups-column")).not.toBeNull();
    expect(pipeline.querySelector(".designs-column")).toBeNull();
    await waitFor(() => expect(pipeline.querySelector(".designs-column")).not.toBeNull(), { timeout: 5000 });
    expect(pipeline.getAttribute("data-active-section")).toBe("mockups");
    const sections = [...pipeline.querySelectorAll<HTMLElement>("[data-library-section]")];
    expect(sections.map((s) => [s.dataset.librarySection, s.dataset.active, s.hidden])).toEqual([
      ["designs", "false", true],
      ["mockups", "true", false],
      ["mockup-images", "false", true],
    ]);
    await waitFor(() => expect(screen.getByTestId("library-mockups-count").textContent).toBe("3"));
    await waitFor(() => expect(screen.getAllByText("3000 × 2000 · 1 spot")).toHaveLength(2));
    const cards = [...container.querySelectorAll<HTMLElement>(".mockups-wall [data-marquee-key]")];
    // unsupported last, with its reason
    expect(cards.map((c) => c.getAttribute("aria-label"))).toEqual(["a.psd", "b.psd", "broken.psd"]);
    expect(within(cards[2]!).getByText("File is not a valid PSD")).toBeTruthy();
    expect(screen.getByText("Showing 3 of 3.")).toBeTruthy();
    expect(screen.getByText("Open in Files")).toBeTruthy();
  });

  it("imports one native drop once; a clean design import closes its report, PSDs keep it open", async () => {
    const { adapter, imported, drop } = fakeAdapter();
    render(<LibraryPage adapter={adapter} settings={settings} section="designs" />);
    await drop({ type: "over" });
    expect(document.querySelector(".library-view")!.classList.contains("drop-active")).toBe(true);
    await drop({ type: "drop", paths: ["/tmp/a.png"] });
    await waitFor(() => expect(imported).toHaveLength(1));
    expect(document.querySelector(".library-view")!.classList.contains("drop-active")).toBe(false);
    await waitFor(() => expect(screen.queryByRole("dialog", { name: "Add to library" })).toBeNull());

    await drop({ type: "drop", paths: ["/tmp/m.psd", "/tmp/b.png"] });
    const modal = await screen.findByRole("dialog", { name: "Add to library" });
    await waitFor(() => expect(within(modal).getByText("Added to library")).toBeTruthy());
    expect(within(modal).getByText("1 mockup and 1 design added.")).toBeTruthy();
    expect(imported.map((i) => i.name)).toEqual(["a.png", "m.psd", "b.png"]);
    fireEvent.click(within(modal).getByText("Close"));
    expect(screen.queryByRole("dialog", { name: "Add to library" })).toBeNull();
  });

  it("ignores drops while the Results section is shown, and asks for a folder without a root", async () => {
    const listGeneratedFiles = vi.fn(async () => ({ files: [], roots: [], warnings: [] }));
    const { adapter, imported, drop } = fakeAdapter({ listGeneratedFiles });
    const { rerender } = render(<LibraryPage adapter={adapter} settings={settings} section="generated" />);
    await drop({ type: "over" });
    await drop({ type: "drop", paths: ["/tmp/a.png"] });
    expect(imported).toHaveLength(0);
    expect(document.querySelector(".library-view")!.classList.contains("drop-active")).toBe(false);
    await waitFor(() => expect(screen.getByText("No saved results found")).toBeTruthy());

    rerender(<LibraryPage adapter={adapter} settings={{ ...settings, libraryRoot: "" }} section="designs" />);
    await drop({ type: "drop", paths: ["/tmp/a.png"] });
    expect(await screen.findByText("Choose a library folder before adding files.")).toBeTruthy();
    expect(screen.getByText("No designs folder yet")).toBeTruthy();
  });

  it("section delete of a selection reports the first failure and how many more", async () => {
    const { adapter, disk } = fakeAdapter();
    const { container } = render(<LibraryPage adapter={adapter} settings={settings} section="designs" />);
    await waitFor(() => expect(screen.getByTestId("library-designs-count").textContent).toBe("2"));
    const cards = container.querySelectorAll<HTMLElement>(".designs-wall [data-marquee-key]");
    fireEvent.click(cards[0]!);
    fireEvent.click(cards[1]!, { shiftKey: true });
    expect(container.querySelectorAll('.designs-wall [data-selected="true"]')).toHaveLength(2);
    fireEvent.click(screen.getByRole("button", { name: "Delete selected designs" }));
    const dialog = screen.getByRole("dialog", { name: "Delete 2 designs?" });
    expect(within(dialog).getByText("2 files will be deleted from your computer. It cannot be undone.")).toBeTruthy();
    fireEvent.click(within(dialog).getByText("Delete"));
    expect(await screen.findByText("Could not delete dog.png: The file is in use")).toBeTruthy();
    await waitFor(() => expect(disk.designs).toEqual(["/lib/Designs/Art/dog.png"]));
    await waitFor(() => expect(screen.getByTestId("library-designs-count").textContent).toBe("1"));
  });

  it("inline rename shows the rule's sentence and keeps the field open", async () => {
    const { adapter } = fakeAdapter();
    const { container } = render(<LibraryPage adapter={adapter} settings={settings} section="designs" />);
    await waitFor(() => expect(container.querySelectorAll(".designs-wall [data-marquee-key]")).toHaveLength(2));
    fireEvent.doubleClick(container.querySelector<HTMLElement>('.designs-wall [data-marquee-key="/lib/Designs/Art/cat.png"]')!);
    const field = screen.getByRole("textbox", { name: "Rename cat.png" }) as HTMLInputElement;
    expect(field.value).toBe("cat");
    fireEvent.change(field, { target: { value: "kitten.jpg" } });
    fireEvent.keyDown(field, { key: "Enter" });
    expect(await screen.findByText("Keep the .png ending.")).toBeTruthy();
    fireEvent.change(field, { target: { value: "kitten" } });
    fireEvent.keyDown(field, { key: "Enter" });
    await waitFor(() => expect(adapter.renameDesignFile).toHaveBeenCalledWith("/lib/Designs", "/lib/Designs/Art/cat.png", "kitten.png"));
  });

  it("releases the object URLs of picked mockup images once they are stored", async () => {
    const revoke = vi.fn();
    Object.defineProperty(URL, "revokeObjectURL", { value: revoke, configurable: true, writable: true });
    const listMockupImageSets = vi.fn(async () => []);
    const { adapter } = fakeAdapter({
      listMockupImageSets,
      pickBackgroundImages: async () => [
        { path: "/tmp/room.jpg", previewUrl: "blob:app/1" },
        { path: "/tmp/desk.jpg", previewUrl: "blob:app/2" },
      ],
      storeBackgroundImages: async (images) => images.map((i) => ({ path: `/lib/Mockup images/${i.path!.slice(5)}`, previewUrl: i.previewUrl })),
    });
    render(<LibraryPage adapter={adapter} settings={settings} section="mockup-images" />);
    await waitFor(() => expect(screen.getByText("No mockup images yet")).toBeTruthy());
    const calls = listMockupImageSets.mock.calls.length;
    fireEvent.click(screen.getByRole("button", { name: "Add mockup images" }));
    await waitFor(() => expect(revoke.mock.calls.map((c) => c[0])).toEqual(["blob:app/1", "blob:app/2"]));
    await waitFor(() => expect(listMockupImageSets.mock.calls.length).toBeGreaterThan(calls));
  });
});
