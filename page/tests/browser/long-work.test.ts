// A conversion that takes long: the stop button and the running time, the stopped outcome,
// the open actions after a success, and a long failure folded to its first and last lines.
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import {
  answerHeld,
  axeViolations,
  callAt,
  calls,
  launch,
  openPage,
  serveDist,
  settle,
  settled,
  shot,
  type Browser,
  type Served,
} from './harness';
import { PANDOC_FAILURES, failedStatus, settled as settledText } from '../fixtures/pandoc-failures';

let served: Served;
let browser: Browser;
let page: Page;

beforeAll(async () => {
  served = await serveDist();
  browser = await launch();
});
afterAll(async () => {
  await browser?.close();
  await served?.close();
});
let own: Browser | undefined;
afterEach(async () => {
  await page?.close();
  await own?.close();
  own = undefined;
});

const OUTPUT = '/home/lin/Documents/notes.docx';
const ENGINE = PANDOC_FAILURES.find((f) => f.name === 'PDF engine fails')!;
// The failure as the page gets it: the native side has settled the progress bars.
const ENGINE_MESSAGE = failedStatus(settledText(ENGINE.stderr), '/home/lin/Documents').slice(2);

let index = 0;
async function fresh(options: { clock?: boolean } = {}, from = browser) {
  index = 0;
  page = await openPage(from, served.url, undefined, options);
  await page.locator('.drop-zone').click();
  await callAt(page, index);
  await settle(page, index++, 'resolve', '/home/lin/Documents/notes.md');
}
/** Presses convert and answers the save dialog; returns the index of the held convert_file call. */
async function start(): Promise<number> {
  await page.locator('.convert-btn').click();
  await callAt(page, index);
  await settle(page, index++, 'resolve', OUTPUT);
  expect((await callAt(page, index)).cmd).toBe('convert_file');
  return index++;
}
async function answer(at: number, result: { success: boolean; message: string }) {
  await settle(page, at, 'resolve', { ...result, output_path: result.success ? OUTPUT : '' });
}

const count = (selector: string) => page.locator(selector).count();
const textOf = (selector: string) => page.locator(selector).textContent();
const stop = () => page.locator('.stop-btn');

