// What pdf.js finds on a page: positioned text with its font, small filled shapes, painted
// pictures (with their pixels) and link areas, in top-down page coordinates.
import { OPS, Util, type PDFDocumentProxy, type PDFPageProxy } from 'pdfjs-dist/legacy/build/pdf.mjs';
import { unradical } from './radicals';
import type { Fragment, LinkArea, PageContent, Placement, Shape } from './types';

type Matrix = [number, number, number, number, number, number];

const apply = (m: readonly number[], x: number, y: number): [number, number] => [x * m[0] + y * m[2] + m[4], x * m[1] + y * m[3] + m[5]];

/** A picture's pixels as pdf.js decodes them. */
export interface RawPicture {
  readonly width: number;
  readonly height: number;
  readonly channels: 1 | 3 | 4;
  readonly pixels: Uint8Array;
}

interface ImageData {
  width: number;
  height: number;
  kind?: number;
  data?: Uint8Array | Uint8ClampedArray;
  bitmap?: unknown;
}

/** pdf.js's pixel layouts: 1 bit grey, 8 bit RGB, 8 bit RGBA. */
function rawPicture(image: ImageData): RawPicture | null {
  const { width, height, kind, data } = image;
  if (!data || !width || !height) return null;
  if (kind === 2) return { width, height, channels: 3, pixels: new Uint8Array(data.buffer, data.byteOffset, width * height * 3) };
  if (kind === 3) return { width, height, channels: 4, pixels: new Uint8Array(data.buffer, data.byteOffset, width * height * 4) };
  if (kind === 1) {
    const stride = (width + 7) >> 3;
    const grey = new Uint8Array(width * height);
    for (let y = 0; y < height; y++) {
      for (let x = 0; x < width; x++) grey[y * width + x] = (data[y * stride + (x >> 3)] >> (7 - (x & 7))) & 1 ? 255 : 0;
    }
    return { width, height, channels: 1, pixels: grey };
  }
  return null;
}

/** Image data can arrive after the operator list: wait for it. */
function objectOf(page: PDFPageProxy, id: string): Promise<ImageData | null> {
  const store = id.startsWith('g_') ? page.commonObjs : page.objs;
  return new Promise((resolve) => {
    try {
      store.get(id, (value: unknown) => resolve((value as ImageData) ?? null));
    } catch {
      resolve(null);
    }
  });
}

interface FontFacts {
  bold: boolean;
  italic: boolean;
  monospace: boolean;
}

function fontFacts(page: PDFPageProxy, id: string, cache: Map<string, FontFacts>): FontFacts {
  const known = cache.get(id);
  if (known) return known;
  let facts: FontFacts = { bold: false, italic: false, monospace: false };
  try {
    const font = page.commonObjs.has(id) ? (page.commonObjs.get(id) as { name?: string; bold?: boolean; italic?: boolean; isMonospace?: boolean }) : null;
    const name = font?.name ?? '';
    facts = {
      bold: font?.bold === true || /bold|black|heavy|semibold|demi/i.test(name),
      italic: font?.italic === true || /italic|oblique/i.test(name),
      // Chinese fonts are often flagged fixed-pitch; only a name says code.
      monospace: /mono|courier|consol/i.test(name),
    };
  } catch {
    // Not loaded: plain.
  }
  cache.set(id, facts);
  return facts;
}

interface TextItem {
  str: string;
  transform: number[];
  width: number;
  height: number;
  fontName: string;
  dir?: string;
}

/** Text content read from its stream, which both web engines deliver. */
async function textItems(page: PDFPageProxy): Promise<TextItem[]> {
  const reader = page.streamTextContent({ includeMarkedContent: false } as never).getReader();
  const items: TextItem[] = [];
  for (;;) {
    const { value, done } = await reader.read();
    if (done) break;
    for (const item of (value as { items: unknown[] }).items) {
      if (item && typeof item === 'object' && 'str' in item) items.push(item as TextItem);
    }
  }
  return items;
}

const FILL_OPS = new Set<number>([OPS.fill, OPS.eoFill, OPS.fillStroke, OPS.eoFillStroke, OPS.closeFillStroke, OPS.closeEOFillStroke]);

export interface PageRead {
  readonly content: PageContent;
  /** Pictures found on this page, in the order `content.placements` names them from `firstPicture`. */
  readonly pictures: RawPicture[];
}

