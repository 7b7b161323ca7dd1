// The reader's pure parts on made-up pages: radicals, line joins, page furniture, HTML.
import { describe, expect, it } from 'vitest';
import { radicalCount, unradical } from '../../src/pdf/radicals';
import { layout } from '../../src/pdf/layout';
import { safeUrl, toHtml } from '../../src/pdf/html';
import type { Fragment, PageContent } from '../../src/pdf/types';

const frag = (text: string, x0: number, y: number, extra: Partial<Fragment> = {}): Fragment => ({
  text, x0, x1: x0 + text.length * 6 * ((extra.size ?? 10) / 10), y, size: 10, bold: false, italic: false, monospace: false, ...extra,
});
const page = (fragments: Fragment[], extra: Partial<PageContent> = {}): PageContent => ({
  width: 600, height: 800, fragments, shapes: [], placements: [], links: [], ...extra,
});
const html = (pages: PageContent[]) => toHtml(layout(pages), '', (i) => `p${i}.png`).replace(/^[\s\S]*<body>\n|\n<\/body>[\s\S]*$/g, '');

describe('radicals', () => {
  it('maps every Kangxi radical as Unicode normalisation does', () => {
    for (let c = 0x2f00; c <= 0x2fd5; c++) {
      const radical = String.fromCodePoint(c);
      expect(unradical(radical)).toBe(radical.normalize('NFKC'));
    }
  });

  it('maps the supplement to unified ideographs and leaves other text alone', () => {
    expect(unradical('⻅⽂ text 文')).toBe('见文 text 文');
    expect(radicalCount).toBeGreaterThan(300);
    for (let c = 0x2e80; c <= 0x2eff; c++) {
      const mapped = unradical(String.fromCodePoint(c));
      if (mapped !== String.fromCodePoint(c)) expect(mapped).toMatch(/^\p{Script=Han}$/u);
    }
  });
});

describe('joining wrapped lines', () => {
  it.each([
    ['Latin words with a space', ['first line of', 'the paragraph'], '<p>first line of the paragraph</p>'],
    ['Chinese without a space', ['这是第一行文', '字的延续'], '<p>这是第一行文字的延续</p>'],
    ['a line-end hyphen kept, without a space', ['a well-', 'known word'], '<p>a well-known word</p>'],
    ['a soft hyphen dropped', ['conver\u00ad', 'sion here'], '<p>conversion here</p>'],
  ])('%s', (_name, [a, b], expected) => {
    const lines = [frag(a, 50, 100), frag(b, 50, 112)];
    expect(html([page(lines)])).toBe(expected);
  });

  it('splits paragraphs at a wider gap and at an indented first line', () => {
    const lines = [frag('one', 50, 100), frag('two', 50, 112), frag('three', 50, 140), frag('four', 70, 152)];
    expect(html([page(lines)])).toBe('<p>one two</p>\n<p>three</p>\n<p>four</p>');
  });
});

describe('page furniture', () => {
  it('drops a header and page numbers that repeat on most pages, keeps the body', () => {
    const pages = [1, 2, 3].map((n) =>
      page([frag('Report header', 250, 30), frag(`A long first line of the body on page ${n}`, 50, 400), frag(`End ${n}.`, 50, 412), frag(`${n}`, 300, 780)]),
    );
    expect(html(pages)).toBe([1, 2, 3].map((n) => `<p>A long first line of the body on page ${n} End ${n}.</p>`).join('\n'));
  });
});

describe('structure', () => {
  it('finds headings by size, bullets drawn as shapes, numbered items and links', () => {
    const p = page(
      [
        frag('Title', 50, 60, { size: 20, bold: true }),
        frag('Body text that is long enough to be the body.', 50, 100),
        frag('drawn bullet item', 70, 130),
        frag('1. numbered item', 50, 160),
        frag('2. second item', 50, 172),
        frag('visit', 50, 200),
      ],
      { shapes: [{ x0: 60, x1: 64, y0: 124, y1: 128 }], links: [{ url: 'https://example.org/', x0: 48, x1: 90, y0: 190, y1: 203 }] },
    );
    expect(html([p])).toBe(
      '<h1>Title</h1>\n<p>Body text that is long enough to be the body.</p>\n<ul>\n<li>drawn bullet item</li>\n</ul>\n<ol>\n<li>numbered item</li>\n<li>second item</li>\n</ol>\n<p><a href="https://example.org/">visit</a></p>',
    );
  });

  it('writes only web and mail links, and escapes text', () => {
    expect(safeUrl('javascript:alert(1)')).toBeNull();
    expect(safeUrl('file:///etc/passwd')).toBeNull();
    expect(safeUrl('mailto:a@b.c')).toBe('mailto:a@b.c');
    expect(html([page([frag('<script>&', 50, 100)])])).toBe('<p>&lt;script&gt;&amp;</p>');
  });
});
