// From what the pages show to a document's structure: lines by baseline, columns by the gutter
// between them, repeated page furniture removed, then headings, paragraphs, lists, tables and
// pictures in reading order. Pure: no PDF library here, so it is tested on its own.
import type { Block, Fragment, LinkArea, OutlineEntry, PageContent, Placement, Run, Shape } from './types';

interface Seg {
  readonly frags: Fragment[];
  x0: number;
  x1: number;
  readonly y: number;
  readonly size: number;
}

interface Line {
  readonly segs: Seg[];
  readonly x0: number;
  readonly x1: number;
  readonly y: number;
  readonly size: number;
  /** Which page and which column band the line was read from: lines of one flow follow each other. */
  readonly flow: string;
  /** Left and right edges of the flow's text. */
  left: number;
  right: number;
  bullet: boolean;
  links: readonly LinkArea[];
}

type Item = { readonly kind: 'line'; readonly line: Line } | { readonly kind: 'picture'; readonly placement: Placement; readonly flow: string };

const CJK = /[\u2e80-\u2fdf\u3000-\u303f\u3040-\u30ff\u3100-\u312f\u3200-\u33ff\u3400-\u4dbf\u4e00-\u9fff\uf900-\ufaff\uff00-\uffef]/u;
const isCjk = (c: string | undefined) => c !== undefined && CJK.test(c);
const BULLET = /^[•◦▪▫‣⁃●○■□◆◇►▸▹–—*·-](?:\s+|$)/u;
const NUMBER = /^(?:\d{1,3}|[a-zA-Z]|[ivxlc]{1,5})[.)](?:\s+|$)/u;
const ORDERED = /^\d/;
const SENTENCE_END = /[.!?。！？:：;；]$/u;

/** Gaps wider than this many font sizes split a line into separate pieces (table cells, columns). */
const PIECE_GAP = 0.55;

function text(frags: readonly Fragment[]): string {
  let out = '';
  let prev: Fragment | null = null;
  for (const f of frags) {
    if (prev !== null && out !== '' && !/\s$/.test(out) && !/^\s/.test(f.text)) {
      const gap = f.x0 - prev.x1;
      if (gap > 0.15 * Math.max(f.size, prev.size) && !(isCjk(out.at(-1)) && isCjk(f.text[0]))) out += ' ';
    }
    out += f.text;
    prev = f;
  }
  return out;
}

const segText = (seg: Seg) => text(seg.frags).trim();
const lineText = (line: Line) => line.segs.map(segText).join(' ');

/** Rows of fragments that share a baseline, each sorted left to right. */
function rows<T extends { y: number; size: number; x0: number }>(items: readonly T[]): T[][] {
  const sorted = [...items].sort((a, b) => a.y - b.y || a.x0 - b.x0);
  const out: T[][] = [];
  for (const item of sorted) {
    const row = out.at(-1);
    if (row && Math.abs(item.y - row[0].y) <= 0.35 * Math.max(item.size, row[0].size)) row.push(item);
    else out.push([item]);
  }
  for (const row of out) row.sort((a, b) => a.x0 - b.x0);
  return out;
}

const isMarker = (t: string) => /^(?:[•◦▪▫‣⁃●○■□◆◇►▸▹–—*·-]|\d{1,3}[.)]|[a-zA-Z][.)]|[ivxlc]{1,5}[.)])$/u.test(t.trim());

/** Splits a row at wide gaps; a list marker stays with the text after it. */
function segments(row: readonly Fragment[]): Seg[] {
  const out: Seg[] = [];
  for (const f of row) {
    const seg = out.at(-1);
    const gap = seg ? f.x0 - seg.x1 : Infinity;
    const joins = seg && (gap <= PIECE_GAP * Math.max(f.size, seg.size) || (isMarker(segText(seg)) && gap < 3 * f.size));
    if (seg && joins) {
      seg.frags.push(f);
      seg.x1 = Math.max(seg.x1, f.x1);
    } else {
      out.push({ frags: [f], x0: f.x0, x1: f.x1, y: f.y, size: f.size });
    }
  }
  return out;
}