describe('while a conversion runs', () => {
  it('offers a stop that asks the native side once and shows the stopped outcome without the error look', async () => {
    await fresh();
    expect(await count('.stop-btn')).toBe(0);
    expect(await count('.elapsed')).toBe(0);
    const convert = await start();
    expect(await textOf('.stop-btn')).toBe('停止转换');
    expect(await stop().isEnabled()).toBe(true);
    expect(await textOf('.elapsed')).toBe('已用时 0:00');
    // Each its own line under the status line, which keeps the specified busy text.
    expect(await textOf('.status')).toBe('转换中...');
    expect(await page.locator('.status-area > *').evaluateAll((els) => els.map((el) => el.className))).toEqual([
      'status-region',
      'elapsed',
      'stop-btn',
    ]);
    await stop().click();
    const cancel = await callAt(page, index);
    expect(cancel).toEqual({ cmd: 'cancel_conversion', args: null });
    // Asked once: the button invites no second click.
    expect(await stop().isDisabled()).toBe(true);
    expect(await textOf('.stop-btn')).toBe('正在停止...');
    await stop().click({ force: true });
    await settle(page, index++, 'resolve', true);
    expect(await stop().isDisabled()).toBe(true);
    expect((await calls(page)).filter((c) => c.cmd === 'cancel_conversion')).toHaveLength(1);

    await answer(convert, { success: false, message: '已停止转换' });
    expect(await textOf('.status')).toBe('已停止转换');
    expect(await page.locator('.status').getAttribute('class')).toBe('status');
    expect(await count('.status-hint')).toBe(0);
    expect(await count('.stop-btn')).toBe(0);
    expect(await count('.elapsed')).toBe(0);
    expect(await count('.open-btn')).toBe(0);
    expect(await textOf('.convert-btn')).toBe('开始转换');
    expect(await page.locator('.convert-btn').isEnabled()).toBe(true);
    // The next conversion offers the stop again.
    await start();
    expect(await stop().isEnabled()).toBe(true);
  });

  it.each([
    ['refused', 'reject', 'Command cancel_conversion not allowed by ACL'],
    ['answered that nothing was running', 'resolve', false],
  ] as const)('lets the stop be asked again when it was %s', async (_case, how, value) => {
    await fresh();
    const convert = await start();
    await stop().click();
    expect((await callAt(page, index)).cmd).toBe('cancel_conversion');
    await settle(page, index++, how, value);
    expect(await stop().isEnabled()).toBe(true);
    expect(await textOf('.stop-btn')).toBe('停止转换');
    expect(await textOf('.status')).toBe('转换中...');
    await stop().click();
    expect((await callAt(page, index)).cmd).toBe('cancel_conversion');
    await answer(convert, { success: true, message: '' });
    expect(await count('.stop-btn')).toBe(0);
  });

  it('counts the running time every second, from 0:00 to hours', async () => {
    // A browser of its own: a fake clock holds for all pages of the browser it is installed in.
    own = await launch();
    await fresh({ clock: true }, own);
    await page.locator('.convert-btn').click();
    await callAt(page, index);
    // From here on the page's time moves only when the test moves it.
    await page.clock.pauseAt(new Date('2026-12-14T10:00:00Z'));
    await answerHeld(page, index++, 'resolve', OUTPUT);
    const convert = (await callAt(page, index)).cmd === 'convert_file' ? index++ : -1;
    expect(convert).toBeGreaterThan(0);
    const elapsed = () => textOf('.elapsed');
    expect(await elapsed()).toBe('已用时 0:00');
    await page.clock.runFor(999);
    expect(await elapsed()).toBe('已用时 0:00');
    await page.clock.runFor(1);
    expect(await elapsed()).toBe('已用时 0:01');
    const seen: string[] = [];
    for (let second = 2; second <= 5; second++) {
      await page.clock.runFor(1000);
      seen.push((await elapsed())!);
    }
    expect(seen).toEqual(['已用时 0:02', '已用时 0:03', '已用时 0:04', '已用时 0:05']);
    await page.clock.runFor(37_000);
    expect(await elapsed()).toBe('已用时 0:42');
    await page.clock.runFor(9 * 60_000);
    expect(await elapsed()).toBe('已用时 9:42');
    // A long jump (a machine that slept): the next tick shows the true time, not one second more.
    await page.clock.fastForward(50 * 60_000);
    expect(await elapsed()).toBe('已用时 59:42');
    await page.clock.runFor(18_000);
    expect(await elapsed()).toBe('已用时 1:00:00');
    await answerHeld(page, convert, 'resolve', { success: true, message: '', output_path: OUTPUT });
    await page.clock.runFor(100);
    await page.locator('.elapsed').waitFor({ state: 'detached' });
    // A new conversion starts from nothing, never from the last one's time.
    await page.locator('.convert-btn').click();
    await callAt(page, index);
    await answerHeld(page, index++, 'resolve', OUTPUT);
    await callAt(page, index);
    expect(await elapsed()).toBe('已用时 0:00');
    await page.clock.runFor(3000);
    expect(await elapsed()).toBe('已用时 0:03');
  });
});

