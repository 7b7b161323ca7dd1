// PDFs made at test time from known Markdown: Pandoc writes the HTML, then wkhtmltopdf and
// Chromium's printer each make a PDF of it. The Markdown is the truth the reader is measured by.
import { execFileSync } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { crc32, deflateSync } from 'node:zlib';
import type { BrowserContext } from 'playwright-core';

export interface Fixture {
  /** Name of the source, without extension. */
  readonly name: string;
  readonly markdown: string;
  readonly pictures: readonly { readonly file: string; readonly width: number; readonly height: number }[];
  /** Chromium prints a header and page numbers on every page. */
  readonly furniture?: string;
}

/** A small seeded generator, so every run prints the same documents. */
function random(seed: number) {
  let s = seed >>> 0;
  return () => {
    s = (s * 1664525 + 1013904223) >>> 0;
    return s / 2 ** 32;
  };
}

const WORDS = (
  'river stone paper light engine window market garden signal letter number system measure record ' +
  'harbour winter table silver orange method format reader writer column margin border picture ' +
  'document section chapter station village bridge forest mountain summer yellow careful quiet ' +
  'simple modern gentle strong narrow brief steady useful common public private travel follow ' +
  'gather answer arrive belong change design listen notice return select support wonder'
).split(' ');

// Sentences with characters that some PDFs write as radicals (文, 见, 言, 长, 门, 马, 风, 鸟, 食).
const CHINESE = [
  '这份文件说明了如何把文档转换成另一种格式',
  '我们在会议上见到了许多来自不同城市的朋友',
  '他的言语很简短但是意思非常清楚',
  '这条长长的河流穿过城市的中心',
  '请在门口等候工作人员前来接待',
  '草原上的马在风中奔跑',
  '早晨的鸟在树上唱歌',
  '这里的食物味道很好价格也很合理',
  '每一个段落都应该完整地保留下来',
  '转换以后的标题和列表仍然清楚可见',
];

function sentence(next: () => number, min = 8, max = 16): string {
  const n = min + Math.floor(next() * (max - min));
  const words = Array.from({ length: n }, () => WORDS[Math.floor(next() * WORDS.length)]);
  words[0] = words[0][0].toUpperCase() + words[0].slice(1);
  return `${words.join(' ')}.`;
}

const paragraph = (next: () => number, sentences: number) => Array.from({ length: sentences }, () => sentence(next)).join(' ');
const chinese = (next: () => number, sentences: number) =>
  Array.from({ length: sentences }, () => CHINESE[Math.floor(next() * CHINESE.length)]).join('，') + '。';

/** A PNG of width x height pixels in a pattern of its own. */
export function png(width: number, height: number, seed: number): Buffer {
  const raw = Buffer.alloc((width * 3 + 1) * height);
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      const at = y * (width * 3 + 1) + 1 + x * 3;
      raw[at] = (x * 255) / width;
      raw[at + 1] = (y * 255) / height;
      raw[at + 2] = (seed * 60 + ((x >> 3) ^ (y >> 3)) * 40) & 255;
    }
  }
  const chunk = (type: string, data: Buffer) => {
    const head = Buffer.alloc(8);
    head.writeUInt32BE(data.length);
    head.write(type, 4, 'latin1');
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])));
    return Buffer.concat([head, data, crc]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = 8;
  ihdr[9] = 2;
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), chunk('IHDR', ihdr), chunk('IDAT', deflateSync(raw)), chunk('IEND', Buffer.alloc(0))]);
}

/** A long report: headings at three levels, wrapped paragraphs, lists, tables, pictures, links. */
function report(): Fixture {
  const next = random(7);
  const parts = ['# Annual report of the river station', '', paragraph(next, 5), ''];
  const pictures: { file: string; width: number; height: number }[] = [];
  for (let s = 1; s <= 48; s++) {
    parts.push(`## Section ${s} about the ${WORDS[s * 3]}`, '', paragraph(next, 6), '', paragraph(next, 4), '');
    parts.push(`### Notes on the ${WORDS[s * 5 % WORDS.length]} ${s}`, '', `${paragraph(next, 3)} See **${WORDS[s]} ${WORDS[s + 1]}** and *${WORDS[s + 2]}* at [the station](https://example.org/station/${s}).`, '');
    if (s % 3 === 1) {
      parts.push(...Array.from({ length: 3 }, () => `- ${sentence(next, 4, 9)}`), '');
    }
    if (s % 3 === 2) {
      parts.push(...Array.from({ length: 3 }, (_, i) => `${i + 1}. ${sentence(next, 5, 20)}`), '');
    }
    if (s % 5 === 0) {
      parts.push('| Name | Count | Place |', '|------|------:|-------|');
      for (let r = 0; r < 4; r++) parts.push(`| ${WORDS[(s + r * 7) % WORDS.length]} | ${(s * 37 + r * 11) % 500} | ${WORDS[(s * 3 + r) % WORDS.length]} |`);
      parts.push('');
    }
    if (s % 4 === 0) {
      const file = `picture-${s}.png`;
      const [width, height] = [120 + s * 10, 80 + s * 5];
      pictures.push({ file, width, height });
      parts.push(`![](${file})`, '');
    }
    parts.push(paragraph(next, 5), '');
  }
  return { name: 'report', markdown: parts.join('\n'), pictures, furniture: 'River station report' };
}