function mode(values: readonly number[], weights?: readonly number[]): number | null {
  const counts = new Map<number, number>();
  values.forEach((v, i) => counts.set(v, (counts.get(v) ?? 0) + (weights?.[i] ?? 1)));
  let best: number | null = null;
  let bestCount = 0;
  for (const [v, c] of counts) {
    if (c > bestCount) {
      best = v;
      bestCount = c;
    }
  }
  return best;
}

const round = (v: number, step: number) => Math.round(v / step) * step;

/** Removes lines near the top or bottom that repeat at the same place on most pages (headers, footers, page numbers). */
export function withoutFurniture(pages: readonly PageContent[]): PageContent[] {
  if (pages.length < 2) return [...pages];
  const keyed = pages.map((page) => {
    const keys = new Map<string, Fragment[]>();
    for (const row of rows(page.fragments)) {
      const y = row[0].y;
      if (y > page.height * 0.12 && y < page.height * 0.88) continue;
      // Page numbers change from page to page: any run of digits counts as the same.
      const key = `${round(y, 3)}|${text(row).replace(/\s+/g, '').replace(/\d+/g, '#')}`;
      keys.set(key, row);
    }
    return keys;
  });
  const count = new Map<string, number>();
  for (const keys of keyed) for (const key of keys.keys()) count.set(key, (count.get(key) ?? 0) + 1);
  const needed = Math.max(2, Math.ceil(pages.length * 0.5));
  return pages.map((page, i) => {
    const gone = new Set<Fragment>();
    for (const [key, row] of keyed[i]) if ((count.get(key) ?? 0) >= needed) row.forEach((f) => gone.add(f));
    return gone.size === 0 ? page : { ...page, fragments: page.fragments.filter((f) => !gone.has(f)) };
  });
}

/** The gutter between two columns of text on a page, as [left edge, right edge], or null. */
function gutter(segs: readonly Seg[], width: number): [number, number] | null {
  if (segs.length < 12) return null;
  const left = Math.min(...segs.map((s) => s.x0));
  const right = Math.max(...segs.map((s) => s.x1));
  const span = right - left;
  if (span <= 0) return null;
  // Column-sized pieces only: a line across both columns does not close the gutter.
  const narrow = segs.filter((s) => s.x1 - s.x0 < 0.6 * span);
  // A few pieces may cross it: a title, a short line under both columns.
  const crossing = Math.max(1, Math.floor(rows(narrow).length * 0.05));
  const bins = new Uint16Array(Math.ceil(width) + 1);
  for (const s of narrow) for (let x = Math.max(0, Math.floor(s.x0)); x <= Math.min(bins.length - 1, Math.ceil(s.x1)); x++) bins[x]++;
  let best: [number, number] | null = null;
  let start = -1;
  const from = Math.floor(left + 0.25 * span);
  const to = Math.ceil(left + 0.75 * span);
  for (let x = from; x <= to + 1; x++) {
    const empty = x <= to && bins[x] <= crossing;
    if (empty && start < 0) start = x;
    if (!empty && start >= 0) {
      if (!best || x - start > best[1] - best[0]) best = [start, x];
      start = -1;
    }
  }
  if (!best || best[1] - best[0] < 8) return null;
  const [g0, g1] = best;
  const leftSide = narrow.filter((s) => s.x1 <= g0);
  const rightSide = narrow.filter((s) => s.x0 >= g1);
  const wide = (side: Seg[]) => side.filter((s) => s.x1 - s.x0 > 0.25 * span).length;
  // Both sides hold several lines of running text; a table's narrow cells do not make columns.
  if (wide(leftSide) < 6 || wide(rightSide) < 6) return null;
  return [g0, g1];
}

