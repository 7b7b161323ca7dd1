import { defineConfig } from 'vitest/config';

export default defineConfig({
  // Relative references: the shell serves the build from its own origin and folder.
  base: './',
  oxc: {
    jsx: { runtime: 'automatic', importSource: 'preact' },
  },
  server: { port: 5173, strictPort: true },
  preview: { port: 4173, strictPort: false },
  build: {
    target: 'es2020',
    // Web views of today: keeps the CSS as written (no expanded font stacks or prefixes).
    cssTarget: ['chrome111', 'edge111', 'safari16.4'],
    // The shell embeds the files as they are; an inlined asset would hide one of them.
    assetsInlineLimit: 0,
  },
  test: {
    include: ['tests/unit/**/*.test.ts'],
    environment: 'node',
  },
});
