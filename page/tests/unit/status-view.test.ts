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

  it.each([
    ['nine lines', numbered(9), 3],
    ['nine lines, no final break', numbered(9, ''), 3],
    ['forty lines', numbered(40), 34],
    ['lines with Windows ends', numbered(12).replaceAll('\n', '\r\n'), 6],
    ['nine lines and empty ones after them', numbered(9) + '\n\n', 3],
  ])('keeps the first and last three of %s', (_name, text, hidden) => {
    const folded = foldLines(text)!;
    expect(folded.head + folded.middle + folded.tail).toBe(text);
    expect(folded.hidden).toBe(hidden);
    expect(folded.lines).toBe(lineCount(text));
    expect(folded.head.split('\n').slice(0, 3).map((l) => l.trimEnd())).toEqual(['line 1', 'line 2', 'line 3']);
    expect(folded.tail.trimEnd().split('\n').map((l) => l.trimEnd())).toEqual(
      [folded.lines - 2, folded.lines - 1, folded.lines].map((i) => `line ${i}`),
    );
  });

  it('folds the PDF engine failure as the page gets it', () => {
    const engine = PANDOC_FAILURES.find((f) => f.name === 'PDF engine fails')!;
    const status = failedStatus(settled(engine.stderr));
    expect(lineCount(status)).toBeGreaterThan(FOLD_ABOVE);
    const folded = foldLines(status)!;
    expect(folded.head.startsWith('❌ 转换失败: [WARNING]')).toBe(true);
    expect(folded.tail).toBe('Done\nExit with code 1 due to network error: ContentNotFoundError\nError producing PDF.\n\n');
  });
});