function toLine(segs: Seg[], flow: string): Line {
  const size = mode(segs.flatMap((s) => s.frags.map((f) => round(f.size, 0.5))), segs.flatMap((s) => s.frags.map((f) => f.text.length))) ?? segs[0].size;
  return {
    segs,
    x0: segs[0].x0,
    x1: Math.max(...segs.map((s) => s.x1)),
    y: segs[0].y,
    size,
    flow,
    left: 0,
    right: 0,
    bullet: false,
    links: [],
  };
}

/** One page in reading order: its lines and pictures. */
function pageItems(page: PageContent, index: number): Item[] {
  const segs = rows(page.fragments).flatMap(segments);
  const g = gutter(segs, page.width);
  const groups = new Map<string, { lines: Line[]; pictures: Placement[] }>();
  const group = (name: string) => {
    let found = groups.get(name);
    if (!found) groups.set(name, (found = { lines: [], pictures: [] }));
    return found;
  };
  const order: string[] = [];
  if (g === null) {
    const name = `${index}`;
    order.push(name);
    group(name).lines.push(...rows(segs).map((r) => toLine(r, name)));
    group(name).pictures.push(...page.placements);
  } else {
    // Pieces across the gutter cut the page into bands; each band reads its left column, then its right.
    const full = segs.filter((s) => s.x0 < g[0] && s.x1 > g[1]).sort((a, b) => a.y - b.y);
    const cuts = rows(full).map((r) => r[0].y);
    const band = (y: number) => cuts.filter((c) => c < y).length;
    const side = (x0: number, x1: number) => ((x0 + x1) / 2 < (g[0] + g[1]) / 2 ? 'l' : 'r');
    for (let b = 0; b <= cuts.length; b++) {
      order.push(`${index}:${b}:l`, `${index}:${b}:r`);
      if (b < cuts.length) order.push(`${index}:${b}:f`);
    }
    const fullRows = rows(full);
    fullRows.forEach((r, b) => group(`${index}:${b}:f`).lines.push(toLine(r, `${index}:${b}:f`)));
    const rest = segs.filter((s) => !full.includes(s));
    const bySide = new Map<string, Seg[]>();
    for (const s of rest) {
      const name = `${index}:${band(s.y)}:${side(s.x0, s.x1)}`;
      bySide.set(name, [...(bySide.get(name) ?? []), s]);
    }
    for (const [name, list] of bySide) group(name).lines.push(...rows(list).map((r) => toLine(r, name)));
    for (const p of page.placements) {
      const wide = p.x0 < g[0] && p.x1 > g[1];
      const b = band(p.y0);
      group(wide ? `${index}:${Math.min(b, cuts.length)}:l` : `${index}:${b}:${side(p.x0, p.x1)}`).pictures.push(p);
    }
  }
  const items: Item[] = [];
  for (const name of order) {
    const found = groups.get(name);
    if (!found) continue;
    const { lines, pictures } = found;
    const left = Math.min(...lines.map((l) => l.x0));
    const right = Math.max(...lines.map((l) => l.x1));
    for (const line of lines) {
      line.left = left;
      line.right = right;
      line.bullet = page.shapes.some((s) => isBulletShape(s, line));
      line.links = page.links;
    }
    const merged: Item[] = [
      ...lines.map((line) => ({ kind: 'line' as const, line })),
      ...pictures.map((placement) => ({ kind: 'picture' as const, placement, flow: name })),
    ];
    const top = (item: Item) => (item.kind === 'line' ? item.line.y - item.line.size : item.placement.y0);
    merged.sort((a, b) => top(a) - top(b));
    items.push(...merged);
  }
  return items;
}

function isBulletShape(s: Shape, line: Line): boolean {
  const w = s.x1 - s.x0;
  const h = s.y1 - s.y0;
  const mid = (s.y0 + s.y1) / 2;
  return (
    w > 0.1 * line.size && w < 0.6 * line.size && h > 0.1 * line.size && h < 0.6 * line.size &&
    s.x1 <= line.x0 + 0.1 * line.size && s.x1 >= line.x0 - 2.5 * line.size &&
    mid <= line.y && mid >= line.y - line.size
  );
}

