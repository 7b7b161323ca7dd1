// Serves the built page, starts Debian's Chromium through playwright-core and stands in for the
// native bridge: every window.corvessa.invoke call is recorded and held until the test settles it.
import { createServer, type Server } from 'node:http';
import { createRequire } from 'node:module';
import { mkdir, mkdtemp, readFile, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { extname, join, normalize, resolve, sep } from 'node:path';
import { chromium, type BrowserContext, type Page } from 'playwright-core';

const PAGE_DIR = resolve(import.meta.dirname, '../..');
const DIST = join(PAGE_DIR, 'dist');
export const ENGINE_DIST = join(PAGE_DIR, 'dist-engine');
export const SCREENSHOTS = join(PAGE_DIR, 'screenshots');

const TYPES: Record<string, string> = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.webp': 'image/webp',
  '.wasm': 'application/wasm',
};

export interface Served {
  url: string;
  close(): Promise<void>;
}

/** Serves a build folder (the main page's unless told) on a free port; `url` is its `entry`. */
export async function serveDist(folder = DIST, entry = 'index.html'): Promise<Served> {
  const server: Server = createServer(async (request, response) => {
    const path = decodeURIComponent(new URL(request.url ?? '/', 'http://x').pathname);
    const file = normalize(join(folder, path === '/' ? entry : path));
    if (!file.startsWith(folder + sep)) {
      response.writeHead(403).end();
      return;
    }
    try {
      const body = await readFile(file);
      response.writeHead(200, { 'content-type': TYPES[extname(file)] ?? 'application/octet-stream' });
      response.end(body);
    } catch {
      response.writeHead(404).end();
    }
  });
  await new Promise<void>((done) => server.listen(0, '127.0.0.1', done));
  const address = server.address();
  if (address === null || typeof address === 'string') throw new Error('no port');
  return {
    url: `http://127.0.0.1:${address.port}/${entry}`,
    close: () => new Promise<void>((done) => server.close(() => done())),
  };
}

export interface Browser {
  context: BrowserContext;
  close(): Promise<void>;
}

export async function launch(): Promise<Browser> {
  const profile = await mkdtemp(join(tmpdir(), 'corvessa-page-test-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
    viewport: { width: 600, height: 834 },
  });
  await mkdir(SCREENSHOTS, { recursive: true });
  return {
    context,
    async close() {
      await context.close();
      await rm(profile, { recursive: true, force: true });
    },
  };
}

/** Runs in the page before its own script: the stand-in bridge. */
export function standIn() {
  type Held = { cmd: string; args: unknown; resolve(v: unknown): void; reject(e: unknown): void };
  const held: Held[] = [];
  Object.assign(window, {
    __held: held,
    // What the page's question about the built-in engine is answered, at once and unrecorded,
    // so that the held calls stay the user's own; the native side's events come from the test.
    __enginePreparing: false,
    __enginePolls: 0,
    // What a page loaded afresh is told runs; answered at once and unrecorded like the engine's question.
    __running: null,
    corvessa: {
      invoke(cmd: string, args?: unknown) {
        if (cmd === 'running_conversion') {
          return Promise.resolve((window as unknown as { __running: unknown }).__running);
        }
        if (cmd === 'engine_preparing') {
          const self = window as unknown as { __enginePreparing: unknown; __enginePolls: number };
          self.__enginePolls++;
          return Promise.resolve(self.__enginePreparing);
        }
        return new Promise((resolve, reject) => {
          held.push({ cmd, args: JSON.parse(JSON.stringify(args ?? null)), resolve, reject });
        });
      },
    },
  });
}

export async function openPage(
  browser: Browser,
  url: string,
  viewport = { width: 600, height: 834 },
  options: { clock?: boolean } = {},
): Promise<Page> {
  const page = await browser.context.newPage();
  await page.setViewportSize(viewport);
  // The page's timers and clock under the test's hand; time runs on until the test pauses it.
  if (options.clock) await page.clock.install({ time: new Date('2026-12-14T09:00:00Z') });
  await page.addInitScript(standIn);
  await page.goto(url);
  await page.locator('.container').waitFor();
  await page.evaluate(() => document.fonts.ready);
  return page;
}

export interface Call {
  cmd: string;
  args: unknown;
}

export function calls(page: Page): Promise<Call[]> {
  return page.evaluate(() =>
    (window as unknown as { __held: Call[] }).__held.map(({ cmd, args }) => ({ cmd, args })),
  );
}

/** Index among all held calls of the `n`th call (from 0) of `cmd`, once the page has made it. */
export async function nthCall(page: Page, cmd: string, n: number): Promise<number> {
  await page.waitForFunction(
    ([c, k]) => (window as unknown as { __held: { cmd: string }[] }).__held.filter((h) => h.cmd === c).length > (k as number),
    [cmd, n] as const,
    { timeout: 120_000 },
  );
  const all = await calls(page);
  return all.map((c, i) => [c.cmd, i] as const).filter(([c]) => c === cmd)[n][1];
}

/** Waits until the stand-in has received call number `index` (from 0) and returns it. */
export async function callAt(page: Page, index: number): Promise<Call> {
  await page.waitForFunction(
    (i) => (window as unknown as { __held: unknown[] }).__held.length > i,
    index,
  );
  return (await calls(page))[index];
}

/** Answers or fails a held call, then lets the page finish reacting (microtasks and two frames). */
export async function settle(page: Page, index: number, how: 'resolve' | 'reject', value: unknown) {
  await page.evaluate(
    async ([i, way, v]) => {
      const held = (window as unknown as { __held: Record<string, (x: unknown) => void>[] }).__held;
      held[i as number][way as string](v);
      for (let frame = 0; frame < 2; frame++) {
        await new Promise((done) => requestAnimationFrame(done));
      }
    },
    [index, how, value] as const,
  );
}

/** Answers or fails a held call without waiting for a frame: for a page whose clock is paused. */
export async function answerHeld(page: Page, index: number, how: 'resolve' | 'reject', value: unknown) {
  await page.evaluate(
    ([i, way, v]) => {
      const held = (window as unknown as { __held: Record<string, (x: unknown) => void>[] }).__held;
      held[i as number][way as string](v);
    },
    [index, how, value] as const,
  );
}

/** Waits until no CSS transition or animation is running on the page. */
export async function settled(page: Page) {
  await page.waitForFunction(() => document.getAnimations().length === 0);
}

export async function shot(page: Page, name: string) {
  await page.mouse.move(0, 0); // no hover look in the picture
  await settled(page);
  await page.screenshot({ path: join(SCREENSHOTS, `${name}.png`), fullPage: true });
}

export const text = (page: Page, selector: string) => page.locator(selector).innerText();

/** The violations axe-core finds at WCAG 2.1 A and AA, as "rule: element" lines. */
export async function axeViolations(page: Page): Promise<string[]> {
  if (!(await page.evaluate(() => 'axe' in window))) {
    await page.evaluate(await readFile(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8'));
  }
  return page.evaluate(async () => {
    const axe = (window as unknown as { axe: typeof import('axe-core') }).axe;
    const result = await axe.run(document, {
      runOnly: { type: 'tag', values: ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa'] },
    });
    return result.violations.flatMap((v) => v.nodes.map((n) => `${v.id}: ${n.target.join(' ')} ${n.failureSummary ?? ''}`));
  });
}
