// The main window's frame: top bar, rail, the pages (created on first visit, then kept),
// the status bar, theme and zoom, the update button and the tooltip.

import {
  ChevronDown,
  Images,
  LayoutGrid,
  Library as LibraryIcon,
  LoaderCircle,
  Monitor,
  Moon,
  RefreshCw,
  RotateCw,
  Settings as SettingsIcon,
  Sun,
  TriangleAlert,
  type LucideIcon,
} from "lucide-react";
import { memo, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { register_library_view_opener, type DesktopAdapter } from "../services/adapter";
import { error_text, log_debug_event } from "../services/debugLog";
import { DEFAULT_EXPORT_PRESETS, DEFAULT_SETTINGS, copy_preset } from "../services/exportPresets";
import type { ExportFormatPreset, WendelarkSettings } from "../services/types";
import {
  THEME_TITLES,
  apply_theme,
  apply_ui_zoom,
  clamp_ui_zoom,
  dark_media_query,
  next_theme,
  read_stored_theme,
  read_stored_ui_zoom,
  store_theme,
  store_ui_zoom,
  ui_zoom_after_shortcut,
  ui_zoom_after_wheel,
  ui_zoom_shortcut,
  type ThemeSetting,
} from "./appearance";
import { BrandLockup } from "./BrandMarks";
import { keep_focus_out_of_hidden_pages, release_focus_from_hidden_pages } from "./hiddenPages";
import { TooltipHost } from "./kit/Tooltip";
import { is_editable_target } from "./kit/placement";
import {
  LIBRARY_NAV_SECTIONS,
  NAV_SECTIONS,
  library_child_focus,
  library_child_tooltip,
  library_section_for_path,
  type LibrarySectionId,
  type SectionId,
} from "./navigation";
import { LibraryPage } from "../library/LibraryPage";
import { CreatorPage } from "../creator/CreatorPage";
import { GeneratePage } from "../generate/GeneratePage";
import { SettingsPage, type ShellSection } from "./SettingsPage";
import { AutomationBridge } from "../automation/AutomationBridge";
import { automation_shell_section } from "../automation/AutomationSettingsSection";
import { UpdateController, installed_version, update_button_text, update_display_state, UPDATE_CHECK_INTERVAL_MS, type UpdaterState } from "./updater";
import { ZoomControl } from "./ZoomControl";

export const APP_VERSION = "0.1.87";
export const PRODUCT_NAME = "Wendelark";

export const SETTINGS_NOT_LOADED_SENTENCE =
  "Settings are not saved while they could not be loaded. Retry loading them first, so nothing on disk is overwritten.";

// A page re-renders when its own props change, not whenever the shell does (a click in the
// rail, an update check, a zoom step): a hidden page with a large library is costly to redraw.
const GeneratePageView = memo(GeneratePage);
const CreatorPageView = memo(CreatorPage);
const LibraryPageView = memo(LibraryPage);
const SettingsPageView = memo(SettingsPage);

const NAV_ICONS: Record<SectionId, LucideIcon> = { render: LayoutGrid, creator: Images, library: LibraryIcon, settings: SettingsIcon };
const THEME_ICONS: Record<ThemeSetting, LucideIcon> = { light: Sun, dark: Moon, system: Monitor };

/**
 * The adapter the pages get: the page's own adapter, except that settings and presets are not
 * written while the first load has failed (the pages run on defaults then).
 */
function guarded_adapter(adapter: DesktopAdapter, blocked: () => boolean): DesktopAdapter {
  return new Proxy(adapter, {
    get(target, key, receiver) {
      if ((key === "writeSettings" || key === "writeExportFormats") && typeof target[key] === "function") {
        return (value: never) => {
          if (blocked()) return Promise.reject(SETTINGS_NOT_LOADED_SENTENCE);
          return (target[key] as (v: never) => Promise<void>)(value);
        };
      }
      return Reflect.get(target, key, receiver);
    },
  });
}

function RailItem({
  icon: Icon,
  label,
  tooltip,
  active,
  className = "rail-item",
  testId,
  trailing,
  onClick,
  extra,
}: {
  icon: LucideIcon;
  label: string;
  tooltip: string;
  active?: boolean;
  className?: string;
  testId?: string;
  trailing?: ReactNode;
  onClick: () => void;
  extra?: Record<string, string | boolean | undefined>;
}) {
  return (
    <button
      type="button"
      className={active ? `${className} active` : className}
      data-testid={testId}
      data-tooltip={tooltip}
      onClick={onClick}
      {...extra}
    >
      <Icon size={18} aria-hidden="true" className="rail-item-icon" />
      <span className="rail-item-label">{label}</span>
      {trailing}
    </button>
  );
}

export interface AppShellProps {
  adapter: DesktopAdapter;
  label?: string;
  shellSections?: ShellSection[];
}

const NO_SHELL_SECTIONS: ShellSection[] = [];

export function AppShell({ adapter, label = "main", shellSections = NO_SHELL_SECTIONS }: AppShellProps) {
  const [current, setCurrent] = useState<SectionId>("render");
  const [librarySection, setLibrarySection] = useState<LibrarySectionId>("designs");
  const [mounted, setMounted] = useState<ReadonlySet<SectionId>>(() => new Set());
  const [loading, setLoading] = useState(true);
  const [loadError, setLoadError] = useState("");
  const loadErrorRef = useRef("");
  const [settings, setSettings] = useState<WendelarkSettings>(DEFAULT_SETTINGS);
  const [presets, setPresets] = useState<ExportFormatPreset[]>(() => DEFAULT_EXPORT_PRESETS.map(copy_preset));
  const [theme, setThemeState] = useState<ThemeSetting>("system");
  const [zoom, setZoomState] = useState(read_stored_ui_zoom);
  const zoomRef = useRef(zoom);
  const [zoomReady, setZoomReady] = useState(false);
  // Each page has its own toolbar holder, shown with the page: a switch only shows and hides
  // holders, so the pages' props stay the same and a hidden page is not drawn again.
  const [toolbarSlots, setToolbarSlots] = useState<Partial<Record<SectionId, HTMLElement>>>({});
  const slotRefs = useMemo(() => {
    const refs = {} as Record<SectionId, (el: HTMLElement | null) => void>;
    for (const { id } of NAV_SECTIONS) {
      refs[id] = (el) => setToolbarSlots((slots) => (slots[id] === (el ?? undefined) ? slots : { ...slots, [id]: el ?? undefined }));
    }
    return refs;
  }, []);
  // The page is built with the executable, but the backend's identity is what runs: after
  // an update the two must agree, and the backend is the one that knows.
  const [version, setVersion] = useState(APP_VERSION);
  useEffect(() => {
    let live = true;
    installed_version().then(
      (found) => {
        if (live && found) setVersion(found);
      },
      () => {},
    );
    return () => {
      live = false;
    };
  }, []);
  const [update, setUpdate] = useState<UpdaterState>({ update: null, check: "idle", install: "idle" });
  const updateRef = useRef(update);
  updateRef.current = update;
  const currentRef = useRef(current);
  currentRef.current = current;

  const pageAdapter = useMemo(() => guarded_adapter(adapter, () => loadErrorRef.current !== ""), [adapter]);

  // Zoom before the first paint, theme right after it.
  useLayoutEffect(() => {
    void apply_ui_zoom(zoomRef.current).then(() => setZoomReady(true));
  }, []);
  useEffect(() => {
    const stored = read_stored_theme();
    setThemeState(stored);
    apply_theme(stored);
  }, []);
  useEffect(() => {
    if (theme !== "system") return;
    const query = dark_media_query();
    if (!query) return;
    const follow = () => apply_theme("system");
    query.addEventListener?.("change", follow);
    return () => query.removeEventListener?.("change", follow);
  }, [theme]);

  const changeTheme = useCallback((to: ThemeSetting) => {
    log_debug_event("shell.theme.changed", { to });
    setThemeState(to);
    store_theme(to);
    apply_theme(to);
  }, []);

  const changeZoom = useCallback((value: number) => {
    const to = clamp_ui_zoom(value);
    const from = zoomRef.current;
    if (to === from) return;
    log_debug_event("shell.uiZoom.changed", { from, to });
    zoomRef.current = to;
    setZoomState(to);
    store_ui_zoom(to);
    void apply_ui_zoom(to);
  }, []);

  useEffect(() => {
    const onWheel = (event: WheelEvent) => {
      if (event.defaultPrevented) return;
      if (!(event.ctrlKey || event.metaKey) || event.altKey) return;
      event.preventDefault();
      changeZoom(ui_zoom_after_wheel(zoomRef.current, event));
    };
    const onKey = (event: KeyboardEvent) => {
      if (event.defaultPrevented || currentRef.current === "creator") return;
      const shortcut = ui_zoom_shortcut(event, is_editable_target);
      if (!shortcut) return;
      event.preventDefault();
      log_debug_event("shell.uiZoom.shortcut", { shortcut, key: event.key });
      changeZoom(ui_zoom_after_shortcut(zoomRef.current, shortcut));
    };
    window.addEventListener("wheel", onWheel, { passive: false });
    window.addEventListener("keydown", onKey);
    return () => {
      window.removeEventListener("wheel", onWheel);
      window.removeEventListener("keydown", onKey);
    };
  }, [changeZoom]);

  // The first load, and the retry after a failed one.
  const live = useRef(true);
  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);
  const load = useCallback(async () => {
    log_debug_event("app.load.start");
    setLoadError("");
    try {
      if (!adapter.readSettings || !adapter.readExportFormats) throw new Error("The desktop backend is not available.");
      const [loadedSettings, loadedPresets] = await Promise.all([adapter.readSettings(), adapter.readExportFormats()]);
      if (!live.current) return;
      loadErrorRef.current = "";
      setSettings(loadedSettings);
      setPresets(loadedPresets);
      log_debug_event("app.load.success", {
        libraryRoot: loadedSettings.libraryRoot,
        outputRoot: loadedSettings.outputRoot,
        exportFormatCount: loadedPresets.length,
      });
    } catch (error) {
      if (!live.current) return;
      const message = error_text(error);
      loadErrorRef.current = message;
      setLoadError(message);
      setSettings(DEFAULT_SETTINGS);
      setPresets(DEFAULT_EXPORT_PRESETS.map(copy_preset));
      log_debug_event("app.load.failure", { error: message });
    }
    if (live.current) setLoading(false);
  }, [adapter]);
  useEffect(() => {
    void load();
  }, [load]);

  useEffect(() => {
    if (loading) return;
    setMounted((set) => (set.has(current) ? set : new Set([...set, current])));
  }, [loading, current]);
  useEffect(() => keep_focus_out_of_hidden_pages(window), []);
  useLayoutEffect(() => release_focus_from_hidden_pages(document), [current]);

  const focusLibraryItem = useCallback((path: string) => {
    const section = library_section_for_path(path);
    log_debug_event("shell.libraryFocus.requested", { path, section });
    setLibrarySection(section);
    setCurrent("library");
  }, []);
  useEffect(() => register_library_view_opener(focusLibraryItem), [focusLibraryItem]);

  const openSettingsPage = useCallback(() => {
    log_debug_event("shell.settings.requestedExternally");
    setCurrent("settings");
  }, []);
  const automationSection = useMemo(
    () =>
      automation_shell_section({
        adapter: pageAdapter,
        libraryRoot: settings.libraryRoot,
        exportFormats: presets,
        defaultExportFormatId: settings.defaultExportFormatId,
        defaultOutputRoot: settings.outputRoot,
      }),
    [pageAdapter, settings.libraryRoot, presets, settings.defaultExportFormatId, settings.outputRoot],
  );
  const allShellSections = useMemo(() => [automationSection, ...shellSections], [automationSection, shellSections]);

  // Updates: at start, every four hours, and when asked.
  const updater = useMemo(
    () =>
      new UpdateController(
        () => updateRef.current,
        (next) =>
          setUpdate((state) => {
            const merged = { ...state, ...next };
            updateRef.current = merged;
            return merged;
          }),
      ),
    [],
  );
  useEffect(() => {
    void updater.run_check("startup");
    const timer = setInterval(() => void updater.run_check("interval"), UPDATE_CHECK_INTERVAL_MS);
    return () => clearInterval(timer);
  }, [updater]);

  const navigate = (to: SectionId, navLabel: string) => {
    log_debug_event("shell.nav.clicked", { from: current, to, label: navLabel });
    setCurrent(to);
  };

  const childList = useRef<HTMLUListElement | null>(null);
  const onChildKey = (event: React.KeyboardEvent) => {
    const buttons = [...(childList.current?.querySelectorAll<HTMLButtonElement>("button") ?? [])];
    const index = buttons.indexOf(document.activeElement as HTMLButtonElement);
    const next = library_child_focus(index < 0 ? 0 : index, buttons.length, event.key);
    if (next === null) return;
    event.preventDefault();
    buttons[next]?.focus();
  };

  const displayState = update_display_state(update.check, update.install, update.update);
  const updateText = update_button_text(displayState, update.install, update.update);
  const ThemeIcon = THEME_ICONS[theme];
  const themeTitle = THEME_TITLES[theme];
  const outputRoot = settings.outputRoot;

  const pageProps = {
    adapter: pageAdapter,
    settings,
    exportFormats: presets,
    onSettingsChange: setSettings,
    onExportFormatsChange: setPresets,
  };
  const designLibrary = useMemo(() => ({ adapter: pageAdapter, libraryRoot: settings.libraryRoot }), [pageAdapter, settings.libraryRoot]);
  const appearance = useMemo(
    () => ({ theme, onThemeChange: changeTheme, uiZoom: zoom, onUiZoomChange: changeZoom }),
    [theme, changeTheme, zoom, changeZoom],
  );
  const target = (section: SectionId) => toolbarSlots[section] ?? null;
  const renderPage = (section: SectionId): ReactNode => {
    switch (section) {
      case "render":
        return <GeneratePageView {...pageProps} toolbarTarget={target("render")} />;
      case "creator":
        return <CreatorPageView adapter={pageAdapter} designLibrary={designLibrary} toolbarTarget={target("creator")} />;
      case "library":
        return <LibraryPageView {...pageProps} section={librarySection} toolbarTarget={target("library")} />;
      case "settings":
        return <SettingsPageView {...pageProps} toolbarTarget={target("settings")} appearance={appearance} shellSections={allShellSections} />;
    }
  };

  const topSections = NAV_SECTIONS.filter((s) => s.place === "top");
  const settingsSection = NAV_SECTIONS.find((s) => s.id === "settings")!;

  return (
    <div className="app-shell desktop-app-shell" data-testid="desktop-shell" data-zoom-ready={zoomReady ? "true" : "false"}>
      <header className="topbar">
        <h1 className="brand" aria-label={PRODUCT_NAME} data-tooltip={`${PRODUCT_NAME} v${version}`}>
          <BrandLockup height={22} decorative />
        </h1>
        <AutomationBridge
          adapter={pageAdapter}
          libraryRoot={settings.libraryRoot}
          ready={!loading && settings.libraryRoot.trim() !== ""}
          focusLibraryItem={focusLibraryItem}
          openSettings={openSettingsPage}
        />
        <span className="visually-hidden" data-testid="window-label">
          {label}
        </span>
        {NAV_SECTIONS.map(({ id }) => (
          <div key={id} className="view-toolbar-slot" data-section={id} hidden={id !== current} ref={slotRefs[id]} />
        ))}
      </header>

      <div className="workspace">
        <aside className="rail" aria-label="Primary navigation">
          {topSections.map((section) => {
            const isLibrary = section.id === "library";
            const active = current === section.id;
            return (
              <div key={section.id} className="rail-group">
                <RailItem
                  icon={NAV_ICONS[section.id]}
                  label={section.label}
                  tooltip={section.tooltip}
                  active={active}
                  testId={`nav-${section.id}`}
                  onClick={() => navigate(section.id, section.label)}
                  trailing={isLibrary ? <ChevronDown size={14} aria-hidden="true" className="rail-item-chevron" /> : undefined}
                  extra={
                    isLibrary
                      ? { "aria-expanded": "true", "aria-controls": "library-navigation-children" }
                      : { "aria-current": active ? "page" : undefined }
                  }
                />
                {isLibrary ? (
                  <ul id="library-navigation-children" className="rail-children" aria-label="Library sections" ref={childList} onKeyDown={onChildKey}>
                    {LIBRARY_NAV_SECTIONS.map((child) => {
                      const childActive = current === "library" && librarySection === child.id;
                      return (
                        <li key={child.id}>
                          <button
                            type="button"
                            className={childActive ? "rail-child active" : "rail-child"}
                            aria-current={childActive ? "page" : undefined}
                            data-testid={`nav-library-${child.id}`}
                            data-tooltip={library_child_tooltip(child)}
                            onClick={() => {
                              setLibrarySection(child.id);
                              setCurrent("library");
                            }}
                          >
                            <span className="rail-child-label">{child.label}</span>
                          </button>
                        </li>
                      );
                    })}
                  </ul>
                ) : null}
              </div>
            );
          })}

          <button
            type="button"
            className={[
              "rail-item",
              "rail-item-pinned",
              "rail-item-update",
              displayState === "checking" ? "checking" : "",
              displayState === "available" ? "update-available" : "",
            ]
              .filter(Boolean)
              .join(" ")}
            data-testid="update-check"
            data-state={displayState}
            aria-label={`Updates: ${updateText.label}`}
            data-tooltip={updateText.tooltip}
            disabled={displayState === "installing"}
            onClick={() => {
              if (displayState === "available") void updater.run_install();
              else if (displayState !== "checking" && displayState !== "installing") void updater.run_check("manual");
            }}
          >
            <RefreshCw size={18} aria-hidden="true" className="rail-item-icon" />
            <span className="rail-item-label">{updateText.label}</span>
          </button>
          <RailItem
            icon={ThemeIcon}
            label={themeTitle}
            tooltip={`Theme: ${themeTitle} — click to cycle light, dark and system`}
            testId="theme-toggle"
            onClick={() => changeTheme(next_theme(theme))}
            extra={{ "aria-label": `Theme: ${themeTitle}` }}
          />
          <RailItem
            icon={SettingsIcon}
            label={settingsSection.label}
            tooltip={settingsSection.tooltip}
            active={current === "settings"}
            testId="nav-settings"
            onClick={() => navigate("settings", settingsSection.label)}
            extra={{ "aria-current": current === "settings" ? "page" : undefined }}
          />
        </aside>

        <main className="main-view">
          {loadError !== "" ? (
            <div className="shell-load-error" role="alert" data-testid="shell-load-error">
              <TriangleAlert size={18} aria-hidden="true" />
              <div className="shell-load-error-text">
                <strong>Settings could not be loaded.</strong> <span>{loadError}</span>
                <span className="shell-load-error-note"> The app runs on its defaults and saves nothing until the settings load.</span>
              </div>
              <button type="button" className="button" data-testid="shell-load-retry" data-tooltip="Read the settings again" onClick={() => void load()}>
                <RotateCw size={14} aria-hidden="true" />
                <span>Retry</span>
              </button>
            </div>
          ) : null}
          <div className="main-pages">
          {loading ? (
            <div className="shell-loading" role="status">
              <LoaderCircle size={22} className="spin" aria-hidden="true" />
              <span>Loading workspace</span>
            </div>
          ) : (
            // a page is created in the frame that first shows it; a hidden page lies outside
            // the clip, out of reach of the pointer, and the focus is sent on past it
            [...mounted, ...(mounted.has(current) ? [] : [current])].map((section) => (
              <div key={section} className="mounted-view" data-section={section} hidden={section !== current} aria-hidden={section !== current || undefined}>
                {renderPage(section)}
              </div>
            ))
          )}
          </div>
        </main>
      </div>

      <footer className="statusbar">
        <span className="status-ready-dot" data-tooltip="Render engine loaded and ready" aria-label="Render engine ready" role="img" />
        <span
          className="status-output"
          data-testid="status-output"
          data-tooltip={outputRoot ? `Rendered files are exported to ${outputRoot}` : "No export folder set yet — choose one in Settings › Folders"}
        >
          Output: {outputRoot || "not set"}
        </span>
        {loadError !== "" ? (
          <span className="status-bridge-warning" data-testid="status-bridge-warning" data-tooltip="The desktop backend did not answer, so settings could not be loaded">
            <TriangleAlert size={14} aria-hidden="true" />
            Native bridge: <strong>offline</strong>
          </span>
        ) : null}
        <ZoomControl zoom={zoom} onChange={changeZoom} />
        <span className="status-version" data-testid="status-version" data-tooltip={`Installed version: ${version}`}>
          v{version}
        </span>
      </footer>
      <TooltipHost />
    </div>
  );
}
