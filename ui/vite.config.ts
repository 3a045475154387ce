/// <reference types="vitest/config" />
import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";

// React's core and the line-icon factory are shared by the main script and every icon module.
const sharedModule =
  /node_modules\/(react\/|scheduler\/|lucide-react\/dist\/esm\/(createLucideIcon|Icon|defaultAttributes|context|shared\/))/;

export default defineConfig({
  base: "./",
  plugins: [react()],
  build: {
    outDir: "dist",
    emptyOutDir: true,
    cssCodeSplit: false,
    // Only the serif faces travel inside the style sheet; every other file keeps its own asset.
    assetsInlineLimit: (file: string) => file.includes("eb-garamond"),
    chunkSizeWarningLimit: 2000,
    rollupOptions: {
      output: {
        // The single style sheet carries the entry's stem like the main script.
        assetFileNames: (info: { names?: string[] }) =>
          info.names?.[0] === "style.css" ? "assets/index-[hash][extname]" : "assets/[name]-[hash][extname]",
        codeSplitting: {
          groups: [{ name: "shared", test: sharedModule }],
        },
      },
    },
  },
  test: {
    environment: "jsdom",
    globals: true,
    setupFiles: ["tests/unit/setup.ts"],
    include: ["tests/unit/**/*.test.{ts,tsx}"],
    env: { VITE_API_BASE_URL: "http://auth.test" },
    // A file's first render loads the UI kit and its icons, which takes seconds on a busy machine.
    testTimeout: 20_000,
  },
});
