// What a document holds, as the installed Pandoc reads it, and how much of a source a read PDF
// gave back: words, headings, whole paragraphs, list items, tables, pictures, Chinese characters.
import { execFileSync } from 'node:child_process';

type Node = { t: string; c?: unknown };

export interface Structure {
  readonly headings: { level: number; text: string }[];
  readonly paragraphs: string[];
  readonly items: string[];
  readonly tables: { rows: number; cols: number }[];
  readonly pictures: number;
  readonly plain: string;
}

function inlineText(nodes: unknown): string {
  if (!Array.isArray(nodes)) return '';
  return (nodes as Node[])
    .map((n) => {
      switch (n.t) {
        case 'Str':
          return n.c as string;
        case 'Space':
        case 'SoftBreak':
        case 'LineBreak':
          return ' ';
        case 'Code':
          return (n.c as [unknown, string])[1];
        case 'Link':
        case 'Image':
        case 'Span':
          return inlineText((n.c as unknown[])[1]);
        case 'Quoted':
          return inlineText((n.c as unknown[])[1]);
        case 'Emph':
        case 'Strong':
        case 'Underline':
        case 'Strikeout':
        case 'SmallCaps':
        case 'Superscript':
        case 'Subscript':
          return inlineText(n.c);
        default:
          return '';
      }
    })
    .join('');
}

/** Cells of a table in either Pandoc's 2.10+ form. */
function tableShape(c: unknown[]): { rows: number; cols: number } {
  const [, , colspecs, head, bodies] = c as [unknown, unknown, unknown[], [unknown, unknown[]], [unknown, unknown, unknown[], unknown[]][]];
  const rows = head[1].length + bodies.reduce((n, b) => n + b[3].length, 0);
  return { rows, cols: colspecs.length };
}

export function structure(path: string, from: string): Structure {
  const json = JSON.parse(execFileSync('pandoc', [path, '-f', from, '-t', 'json'], { encoding: 'utf8', maxBuffer: 64 << 20 })) as { blocks: Node[] };
  const s: Structure = { headings: [], paragraphs: [], items: [], tables: [], pictures: 0, plain: '' };
  const countPictures = (value: unknown) => {
    (s as { pictures: number }).pictures += (JSON.stringify(value).match(/"t":"Image"/g) ?? []).length;
  };
  const walk = (blocks: Node[], inList: boolean) => {
    for (const b of blocks) {
      if (b.t === 'Header') s.headings.push({ level: (b.c as unknown[])[0] as number, text: inlineText((b.c as unknown[])[2]) });
      else if ((b.t === 'Para' || b.t === 'Plain') && !inList) {
        const inlines = b.c as Node[];
        countPictures(inlines);
        if (!(inlines.length === 1 && inlines[0].t === 'Image')) s.paragraphs.push(inlineText(inlines));
      } else if (b.t === 'BulletList' || b.t === 'OrderedList') {
        const items = (b.t === 'BulletList' ? b.c : (b.c as unknown[])[1]) as Node[][];
        for (const item of items) {
          s.items.push(item.filter((x) => x.t === 'Para' || x.t === 'Plain').map((x) => inlineText(x.c)).join(' '));
          countPictures(item);
        }
      } else if (b.t === 'Table') {
        s.tables.push(tableShape(b.c as unknown[]));
      } else if (b.t === 'Div') walk((b.c as unknown[])[1] as Node[], inList);
      else if (b.t === 'BlockQuote') walk(b.c as Node[], inList);
    }
  };
  walk(json.blocks, false);
  (s as { plain: string }).plain = execFileSync('pandoc', [path, '-f', from, '-t', 'plain', '--wrap=none'], { encoding: 'utf8', maxBuffer: 64 << 20 });
  return s;
}

const HAN = /\p{Script=Han}/u;
// Text as written: runs of white space count as one space.
const squash = (t: string) => t.replace(/\s+/g, ' ').trim();

/** Words, and each Chinese character as a word of its own. */
export function tokens(text: string): string[] {
  return (text.replace(/\p{Script=Han}/gu, ' $& ').match(/[\p{L}\p{N}]+/gu) ?? []);
}

export function f1(truth: string[], found: string[]): number {
  const counts = new Map<string, number>();
  for (const t of truth) counts.set(t, (counts.get(t) ?? 0) + 1);
  let hits = 0;
  for (const t of found) {
    const c = counts.get(t) ?? 0;
    if (c > 0) {
      hits++;
      counts.set(t, c - 1);
    }
  }
  if (hits === 0) return 0;
  const precision = hits / found.length;
  const recall = hits / truth.length;
  return (2 * precision * recall) / (precision + recall);
}

export interface Score {
  f1: number;
  headings: [found: number, of: number];
  headingLevels: [right: number, of: number];
  paragraphs: [whole: number, of: number];
  items: [found: number, of: number];
  tables: [found: number, of: number];
  pictures: [found: number, of: number];
  hanMissing: number;
  radicals: number;
  hanSpaced: number;
}

const countOf = (xs: string[]) => {
  const m = new Map<string, number>();
  for (const x of xs) m.set(x, (m.get(x) ?? 0) + 1);
  return m;
};

const spacedHan = (s: Structure) =>
  ([...s.paragraphs, ...s.items, ...s.headings.map((h) => h.text)].join('\n').match(/\p{Script=Han} +\p{Script=Han}/gu) ?? []).length;

/** How much of `truth` the read document `found` holds. */
export function score(truth: Structure, found: Structure): Score {
  const foundHeadings = new Map(found.headings.map((h) => [squash(h.text), h.level]));
  const headingHits = truth.headings.filter((h) => foundHeadings.has(squash(h.text)));
  const paragraphs = countOf(found.paragraphs.map(squash));
  const whole = truth.paragraphs.filter((p) => {
    const n = paragraphs.get(squash(p)) ?? 0;
    if (n > 0) paragraphs.set(squash(p), n - 1);
    return n > 0;
  }).length;
  const items = new Set(found.items.map(squash));
  const tables = truth.tables.filter((t) => found.tables.some((f) => f.rows === t.rows && f.cols === t.cols)).length;
  const han = (t: string) => countOf([...t].filter((c) => HAN.test(c)));
  const foundHan = han(found.plain);
  let hanMissing = 0;
  for (const [c, n] of han(truth.plain)) hanMissing += Math.max(0, n - (foundHan.get(c) ?? 0));
  return {
    f1: f1(tokens(truth.plain), tokens(found.plain)),
    headings: [headingHits.length, truth.headings.length],
    headingLevels: [headingHits.filter((h) => foundHeadings.get(squash(h.text)) === h.level).length, truth.headings.length],
    paragraphs: [whole, truth.paragraphs.length],
    items: [truth.items.filter((i) => items.has(squash(i))).length, truth.items.length],
    tables: [tables, truth.tables.length],
    pictures: [found.pictures, truth.pictures],
    hanMissing,
    radicals: (found.plain.match(/[\u2e80-\u2fdf]/gu) ?? []).length,
    // Spaces between two characters beyond those the source has, in running text only (the
    // plain form of a table puts spaces between its cells).
    hanSpaced: Math.max(0, spacedHan(found) - spacedHan(truth)),
  };
}