/** Reads one page. Pictures are numbered on from `firstPicture`. */
export async function readPage(doc: PDFDocumentProxy, number: number, firstPicture: number): Promise<PageRead> {
  const page = await doc.getPage(number);
  const viewport = page.getViewport({ scale: 1 });
  const view = viewport.transform as Matrix;
  const toPage = (m: Matrix, x: number, y: number) => apply(view, ...apply(m, x, y));
  const box = (m: Matrix, x0: number, y0: number, x1: number, y1: number) => {
    const corners = [toPage(m, x0, y0), toPage(m, x1, y0), toPage(m, x0, y1), toPage(m, x1, y1)];
    return {
      x0: Math.min(...corners.map((c) => c[0])),
      x1: Math.max(...corners.map((c) => c[0])),
      y0: Math.min(...corners.map((c) => c[1])),
      y1: Math.max(...corners.map((c) => c[1])),
    };
  };

  const ops = await page.getOperatorList();
  const shapes: Shape[] = [];
  const found: { id: string | null; inline: ImageData | null; area: ReturnType<typeof box> }[] = [];
  let ctm: Matrix = [1, 0, 0, 1, 0, 0];
  const stack: Matrix[] = [];
  for (let i = 0; i < ops.fnArray.length; i++) {
    const fn = ops.fnArray[i];
    const args = ops.argsArray[i] as unknown[];
    if (fn === OPS.save) stack.push(ctm);
    else if (fn === OPS.restore) ctm = stack.pop() ?? ctm;
    else if (fn === OPS.transform) ctm = Util.transform(ctm, args as Matrix) as Matrix;
    else if (fn === OPS.paintFormXObjectBegin) {
      stack.push(ctm);
      if (Array.isArray(args[0])) ctm = Util.transform(ctm, args[0] as Matrix) as Matrix;
    } else if (fn === OPS.paintFormXObjectEnd) ctm = stack.pop() ?? ctm;
    else if (fn === OPS.constructPath) {
      const [paint, , minMax] = args as [number, unknown, ArrayLike<number> | null];
      if (FILL_OPS.has(paint) && minMax) {
        const b = box(ctm, minMax[0], minMax[1], minMax[2], minMax[3]);
        if (b.x1 - b.x0 < 20 && b.y1 - b.y0 < 20) shapes.push({ x0: b.x0, x1: b.x1, y0: b.y0, y1: b.y1 });
      }
    } else if (fn === OPS.paintImageXObject) {
      found.push({ id: args[0] as string, inline: null, area: box(ctm, 0, 0, 1, 1) });
    } else if (fn === OPS.paintInlineImageXObject) {
      found.push({ id: null, inline: args[0] as ImageData, area: box(ctm, 0, 0, 1, 1) });
    }
  }

  const pictures: RawPicture[] = [];
  const placements: Placement[] = [];
  for (const f of found) {
    const image = f.inline ?? (f.id !== null ? await objectOf(page, f.id) : null);
    const raw = image ? rawPicture(image) : null;
    // Spacers and hairlines are not pictures.
    if (!raw || raw.width * raw.height < 4 || f.area.x1 - f.area.x0 < 2 || f.area.y1 - f.area.y0 < 2) continue;
    placements.push({ picture: firstPicture + pictures.length, ...f.area });
    pictures.push(raw);
  }

  const fonts = new Map<string, FontFacts>();
  const fragments: Fragment[] = [];
  // A space the PDF writes as an item of its own goes with the text after it on the same line:
  // between two Chinese words no gap would tell it.
  let space: number | null = null;
  for (const item of await textItems(page)) {
    const text = unradical(item.str);
    if (item.dir === 'ttb') continue;
    const m = item.transform as Matrix;
    const size = Math.round(Math.hypot(m[2], m[3]) * 10) / 10;
    const [sx, y] = apply(view, m[4], m[5]);
    if (text.trim() === '') {
      space = text === '' ? null : y;
      continue;
    }
    if (size <= 0) continue;
    const spaced = space !== null && Math.abs(space - y) < 0.35 * size && !/^\s/.test(text);
    space = null;
    // The item's width is in page units along its baseline.
    const [ex] = apply(view, m[4] + item.width, m[5]);
    fragments.push({
      text: spaced ? ` ${text}` : text,
      x0: Math.min(sx, ex),
      x1: Math.max(sx, ex),
      y,
      size,
      ...fontFacts(page, item.fontName, fonts),
    });
  }

  const links: LinkArea[] = [];
  for (const a of (await page.getAnnotations({ intent: 'display' })) as { subtype?: string; url?: string; rect?: number[] }[]) {
    if (a.subtype !== 'Link' || typeof a.url !== 'string' || !a.rect) continue;
    const [x0, y0, x1, y1] = a.rect;
    const [p, q] = [apply(view, x0, y0), apply(view, x1, y1)];
    links.push({ url: a.url, x0: Math.min(p[0], q[0]), x1: Math.max(p[0], q[0]), y0: Math.min(p[1], q[1]), y1: Math.max(p[1], q[1]) });
  }
  page.cleanup();
  return { content: { width: viewport.width, height: viewport.height, fragments, shapes, placements, links }, pictures };
}
