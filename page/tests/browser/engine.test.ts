// The built-in engine's page in Chromium with the real Pandoc WebAssembly module from the npm
// package, driven through a stand-in bridge as the native side would drive it. What it writes is
// read back with the installed Pandoc.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { ENGINE_DIST, calls, launch, nthCall, serveDist, settle, standIn, type Browser, type Served } from './harness';
import { statusHint } from '../../src/status';
import { PANDOC3_FAILURES, PANDOC_FAILURES, failedStatus } from '../fixtures/pandoc-failures';

const PAGE_DIR = resolve(import.meta.dirname, '../..');
const PICTURE = readFileSync(join(PAGE_DIR, '../icons/icon-32.png'));
const b64 = (bytes: string | Uint8Array) => Buffer.from(bytes).toString('base64');

let served: Served;
let browser: Browser;
let page: Page;
let dir: string;
const seen: Record<string, number> = {};

/** The next call of `cmd` after those already handled. */
const next = (cmd: string) => nthCall(page, cmd, (seen[cmd] = (seen[cmd] ?? -1) + 1));

interface Done {
  id: number;
  success: boolean;
  output: string;
  media: { path: string; base64: string }[];
  stderr: string;
  warnings: unknown[];
  error: string | null;
  message?: string;
}

let jobs = 0;
/** Hands the page one job through its open `engine:take` and waits for its `engine:done`. */
async function convert(request: unknown): Promise<Done> {
  const id = ++jobs;
  await settle(page, await next('engine:take'), 'resolve', { job: { id, request } });
  const done = await next('engine:done');
  const answer = (await calls(page))[done].args as Done;
  await settle(page, done, 'resolve', null);
  expect(answer.id).toBe(id);
  return answer;
}

const markdown = (text: string) => b64(text);
/** Reads a result back with the installed Pandoc. */
function readBack(bytes: Buffer, ext: string, to = 'markdown'): string {
  const file = join(dir, `back-${jobs}.${ext}`);
  writeFileSync(file, bytes);
  return execFileSync('pandoc', [file, '-t', to], { encoding: 'utf8' });
}

beforeAll(async () => {
  dir = mkdtempSync(join(tmpdir(), 'corvessa-engine-'));
  served = await serveDist(ENGINE_DIST, 'engine.html');
  browser = await launch();
  page = await browser.context.newPage();
  await page.addInitScript(standIn);
  const start = performance.now();
  await page.goto(served.url);
  // The page says it is loading, then ready; it holds a request for work open meanwhile.
  const loading = await next('engine:state');
  expect((await calls(page))[loading].args).toEqual({ state: 'loading' });
  await settle(page, loading, 'resolve', null);
  const ready = await next('engine:state');
  expect((await calls(page))[ready].args).toEqual({ state: 'ready' });
  await settle(page, ready, 'resolve', null);
  figures.load = performance.now() - start;
}, 180_000);

