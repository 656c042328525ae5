export function AutomationPlaceholder() {
  return <section data-testid="automation-view">Automation</section>;
}
