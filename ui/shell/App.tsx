import { AutomationPlaceholder } from "../automation/AutomationPlaceholder";
import type { DesktopAdapter } from "../services/adapter";
import { AppShell, PRODUCT_NAME } from "./AppShell";

export { PRODUCT_NAME };

/** The automation window's label; every other window gets the app shell. */
export function is_automation_window(label: string): boolean {
  return label === "automation";
}

/** The window's page: the automation view in the automation window, the shell elsewhere. */
export function App({ label, adapter }: { label: string; adapter: DesktopAdapter }) {
  if (is_automation_window(label)) {
    return (
      <main className="app" data-window={label}>
        <header>
          <h1>{PRODUCT_NAME}</h1>
          <span data-testid="window-label">{label}</span>
        </header>
        <AutomationPlaceholder />
      </main>
    );
  }
  return <AppShell adapter={adapter} label={label} />;
}