/** Milliseconds, printed at the end for the benchmark notes; never asserted. */
const figures: Record<string, number> = {};
afterAll(async () => {
  await browser?.close();
  await served?.close();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

describe('the built-in engine', () => {
  it('writes Word from Markdown with a picture beside the document and Chinese text', async () => {
    const first = performance.now();
    const done = await convert({
      options: { from: 'markdown', to: 'docx', standalone: true },
      input: { name: 'notes.md', base64: markdown('# 季度报告\n\n中文段落。\n\n![蝴蝶](images/pic.png)\n') },
      resources: [{ path: 'images/pic.png', base64: b64(PICTURE) }],
    });
    expect(done.error).toBeNull();
    expect(done.success).toBe(true);
    const docx = Buffer.from(done.output, 'base64');
    expect(docx.subarray(0, 2).toString()).toBe('PK');
    const back = readBack(docx, 'docx');
    expect(back).toContain('季度报告');
    expect(back).toContain('中文段落。');
    expect(back).toMatch(/!\[蝴蝶\]\(media\/[^)]+\.png\)/);
    figures.firstConversion = performance.now() - first;
  }, 60_000);

  it('reads Word with pictures, handing the pictures back beside the Markdown', async () => {
    const source = join(dir, 'with-picture.md');
    writeFileSync(join(dir, 'pic.png'), PICTURE);
    writeFileSync(source, '# Picture\n\nText before.\n\n![A butterfly](pic.png)\n');
    const docx = join(dir, 'with-picture.docx');
    execFileSync('pandoc', [source, '-o', docx, '--resource-path', dir]);
    const done = await convert({
      options: { from: 'docx', to: 'markdown', 'extract-media': 'with-picture_files' },
      input: { name: 'with-picture.docx', base64: b64(readFileSync(docx)) },
    });
    expect(done.success).toBe(true);
    const md = Buffer.from(done.output, 'base64').toString('utf8');
    expect(md).toContain('Text before.');
    expect(done.media).toHaveLength(1);
    const [picture] = done.media;
    expect(picture.path).toMatch(/^with-picture_files\/media\/[^/]+\.png$/);
    expect(Buffer.from(picture.base64, 'base64').equals(PICTURE)).toBe(true);
    // The Markdown names the picture where it is handed back: relative to the output's folder.
    expect(md).toContain(`](${picture.path})`);
  }, 60_000);

  it('writes one HTML page with a picture from a sibling folder inside it', async () => {
    const done = await convert({
      options: { from: 'markdown', to: 'html', standalone: true, 'embed-resources': true, metadata: { title: '说明' } },
      input: { name: 'guide.md', base64: markdown('正文 *强调*\n\n![图](../images/pic.png)\n\n![不在](gone.png)\n') },
      resources: [{ path: '../images/pic.png', base64: b64(PICTURE) }],
    });
    expect(done.success).toBe(true);
    const html = Buffer.from(done.output, 'base64').toString('utf8');
    expect(html).toContain('<title>说明</title>');
    expect(html).toContain('正文 <em>强调</em>');
    expect(html).toContain(`src="data:image/png;base64,${b64(PICTURE)}"`);
    // A picture not handed over cannot be read; the converter says so among its warnings.
    expect(JSON.stringify(done.warnings)).toContain('gone.png');
  }, 60_000);

  it('runs a Lua filter handed over with the request', async () => {
    const done = await convert({
      options: { from: 'markdown', to: 'markdown' },
      input: { name: 'a.md', base64: markdown('hello *world*\n') },
      filters: [{ path: 'upper.lua', base64: b64('function Str(s) return pandoc.Str(s.text:upper()) end\n') }],
    });
    expect(done.success).toBe(true);
    expect(Buffer.from(done.output, 'base64').toString()).toBe('HELLO *WORLD*\n');
  }, 60_000);

  // Pandoc 3 words some failures unlike 2.17; the page's hints know both.
  it.each([
    ['PDF source', 'pdf', '%PDF-1.4\n'],
    ['damaged Word document', 'docx', 'not a zip\n'],
  ])('fails on a %s with the text the hints are checked against', async (name, from, content) => {
    const done = await convert({ options: { from, to: 'markdown' }, input: { name: `x.${from}`, base64: b64(content) } });
    expect(done.success).toBe(false);
    expect(done.error).toBeNull();
    expect(done.output).toBe('');
    expect(done.stderr).toBe(PANDOC3_FAILURES.find((f) => f.name === name)!.stderr);
    expect(statusHint(failedStatus(done.stderr))).toBe(PANDOC_FAILURES.find((f) => f.name === name)!.hint);
  }, 60_000);

  it('reports a failing Lua filter as a failed conversion', async () => {
    const done = await convert({
      options: { from: 'markdown', to: 'html' },
      input: { name: 'a.md', base64: markdown('x\n') },
      filters: [{ path: 'bad.lua', base64: b64('error("boom")\n') }],
    });
    expect(done.success).toBe(false);
    expect(done.stderr).toContain('boom');
  }, 60_000);

  it.each([
    ['an option that names a file', { template: '/etc/passwd' }, [], 'option template is not accepted'],
    ['a data folder', { 'data-dir': '/home' }, [], 'option data-dir is not accepted'],
    ['a resource by absolute path', {}, [{ path: '/etc/passwd', base64: '' }], 'resource 1: not a relative path'],
    ['a resource that climbs back', {}, [{ path: 'a/../../b.png', base64: '' }], 'resource 1: ".." inside the path'],
    ['a Windows path', {}, [{ path: 'C:\\x.png', base64: '' }], 'resource 1: not a relative path'],
    ['media put in a folder of its own choosing', { 'extract-media': '../x' }, [], 'extract-media: ".." inside the path'],
  ])('refuses %s before anything runs', async (_name, extra, resources, message) => {
    const done = await convert({
      options: { from: 'markdown', to: 'html', ...extra },
      input: { name: 'a.md', base64: markdown('x\n') },
      resources,
    });
    expect(done).toMatchObject({ success: false, output: '', error: 'refused', message });
  }, 60_000);

  it('stops a conversion that would not end, and converts again afterwards', async () => {
    const id = ++jobs;
    await settle(page, await next('engine:take'), 'resolve', {
      job: { id, request: { options: { from: 'markdown', to: 'html' }, input: { name: 'a.md', base64: markdown('x\n') }, filters: [{ path: 'forever.lua', base64: b64('function Str(s) while true do end end\n') }] } },
    });
    await settle(page, await next('engine:take'), 'resolve', { stop: true });
    const done = await next('engine:done');
    expect((await calls(page))[done].args).toMatchObject({ id, success: false, error: 'stopped' });
    await settle(page, done, 'resolve', null);
    const again = await convert({ options: { from: 'markdown', to: 'html' }, input: { name: 'a.md', base64: markdown('*again*\n') } });
    expect(Buffer.from(again.output, 'base64').toString()).toBe('<p><em>again</em></p>\n');
    // The stop ended the worker: the next job loaded it again, and the page said so.
    const states = (await calls(page)).filter((c) => c.cmd === 'engine:state').map((c) => c.args);
    expect(states.slice(-2)).toEqual([{ state: 'loading' }, { state: 'ready' }]);
  }, 120_000);
});

describe('figures', () => {
  it('prints the load, the first and a warm conversion', async () => {
    const warm = performance.now();
    const done = await convert({
      options: { from: 'markdown', to: 'docx', standalone: true },
      input: { name: 'notes.md', base64: markdown('# 季度报告\n\n中文段落。\n') },
    });
    expect(done.success).toBe(true);
    figures.warmConversion = performance.now() - warm;
    console.log(
      'built-in engine in Chromium (ms, bridge round trips included):',
      Object.fromEntries(Object.entries(figures).map(([k, v]) => [k, Math.round(v)])),
    );
  }, 60_000);
});

describe('the main page', () => {
  it('carries nothing of the engine', () => {
    const files = readdirSync(join(PAGE_DIR, 'dist'), { recursive: true, withFileTypes: true }).filter((f) => f.isFile());
    expect(files.some((f) => f.name.endsWith('.wasm'))).toBe(false);
    for (const f of files.filter((f) => /\.(js|html)$/.test(f.name))) {
      const text = readFileSync(join(f.parentPath, f.name), 'utf8');
      expect(text).not.toMatch(/pandoc\.wasm|browser_wasi_shim|engine:take/);
    }
  });
});