/** Chinese only: headings, paragraphs that wrap, a list, a picture. */
function chineseDocument(): Fixture {
  const next = random(11);
  const parts = ['# 文档转换说明', '', chinese(next, 6), ''];
  for (let s = 1; s <= 6; s++) {
    parts.push(`## 第${'一二三四五六'[s - 1]}部分 长文见闻`, '', chinese(next, 8), '', chinese(next, 5), '');
    if (s === 2) parts.push(...CHINESE.slice(0, 3).map((c) => `- ${c}`), '');
    if (s === 4) parts.push('| 名称 | 数量 |', '|------|------|', '| 文件 | 十二 |', '| 门窗 | 三十 |', '');
  }
  parts.push('![](chinese-picture.png)', '', chinese(next, 4), '');
  return { name: 'chinese', markdown: parts.join('\n'), pictures: [{ file: 'chinese-picture.png', width: 160, height: 90 }] };
}

/** A page in two columns under a title across both. */
function columns(): Fixture {
  const next = random(23);
  const body = Array.from({ length: 8 }, () => paragraph(next, 4)).join('\n\n');
  return {
    name: 'columns',
    markdown: ['# Two columns of text', '', '::: {style="column-count: 2; -webkit-column-count: 2; column-gap: 2.5em; -webkit-column-gap: 2.5em"}', body, ':::', '', paragraph(next, 2), ''].join('\n'),
    pictures: [],
  };
}

export const FIXTURES: readonly Fixture[] = [report(), chineseDocument(), columns()];

export type Engine = 'wkhtmltopdf' | 'chromium';

const STYLE = 'body { max-width: none; margin: 0; padding: 0; font-size: 12pt; hyphens: manual; } img { max-width: 100%; } th, td { padding: 0.2em 1em 0.2em 0; }';

/** Writes the fixture's Markdown, pictures and HTML into `dir`; answers the HTML's path. */
export function writeSource(dir: string, fixture: Fixture): string {
  writeFileSync(join(dir, `${fixture.name}.md`), fixture.markdown);
  fixture.pictures.forEach((p, i) => writeFileSync(join(dir, p.file), png(p.width, p.height, i + 1)));
  writeFileSync(join(dir, 'print.css'), STYLE);
  const html = join(dir, `${fixture.name}.html`);
  execFileSync('pandoc', [`${fixture.name}.md`, '-s', '--metadata', `title=${fixture.name}`, '--css', 'print.css', '-o', html], { cwd: dir });
  return html;
}

/** Prints the HTML to a PDF with one engine; answers the PDF's path. */
export async function print(dir: string, fixture: Fixture, html: string, engine: Engine, context: BrowserContext): Promise<string> {
  const pdf = join(dir, `${fixture.name}-${engine}.pdf`);
  if (engine === 'wkhtmltopdf') {
    execFileSync('wkhtmltopdf', ['--quiet', '--enable-local-file-access', '--disable-smart-shrinking', '-s', 'A4', html, pdf], { cwd: dir, stdio: 'ignore' });
    return pdf;
  }
  const page = await context.newPage();
  await page.goto(`file://${html}`);
  await page.evaluate(() => document.fonts.ready);
  const furniture = fixture.furniture
    ? {
        displayHeaderFooter: true,
        headerTemplate: `<div style="font-size: 9px; width: 100%; text-align: center">${fixture.furniture}</div>`,
        footerTemplate: '<div style="font-size: 9px; width: 100%; text-align: center"><span class="pageNumber"></span> / <span class="totalPages"></span></div>',
      }
    : {};
  await page.pdf({ path: pdf, format: 'A4', margin: { top: '20mm', bottom: '20mm', left: '18mm', right: '18mm' }, outline: true, ...furniture });
  await page.close();
  return pdf;
}
