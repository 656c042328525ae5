import { cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { DesktopAdapter } from "../services/adapter";
import type { WendelarkSettings } from "../services/types";
import { LibraryPage } from "./LibraryPage";

const settings = { libraryRoot: "/lib", outputRoot: "/out" } as WendelarkSettings;
const pad = (i: number) => String(i).padStart(3, "0");

function file(path: string) {
  return { path, name: path.split("/").pop()!, sizeBytes: 2048, modifiedMs: 1 };
}

/** `psds` usable PSDs p-000.psd… (plus broken.psd, unsupported), `designs` PNGs d-000.png…; thumbnails by `thumbnail`. */
function library(psds: number, designs: number, thumbnail: (path: string) => Promise<string>): { adapter: DesktopAdapter; asked: string[] } {
  const asked: string[] = [];
  const names = [...Array.from({ length: psds }, (_, i) => `/lib/Mockups/Tees/p-${pad(i)}.psd`), "/lib/Mockups/Tees/broken.psd"];
  const adapter: DesktopAdapter = {
    listTemplateSets: async () => [{ path: "/lib/Mockups/Tees", name: "Tees", psdFiles: names.map(file) }],
    listDesignSets: async () => [
      { path: "/lib/Designs/Art", name: "Art", designFiles: Array.from({ length: designs }, (_, i) => file(`/lib/Designs/Art/d-${pad(i)}.png`)) },
    ],
    listMockupImageSets: async () => [],
    scanPsdTemplate: async (f) =>
      f.name === "broken.psd"
        ? { path: f.path, name: f.name, status: "unsupported", width: 0, height: 0, placements: [], unsupportedReason: "File is not a valid PSD" }
        : { path: f.path, name: f.name, status: "usable", width: 300, height: 200, placements: [{} as never] },
    getTemplateThumbnail: (args) => {
      asked.push(args.path.split("/").pop()!);
      return thumbnail(args.path);
    },
    previewUrlForPath: (p) => `asset://localhost${p}`,
  } as DesktopAdapter;
  return { adapter, asked };
}

/** Nothing scrolls in these tests: an observer hears of nothing. */
class StillObserver {
  observe() {}
  unobserve() {}
  disconnect() {}
  takeRecords() {
    return [];
  }
}

// whole pages in jsdom are slow on a busy machine
const slow = { timeout: 15000 };
const never = () => new Promise<string>(() => undefined);
const rect = (top: number, height: number) => ({ top, bottom: top + height, left: 0, right: 800, width: 800, height, x: 0, y: top, toJSON: () => ({}) }) as DOMRect;

beforeEach(() => {
  vi.stubGlobal("IntersectionObserver", StillObserver);
});
afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
});

