import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { callAt, launch, openPage, serveDist, settle, settled, shot, type Browser, type Served } from './harness';
import { PANDOC_FAILURES, failedStatus } from '../fixtures/pandoc-failures';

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

const style = (p: Page, selector: string, property: string) =>
  p.locator(selector).first().evaluate((el, prop) => getComputedStyle(el).getPropertyValue(prop), property);
const box = async (p: Page, selector: string) => (await p.locator(selector).first().boundingBox())!;

let calls = 0;
async function choose(p: Page, path: string) {
  await p.locator('.drop-zone').click();
  await callAt(p, calls);
  await settle(p, calls++, 'resolve', path);
}
async function convert(p: Page, answer: { success: boolean; message: string } | null, fail?: string) {
  await p.locator('.convert-btn').click();
  await callAt(p, calls);
  await settle(p, calls++, 'resolve', 'D:\\out\\result.pdf');
  await callAt(p, calls);
  if (fail !== undefined) await settle(p, calls++, 'reject', fail);
  else if (answer !== null) await settle(p, calls++, 'resolve', { ...answer, output_path: '' });
  else calls++; // left pending: busy
}
async function fresh(viewport?: { width: number; height: number }) {
  calls = 0;
  page = await openPage(browser, served.url, viewport);
  return page;
}

describe('named values', () => {
  it('are defined with their light values', async () => {
    await fresh();
    const values = await page.evaluate(() => {
      const root = getComputedStyle(document.documentElement);
      const names = ['--accent', '--accent-soft', '--bg', '--card', '--text', '--text-dim', '--radius', '--shadow', '--text-h', '--border'];
      return Object.fromEntries(names.map((n) => [n, root.getPropertyValue(n).trim()]));
    });
    expect(values).toEqual({
      '--accent': '#16a34a',
      '--accent-soft': '#16a34a1a',
      '--bg': '#f8faf8',
      '--card': '#fff',
      '--text': '#1a1a1a',
      '--text-dim': '#666',
      '--radius': '12px',
      '--shadow': '0 2px 8px #00000014',
      '--text-h': '#08060d',
      '--border': '#e5e4e7',
    });
  });
});