describe('after a success', () => {
  it('offers to open the file and its folder, and drops both when another document or a new conversion starts', async () => {
    await fresh();
    const first = await start();
    expect(await count('.open-btn')).toBe(0);
    await answer(first, { success: true, message: '' });
    expect(await page.locator('.open-btn').allTextContents()).toEqual(['打开文件', '打开所在文件夹']);
    await page.getByRole('button', { name: '打开文件', exact: true }).click();
    expect(await callAt(page, index)).toEqual({ cmd: 'open_output_file', args: null });
    await settle(page, index++, 'resolve', null);
    await page.getByRole('button', { name: '打开所在文件夹', exact: true }).click();
    expect(await callAt(page, index)).toEqual({ cmd: 'open_output_folder', args: null });
    await settle(page, index++, 'resolve', null);
    expect(await count('.open-note')).toBe(0);

    // A save dialog cancelled: the last output can still be opened.
    await page.locator('.convert-btn').click();
    await callAt(page, index);
    await settle(page, index++, 'resolve', null);
    expect(await count('.open-btn')).toBe(2);
    // Another document chosen: they would open the earlier document's result, so they go.
    await page.locator('.drop-zone').click();
    await callAt(page, index);
    await settle(page, index++, 'resolve', '/home/lin/Documents/other.rst');
    expect(await count('.open-btn')).toBe(0);

    const second = await start();
    expect(await count('.open-btn')).toBe(0);
    await answer(second, { success: false, message: ENGINE_MESSAGE });
    expect(await count('.open-btn')).toBe(0);
    const third = await start();
    await answer(third, { success: true, message: '' });
    expect(await count('.open-btn')).toBe(2);
  });

  it('says quietly when the native side cannot open it', async () => {
    await fresh();
    await answer(await start(), { success: true, message: '' });
    await page.getByRole('button', { name: '打开文件', exact: true }).click();
    await callAt(page, index);
    await settle(page, index++, 'reject', '文件已不存在');
    expect(await textOf('.open-note')).toBe('无法打开文件：文件已不存在');
    expect(await page.locator('.open-area').getAttribute('aria-live')).toBe('polite');
    // The outcome itself stays as it was.
    expect(await textOf('.status')).toBe('✅ 转换成功: ' + OUTPUT);
    expect(await page.locator('.status').getAttribute('class')).toBe('status success');
    await page.getByRole('button', { name: '打开所在文件夹', exact: true }).click();
    expect(await count('.open-note')).toBe(0);
    await settle(page, index++, 'resolve', null);
    expect(await count('.open-note')).toBe(0);
    await page.getByRole('button', { name: '打开所在文件夹', exact: true }).click();
    await callAt(page, index);
    await settle(page, index++, 'reject', '无法打开文件夹：没有可显示文件夹的程序');
    expect(await textOf('.open-note')).toBe('无法打开文件夹：没有可显示文件夹的程序');
    await page.getByRole('button', { name: '打开文件', exact: true }).click();
    await callAt(page, index);
    await settle(page, index++, 'reject', '无法打开文件：没有可打开此类文件的程序 (No application is registered)');
    expect(await textOf('.open-note')).toBe('无法打开文件：没有可打开此类文件的程序 (No application is registered)');

    // Another document picked: the actions and their note belong to the earlier result and go.
    await page.locator('.drop-zone').click();
    await callAt(page, index);
    await settle(page, index++, 'resolve', '/home/lin/Documents/other.rst');
    expect(await count('.open-btn')).toBe(0);
    expect(await count('.open-note')).toBe(0);
    expect(await textOf('.status')).toBe('✅ 转换成功: ' + OUTPUT);
  });

  it('puts the new buttons in the Tab ring', async () => {
    await fresh();
    await answer(await start(), { success: true, message: '' });
    await page.evaluate(() => (document.activeElement as HTMLElement | null)?.blur());
    const seen: string[] = [];
    for (let i = 0; i < 6; i++) {
      await page.keyboard.press('Tab');
      seen.push(
        await page.evaluate(() => {
          const el = document.activeElement as HTMLElement;
          return el.className === 'open-btn' ? el.textContent! : el.className || el.tagName.toLowerCase();
        }),
      );
    }
    expect(seen).toEqual(['drop-zone', 'select', 'convert-btn', '打开文件', '打开所在文件夹', 'drop-zone']);
  });
});

