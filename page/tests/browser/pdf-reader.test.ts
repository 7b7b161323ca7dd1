// The PDF reader in Chromium, as the engine page runs it: PDFs printed at test time from known
// Markdown by wkhtmltopdf and by Chromium are handed over as bytes through the stand-in bridge,
// and what comes back is read with the installed Pandoc and held against the Markdown.
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { ENGINE_DIST, calls, launch, nthCall, serveDist, settle, type Browser, type Served, standIn } from './harness';
import { FIXTURES, png, print, writeSource, type Engine, type Fixture } from './pdf-fixtures';
import { score, structure, type Score, type Structure } from './pdf-measure';
import { REFUSAL_MESSAGES } from '../../src/pdf/refusals';

let served: Served;
let browser: Browser;
let page: Page;
let dir: string;
const handled: Record<string, number> = {};

/** The next call of `cmd` after those already handled. */
const nextCall = (cmd: string) => nthCall(page, cmd, (handled[cmd] = (handled[cmd] ?? -1) + 1));

interface Answer {
  id: number;
  success: boolean;
  output: string;
  media: { path: string; base64: string }[];
  error: string | null;
  reason?: string;
  message?: string;
  pages?: number;
}

let jobs = 0;
/** Hands the engine page one PDF and waits for its answer. */
async function read(bytes: Buffer): Promise<Answer & { progress: unknown[] }> {
  const id = ++jobs;
  await settle(page, await nextCall('engine:take'), 'resolve', { job: { id, request: { kind: 'read-pdf', input: { base64: bytes.toString('base64') }, pictureFolder: 'pictures' } } });
  const done = await nextCall('engine:done');
  const all = await calls(page);
  const answer = all[done].args as Answer;
  await settle(page, done, 'resolve', null);
  expect(answer.id).toBe(id);
  const progress = all.filter((c) => c.cmd === 'engine:progress' && (c.args as { id: number }).id === id).map((c) => c.args);
  return { ...answer, progress };
}

/** Writes an answer as the native side would, into a folder of its own; answers the HTML's path. */
function writeAnswer(answer: Answer, name: string): string {
  const folder = join(dir, `read-${name}`);
  mkdirSync(folder, { recursive: true });
  const html = join(folder, 'document.html');
  writeFileSync(html, Buffer.from(answer.output, 'base64'));
  for (const m of answer.media) {
    mkdirSync(dirname(join(folder, m.path)), { recursive: true });
    writeFileSync(join(folder, m.path), Buffer.from(m.base64, 'base64'));
  }
  return html;
}

/** Chromium's print of a page written into the fixtures' folder. */
async function printed(name: string, html: string): Promise<Buffer> {
  writeFileSync(join(dir, name), html);
  const p = await browser.context.newPage();
  await p.goto(`file://${join(dir, name)}`);
  const pdf = await p.pdf({ format: 'A4' });
  await p.close();
  return Buffer.from(pdf);
}

const pngSize = (bytes: Buffer) => ({ width: bytes.readUInt32BE(16), height: bytes.readUInt32BE(20) });

interface Case {
  fixture: Fixture;
  engine: Engine;
  pdf: string;
  truth: Structure;
}
const cases: Case[] = [];
const figures: Record<string, Score & { pages: number; msPerPage: number }> = {};

beforeAll(async () => {
  dir = mkdtempSync(join(tmpdir(), 'corvessa-pdf-'));
  browser = await launch();
  for (const fixture of FIXTURES) {
    const html = writeSource(dir, fixture);
    const truth = structure(join(dir, `${fixture.name}.md`), 'markdown');
    for (const engine of ['wkhtmltopdf', 'chromium'] as const) {
      cases.push({ fixture, engine, truth, pdf: await print(dir, fixture, html, engine, browser.context) });
    }
  }
  served = await serveDist(ENGINE_DIST, 'engine.html');
  page = await browser.context.newPage();
  await page.addInitScript(standIn);
  await page.goto(served.url);
}, 240_000);

