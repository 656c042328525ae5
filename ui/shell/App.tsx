import { ProcessingWindow } from "../automation/ProcessingWindow";
import type { DesktopAdapter } from "../services/adapter";
import { AppShell, PRODUCT_NAME } from "./AppShell";

export { PRODUCT_NAME };

/** The automation window's label; every other window gets the app shell. */
export function is_automation_window(label: string): boolean {
  return label === "automation";
}

/** The window's page: the processing window in the automation window, the shell elsewhere. */
export function App({ label, adapter }: { label: string; adapter: DesktopAdapter }) {
  if (is_automation_window(label)) return <ProcessingWindow adapter={adapter} />;
  return <AppShell adapter={adapter} label={label} />;
}
