// The file manager that "Open in …" and "Show in …" name: "Files" on Linux (GNOME's name,
// also KDE's menu word), the other desktops' names where the web view reports them.

export function platform_file_manager_name(userAgent: string = globalThis.navigator?.userAgent ?? ""): string {
  const ua = userAgent.toLowerCase();
  if (ua.includes("windows") || ua.includes("win32") || ua.includes("win64")) return "Explorer";
  if (ua.includes("mac os") || ua.includes("macintosh")) return "Finder";
  return "Files";
}

export function reveal_action_label(userAgent?: string): string {
  return `Show in ${platform_file_manager_name(userAgent)}`;
}