afterAll(async () => {
  await browser?.close();
  await served?.close();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

describe('the PDF reader', () => {
  for (const fixture of FIXTURES) {
    for (const engine of ['wkhtmltopdf', 'chromium'] as const) {
      it(`gives back ${fixture.name} as printed by ${engine}`, async () => {
        const c = cases.find((x) => x.fixture === fixture && x.engine === engine)!;
        const start = performance.now();
        const answer = await read(readFileSync(c.pdf));
        const ms = performance.now() - start;
        expect(answer.error).toBeNull();
        expect(answer.success).toBe(true);
        // Each page was told as it was read.
        expect(answer.progress.map((p) => (p as { page: number }).page)).toEqual(Array.from({ length: answer.pages! }, (_, i) => i + 1));
        const html = writeAnswer(answer, `${fixture.name}-${engine}`);
        const found = structure(html, 'html');
        const s = score(c.truth, found);
        figures[`${fixture.name} (${engine})`] = { ...s, pages: answer.pages!, msPerPage: Math.round(ms / answer.pages!) };

        expect(s.f1).toBeGreaterThanOrEqual(0.99);
        expect(s.headings[0]).toBe(s.headings[1]);
        expect(s.headingLevels[0]).toBe(s.headingLevels[1]);
        expect(s.paragraphs[0] / s.paragraphs[1]).toBeGreaterThanOrEqual(0.95);
        expect(s.items[0]).toBe(s.items[1]);
        expect(s.tables[0]).toBe(s.tables[1]);
        // Every picture, as a PNG of its natural size, in the order the source places them.
        expect(answer.media.map((m) => pngSize(Buffer.from(m.base64, 'base64')))).toEqual(fixture.pictures.map(({ width, height }) => ({ width, height })));
        expect(found.pictures).toBe(fixture.pictures.length);
        // Chinese as written: nothing missing, no radicals, no space between two characters.
        expect(s.hanMissing).toBe(0);
        expect(s.radicals).toBe(0);
        expect(s.hanSpaced).toBe(0);
        if (fixture.furniture) expect(found.plain).not.toContain(fixture.furniture);
        // Links come back with their addresses.
        if (fixture.name === 'report') expect(readFileSync(html, 'utf8')).toContain('<a href="https://example.org/station/1">');
      }, 120_000);
    }
  }

  it('reads two columns in order: the left column before the right', () => {
    for (const engine of ['wkhtmltopdf', 'chromium'] as const) {
      const c = cases.find((x) => x.fixture.name === 'columns' && x.engine === engine)!;
      const found = structure(join(dir, `read-columns-${engine}`, 'document.html'), 'html');
      const squash = (t: string) => t.replace(/\s+/g, '');
      const at = c.truth.paragraphs.map((p) => found.paragraphs.map(squash).indexOf(squash(p)));
      expect(at.every((i) => i >= 0)).toBe(true);
      expect([...at].sort((a, b) => a - b)).toEqual(at);
    }
  });

  it('keeps bold and italic from the fonts', () => {
    const html = readFileSync(join(dir, 'read-report-chromium', 'document.html'), 'utf8');
    expect(html).toMatch(/<strong>\w+ \w+<\/strong>/);
    expect(html).toMatch(/<em>\w+<\/em>/);
  });
});

describe('what the reader cannot read', () => {
  it.each([
    ['not a PDF', () => Buffer.from('hello, this is text\n'), 'damaged'],
    ['a damaged PDF', () => Buffer.from('%PDF-1.7\n1 0 obj << /Type /Catalog >>\ngarbage\n'), 'damaged'],
    ['a PDF cut short', () => readFileSync(cases[0].pdf).subarray(0, 400), 'damaged'],
    ['a PDF with a user password', () => {
      const locked = join(dir, 'locked.pdf');
      execFileSync('qpdf', ['--encrypt', 'secret', 'owner', '256', '--', cases[4].pdf, locked]);
      return readFileSync(locked);
    }, 'password'],
  ])('refuses %s at once with its own message and nothing else', async (_name, make, reason) => {
    const answer = await read(make());
    expect(answer).toMatchObject({ success: false, output: '', media: [], error: 'unreadable', reason, message: REFUSAL_MESSAGES[reason as keyof typeof REFUSAL_MESSAGES] });
  }, 60_000);

  it('refuses a scan: pages of pictures without text', async () => {
    writeFileSync(join(dir, 'scan.png'), png(400, 560, 3));
    const pdf = await printed('scan.html', '<!doctype html><body style="margin:0"><img src="scan.png" style="width:100%"><img src="scan.png" style="width:100%"></body>');
    const answer = await read(pdf);
    expect(answer).toMatchObject({ success: false, output: '', media: [], error: 'unreadable', reason: 'no-text', message: REFUSAL_MESSAGES['no-text'] });
  }, 60_000);

  it('reads the text of a PDF that mixes text and scanned pages, keeping the scans as pictures', async () => {
    const pdf = await printed('mixed.html', '<!doctype html><body><h1>Mixed pages</h1><p>Text on the first page.</p><div style="break-before: page"><img src="scan.png" style="width:90%"></div></body>');
    const answer = await read(pdf);
    expect(answer.success).toBe(true);
    const found = structure(writeAnswer(answer, 'mixed'), 'html');
    expect(found.headings).toEqual([{ level: 1, text: 'Mixed pages' }]);
    expect(found.paragraphs).toEqual(['Text on the first page.']);
    expect(answer.media.map((m) => pngSize(Buffer.from(m.base64, 'base64')))).toEqual([{ width: 400, height: 560 }]);
  }, 60_000);

  it('stops a read at once and reads again afterwards', async () => {
    const id = ++jobs;
    const big = readFileSync(cases[0].pdf);
    await settle(page, await nextCall('engine:take'), 'resolve', { job: { id, request: { kind: 'read-pdf', input: { base64: big.toString('base64') } } } });
    await settle(page, await nextCall('engine:take'), 'resolve', { stop: true });
    const done = await nextCall('engine:done');
    expect((await calls(page))[done].args).toMatchObject({ id, success: false, error: 'stopped' });
    await settle(page, done, 'resolve', null);
    const again = await read(readFileSync(cases[4].pdf));
    expect(again.success).toBe(true);
  }, 120_000);
});

describe('figures', () => {
  it('prints the scores on every fixture', () => {
    expect(Object.keys(figures).length).toBe(FIXTURES.length * 2);
    const row = (s: (typeof figures)[string]) => ({
      pages: s.pages,
      'ms/page': s.msPerPage,
      F1: s.f1.toFixed(3),
      headings: `${s.headings[0]}/${s.headings[1]}`,
      levels: `${s.headingLevels[0]}/${s.headingLevels[1]}`,
      paragraphs: `${s.paragraphs[0]}/${s.paragraphs[1]}`,
      'list items': `${s.items[0]}/${s.items[1]}`,
      tables: `${s.tables[0]}/${s.tables[1]}`,
      pictures: `${s.pictures[0]}/${s.pictures[1]}`,
      'han missing/radicals/spaced': `${s.hanMissing}/${s.radicals}/${s.hanSpaced}`,
    });
    console.table(Object.fromEntries(Object.entries(figures).map(([k, v]) => [k, row(v)])));
  });
});
