import { describe, expect, it } from 'vitest';
import { formatElapsed } from '../../src/elapsed';
import { FOLD_ABOVE, foldLines, lineCount } from '../../src/status-lines';
import { PANDOC_FAILURES, failedStatus, settled } from '../fixtures/pandoc-failures';

describe('running time', () => {
  it.each([
    [0, '0:00'],
    [0.999, '0:00'],
    [9, '0:09'],
    [42, '0:42'],
    [60, '1:00'],
    [599, '9:59'],
    [3599, '59:59'],
    [3600, '1:00:00'],
    [3661, '1:01:01'],
    [36_000 + 59, '10:00:59'],
    // Never shown as negative or as no number, whatever the clock did.
    [-3, '0:00'],
    [Number.NaN, '0:00'],
  ])('%s s reads %s', (seconds, shown) => {
    expect(formatElapsed(seconds)).toBe(shown);
  });
});

describe('folding a long status text', () => {
  const numbered = (n: number, end = '\n') =>
    Array.from({ length: n }, (_, i) => `line ${i + 1}`).join('\n') + end;

  it.each([
    ['empty', '', 0],
    ['one line', 'a', 1],
    ['one line and its break', 'a\n', 1],
    ['empty lines at the end', 'a\n\n\n', 1],
    ['an empty line inside', 'a\n\nb', 3],
    ['eight lines', numbered(8), 8],
  ])('counts %s as %i lines and leaves it whole', (_name, text, lines) => {
    expect(lineCount(text)).toBe(lines);
    expect(foldLines(text)).toBeNull();
  });

  const shownLines = (text: string) =>
    foldLines(text)!
      .parts.filter((p) => p.shown)
      .map((p) => p.text.replace(/\r?\n+$/, ''));

  it.each([
    ['nine lines', numbered(9), 5],
    ['nine lines, no final break', numbered(9, ''), 5],
    ['forty lines', numbered(40), 36],
    ['lines with Windows ends', numbered(12).replaceAll('\n', '\r\n'), 8],
    ['nine lines and empty ones after them', numbered(9) + '\n\n', 5],
  ])('without a cause line keeps the first line and the last ones of %s', (_name, text, hidden) => {
    const folded = foldLines(text)!;
    expect(folded.parts.map((p) => p.text).join('')).toBe(text);
    expect(folded.hidden).toBe(hidden);
    expect(folded.lines).toBe(lineCount(text));
    expect(folded.label).toBe('');
    const n = folded.lines;
    expect(shownLines(text)).toEqual([1, n - 2, n - 1, n].map((i) => `line ${i}`));
  });

  it.each([
    [
      'an error in the middle, a warning first',
      ['❌ 转换失败: [WARNING] a note', ...Array.from({ length: 6 }, (_, i) => `step ${i}`), 'Error producing PDF.', 'step 7', 'step 8', 'step 9', 'step 10', 'step 11', 'step 12'],
      '❌ 转换失败: ',
      ['Error producing PDF.', 'step 10', 'step 11', 'step 12'],
    ],
    [
      'more cause lines than room, first ones kept',
      ['❌ 转换失败: x', ...Array.from({ length: 10 }, (_, i) => `pandoc: cannot read part ${i}`)],
      '❌ 转换失败: ',
      Array.from({ length: 4 }, (_, i) => `pandoc: cannot read part ${i}`),
    ],
    [
      'a cause on the first line',
      ['❌ 转换失败: could not fetch resource', ...Array.from({ length: 9 }, (_, i) => `detail ${i}`)],
      '',
      ['❌ 转换失败: could not fetch resource', 'detail 6', 'detail 7', 'detail 8'],
    ],
    [
      'warnings that mention errors are not causes',
      ['❌ 转换失败: start', '[WARNING] Could not convert image', ...Array.from({ length: 8 }, (_, i) => `x ${i}`), '无法写入文件'],
      '❌ 转换失败: ',
      ['无法写入文件', 'x 5', 'x 6', 'x 7'],
    ],
  ])('%s', (_name, lines, label, shown) => {
    const text = lines.join('\n') + '\n';
    const folded = foldLines(text)!;
    expect(folded.parts.map((p) => p.text).join('')).toBe(text);
    expect(folded.label).toBe(label);
    const kept = shownLines(text);
    expect([...kept].sort()).toEqual([...shown].sort());
    expect(folded.hidden).toBe(lines.length - kept.length);
  });

  it('keeps the cause of the PDF engine failure in view, not its first warning', () => {
    const engine = PANDOC_FAILURES.find((f) => f.name === 'PDF engine fails')!;
    const status = failedStatus(settled(engine.stderr));
    expect(lineCount(status)).toBeGreaterThan(FOLD_ABOVE);
    const folded = foldLines(status)!;
    expect(status.startsWith('❌ 转换失败: [WARNING]')).toBe(true);
    expect(folded.label).toBe('❌ 转换失败: ');
    expect(folded.parts[0].shown).toBe(false);
    const kept = shownLines(status);
    expect(kept).toContain('Exit with code 1 due to network error: ContentNotFoundError');
    expect(kept).toContain('Error producing PDF.');
    expect(kept.some((l) => l.includes('[WARNING]'))).toBe(false);
  });
});
