// Addresses of local files that the page may show. The backend's "asset" scheme serves only
// the places it knows (the library, the output roots, the thumbnail cache, files the user
// picked or dropped), images and PSDs only.

export const LOCAL_FILE_BASE = "asset://localhost/";

/** The address of a local file for an <img> or a fetch. */
export function file_preview_url(path: string): string {
  return LOCAL_FILE_BASE + encodeURIComponent(path);
}

/** The image type of a path by its extension. */
export function mime_type_for_path(path: string): string {
  const dot = path.lastIndexOf(".");
  const extension = dot >= 0 ? path.slice(dot + 1).toLowerCase() : "";
  if (extension === "jpg" || extension === "jpeg") return "image/jpeg";
  if (extension === "webp") return "image/webp";
  if (extension === "svg") return "image/svg+xml";
  return "image/png";
}

/** The text after the last "/" or "\"; the whole path when that is empty. */
export function file_name_of(path: string): string {
  const name = path.slice(Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\")) + 1);
  return name === "" ? path : name;
}