describe('layout', () => {
  it.each([
    { width: 600, height: 834, base: '16px', heading: '20px', line: '23.2px', root: 600 },
    { width: 1280, height: 900, base: '18px', heading: '32px', line: '26.1px', root: 1126 },
  ])('at $width x $height', async ({ width, height, base, heading, line, root }) => {
    await fresh({ width, height });
    expect(await style(page, 'html', 'font-size')).toBe(base);
    expect(await style(page, 'h1', 'margin-top')).toBe(heading);
    expect(await style(page, 'h1', 'margin-bottom')).toBe(heading);
    // The subtitle's 4 px top margin merges into the heading's.
    const h1 = await box(page, 'h1');
    const subtitle = await box(page, '.subtitle');
    expect(subtitle.y - (h1.y + h1.height)).toBeCloseTo(parseFloat(heading), 1);
    // Fixed line height inherited as a length, whatever the font size.
    for (const selector of ['.drop-sub', '.subtitle', '.footer', '.drop-icon']) {
      expect(await style(page, selector, 'line-height')).toBe(line);
    }
    const rootBox = await box(page, '#root');
    expect(rootBox.width).toBe(root);
    expect(rootBox.x).toBeCloseTo((width - root) / 2, 1);
    expect(await style(page, '#root', 'border-left')).toBe('1px solid rgb(229, 228, 231)');
    expect(await style(page, '#root', 'border-right')).toBe('1px solid rgb(229, 228, 231)');
    const container = await box(page, '.container');
    expect(container.width).toBeLessThanOrEqual(500);
    expect(container.x + container.width / 2).toBeCloseTo(width / 2, 0);
    // Short page: no scrolling, footer at the bottom of the container, which fills the page area.
    expect(await page.evaluate(() => document.documentElement.scrollHeight)).toBe(height);
    expect(container.y + container.height).toBe(height);
    const footer = await box(page, '.footer');
    expect(footer.y + footer.height).toBeCloseTo(height - 20, 1);
    if (width > 1024) await shot(page, 'wide');
  });

  it('scrolls the whole page when the content is taller than the window', async () => {
    await fresh({ width: 600, height: 500 });
    const height = await page.evaluate(() => document.documentElement.scrollHeight);
    expect(height).toBeGreaterThan(500);
    await page.mouse.move(300, 250);
    await page.mouse.wheel(0, 2000);
    await page.waitForFunction((h) => window.scrollY === h - 500, height);
    // The footer follows the content, not the window: last in the column, above its padding.
    const footer = await box(page, '.footer');
    const convert = await box(page, '.convert-btn');
    expect(footer.y).toBeGreaterThan(convert.y + convert.height);
    expect(footer.y + footer.height).toBeCloseTo(500 - 20, 0);
  });

  it('switches the base size when the window crosses 1024 px', async () => {
    await fresh({ width: 1024, height: 800 });
    expect(await style(page, 'html', 'font-size')).toBe('16px');
    await page.setViewportSize({ width: 1025, height: 800 });
    expect(await style(page, 'html', 'font-size')).toBe('18px');
    expect(await style(page, 'h1', 'margin-top')).toBe('32px');
  });

  it('makes every box include its border and padding', async () => {
    await fresh();
    const others = await page.evaluate(() =>
      [...document.querySelectorAll('*')].filter((el) => getComputedStyle(el).boxSizing !== 'border-box').map((el) => el.tagName),
    );
    expect(others).toEqual([]);
  });

  it('lets the column follow its content up to 500 px and wraps a long name anywhere', async () => {
    await fresh();
    const withHint = (await box(page, '.container')).width;
    await choose(page, 'C:\\a\\b.md');
    const short = await box(page, '.container');
    expect(short.width).toBeLessThan(withHint);
    expect(short.x + short.width / 2).toBeCloseTo(300, 0);
    await choose(page, 'C:\\a\\' + 'x'.repeat(160) + '.md');
    expect((await box(page, '.container')).width).toBe(500);
    const name = await box(page, '.file-name');
    expect(name.height).toBeGreaterThan(2 * 23.2);
    expect(name.width).toBeLessThanOrEqual(500 - 40 - 40 - 4);
  });
});

