/// <reference types="vitest/config" />
import { defineConfig } from "vite";

// The built page is embedded into the executable and served from app://localhost/. Its
// script and style sheet are named from the root: the page is also the answer for any path
// that names no asset (app://localhost/library/anything), where relative names would miss.
export default defineConfig({
  base: "/",
  esbuild: { jsx: "automatic" },
  // The page embeds the command-line documentation from the repository's source tree.
  server: { fs: { allow: [".."] } },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    target: "safari18",
    // The embedding generator serves every file itself; inlining small assets as
    // data URLs would only hide them from it.
    assetsInlineLimit: 0,
  },
  test: {
    environment: "jsdom",
    include: ["**/*.test.{ts,tsx}"],
    exclude: ["node_modules/**", "dist/**"],
    restoreMocks: true,
    // Whole pages rendered in jsdom take seconds on a busy machine; a timeout there says
    // nothing about the page.
    testTimeout: 30000,
  },
});