// ---- blocks ----

function runsOf(frags: readonly Fragment[], links: readonly LinkArea[]): Run[] {
  const out: Run[] = [];
  let prev: Fragment | null = null;
  for (const f of frags) {
    const cx = (f.x0 + f.x1) / 2;
    const cy = f.y - f.size / 3;
    const link = links.find((l) => cx >= l.x0 && cx <= l.x1 && cy >= l.y0 - 1 && cy <= l.y1 + 1);
    let t = f.text;
    if (prev !== null) {
      const last = out.at(-1)!.text;
      const gap = f.x0 - prev.x1;
      if (!/\s$/.test(last) && !/^\s/.test(t) && gap > 0.15 * Math.max(f.size, prev.size) && !(isCjk(last.at(-1)) && isCjk(t[0]))) t = ' ' + t;
    }
    out.push({ text: t, bold: f.bold, italic: f.italic, href: link?.url ?? null });
    prev = f;
  }
  return out;
}

function lineRuns(line: Line): Run[] {
  const out: Run[] = [];
  for (const seg of line.segs) {
    if (out.length > 0) out.push({ text: ' ', bold: false, italic: false, href: null });
    out.push(...runsOf(seg.frags, line.links));
  }
  return out;
}

const plain = (runs: readonly Run[]) => runs.map((r) => r.text).join('');

/** Joins a wrapped line onto the text before it. */
function joinRuns(before: Run[], after: Run[]): Run[] {
  const last = before.at(-1);
  const head = after[0];
  if (!last || !head) return [...before, ...after];
  const end = last.text.replace(/\s+$/, '');
  const start = head.text.replace(/^\s+/, '');
  const trimmedBefore = [...before.slice(0, -1), { ...last, text: end }];
  const trimmedAfter = [{ ...head, text: start }, ...after.slice(1)];
  if (end.endsWith('\u00ad')) {
    trimmedBefore[trimmedBefore.length - 1] = { ...last, text: end.slice(0, -1) };
    return [...trimmedBefore, ...trimmedAfter];
  }
  // A hyphen at a line end is kept: the engines that print web pages break only at real hyphens.
  if (/\p{L}[-‐]$/u.test(end) && /^\p{Ll}/u.test(start)) return [...trimmedBefore, ...trimmedAfter];
  if (isCjk(end.at(-1)) && isCjk(start[0])) return [...trimmedBefore, ...trimmedAfter];
  return [...trimmedBefore, { text: ' ', bold: false, italic: false, href: null }, ...trimmedAfter];
}

function stripMarker(runs: Run[]): { runs: Run[]; ordered: boolean } {
  const joined = plain(runs).trimStart();
  const m = joined.match(BULLET) ?? joined.match(NUMBER);
  if (!m) return { runs, ordered: false };
  const ordered = ORDERED.test(m[0]);
  let cut = m[0].length + (plain(runs).length - plain(runs).trimStart().length);
  const out: Run[] = [];
  for (const r of runs) {
    if (cut >= r.text.length) {
      cut -= r.text.length;
      continue;
    }
    out.push(cut > 0 ? { ...r, text: r.text.slice(cut) } : r);
    cut = 0;
  }
  return { runs: out, ordered };
}

interface Measures {
  body: number;
  spacing: number;
  headingSizes: number[];
  outline: Map<string, number>;
}

const squash = (s: string) => s.replace(/\s+/g, '').toLowerCase();