describe('regions', () => {
  it('carry their sizes and colours', async () => {
    await fresh();
    const expected: [string, string, string][] = [
      ['body', 'background-color', 'rgb(248, 250, 248)'],
      ['body', 'color', 'rgb(26, 26, 26)'],
      ['body', 'margin', '0px'],
      ['.container', 'padding', '20px'],
      ['.header', 'padding', '20px 0px 10px'],
      ['.brand-img', 'width', '56px'],
      ['.brand-img', 'height', '56px'],
      ['.brand-img', 'object-fit', 'cover'],
      ['.brand-img', 'border-radius', '12px'],
      ['.brand-img', 'margin-bottom', '8px'],
      ['h1', 'font-size', '22px'],
      ['h1', 'font-weight', '700'],
      ['h1', 'letter-spacing', '-1.68px'],
      ['h1', 'color', 'rgb(8, 6, 13)'],
      ['h1', 'font-family', 'system-ui, "Segoe UI", Roboto, sans-serif'],
      ['body', 'font-family', '-apple-system, BlinkMacSystemFont, "Segoe UI", sans-serif'],
      ['.subtitle', 'font-size', '13px'],
      ['.subtitle', 'color', 'rgb(102, 102, 102)'],
      ['.subtitle', 'letter-spacing', '0.18px'],
      ['.subtitle', 'text-align', 'center'],
      ['.main', 'gap', '16px'],
      ['.main', 'padding', '20px 0px'],
      ['.drop-zone', 'background-color', 'rgb(255, 255, 255)'],
      ['.drop-zone', 'border', '2px dashed rgb(204, 204, 204)'],
      ['.drop-zone', 'border-radius', '12px'],
      ['.drop-zone', 'box-shadow', 'rgba(0, 0, 0, 0.08) 0px 2px 8px 0px'],
      ['.drop-zone', 'padding', '40px 20px'],
      ['.drop-zone', 'cursor', 'pointer'],
      ['.drop-hint', 'color', 'rgb(102, 102, 102)'],
      ['.drop-icon', 'font-size', '40px'],
      ['.drop-icon', 'margin-bottom', '8px'],
      ['.drop-sub', 'font-size', '12px'],
      ['.drop-sub', 'color', 'rgb(107, 107, 107)'],
      ['.drop-sub', 'margin-top', '4px'],
      ['.arrow', 'font-size', '24px'],
      ['.arrow', 'color', 'rgb(22, 163, 74)'],
      ['.output-section', 'padding', '16px'],
      ['.output-section', 'border-radius', '12px'],
      ['.output-caption', 'font-size', '13px'],
      ['.output-caption', 'margin-bottom', '8px'],
      ['select', 'padding', '10px 12px'],
      ['select', 'font-size', '15px'],
      ['select', 'background-color', 'rgb(255, 255, 255)'],
      ['select', 'border', '2px solid rgb(224, 224, 224)'],
      ['select', 'border-radius', '8px'],
      ['.convert-btn', 'background-color', 'rgb(21, 128, 61)'],
      ['.convert-btn', 'color', 'rgb(255, 255, 255)'],
      ['.convert-btn', 'font-size', '16px'],
      ['.convert-btn', 'font-weight', '600'],
      ['.convert-btn', 'border-radius', '12px'],
      ['.convert-btn', 'border-style', 'none'],
      ['.convert-btn', 'padding', '14px'],
      ['.convert-btn', 'opacity', '0.5'],
      ['.convert-btn', 'cursor', 'not-allowed'],
      ['.footer', 'font-size', '11px'],
      ['.footer', 'color', 'rgb(112, 112, 112)'],
      ['.footer', 'padding', '10px 0px'],
    ];
    const actual = await page.evaluate(
      (rows) => rows.map(([sel, prop]) => [sel, prop, getComputedStyle(document.querySelector(sel)!).getPropertyValue(prop)]),
      expected,
    );
    expect(actual).toEqual(expected);
    // Controls keep their own letter spacing and alignment.
    expect(await style(page, '.convert-btn', 'letter-spacing')).toBe('normal');
    expect(await style(page, 'select', 'letter-spacing')).toBe('normal');
    expect(await style(page, '.convert-btn', 'line-height')).toBe('normal');
    expect(await style(page, 'select', 'line-height')).toBe('normal');
    const main = await box(page, '.main');
    for (const child of ['.drop-zone', '.output-section', '.convert-btn']) {
      expect((await box(page, child)).width).toBe(main.width);
    }
  });

  it('animate the drop zone, target list and button over 0.2 s, the status not', async () => {
    await fresh();
    await choose(page, 'D:\\docs\\Report.DOCX');
    await convert(page, { success: true, message: '' });
    for (const selector of ['.drop-zone', 'select', '.convert-btn']) {
      expect(await style(page, selector, 'transition-duration')).toBe('0.2s');
      expect(await style(page, selector, 'transition-timing-function')).toBe('ease');
    }
    expect(await style(page, '.status', 'transition-duration')).toBe('0s');
  });

  it('show the file badge and the three status looks', async () => {
    await fresh();
    await choose(page, 'D:\\docs\\Report.DOCX');
    expect(await style(page, '.file-icon', 'font-size')).toBe('36px');
    expect(await style(page, '.file-name', 'font-size')).toBe('15px');
    expect(await style(page, '.file-name', 'font-weight')).toBe('600');
    expect(await style(page, '.file-ext', 'color')).toBe('rgb(22, 101, 52)');
    expect(await style(page, '.file-ext', 'background-color')).toBe('rgba(22, 163, 74, 0.1)');
    expect(await style(page, '.file-ext', 'padding')).toBe('2px 8px');
    expect(await style(page, '.file-ext', 'border-radius')).toBe('4px');
    expect(await style(page, '.file-ext', 'font-size')).toBe('12px');
    // Badge only as wide as its text, centred.
    const badge = await box(page, '.file-ext');
    const zone = await box(page, '.drop-zone');
    expect(badge.width).toBeLessThan(zone.width / 2);
    expect(badge.x + badge.width / 2).toBeCloseTo(zone.x + zone.width / 2, 0);

    const looks = [
      [null, undefined, 'rgb(26, 26, 26)', 'rgb(240, 240, 240)'],
      [{ success: true, message: '' }, undefined, 'rgb(6, 95, 70)', 'rgb(209, 250, 229)'],
      [{ success: false, message: '转换失败: x' }, undefined, 'rgb(153, 27, 27)', 'rgb(254, 226, 226)'],
      [null, 'bridge down', 'rgb(153, 27, 27)', 'rgb(254, 226, 226)'],
    ] as const;
    for (const [answer, fail, colour, background] of looks) {
      await convert(page, answer, fail);
      expect(await style(page, '.status', 'color')).toBe(colour);
      expect(await style(page, '.status', 'background-color')).toBe(background);
      expect(await style(page, '.status', 'padding')).toBe('12px');
      expect(await style(page, '.status', 'border-radius')).toBe('8px');
      expect(await style(page, '.status', 'font-size')).toBe('13px');
      expect(await style(page, '.status', 'border-style')).toBe('none');
      expect(await style(page, '.status', 'box-shadow')).toBe('none');
      if (answer === null && fail === undefined) await settle(page, calls - 1, 'resolve', { success: true, message: '', output_path: '' });
    }
  });
});

