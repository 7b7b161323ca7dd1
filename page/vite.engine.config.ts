import { defineConfig } from 'vite';

// The built-in engine's hidden page, built apart so that the main page's files stay as they are.
export default defineConfig({
  base: './',
  publicDir: false,
  build: {
    target: 'es2022',
    outDir: 'dist-engine',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    rolldownOptions: { input: 'engine.html' },
  },
  worker: { format: 'es' },
});