describe('a page loaded afresh while a conversion runs', () => {
  it('shows it running with its time and stop, and gets its answer', async () => {
    await fresh();
    await start();
    // The page is loaded again while the native side still converts.
    await page.addInitScript(() => {
      (window as unknown as { __running: unknown }).__running = {
        input: '/home/lin/Documents/notes.md',
        output: '/home/lin/Documents/notes.html',
        from: 'md',
        to: 'docx',
        elapsed_ms: 65_400,
      };
    });
    await page.reload();
    await page.locator('.container').waitFor();
    index = 0;
    expect(await callAt(page, index)).toEqual({ cmd: 'await_conversion', args: null });
    expect(await textOf('.status')).toBe('转换中...');
    expect(await textOf('.file-name')).toBe('notes.md');
    expect(await page.locator('select').inputValue()).toBe('docx');
    expect(await textOf('.elapsed')).toMatch(/^已用时 1:0[5-9]$/);
    expect(await textOf('.stop-btn')).toBe('停止转换');
    expect(await page.locator('.convert-btn').isDisabled()).toBe(true);
    // The name chosen for it does not match its format.
    expect(await textOf('.status-hint')).toBe('提示: 文件扩展名与输出格式（Word）不一致');
    await shot(page, 'reloaded-while-converting');
    await stop().click();
    expect((await callAt(page, index + 1)).cmd).toBe('cancel_conversion');
    await settle(page, index + 1, 'resolve', true);
    await settle(page, index, 'resolve', { success: true, message: '', output_path: '/home/lin/Documents/notes.html' });
    expect(await textOf('.status')).toBe('✅ 转换成功: /home/lin/Documents/notes.html');
    expect(await count('.open-btn')).toBe(2);
    expect(await count('.stop-btn')).toBe(0);
    expect(await textOf('.status-hint')).toBe('提示: 文件扩展名与输出格式（Word）不一致');
  });

  it('starts in its first view when nothing runs', async () => {
    await fresh();
    await page.reload();
    await page.locator('.container').waitFor();
    expect(await count('.status')).toBe(0);
    expect(await count('.drop-hint')).toBe(1);
    expect(await calls(page)).toEqual([]);
  });
});

