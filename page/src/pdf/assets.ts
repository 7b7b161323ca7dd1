// The files pdf.js may ask for, packed with the page: the Chinese character maps. Standard fonts
// are left out (text is read from a font's encoding, never from its outlines), and so are the
// WebAssembly decoders: a JPEG 2000 or JBIG2 picture is skipped.
import type { Assets } from './read';

const cmaps = import.meta.glob(
  [
    '../../node_modules/pdfjs-dist/cmaps/Adobe-GB1-*.bcmap',
    '../../node_modules/pdfjs-dist/cmaps/Adobe-CNS1-*.bcmap',
    '../../node_modules/pdfjs-dist/cmaps/GB*.bcmap',
    '../../node_modules/pdfjs-dist/cmaps/UniGB-*.bcmap',
    '../../node_modules/pdfjs-dist/cmaps/UniCNS-*.bcmap',
    '../../node_modules/pdfjs-dist/cmaps/*B5*.bcmap',
    '../../node_modules/pdfjs-dist/cmaps/CNS*.bcmap',
  ],
  { query: '?url', import: 'default', eager: true },
) as Record<string, string>;

const byName = (files: Record<string, string>) => new Map(Object.entries(files).map(([path, url]) => [path.slice(path.lastIndexOf('/') + 1), url]));
const CMAPS = byName(cmaps);

export const packedAssets: Assets = (kind, filename) => {
  if (kind === 'cMapUrl') return CMAPS.get(filename) ?? null;
  return null;
};