describe('interaction states', () => {
  it('hover on the drop zone and the enabled button, none on the disabled button', async () => {
    await fresh();
    await page.hover('.convert-btn');
    await settled(page);
    expect(await style(page, '.convert-btn', 'background-color')).toBe('rgb(21, 128, 61)');
    expect(await style(page, '.convert-btn', 'transform')).toBe('none');

    await page.hover('.drop-zone');
    await settled(page);
    expect(await style(page, '.drop-zone', 'border-top-color')).toBe('rgb(22, 163, 74)');
    expect(await style(page, '.drop-zone', 'background-color')).toBe('rgba(22, 163, 74, 0.1)');

    await choose(page, 'D:\\docs\\Report.DOCX');
    await page.hover('.convert-btn');
    await settled(page);
    expect(await style(page, '.convert-btn', 'background-color')).toBe('rgb(22, 101, 52)');
    expect(await style(page, '.convert-btn', 'transform')).toBe('matrix(1, 0, 0, 1, 0, -1)');
    expect(await style(page, '.convert-btn', 'opacity')).toBe('1');
    expect(await style(page, '.convert-btn', 'cursor')).toBe('pointer');
  });

  it('focus: accent border without outline on the target list, a visible ring on the drop zone', async () => {
    await fresh();
    await page.keyboard.press('Tab');
    await settled(page);
    expect(await style(page, '.drop-zone', 'outline-style')).toBe('solid');
    expect(await style(page, '.drop-zone', 'outline-color')).toBe('rgb(22, 163, 74)');
    expect(await style(page, '.drop-zone', 'border-top-color')).toBe('rgb(22, 163, 74)');
    await page.keyboard.press('Tab');
    await settled(page);
    expect(await page.evaluate(() => document.activeElement?.tagName)).toBe('SELECT');
    expect(await style(page, 'select', 'border-top-color')).toBe('rgb(22, 163, 74)');
    expect(await style(page, 'select', 'outline-style')).toBe('none');
  });
});

/** Contrast ratio of each element's text against the colour actually behind it. */
function contrasts(p: Page, selectors: string[]) {
  return p.evaluate((list) => {
    type RGBA = [number, number, number, number];
    const parse = (value: string): RGBA => {
      const n = value.match(/[\d.]+/g)!.map(Number);
      return [n[0], n[1], n[2], n[3] ?? 1];
    };
    const over = (top: RGBA, under: RGBA): RGBA => {
      const a = top[3] + under[3] * (1 - top[3]);
      if (a === 0) return [0, 0, 0, 0];
      const mix = (i: number) => (top[i] * top[3] + under[i] * under[3] * (1 - top[3])) / a;
      return [mix(0), mix(1), mix(2), a];
    };
    const background = (el: Element | null): RGBA => {
      let colour: RGBA = [0, 0, 0, 0];
      for (; el; el = el.parentElement) {
        colour = over(colour, parse(getComputedStyle(el).backgroundColor));
        if (colour[3] >= 1) return colour;
      }
      return over(colour, [255, 255, 255, 1]);
    };
    const luminance = ([r, g, b]: RGBA) => {
      const f = (c: number) => ((c /= 255) <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4);
      return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
    };
    return Object.fromEntries(
      list.map((selector) => {
        const el = document.querySelector(selector)!;
        const bg = background(el);
        const fg = over(parse(getComputedStyle(el).color), bg);
        const [hi, lo] = [luminance(fg), luminance(bg)].sort((a, b) => b - a);
        return [selector, Math.round(((hi + 0.05) / (lo + 0.05)) * 100) / 100];
      }),
    );
  }, selectors);
}