describe('a long failure', () => {
  it('shows the lines of its cause and a control for all, keeping the whole text in the status line and itself in the window', async () => {
    await fresh();
    await answer(await start(), { success: false, message: ENGINE_MESSAGE });
    const status = page.locator('.status');
    // Whole, as specified, for whatever reads the element.
    expect(await status.textContent()).toBe('❌ ' + ENGINE_MESSAGE);
    expect(await status.getAttribute('class')).toBe('status error');
    expect(await textOf('.status-hint')).toBe('提示: ' + ENGINE.hint);
    const lines = ('❌ ' + ENGINE_MESSAGE).replace(/\n+$/, '').split('\n');
    expect(lines.length).toBe(9);
    const visible = await status.innerText();
    // The cause in view, under the failure's label; the first warning and its notes folded away.
    // The mark that stands for them is drawn, so it is not in the text read here.
    expect(visible.split('\n').filter((l) => l !== '')).toEqual(['❌ 转换失败: ' + lines[4], ...lines.slice(6)]);
    expect(lines[4]).toMatch(/^Error: Failed to load /);
    expect(visible).not.toContain('[WARNING]');
    // Left-aligned, and inside the window with the control and the hint under it.
    expect(await status.evaluate((el) => getComputedStyle(el).textAlign)).toBe('left');
    const inWindow = async () => {
      const box = (await status.boundingBox())!;
      const hint = (await page.locator('.status-hint').boundingBox())!;
      const control = (await page.locator('.status-toggle').boundingBox())!;
      // Within a pixel's rounding of the window's edges.
      const bottom = Math.round(Math.max(control.y + control.height, hint.y + hint.height));
      return Math.round(box.y) >= 0 && bottom <= 834;
    };
    expect(await inWindow()).toBe(true);
    const toggle = page.getByRole('button', { name: '显示全部 9 行', exact: true });
    expect(await toggle.getAttribute('aria-expanded')).toBe('false');
    expect(await toggle.getAttribute('aria-controls')).toBe(await status.getAttribute('id'));
    const folded = (await status.boundingBox())!.height;
    // The mark for the folded lines is drawn, not part of the text.
    expect(
      await page.locator('.status-fold').evaluateAll((els) => els.map((el) => getComputedStyle(el, '::before').content)),
    ).toEqual(['"⋯ 另有 4 行 ⋯\\a "', '"⋯ 另有 1 行 ⋯\\a "']);
    await shot(page, 'long-failure-folded');

    // By keyboard: the control is in the Tab ring after the convert button.
    await page.locator('.convert-btn').focus();
    await page.keyboard.press('Tab');
    expect(await toggle.evaluate((el) => el === document.activeElement)).toBe(true);
    await page.keyboard.press('Enter');
    const less = page.getByRole('button', { name: '收起', exact: true });
    expect(await less.getAttribute('aria-expanded')).toBe('true');
    expect(await less.evaluate((el) => el === document.activeElement)).toBe(true);
    expect((await status.innerText()).replace(/\n+$/, '')).toBe(('❌ ' + ENGINE_MESSAGE).replace(/\n+$/, ''));
    expect(await status.textContent()).toBe('❌ ' + ENGINE_MESSAGE);
    expect((await status.boundingBox())!.height).toBeGreaterThan(folded);
    expect(await inWindow()).toBe(true);
    await shot(page, 'long-failure-expanded');
    await page.keyboard.press(' ');
    expect(await page.getByRole('button', { name: '显示全部 9 行', exact: true }).count()).toBe(1);
    expect((await status.boundingBox())!.height).toBe(folded);

    // A new outcome starts folded again; a short one has no control.
    await answer(await start(), { success: false, message: ENGINE_MESSAGE + 'one more\n' });
    expect(await page.getByRole('button', { name: '显示全部 11 行', exact: true }).getAttribute('aria-expanded')).toBe('false');
    // Unfolded, a failure of many lines scrolls inside its box, which stays in the window.
    const many = Array.from({ length: 60 }, (_, i) => `[WARNING] note ${i}`).join('\n') + '\nError producing PDF.\n';
    await answer(await start(), { success: false, message: '转换失败: ' + many });
    await page.getByRole('button', { name: '显示全部 61 行', exact: true }).click();
    expect(await status.evaluate((el) => el.scrollHeight > el.clientHeight)).toBe(true);
    expect(await inWindow()).toBe(true);
    await shot(page, 'many-lines-expanded');
    await answer(await start(), { success: false, message: '转换失败: ' + 'a\n'.repeat(7) });
    expect(await count('.status-toggle')).toBe(0);
    expect(await page.locator('.status *').count()).toBe(0);
  });
});

describe('axe-core at WCAG 2.1 AA, and pictures of each new state', () => {
  it.each(['light', 'dark'] as const)('finds nothing under the %s scheme', async (scheme) => {
    await fresh();
    await page.emulateMedia({ colorScheme: scheme });
    const found: Record<string, string[]> = {};
    const look = async (name: string) => {
      await shot(page, `${scheme}-${name}`);
      found[name] = await axeViolations(page);
    };
    const convert = await start();
    await look('busy-stop');
    await stop().click();
    await callAt(page, index);
    await settle(page, index++, 'resolve', true);
    await look('stopping');
    await answer(convert, { success: false, message: '已停止转换' });
    await look('stopped');
    await answer(await start(), { success: true, message: '' });
    await look('success-actions');
    await page.getByRole('button', { name: '打开文件', exact: true }).click();
    await callAt(page, index);
    await settle(page, index++, 'reject', '文件已不存在');
    await look('open-failed');
    await answer(await start(), { success: false, message: ENGINE_MESSAGE });
    await look('long-failure-folded');
    await page.locator('.status-toggle').click();
    await settled(page);
    await look('long-failure-expanded');
    expect(found).toEqual({
      'busy-stop': [],
      stopping: [],
      stopped: [],
      'success-actions': [],
      'open-failed': [],
      'long-failure-folded': [],
      'long-failure-expanded': [],
    });
  });
});

