// Puts the page's one DesktopAdapter together from its areas.

import { adapterState, type DesktopAdapter } from "./adapter";
import { filesArea } from "./adapterFiles";
import { renderArea } from "./adapterRender";
import { settingsArea } from "./adapterSettings";

export function create_desktop_adapter(): DesktopAdapter {
  return {
    ...settingsArea(adapterState),
    ...renderArea(adapterState),
    ...filesArea(adapterState),
  };
}
