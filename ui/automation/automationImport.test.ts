import { describe, expect, it } from "vitest";
import type { DesktopAdapter } from "../services/adapter";
import type { LibraryImportItemDto, LibraryImportPlan } from "../services/libraryTypes";
import { INSIDE_LIBRARY_MESSAGE, NOT_A_PSD_MOCKUP_MESSAGE, NO_LIBRARY_ROOT_MESSAGE, run_automation_import } from "./automationImport";

const item = (sourcePath: string, library: LibraryImportItemDto["library"], sizeBytes = 10): LibraryImportItemDto => ({
  sourcePath,
  name: sourcePath.split("/").pop()!,
  library,
  destinationSetName: "Set",
  destinationSubfolder: "",
  sizeBytes,
});

function adapterFor(plan: LibraryImportPlan, held: { designs?: { name: string; sizeBytes: number }[] } = {}) {
  const copied: string[] = [];
  const adapter: DesktopAdapter = {
    listDesignSets: async () => [
      { path: "/lib/Designs/Set", name: "Set", designFiles: (held.designs ?? []).map((f) => ({ ...f, path: `/lib/Designs/Set/${f.name}`, modifiedMs: 0 })) },
    ],
    listTemplateSets: async () => [],
    prepareLibraryImport: async () => plan,
    importLibraryItem: async (_root, i) => {
      if (i.name === "broken.png") throw new Error("disk full");
      copied.push(i.sourcePath);
      return `/lib/${i.library}/${i.name}`;
    },
  };
  return { adapter, copied };
}

describe("automation import", () => {
  it("a folder given to Mockup PSDs copies the PSD and ignores the PNG; the PNG named directly fails", async () => {
    const plan = { items: [item("/in/a.psd", "mockups"), item("/in/b.png", "designs")], rejected: [] };
    const { adapter, copied } = adapterFor(plan);
    const inFolder = await run_automation_import(adapter, "/lib", ["/in/"], "mockup-psds");
    expect(copied).toEqual(["/in/a.psd"]);
    expect(inFolder.ignoredItems).toEqual([{ path: "/in/b.png", error: NOT_A_PSD_MOCKUP_MESSAGE }]);
    expect(inFolder.skippedItems).toEqual([]);
    expect(inFolder.focusPath).toBe("/lib/mockups/a.psd");
    const direct = await run_automation_import(adapter, "/lib", ["/in/a.psd", "/in/B.png"], "mockup-psds");
    expect(direct.skipped).toEqual([`b.png: ${NOT_A_PSD_MOCKUP_MESSAGE}`]);
    expect(direct.ignoredItems).toEqual([]);
  });

  it("tells present files from copies, reports failed copies and goes on", async () => {
    const progress: string[] = [];
    const plan = {
      items: [item("/in/Cat.PNG", "designs", 10), item("/in/dog.png", "designs", 99), item("/in/broken.png", "designs"), item("/in/ok.png", "designs")],
      rejected: [{ path: "/lib/Designs/x.png", error: INSIDE_LIBRARY_MESSAGE }],
    };
    const { adapter } = adapterFor(plan, { designs: [{ name: "cat.png", sizeBytes: 10 }, { name: "dog.png", sizeBytes: 5 }] });
    const result = await run_automation_import(adapter, "/lib", ["/in"], null, (e) => progress.push(`${e.index}/${e.total}:${e.ok}`));
    expect(result.presentItems).toEqual([
      { sourcePath: "/in/Cat.PNG", libraryPath: "/lib/Designs/Set/cat.png", target: "designs" },
      { sourcePath: "/lib/Designs/x.png", libraryPath: "/lib/Designs/x.png", target: null },
    ]);
    expect(result.imported).toEqual(["/lib/designs/dog.png", "/lib/designs/ok.png"]);
    expect(result.errors).toEqual(["broken.png: disk full"]);
    expect(progress).toEqual(["0/3:true", "1/3:false", "2/3:true"]);
    await expect(run_automation_import(adapter, "  ", ["/in"], null)).rejects.toThrow(NO_LIBRARY_ROOT_MESSAGE);
  });
});
