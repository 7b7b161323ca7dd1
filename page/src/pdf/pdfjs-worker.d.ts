// pdf.js's parser, loaded into the reader's own thread; it ships without types.
declare module 'pdfjs-dist/legacy/build/pdf.worker.mjs';
