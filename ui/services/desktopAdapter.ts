// Puts the page's one DesktopAdapter together from its areas.

import { adapterState, type DesktopAdapter } from "./adapter";
import { collectionsArea } from "./adapterCollections";
import { creatorSaveArea } from "./adapterCreatorSave";
import { dialogsArea } from "./adapterDialogs";
import { filesArea } from "./adapterFiles";
import { libraryArea } from "./adapterLibrary";
import { renderArea } from "./adapterRender";
import { scansArea } from "./adapterScans";
import { settingsArea } from "./adapterSettings";

export function create_desktop_adapter(): DesktopAdapter {
  const adapter: DesktopAdapter = {};
  const self = () => adapter;
  return Object.assign(adapter, {
    ...settingsArea(adapterState),
    ...renderArea(adapterState),
    ...filesArea(adapterState),
    ...dialogsArea(self)(adapterState),
    ...libraryArea(adapterState),
    ...collectionsArea(adapterState),
    ...scansArea(adapterState),
    ...creatorSaveArea(self)(adapterState),
  });
}

let pageAdapter: DesktopAdapter | null = null;

/** The page's one adapter, made on first use. */
export function page_desktop_adapter(): DesktopAdapter {
  pageAdapter ??= create_desktop_adapter();
  return pageAdapter;
}
