import { afterAll, beforeAll, afterEach, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { callAt, calls, launch, openPage, serveDist, settle, shot, text, type Browser, type Served } from './harness';
import { CANNOT_START, CANNOT_START_HINT, PANDOC_FAILURES, failedStatus } from '../fixtures/pandoc-failures';

const KEYS = ['md', 'docx', 'pdf', 'html', 'txt', 'rtf', 'epub', 'odt', 'latex', 'rst', 'json'];
const OPEN_ARGS = { multiple: false, filters: [{ name: '文档', extensions: KEYS }] };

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
afterEach(async () => {
  await page?.close();
});

async function options(p: Page) {
  return p.locator('select option').evaluateAll((list) =>
    list.map((o) => [(o as HTMLOptionElement).value, o.textContent]),
  );
}
const selected = (p: Page) => p.locator('select').inputValue();
const button = (p: Page) => p.locator('.convert-btn');
// textContent: the exact text, spaces included.
const statusText = (p: Page) => p.locator('.status').textContent();
const statusCount = (p: Page) => p.locator('.status').count();

/** Clicks the drop zone and answers the open dialog with `path`; returns that call's index. */
async function choose(p: Page, path: string | null, index: number) {
  await p.locator('.drop-zone').click();
  const call = await callAt(p, index);
  expect(call).toEqual({ cmd: 'dialog:open', args: OPEN_ARGS });
  await settle(p, index, 'resolve', path);
}

/** Clicks convert, answers the save dialog with `output`; returns the save call. */
async function save(p: Page, output: string | null, index: number) {
  await button(p).click();
  const call = await callAt(p, index);
  await settle(p, index, 'resolve', output);
  return call;
}

describe('initial view', () => {
  it('shows the hint, eleven targets with Word selected, a disabled button and no status', async () => {
    page = await openPage(browser, served.url);
    expect(await page.title()).toBe('corvessa-converter');
    expect(await page.locator('html').getAttribute('lang')).toBe('en');
    expect(await page.locator('link[rel="icon"]').getAttribute('href')).toBe('./favicon.svg');
    expect(await page.locator('.brand-img').getAttribute('src')).toBe('./icon.webp');
    expect(await page.locator('.brand-img').getAttribute('alt')).toBe('Corvessa');
    expect(await page.locator('.brand-img').evaluate((img) => (img as HTMLImageElement).naturalWidth)).toBe(474);
    expect(await text(page, 'h1')).toBe('Corvessa 万能文档转换');
    expect(await text(page, '.subtitle')).toBe('万能文档格式转换');
    expect(await text(page, '.drop-icon')).toBe('📁');
    expect(await text(page, '.drop-hint')).toBe(
      '📁\n点击选择文件\n支持 md / docx / pdf / html / txt / rtf / epub / odt / latex / rst / json',
    );
    expect(await text(page, '.drop-sub')).toBe(
      '支持 md / docx / pdf / html / txt / rtf / epub / odt / latex / rst / json',
    );
    expect(await page.locator('.file-info').count()).toBe(0);
    expect(await page.locator('.arrow').textContent()).toBe('\u2B07');
    expect(await text(page, '.output-section label')).toBe('输出格式');
    expect(await options(page)).toEqual([
      ['md', 'Markdown (.md)'],
      ['docx', 'Word (.docx)'],
      ['pdf', 'PDF (.pdf)'],
      ['html', 'HTML (.html)'],
      ['txt', '纯文本 (.txt)'],
      ['rtf', 'RTF (.rtf)'],
      ['epub', 'EPUB (.epub)'],
      ['odt', 'ODT (.odt)'],
      ['latex', 'LaTeX (.latex)'],
      ['rst', 'reStructuredText (.rst)'],
      ['json', 'JSON (.json)'],
    ]);
    expect(await selected(page)).toBe('docx');
    expect(await text(page, '.convert-btn')).toBe('开始转换');
    expect(await button(page).isDisabled()).toBe(true);
    expect(await statusCount(page)).toBe(0);
    expect(await text(page, '.footer')).toBe('Powered by Pandoc · 开源引擎');
    // The view lives in #root, which the document gives empty.
    expect(await page.locator('body > #root > .container').count()).toBe(1);
    expect(await calls(page)).toEqual([]);
    await shot(page, 'initial');
  });
});

describe('choosing a document', () => {
  it.each([
    ['D:\\docs\\Report.DOCX', 'Report.DOCX', '.docx', 'docx', 'pdf'],
    ['C:\\a\\notes.final.md', 'notes.final.md', '.md', 'md', 'docx'],
    ['/home/u/paper.pdf', 'paper.pdf', '.pdf', 'pdf', 'md'],
    ['/home/u/site/index.HTML', 'index.HTML', '.html', 'html', 'pdf'],
    ['/home/u/README', 'README', '无扩展名', '', 'docx'],
    ['C:\\my.dir\\README', 'README', '无扩展名', '', 'docx'],
  ])('%s shows its name and badge, drops its key from the targets', async (path, name, badge, key, target) => {
    page = await openPage(browser, served.url);
    await choose(page, path, 0);
    expect(await text(page, '.file-icon')).toBe('📄');
    expect(await text(page, '.file-name')).toBe(name);
    expect(await text(page, '.file-ext')).toBe(badge);
    expect(await page.locator('.drop-hint').count()).toBe(0);
    expect((await options(page)).map(([value]) => value)).toEqual(KEYS.filter((k) => k !== key));
    expect(await selected(page)).toBe(target);
    expect(await button(page).isEnabled()).toBe(true);
    if (path === 'D:\\docs\\Report.DOCX') await shot(page, 'file-chosen');
  });

  it('puts the target back to the default for a new document and keeps an earlier outcome', async () => {
    page = await openPage(browser, served.url);
    await choose(page, 'D:\\docs\\Report.DOCX', 0);
    await save(page, 'D:\\out\\Report.pdf', 1);
    await settle(page, 2, 'resolve', { success: false, message: '转换失败: boom', output_path: '' });
    await page.locator('select').selectOption('latex');
    expect(await selected(page)).toBe('latex');
    await choose(page, 'C:\\a\\notes.final.md', 3);
    expect(await selected(page)).toBe('docx');
    expect((await options(page)).map(([value]) => value)).not.toContain('md');
    expect(await statusText(page)).toBe('❌ 转换失败: boom');
  });

  it.each([
    ['cancelled', 'resolve', null],
    ['answered with an empty path', 'resolve', ''],
    ['refused', 'reject', 'Command dialog:open not allowed by ACL'],
  ] as const)('a dialog %s changes nothing', async (_case, how, value) => {
    page = await openPage(browser, served.url);
    await page.locator('.drop-zone').click();
    await callAt(page, 0);
    await settle(page, 0, how, value);
    expect(await page.locator('.drop-hint').count()).toBe(1);
    expect(await button(page).isDisabled()).toBe(true);
    expect(await statusCount(page)).toBe(0);

    await choose(page, 'D:\\docs\\Report.DOCX', 1);
    await page.locator('select').selectOption('html');
    await page.locator('.drop-zone').click();
    await callAt(page, 2);
    await settle(page, 2, how, value);
    expect(await text(page, '.file-name')).toBe('Report.DOCX');
    expect(await selected(page)).toBe('html');
    expect(await statusCount(page)).toBe(0);
  });

  it('is reached by keyboard: Enter and Space on the focused drop zone open the dialog', async () => {
    page = await openPage(browser, served.url);
    const zone = page.locator('.drop-zone');
    expect(await zone.getAttribute('role')).toBe('button');
    expect(await zone.getAttribute('tabindex')).toBe('0');
    await page.keyboard.press('Tab');
    expect(await zone.evaluate((el) => el === document.activeElement)).toBe(true);
    await page.keyboard.press('Enter');
    expect((await callAt(page, 0)).cmd).toBe('dialog:open');
    await settle(page, 0, 'resolve', null);
    await page.keyboard.press(' ');
    expect((await callAt(page, 1)).cmd).toBe('dialog:open');
    await settle(page, 1, 'resolve', '/home/u/a.rst');
    expect(await text(page, '.file-name')).toBe('a.rst');
    expect(await calls(page)).toHaveLength(2);
  });
});

describe('a conversion', () => {
  it('asks for the output path, shows the busy state, then the success', async () => {
    page = await openPage(browser, served.url);
    await choose(page, 'D:\\docs\\Report.DOCX', 0);
    const saveCall = await save(page, 'E:\\out\\final report.pdf', 1);
    expect(saveCall).toEqual({
      cmd: 'dialog:save',
      args: { defaultPath: 'D:\\docs\\Report.pdf', filters: [{ name: '输出文件', extensions: ['pdf'] }] },
    });
    expect(await callAt(page, 2)).toEqual({
      cmd: 'convert_file',
      args: { input: 'D:\\docs\\Report.DOCX', output: 'E:\\out\\final report.pdf', from: 'docx', to: 'pdf' },
    });
    // Busy while the call is held.
    expect(await text(page, '.convert-btn')).toBe('转换中...');
    expect(await button(page).isDisabled()).toBe(true);
    expect(await statusText(page)).toBe('转换中...');
    expect(await page.locator('.status').getAttribute('class')).toBe('status');
    await shot(page, 'converting');

    await settle(page, 2, 'resolve', { success: true, message: 'ignored text', output_path: 'X:\\other.pdf' });
    expect(await statusText(page)).toBe('✅ 转换成功: E:\\out\\final report.pdf');
    expect(await page.locator('.status').getAttribute('class')).toBe('status success');
    expect(await text(page, '.convert-btn')).toBe('开始转换');
    expect(await button(page).isEnabled()).toBe(true);
    expect(await calls(page)).toHaveLength(3);
    await shot(page, 'success');
  });

  it.each([
    ['an unsuccessful result', 'resolve', { success: false, message: '不支持的格式: docx -> pdf', output_path: '' }, '❌ 不支持的格式: docx -> pdf'],
    ['a failed call', 'reject', 'Command convert_file not allowed by ACL', '❌ 错误: Command convert_file not allowed by ACL'],
    ['markup in a message as plain text', 'resolve', { success: false, message: '转换失败: <img src=x onerror="document.title=1">', output_path: '' }, '❌ 转换失败: <img src=x onerror="document.title=1">'],
  ] as const)('shows %s in the error style and allows a retry', async (_case, how, value, shown) => {
    page = await openPage(browser, served.url);
    await choose(page, 'D:\\docs\\Report.DOCX', 0);
    await save(page, 'D:\\docs\\Report.pdf', 1);
    await callAt(page, 2);
    await settle(page, 2, how, value);
    expect(await statusText(page)).toBe(shown);
    expect(await page.locator('.status').getAttribute('class')).toBe('status error');
    expect(await page.locator('.status *').count()).toBe(0);
    expect(await button(page).isEnabled()).toBe(true);
    if (how === 'reject') await shot(page, 'error');
    // Same document and target, a new save dialog.
    const again = await save(page, null, 3);
    expect(again.cmd).toBe('dialog:save');
    expect(await statusText(page)).toBe(shown);
  });

  it.each([
    ['cancelled', 'resolve', null],
    ['refused', 'reject', 'Command dialog:save not allowed by ACL'],
  ] as const)('a save dialog %s starts nothing and keeps the status line', async (_case, how, value) => {
    page = await openPage(browser, served.url);
    await choose(page, 'C:\\a\\notes.final.md', 0);
    await save(page, 'C:\\a\\notes.final.docx', 1);
    await settle(page, 2, 'resolve', { success: true, message: '', output_path: 'C:\\a\\notes.final.docx' });
    await button(page).click();
    await callAt(page, 3);
    await settle(page, 3, how, value);
    expect(await statusText(page)).toBe('✅ 转换成功: C:\\a\\notes.final.docx');
    expect(await text(page, '.convert-btn')).toBe('开始转换');
    expect(await button(page).isEnabled()).toBe(true);
    expect((await calls(page)).map((c) => c.cmd)).toEqual(['dialog:open', 'dialog:save', 'convert_file', 'dialog:save']);
  });

  it('uses the chosen target and passes on the saved path as answered', async () => {
    page = await openPage(browser, served.url);
    await choose(page, 'C:\\a\\notes.final.md', 0);
    await page.locator('select').selectOption('latex');
    const saveCall = await save(page, 'C:\\out\\no extension', 1);
    expect(saveCall.args).toEqual({
      defaultPath: 'C:\\a\\notes.final.latex',
      filters: [{ name: '输出文件', extensions: ['latex'] }],
    });
    expect((await callAt(page, 2)).args).toEqual({
      input: 'C:\\a\\notes.final.md',
      output: 'C:\\out\\no extension',
      from: 'md',
      to: 'latex',
    });
  });

  it('of a file without extension proposes the path plus the target and shows the refusal', async () => {
    page = await openPage(browser, served.url);
    await choose(page, 'C:\\my.dir\\README', 0);
    const saveCall = await save(page, 'C:\\my.dir\\README.docx', 1);
    expect(saveCall.args).toEqual({
      defaultPath: 'C:\\my.dir\\README.docx',
      filters: [{ name: '输出文件', extensions: ['docx'] }],
    });
    expect((await callAt(page, 2)).args).toEqual({
      input: 'C:\\my.dir\\README',
      output: 'C:\\my.dir\\README.docx',
      from: '',
      to: 'docx',
    });
    await settle(page, 2, 'resolve', { success: false, message: '不支持的格式:  -> docx', output_path: '' });
    expect(await statusText(page)).toBe('❌ 不支持的格式:  -> docx');
  });

  it('is not changed by choosing another document while it runs', async () => {
    page = await openPage(browser, served.url);
    await choose(page, 'D:\\docs\\Report.DOCX', 0);
    await save(page, 'D:\\docs\\Report.pdf', 1);
    await callAt(page, 2);
    await choose(page, 'C:\\a\\notes.final.md', 3);
    await page.locator('select').selectOption('rtf');
    // The view follows the new choice at once, the button stays busy.
    expect(await text(page, '.file-name')).toBe('notes.final.md');
    expect(await selected(page)).toBe('rtf');
    expect(await text(page, '.convert-btn')).toBe('转换中...');
    expect(await button(page).isDisabled()).toBe(true);

    await settle(page, 2, 'resolve', { success: true, message: '', output_path: 'D:\\docs\\Report.pdf' });
    expect(await statusText(page)).toBe('✅ 转换成功: D:\\docs\\Report.pdf');
    const all = await calls(page);
    expect(all.map((c) => c.cmd)).toEqual(['dialog:open', 'dialog:save', 'convert_file', 'dialog:open']);
    expect(all[2].args).toEqual({ input: 'D:\\docs\\Report.DOCX', output: 'D:\\docs\\Report.pdf', from: 'docx', to: 'pdf' });
    // The next conversion takes the new document.
    await save(page, 'C:\\a\\notes.final.rtf', 4);
    expect((await callAt(page, 5)).args).toEqual({
      input: 'C:\\a\\notes.final.md',
      output: 'C:\\a\\notes.final.rtf',
      from: 'md',
      to: 'rtf',
    });
  });

  it('starts once for a second click while its save dialog is open', async () => {
    page = await openPage(browser, served.url);
    await choose(page, 'D:\\docs\\Report.DOCX', 0);
    await button(page).click();
    await callAt(page, 1);
    await button(page).click();
    await settle(page, 1, 'resolve', 'D:\\docs\\Report.pdf');
    await callAt(page, 2);
    expect((await calls(page)).map((c) => c.cmd)).toEqual(['dialog:open', 'dialog:save', 'convert_file']);
  });
});

describe('a hint under a failure', () => {
  it('explains each common cause in Chinese, from the texts Pandoc really prints; none otherwise', async () => {
    page = await openPage(browser, served.url);
    await choose(page, '/home/lin/Documents/notes.md', 0);
    const answers: [string, unknown, string, string][] = [
      ...PANDOC_FAILURES.map((f): [string, unknown, string, string] => {
        const message = failedStatus(f.stderr).slice(2);
        return ['resolve', { success: false, message, output_path: '' }, '❌ ' + message, f.hint];
      }),
      ...CANNOT_START.map((message): [string, unknown, string, string] => [
        'resolve', { success: false, message, output_path: '' }, '❌ ' + message, CANNOT_START_HINT,
      ]),
      ['resolve', { success: true, message: '', output_path: '' }, '✅ 转换成功: /home/lin/Documents/notes.docx', ''],
      ['reject', 'Command convert_file not allowed by ACL', '❌ 错误: Command convert_file not allowed by ACL', ''],
    ];
    let index = 1;
    const shown: [string, string | null][] = [];
    for (const [how, value, status] of answers) {
      await save(page, '/home/lin/Documents/notes.docx', index++);
      await callAt(page, index);
      // The hint is not there while the conversion runs.
      expect(await page.locator('.status-hint').count()).toBe(0);
      await settle(page, index++, how as 'resolve' | 'reject', value);
      // The status line keeps its exact text; the hint is a line of its own.
      expect(await statusText(page)).toBe(status);
      const hint = page.locator('.status-hint');
      shown.push([status, (await hint.count()) === 0 ? null : await hint.textContent()]);
      if (status.includes('openBinaryFile: does not exist')) await shot(page, 'hint');
    }
    expect(shown).toEqual(answers.map(([, , status, hint]) => [status, hint === '' ? null : '提示: ' + hint]));
  });
});