describe("library walls", () => {
  it("every card of the shown page asks for its thumbnail at once, the cards on screen first, and each added page follows", async () => {
    // The wall opened scrolled: cards 20-24 are the ones on screen.
    vi.spyOn(HTMLElement.prototype, "getBoundingClientRect").mockImplementation(function (this: HTMLElement) {
      if (this.classList.contains("mockups-wall")) return rect(0, 600);
      const m = /p-(\d+)\.psd$/.exec(this.dataset.marqueeKey ?? "");
      return m && Number(m[1]) >= 20 && Number(m[1]) < 25 ? rect(100, 200) : rect(0, 0);
    });
    const { adapter, asked } = library(130, 0, never);
    const { container } = render(<LibraryPage adapter={adapter} settings={settings} section="mockups" />);
    await waitFor(() => expect(asked).toHaveLength(60), slow);
    const order = (from: number, to: number) => Array.from({ length: to - from }, (_, i) => `p-${pad(from + i)}.psd`);
    expect(asked).toEqual([...order(20, 25), ...order(0, 20), ...order(25, 60)]);
    await waitFor(() => expect(container.querySelectorAll(".mockups-wall [data-marquee-key]")).toHaveLength(60), slow);
    expect(container.querySelectorAll('.mockups-wall [role="status"]')).toHaveLength(60);

    fireEvent.click(screen.getByRole("button", { name: "Show more" }));
    await waitFor(() => expect(asked).toHaveLength(120), slow);
    expect(asked.slice(60)).toEqual(order(60, 120));
    fireEvent.click(screen.getByRole("button", { name: "Show more" }));
    // the last page holds the unsupported PSD, which is never asked for
    await waitFor(() => expect(asked).toHaveLength(130), slow);
    expect(asked.slice(120)).toEqual(order(120, 130));
    await waitFor(() => expect(container.querySelectorAll(".mockups-wall [data-marquee-key]")).toHaveLength(131), slow);
    expect(asked).not.toContain("broken.psd");
  });

  it("every design card of the shown page asks for its picture without being scrolled to", async () => {
    const { adapter } = library(0, 70, never);
    const { container } = render(<LibraryPage adapter={adapter} settings={settings} section="designs" />);
    await waitFor(() => expect(container.querySelectorAll(".designs-wall [data-marquee-key]")).toHaveLength(60), slow);
    await waitFor(() => {
      const cards = [...container.querySelectorAll(".designs-wall [data-marquee-key]")];
      const asked = cards.filter((c) => c.querySelector("img.mockup-thumb") || c.querySelector('.design-thumb-pending[data-requested="true"]'));
      expect(asked).toHaveLength(60);
    }, slow);
  });

  it('"Clear filters" clears the search and returns the status filter from "blocked" to all', async () => {
    const { adapter } = library(3, 0, async () => "data:image/png;base64,AAAA");
    const { container } = render(<LibraryPage adapter={adapter} settings={settings} section="mockups" />);
    await waitFor(() => expect(screen.getAllByText("300 × 200 · 1 spot")).toHaveLength(3), slow);
    const unsupported = screen.getByRole("button", { name: /^Unsupported/ });
    fireEvent.click(unsupported);
    expect(unsupported.getAttribute("aria-pressed")).toBe("true");
    expect(container.querySelectorAll(".mockups-wall [data-marquee-key]")).toHaveLength(1);
    fireEvent.change(screen.getByRole("searchbox", { name: "Search mockups" }), { target: { value: "nothing like it" } });
    expect(screen.getByText("No mockups match")).toBeTruthy();

    fireEvent.click(screen.getByRole("button", { name: "Clear filters" }));
    expect(screen.queryByText("No mockups match")).toBeNull();
    expect(screen.getByRole("button", { name: /^All mockups/ }).getAttribute("aria-pressed")).toBe("true");
    expect(unsupported.getAttribute("aria-pressed")).toBe("false");
    expect((screen.getByRole("searchbox", { name: "Search mockups" }) as HTMLInputElement).value).toBe("");
    expect(container.querySelectorAll(".mockups-wall [data-marquee-key]")).toHaveLength(4);
    expect(screen.getByText("Showing 4 of 4.")).toBeTruthy();
  });

  it('a thumbnail that fails shows "Preview failed: " with its message, and the card stays', async () => {
    const { adapter } = library(2, 0, async (path) => {
      if (path.endsWith("p-001.psd")) throw new Error("The preview layer is empty");
      return "data:image/png;base64,AAAA";
    });
    const { container } = render(<LibraryPage adapter={adapter} settings={settings} section="mockups" />);
    const card = await waitFor(() => {
      const found = container.querySelector<HTMLElement>('.mockups-wall [data-marquee-key="/lib/Mockups/Tees/p-001.psd"]');
      expect(found).not.toBeNull();
      return found!;
    }, slow);
    const caption = await within(card).findByText("Preview failed: The preview layer is empty", {}, slow);
    expect(caption.getAttribute("data-tooltip")).toBe("The preview layer is empty");
    expect(within(card).getByRole("img", { name: "p-001.psd preview failed" })).toBeTruthy();
    expect(within(card).getByText("300 × 200 · 1 spot")).toBeTruthy();
    const fine = container.querySelector<HTMLElement>('.mockups-wall [data-marquee-key="/lib/Mockups/Tees/p-000.psd"]')!;
    expect(within(fine).getByRole("img", { name: "p-000.psd preview" })).toBeTruthy();
    expect(within(fine).queryByText(/^Preview failed: /)).toBeNull();
  });
});