describe('long texts', () => {
  const deep =
    '/home/lin/Documents/' +
    ['quarterly_reports_for_the_regional_sales_department', 'final_versions_approved_by_the_board', '二〇二六年第四季度汇总'].join('/') +
    '/summary_of_all_customer_feedback_collected_during_the_year.docx';
  const denied = PANDOC_FAILURES.find((f) => f.name === 'permission denied')!;
  const noEngine = PANDOC_FAILURES.find((f) => f.name === 'PDF engine missing')!;

  /** Converts into `output` and answers with `result`. */
  async function convertTo(p: Page, output: string, result: { success: boolean; message: string }) {
    await p.locator('.convert-btn').click();
    await callAt(p, calls);
    await settle(p, calls++, 'resolve', output);
    await callAt(p, calls);
    await settle(p, calls++, 'resolve', { ...result, output_path: result.success ? output : '' });
  }

  /** How far anything reaches past the window's right edge, and the status card against its column. */
  const overflow = (p: Page) =>
    p.evaluate(() => {
      const main = document.querySelector('.main')!.getBoundingClientRect();
      const cards = [...document.querySelectorAll('.status, .status-hint')].map((el) => el.getBoundingClientRect());
      return {
        page: document.documentElement.scrollWidth - document.documentElement.clientWidth,
        cards: Math.max(...cards.map((r) => r.right - main.right), ...cards.map((r) => main.left - r.left)),
        text: Math.max(
          ...[...document.querySelectorAll('.status, .status-hint')].map((el) => el.scrollWidth - el.clientWidth),
        ),
      };
    });

  it.each([400, 600, 1400])('wrap inside the status card at %i px, no sideways scrolling', async (width) => {
    await fresh({ width, height: 834 });
    await choose(page, deep.replace(/\.docx$/, '.md'));
    await convertTo(page, deep, { success: true, message: '' });
    expect(await page.locator('.status').textContent()).toBe('✅ 转换成功: ' + deep);
    expect(await overflow(page)).toEqual({ page: 0, cards: 0, text: 0 });
    const lines = ((await box(page, '.status')).height - 24) / 23.2;
    expect(lines).toBeGreaterThan(2);
    expect((await box(page, '.container')).width).toBeLessThanOrEqual(Math.min(500, width));
    if (width === 400) await shot(page, 'long-path-400');

    await convertTo(page, deep, { success: false, message: failedStatus(denied.stderr, deep.slice(0, deep.lastIndexOf('/'))).slice(2) });
    expect(await page.locator('.status-hint').textContent()).toBe('提示: ' + denied.hint);
    expect(await overflow(page)).toEqual({ page: 0, cards: 0, text: 0 });
    await convertTo(page, deep, { success: false, message: failedStatus(noEngine.stderr).slice(2) });
    expect(await overflow(page)).toEqual({ page: 0, cards: 0, text: 0 });
    if (width === 400) await shot(page, 'long-failure-400');
  });

  it('keep the line breaks of a failure text, with no empty line for the last one', async () => {
    await fresh();
    await choose(page, '/home/lin/Documents/scan.pdf');
    const pdf = PANDOC_FAILURES.find((f) => f.name === 'PDF source')!;
    await convertTo(page, '/home/lin/Documents/scan.md', { success: false, message: failedStatus(pdf.stderr).slice(2) });
    expect(await page.locator('.status').textContent()).toBe(
      '❌ 转换失败: Unknown input format pdf\nPandoc can convert to PDF, but not from PDF.\n',
    );
    const tops = await page.locator('.status').evaluate((el) => {
      const text = el.firstChild!;
      const top = (word: string) => {
        const range = document.createRange();
        const at = text.textContent!.indexOf(word);
        range.setStart(text, at);
        range.setEnd(text, at + word.length);
        return range.getBoundingClientRect().top;
      };
      return { end: top('format pdf'), next: top('Pandoc can') };
    });
    // Both lines would fit side by side in the card only if the break were dropped.
    expect(tops.next).toBeGreaterThan(tops.end);
    const status = await box(page, '.status');
    expect(status.height).toBeCloseTo(2 * 23.2 + 24, 0); // two lines of the page's fixed line height, padding
  });

  it('show a PDF engine failure line by line, as the native side settles its progress bars', async () => {
    // convert_file's message for md -> pdf into a folder that is gone, taken from a
    // real run of Pandoc 2.17 and wkhtmltopdf 0.12.6 (its "\r" redraws already settled).
    const output = '/tmp/pf2/missing folder/out.pdf';
    const message =
      '转换失败: QStandardPaths: XDG_RUNTIME_DIR not set, defaulting to \'/tmp/runtime-root\'\n' +
      'Loading page (1/2)\nPrinting pages (2/2)\nDone\n' +
      `pandoc: ${output}: openBinaryFile: does not exist (No such file or directory)\n`;
    await fresh();
    await choose(page, '/tmp/pf2/notes.md');
    await page.selectOption('select', 'pdf');
    await convertTo(page, output, { success: false, message });
    expect(await page.locator('.status').textContent()).toBe('❌ ' + message);
    const lines = await page.locator('.status').evaluate((el) => {
      const text = el.firstChild!;
      const tops = new Set<number>();
      for (const word of ['Loading page', 'Printing pages', 'Done', 'pandoc:']) {
        const range = document.createRange();
        const at = text.textContent!.indexOf(word);
        range.setStart(text, at);
        range.setEnd(text, at + 1);
        tops.add(Math.round(range.getBoundingClientRect().top));
      }
      return tops.size;
    });
    expect(lines).toBe(4); // each engine line on a line of its own
    await shot(page, 'pdf-engine-failure');
  });
});