function measures(lines: readonly Line[], outline: readonly OutlineEntry[]): Measures {
  const body = mode(lines.map((l) => l.size), lines.map((l) => lineText(l).length)) ?? 10;
  const deltas: number[] = [];
  for (let i = 1; i < lines.length; i++) {
    const [a, b] = [lines[i - 1], lines[i]];
    if (a.flow === b.flow && Math.abs(a.size - body) < 0.5 && Math.abs(b.size - body) < 0.5 && b.y - a.y > 0 && b.y - a.y < 2.5 * body) deltas.push(round(b.y - a.y, 0.5));
  }
  const spacing = mode(deltas) ?? body * 1.2;
  const headingSizes = [...new Set(lines.filter((l) => l.size >= body * 1.12 && lineText(l).length < 200).map((l) => l.size))].sort((a, b) => b - a);
  return { body, spacing, headingSizes, outline: new Map(outline.map((o) => [squash(o.title), o.level])) };
}

const allBold = (line: Line) => line.segs.every((s) => s.frags.every((f) => f.bold || f.text.trim() === ''));

function headingLevel(line: Line, m: Measures, gapAbove: number, gapBelow: number): number | null {
  const t = lineText(line);
  if (t.length === 0 || t.length > 200) return null;
  const fromOutline = m.outline.get(squash(t));
  if (line.size >= m.body * 1.12) return fromOutline ?? m.headingSizes.indexOf(line.size) + 1;
  const boldAlone = allBold(line) && line.size >= m.body * 0.6 && line.segs.length === 1 && t.length < 100 && !SENTENCE_END.test(t) &&
    gapAbove > m.spacing * 1.25 && gapBelow > m.spacing * 1.1;
  if (fromOutline !== undefined && (boldAlone || allBold(line))) return fromOutline;
  if (boldAlone) return Math.min(6, m.headingSizes.length + 1 + (line.size < m.body * 0.95 ? 1 : 0));
  return null;
}

/** About how wide the line's first word is (its first character, in Chinese). */
function firstWordWidth(line: Line): number {
  const f = line.segs[0].frags[0];
  const t = f.text.trimStart();
  const word = isCjk(t[0]) ? t[0] : (t.match(/^\S+/)?.[0] ?? t);
  return ((f.x1 - f.x0) * word.length) / Math.max(1, f.text.length);
}

const isListStart = (line: Line) => line.bullet || BULLET.test(lineText(line)) || NUMBER.test(lineText(line));

/** Column spans of a table row. */
const spans = (line: Line) => line.segs.map((s) => [s.x0, s.x1] as const);

function fitsTable(first: Line, line: Line): boolean {
  if (line.segs.length !== first.segs.length || line.segs.length < 2) return false;
  const cols = spans(first);
  return line.segs.every((s, j) => {
    const tolerance = line.size;
    const overlapsOwn = s.x1 >= cols[j][0] - tolerance && s.x0 <= cols[j][1] + tolerance;
    const next = cols[j + 1];
    return overlapsOwn && (next === undefined || s.x1 < next[0]);
  });
}