describe('the first conversion by the built-in engine', () => {
  const PREPARING = '正在准备内置转换引擎…';
  // What the native side does: the state its question answers, and the event it sends.
  const preparing = (value: unknown) =>
    page.evaluate((v) => {
      Object.assign(window, { __enginePreparing: v });
      window.dispatchEvent(new CustomEvent('corvessa:engine-preparing', { detail: v }));
    }, value);
  const polls = () => page.evaluate(() => (window as unknown as { __enginePolls: number }).__enginePolls);
  const hint = () => page.locator('.status-hint');

  it('shows the preparing line while the engine loads, and drops it once it is ready or the conversion ends', async () => {
    await fresh();
    // Asked only while a conversion runs, once: the native side's events tell the rest.
    expect(await polls()).toBe(0);
    const convert = await start();
    await expect.poll(polls).toBe(1);
    expect(await count('.status-hint')).toBe(0);

    await preparing(true);
    await hint().waitFor();
    expect(await hint().textContent()).toBe(PREPARING);
    // Under the status line, which keeps the busy text, inside the announced region.
    expect(await textOf('.status')).toBe('转换中...');
    expect(await page.locator('.status-region > *').evaluateAll((els) => els.map((el) => el.className))).toEqual([
      'status',
      'status-hint',
    ]);
    await shot(page, 'engine-preparing');

    // Ready: the line goes while the conversion goes on.
    await preparing(false);
    await hint().waitFor({ state: 'detached' });
    expect(await count('.stop-btn')).toBe(1);

    // Loading again (the engine was ended meanwhile), then the answer: gone at once, and not asked again.
    await preparing(true);
    await hint().waitFor();
    await answer(convert, { success: true, message: '' });
    expect(await count('.status-hint')).toBe(0);
    expect(await textOf('.status')).toBe('✅ 转换成功: ' + OUTPUT);
    await page.waitForTimeout(1000);
    expect(await polls()).toBe(1);
    expect(await count('.status-hint')).toBe(0);
  });

  it('shows the preparing line when the question answers so, before any event', async () => {
    await fresh();
    await page.evaluate(() => Object.assign(window, { __enginePreparing: true }));
    const convert = await start();
    await hint().waitFor();
    expect(await hint().textContent()).toBe(PREPARING);
    await preparing(false);
    await hint().waitFor({ state: 'detached' });
    await answer(convert, { success: true, message: '' });
    await page.evaluate(() => Object.assign(window, { __enginePreparing: false }));
  });

  it('gives way to the failure hint when the conversion fails while the engine loads', async () => {
    await fresh();
    const convert = await start();
    await preparing(true);
    await hint().waitFor();
    await answer(convert, { success: false, message: ENGINE_MESSAGE });
    expect(await hint().textContent()).toBe('提示: ' + ENGINE.hint);
  });

  it('shows nothing when the native side does not know the question', async () => {
    await fresh();
    await page.evaluate(() => {
      const bridge = (window as unknown as { corvessa: { invoke(c: string, a?: unknown): Promise<unknown> } }).corvessa;
      const invoke = bridge.invoke.bind(bridge);
      bridge.invoke = (cmd, args) => {
        if (cmd === 'engine_preparing') {
          (window as unknown as { __enginePolls: number }).__enginePolls++;
          return Promise.reject('Command engine_preparing not found');
        }
        return invoke(cmd, args);
      };
    });
    const convert = await start();
    await expect.poll(polls).toBe(1);
    await page.waitForTimeout(1000);
    // Asked once, not again for this conversion.
    expect(await polls()).toBe(1);
    expect(await count('.status-hint')).toBe(0);
    await answer(convert, { success: true, message: '' });
    expect(await textOf('.status')).toBe('✅ 转换成功: ' + OUTPUT);
  });
});