describe('dark scheme', () => {
  it('keeps every text at 4.5:1 or more against its background', async () => {
    await fresh();
    await page.emulateMedia({ colorScheme: 'dark' });
    await settled(page);
    const first = await contrasts(page, ['h1', '.subtitle', '.drop-hint', '.drop-sub', '.arrow', '.output-caption', 'select', '.footer']);
    expect(await style(page, 'body', 'background-color')).not.toBe('rgb(248, 250, 248)');
    await shot(page, 'dark');
    // The drop zone under the pointer lets the page show through.
    await page.hover('.drop-zone');
    await settled(page);
    const hovered = await contrasts(page, ['.drop-hint > div:nth-child(2)', '.drop-sub']);
    expect(Object.values(hovered).every((ratio) => ratio >= 4.5), JSON.stringify(hovered)).toBe(true);
    await choose(page, 'D:\\docs\\Report.DOCX');
    await page.mouse.move(0, 0);
    await settled(page);
    const chosen = await contrasts(page, ['.file-name', '.file-ext', '.convert-btn']);
    await convert(page, null);
    const busy = await contrasts(page, ['.status']);
    await settle(page, calls - 1, 'resolve', { success: true, message: '', output_path: '' });
    const success = await contrasts(page, ['.status.success']);
    await convert(page, { success: false, message: '转换失败: x' });
    await page.mouse.move(0, 0);
    const failure = await contrasts(page, ['.status.error']);
    await shot(page, 'dark-error');
    const all = { ...first, ...chosen, ...busy, ...success, ...failure };
    expect(Object.keys(all)).toHaveLength(14);
    for (const [selector, ratio] of Object.entries(all)) {
      expect(ratio, selector).toBeGreaterThanOrEqual(4.5);
    }
  });

  it('leaves the light palette as it is under a light scheme', async () => {
    await fresh();
    await page.emulateMedia({ colorScheme: 'light' });
    expect(await style(page, 'body', 'background-color')).toBe('rgb(248, 250, 248)');
    expect(await style(page, 'h1', 'color')).toBe('rgb(8, 6, 13)');
    expect(await style(page, '.footer', 'color')).toBe('rgb(112, 112, 112)');
  });
});
