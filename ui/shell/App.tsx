import { AutomationPlaceholder } from "../automation/AutomationPlaceholder";

export const PRODUCT_NAME = "Wendelark";

/** The window's page: the automation view in the automation window, the shell elsewhere. */
export function App({ label }: { label: string }) {
  return (
    <main className="app" data-window={label}>
      <header>
        <h1>{PRODUCT_NAME}</h1>
        <span data-testid="window-label">{label}</span>
      </header>
      {label === "automation" ? <AutomationPlaceholder /> : <ShellPlaceholder />}
    </main>
  );
}

function ShellPlaceholder() {
  return <section data-testid="shell-view">Library</section>;
}
