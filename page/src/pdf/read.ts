// The PDF reader: bytes in, one standalone HTML document and its pictures (PNG) out. Pages are
// read one at a time and only their text positions are kept, so memory follows the page, not
// the document.
import { GlobalWorkerOptions, getDocument, type PDFDocumentProxy } from 'pdfjs-dist/legacy/build/pdf.mjs';
import { readPage } from './extract';
import { toHtml } from './html';
import { layout } from './layout';
import { encodePng } from './png';
import type { OutlineEntry, PageContent } from './types';
import type { Refusal } from './refusals';

export class PdfRefused extends Error {
  constructor(readonly reason: Refusal, detail: string) {
    super(detail);
  }
}

export interface ReadFile {
  /** Relative to the HTML document. */
  readonly path: string;
  readonly bytes: Uint8Array;
}

export interface ReadResult {
  readonly html: string;
  readonly pictures: readonly ReadFile[];
  readonly pages: number;
}

/** Where pdf.js finds its character maps and decoders, by file name. */
export type Assets = (kind: 'cMapUrl' | 'standardFontDataUrl' | 'wasmUrl', filename: string) => string | null;

export interface ReadOptions {
  readonly assets?: Assets;
  /** Told before each page is read, from 1. */
  readonly onPage?: (page: number, pages: number) => void;
  /** The pictures' folder, beside the HTML document. */
  readonly pictureFolder?: string;
}

/** pdf.js's fetcher replaced by a lookup in the files this build packs. */
function fetcherFor(assets: Assets | undefined) {
  return class {
    async fetch({ kind, filename }: { kind: 'cMapUrl' | 'standardFontDataUrl' | 'wasmUrl'; filename: string }): Promise<Uint8Array> {
      const url = assets?.(kind, filename) ?? null;
      if (url === null) throw new Error(`not packed: ${filename}`);
      const response = await fetch(url);
      if (!response.ok) throw new Error(`${response.status} ${filename}`);
      return new Uint8Array(await response.arrayBuffer());
    }
  };
}

let workerCode: Promise<unknown> | null = null;
/** pdf.js runs its parser in this same thread: the reader already has a worker of its own. */
function inThisThread(): Promise<unknown> {
  workerCode ??= import('pdfjs-dist/legacy/build/pdf.worker.mjs').then((code) => {
    (globalThis as { pdfjsWorker?: unknown }).pdfjsWorker = code;
  });
  GlobalWorkerOptions.workerSrc ||= 'in-this-thread';
  return workerCode;
}

async function outlineOf(doc: PDFDocumentProxy): Promise<OutlineEntry[]> {
  const out: OutlineEntry[] = [];
  const walk = (entries: { title: string; items: unknown[] }[] | null, level: number) => {
    for (const entry of entries ?? []) {
      out.push({ title: entry.title, level: Math.min(level, 6) });
      walk(entry.items as { title: string; items: unknown[] }[], level + 1);
    }
  };
  try {
    walk((await doc.getOutline()) as { title: string; items: unknown[] }[] | null, 1);
  } catch {
    // A broken outline leaves levels to the font sizes.
  }
  return out;
}

const pad = (n: number) => String(n).padStart(3, '0');

/** Reads a PDF; throws PdfRefused for what it cannot read. */
export async function readPdf(bytes: Uint8Array, options: ReadOptions = {}): Promise<ReadResult> {
  await inThisThread();
  const task = getDocument({
    data: bytes,
    BinaryDataFactory: fetcherFor(options.assets),
    useWorkerFetch: false,
    cMapUrl: 'packed/',
    cMapPacked: true,
    useWasm: false,
    standardFontDataUrl: 'packed/',
    disableFontFace: true,
    useSystemFonts: false,
    fontExtraProperties: true,
    isEvalSupported: false,
    isOffscreenCanvasSupported: false,
    isImageDecoderSupported: false,
    stopAtErrors: false,
    verbosity: 0,
  } as Parameters<typeof getDocument>[0]);
  let doc: PDFDocumentProxy;
  try {
    doc = await task.promise;
  } catch (error) {
    await task.destroy().catch(() => undefined);
    const name = (error as { name?: string })?.name;
    if (name === 'PasswordException') throw new PdfRefused('password', String(error));
    throw new PdfRefused('damaged', String(error));
  }
  try {
    const folder = options.pictureFolder ?? 'pictures';
    const pages: PageContent[] = [];
    const pictures: ReadFile[] = [];
    let text = 0;
    for (let n = 1; n <= doc.numPages; n++) {
      options.onPage?.(n, doc.numPages);
      let read;
      try {
        read = await readPage(doc, n, pictures.length);
      } catch (error) {
        throw new PdfRefused('damaged', String(error));
      }
      pages.push(read.content);
      text += read.content.fragments.length;
      for (const raw of read.pictures) {
        pictures.push({ path: `${folder}/picture-${pad(pictures.length + 1)}.png`, bytes: await encodePng(raw.width, raw.height, raw.channels, raw.pixels) });
      }
    }
    if (text === 0) throw new PdfRefused('no-text', 'no text layer');
    const outline = await outlineOf(doc);
    let title = '';
    try {
      const info = (await doc.getMetadata()).info as { Title?: unknown };
      if (typeof info?.Title === 'string') title = info.Title.trim();
    } catch {
      // No title: the converter goes without.
    }
    const blocks = layout(pages, outline);
    return { html: toHtml(blocks, title, (i) => pictures[i].path), pictures, pages: doc.numPages };
  } finally {
    await task.destroy().catch(() => undefined);
  }
}