/** The document's blocks in reading order. */
export function layout(pagesIn: readonly PageContent[], outline: readonly OutlineEntry[] = []): Block[] {
  const pages = withoutFurniture(pagesIn);
  const items = pages.flatMap(pageItems);
  const lines = items.flatMap((i) => (i.kind === 'line' ? [i.line] : []));
  const m = measures(lines, outline);
  // A page of one column has the document's right edge, even when its own lines are short.
  const single = lines.filter((l) => !l.flow.includes(':') && Math.abs(l.size - m.body) < 0.5);
  const docRight = single.length > 0 ? Math.max(...single.map((l) => l.x1)) : 0;
  for (const l of lines) if (!l.flow.includes(':')) l.right = Math.max(l.right, docRight);
  const blocks: Block[] = [];

  let para: { runs: Run[]; last: Line; first: Line } | null = null;
  let list: { ordered: boolean; items: Run[][]; last: Line; textX: number } | null = null;
  const close = () => {
    if (para) blocks.push({ kind: 'paragraph', runs: para.runs });
    if (list) blocks.push({ kind: 'list', ordered: list.ordered, items: list.items });
    para = null;
    list = null;
  };

  const lineAt = (k: number) => (items[k]?.kind === 'line' ? (items[k] as { line: Line }).line : null);
  const gap = (a: Line | null, b: Line | null) => (a && b && a.flow === b.flow ? b.y - a.y : Infinity);

  for (let k = 0; k < items.length; k++) {
    const item = items[k];
    if (item.kind === 'picture') {
      close();
      blocks.push({ kind: 'picture', picture: item.placement.picture });
      continue;
    }
    const line = item.line;
    const prev = lineAt(k - 1);
    const next = lineAt(k + 1);
    const level = headingLevel(line, m, gap(prev, line), gap(line, next));
    if (level !== null) {
      close();
      const runs = lineRuns(line);
      const last = blocks.at(-1);
      // A heading wrapped over two lines: same size and level, directly below.
      if (last?.kind === 'heading' && last.level === level && prev && prev.flow === line.flow && Math.abs(prev.size - line.size) < 0.5 && gap(prev, line) < line.size * 1.6) {
        blocks[blocks.length - 1] = { kind: 'heading', level, runs: joinRuns([...last.runs], runs) };
      } else {
        blocks.push({ kind: 'heading', level, runs });
      }
      continue;
    }
    // A table: this line and the following ones with cells in the same columns.
    if (line.segs.length >= 2 && !isListStart(line)) {
      let end = k + 1;
      while (lineAt(end) && fitsTable(line, lineAt(end)!) && gap(lineAt(end - 1), lineAt(end)) < m.spacing * 3) end++;
      if (end - k >= 2) {
        close();
        const rowsOf = items.slice(k, end).map((i) => (i as { line: Line }).line);
        const head = allBold(rowsOf[0]) && !rowsOf.slice(1).every(allBold);
        blocks.push({ kind: 'table', head, rows: rowsOf.map((r) => r.segs.map((s) => runsOf(s.frags, r.links))) });
        k = end - 1;
        continue;
      }
    }
    if (isListStart(line)) {
      if (para) close();
      const { runs, ordered } = stripMarker(lineRuns(line));
      const textX = line.bullet ? line.x0 : (line.segs[0].frags.find((f, i) => i > 0 && f.text.trim() !== '')?.x0 ?? line.x0 + line.size);
      if (list && list.ordered === ordered && gap(list.last, line) < m.spacing * 2.5) {
        list.items.push(runs);
        list.last = line;
      } else {
        close();
        list = { ordered, items: [runs], last: line, textX };
      }
      continue;
    }
    if (list) {
      // A wrapped list item: directly below, aligned with the item's text.
      if (gap(list.last, line) <= m.spacing * 1.35 && Math.abs(line.x0 - list.textX) < line.size * 1.5) {
        list.items[list.items.length - 1] = joinRuns(list.items.at(-1)!, lineRuns(line));
        list.last = line;
        continue;
      }
      close();
    }
    const runs = lineRuns(line);
    if (para) {
      const p: { runs: Run[]; last: Line; first: Line } = para;
      const sameFlow = p.last.flow === line.flow;
      const sameSize = Math.abs(p.last.size - line.size) < 0.75;
      const indented = line.x0 > line.left + line.size * 0.8 && p.last.x0 <= p.last.left + line.size * 0.8;
      let joins: boolean;
      if (sameFlow) {
        joins = sameSize && gap(p.last, line) <= m.spacing * 1.35 && !indented;
      } else {
        // Over a page or column break: the last line was full (this line's first word would not
        // have fitted after it) and this one starts at the margin.
        const full = p.last.x1 + 0.3 * line.size + firstWordWidth(line) > p.last.right - 0.5;
        const firstOfFlow = prev === null || prev.flow !== line.flow;
        joins = sameSize && full && firstOfFlow && Math.abs(line.x0 - line.left) < line.size * 0.8;
      }
      if (joins) {
        p.runs = joinRuns(p.runs, runs);
        p.last = line;
        continue;
      }
      close();
    }
    para = { runs, last: line, first: line };
  }
  close();
  return blocks;
}
