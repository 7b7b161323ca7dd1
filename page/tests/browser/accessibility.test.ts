// Screen readers and the keyboard: axe-core at WCAG 2.1 AA in every main state and both schemes,
// the names and roles a screen reader reads, and where the focus goes.
import { readFile } from 'node:fs/promises';
import { createRequire } from 'node:module';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { callAt, launch, openPage, serveDist, settle, settled, shot, type Browser, type Served } from './harness';
import { PANDOC_FAILURES, failedStatus } from '../fixtures/pandoc-failures';

let served: Served;
let browser: Browser;
let page: Page;
let axeSource: string;

beforeAll(async () => {
  served = await serveDist();
  browser = await launch();
  axeSource = await readFile(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');
});
afterAll(async () => {
  await browser?.close();
  await served?.close();
});
afterEach(async () => {
  await page?.close();
});

const MISSING = PANDOC_FAILURES.find((f) => f.name === 'source missing')!;

let calls = 0;
async function fresh() {
  calls = 0;
  page = await openPage(browser, served.url);
}
async function choose(p: Page, path: string) {
  await p.locator('.drop-zone').click();
  await callAt(p, calls);
  await settle(p, calls++, 'resolve', path);
}
/** Presses convert and answers the save dialog; the conversion's call is left pending. */
async function startConvert(p: Page) {
  await p.locator('.convert-btn').click();
  await callAt(p, calls);
  await settle(p, calls++, 'resolve', '/home/lin/Documents/notes.docx');
  await callAt(p, calls);
}
async function answer(p: Page, result: { success: boolean; message: string }) {
  await settle(p, calls++, 'resolve', { ...result, output_path: '' });
}

const style = (p: Page, selector: string, property: string) =>
  p.locator(selector).first().evaluate((el, prop) => getComputedStyle(el).getPropertyValue(prop), property);

/** The class (or tag) of the element with the focus; "none" when nothing on the page has it. */
const focused = (p: Page) =>
  p.evaluate(() => {
    const el = document.activeElement;
    return el === null || el === document.body ? 'none' : el.className || el.tagName.toLowerCase();
  });

/** The violations axe-core finds at WCAG 2.1 A and AA, as "rule: element" lines; `name` the picture of the state. */
async function violations(p: Page, name: string): Promise<string[]> {
  await shot(p, name);
  if (!(await p.evaluate(() => 'axe' in window))) await p.evaluate(axeSource);
  return p.evaluate(async () => {
    const axe = (window as unknown as { axe: typeof import('axe-core') }).axe;
    const result = await axe.run(document, {
      runOnly: { type: 'tag', values: ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa'] },
    });
    return result.violations.flatMap((v) => v.nodes.map((n) => `${v.id}: ${n.target.join(' ')} ${n.failureSummary ?? ''}`));
  });
}

describe('axe-core at WCAG 2.1 AA', () => {
  it.each(['light', 'dark'] as const)('finds nothing in any main state under the %s scheme', async (scheme) => {
    await fresh();
    await page.emulateMedia({ colorScheme: scheme });
    const found: Record<string, string[]> = {};
    found.initial = await violations(page, `${scheme}-initial`);
    await choose(page, '/home/lin/Documents/notes.md');
    found.chosen = await violations(page, `${scheme}-chosen`);
    await startConvert(page);
    found.busy = await violations(page, `${scheme}-busy`);
    await answer(page, { success: true, message: '' });
    found.success = await violations(page, `${scheme}-success`);
    await startConvert(page);
    await answer(page, { success: false, message: failedStatus(MISSING.stderr).slice(2) });
    expect(await page.locator('.status-hint').count()).toBe(1);
    found.failure = await violations(page, `${scheme}-failure`);
    expect(found).toEqual({ initial: [], chosen: [], busy: [], success: [], failure: [] });
  });
});

describe('what a screen reader reads', () => {
  it('names the drop zone by its texts, the target list by its caption and the button', async () => {
    await fresh();
    expect(
      await page
        .getByRole('button', {
          name: '点击选择文件 支持 md / docx / pdf / html / txt / rtf / epub / odt / latex / rst / json',
          exact: true,
        })
        .count(),
    ).toBe(1);
    expect(await page.getByRole('combobox', { name: '输出格式', exact: true }).count()).toBe(1);
    expect(await page.getByRole('button', { name: '开始转换', exact: true }).count()).toBe(1);
    await choose(page, 'D:\\docs\\Report.DOCX');
    // The visible name and badge are part of the name, the action too.
    expect(await page.getByRole('button', { name: '已选择 Report.DOCX .docx，点击更换文件', exact: true }).count()).toBe(1);
    await choose(page, '/home/u/README');
    expect(await page.getByRole('button', { name: '已选择 README 无扩展名，点击更换文件', exact: true }).count()).toBe(1);
  });

  it('announces the busy line, the outcome and its hint politely from one region that is always there', async () => {
    await fresh();
    const region = page.getByRole('status');
    expect(await region.count()).toBe(1);
    expect(await region.getAttribute('aria-live')).toBe('polite');
    expect(await region.textContent()).toBe('');
    // Empty, it takes no room: the footer stays where the layout puts it.
    const gap = await page.evaluate(() => {
      const button = document.querySelector('.convert-btn')!.getBoundingClientRect();
      const region = document.querySelector('.status-region')!.getBoundingClientRect();
      return region.top - button.bottom;
    });
    expect(gap).toBe(0);
    const before = await region.elementHandle();
    await choose(page, '/home/lin/Documents/gone.md');
    await startConvert(page);
    expect(await region.textContent()).toBe('转换中...');
    await answer(page, { success: false, message: failedStatus(MISSING.stderr).slice(2) });
    expect(await region.locator('.status').textContent()).toBe(
      '❌ 转换失败: pandoc: /home/lin/Documents/gone.md: openBinaryFile: does not exist (No such file or directory)\n',
    );
    expect(await region.locator('.status-hint').textContent()).toBe('提示: 找不到文件：源文件可能已被移动或删除，或保存位置的文件夹已不存在');
    // Same element throughout: a new region would not be announced.
    expect(await region.evaluate((el, old) => el === old, before)).toBe(true);
  });
});

describe('keyboard', () => {
  it('gives the focus back to the convert button when the answer arrives', async () => {
    await fresh();
    await choose(page, 'D:\\docs\\Report.DOCX');
    await page.evaluate(() => (document.activeElement as HTMLElement | null)?.blur());
    // Reach the button by keyboard and press it.
    await page.keyboard.press('Tab');
    await page.keyboard.press('Tab');
    await page.keyboard.press('Tab');
    expect(await focused(page)).toBe('convert-btn');
    await page.keyboard.press('Enter');
    await callAt(page, calls);
    await settle(page, calls++, 'resolve', 'D:\\docs\\Report.pdf');
    await callAt(page, calls);
    // Disabled while busy, it cannot hold the focus.
    expect(await focused(page)).toBe('none');
    await answer(page, { success: true, message: '' });
    expect(await focused(page)).toBe('convert-btn');
    await settled(page);
    // A ring in the accent, like the drop zone's.
    expect(await style(page, '.convert-btn', 'outline-style')).toBe('solid');
    expect(await style(page, '.convert-btn', 'outline-color')).toBe('rgb(22, 163, 74)');
    expect(await style(page, '.convert-btn', 'outline-width')).toBe('2px');
    expect(await style(page, '.convert-btn', 'outline-offset')).toBe('2px');
    await shot(page, 'focus-after-answer');
    // Enter again starts the next conversion straight away.
    await page.keyboard.press('Enter');
    expect((await callAt(page, calls)).cmd).toBe('dialog:save');
  });

  it('leaves the focus where the user moved it while the conversion ran', async () => {
    await fresh();
    await choose(page, 'D:\\docs\\Report.DOCX');
    await startConvert(page);
    await page.keyboard.press('Tab');
    await page.keyboard.press('Tab');
    expect(await focused(page)).toBe('select');
    await answer(page, { success: false, message: '转换失败: x' });
    expect(await focused(page)).toBe('select');
  });

  it.each([
    ['no document', null, ['drop-zone', 'select', 'drop-zone', 'select'], ['drop-zone', 'select', 'drop-zone', 'select']],
    [
      'a document',
      'D:\\docs\\Report.DOCX',
      ['drop-zone', 'select', 'convert-btn', 'drop-zone', 'select', 'convert-btn'],
      ['select', 'drop-zone', 'convert-btn', 'select', 'drop-zone', 'convert-btn'],
    ],
  ] as const)('Tab goes round the controls with %s, never onto nothing', async (_case, path, order, reverse) => {
    await fresh();
    if (path !== null) await choose(page, path);
    await page.evaluate(() => (document.activeElement as HTMLElement | null)?.blur());
    const forward: string[] = [];
    for (let i = 0; i < order.length; i++) {
      await page.keyboard.press('Tab');
      forward.push(await focused(page));
    }
    expect(forward).toEqual(order);
    const backward: string[] = [];
    for (let i = 0; i < order.length; i++) {
      await page.keyboard.press('Shift+Tab');
      backward.push(await focused(page));
    }
    // Shift+Tab walks the same ring the other way round.
    expect(backward).toEqual(reverse);
  });

  it('after an answer, seven presses of Tab each land on a visible control', async () => {
    await fresh();
    await choose(page, 'D:\\docs\\Report.DOCX');
    await startConvert(page);
    await answer(page, { success: false, message: failedStatus(MISSING.stderr).slice(2) });
    const seen: string[] = [];
    for (let i = 0; i < 7; i++) {
      await page.keyboard.press('Tab');
      seen.push(await focused(page));
    }
    expect(seen).toEqual(['drop-zone', 'select', 'convert-btn', 'drop-zone', 'select', 'convert-btn', 'drop-zone']);
  });
});
