// Stand-ins for the pages that are not built yet, drawn like a finished empty state.

import { LayoutGrid, type LucideIcon } from "lucide-react";
import { createPortal } from "react-dom";
import type { DesktopAdapter } from "../services/adapter";
import type { ExportFormatPreset, WendelarkSettings } from "../services/types";

export interface PageProps {
  adapter: DesktopAdapter;
  settings: WendelarkSettings;
  exportFormats: ExportFormatPreset[];
  onSettingsChange: (settings: WendelarkSettings) => void;
  onExportFormatsChange: (presets: ExportFormatPreset[]) => void;
  toolbarTarget: HTMLElement | null;
}

function Placeholder({
  testId,
  icon: Icon,
  title,
  text,
  toolbarTarget,
  toolbarTitle,
  librarySection,
}: {
  testId: string;
  icon: LucideIcon;
  title: string;
  text: string;
  toolbarTarget: HTMLElement | null;
  toolbarTitle: string;
  librarySection?: string;
}) {
  return (
    <section className="view placeholder-view" data-testid={testId} aria-label={title} data-library-section={librarySection}>
      {toolbarTarget ? createPortal(<span className="view-toolbar-title">{toolbarTitle}</span>, toolbarTarget) : null}
      <div className="empty-state">
        <span className="empty-state-icon" aria-hidden="true">
          <Icon size={28} />
        </span>
        <h2>{title}</h2>
        <p>{text}</p>
      </div>
    </section>
  );
}

export function GeneratePage({ toolbarTarget }: PageProps) {
  return (
    <Placeholder
      testId="generate-view"
      icon={LayoutGrid}
      title="Generate"
      toolbarTitle="Generate"
      text="Pick mockups and designs here, then render and export them. This page arrives in a coming update."
      toolbarTarget={toolbarTarget}
    />
  );
}
