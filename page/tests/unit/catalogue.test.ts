import { describe, expect, it } from 'vitest';
import {
  CATALOGUE,
  INITIAL_TARGET,
  OPEN_EXTENSIONS,
  SUPPORTED_FORMATS_LINE,
  defaultTarget,
  targetOptions,
} from '../../src/catalogue';

const KEYS = ['md', 'docx', 'pdf', 'html', 'txt', 'rtf', 'epub', 'odt', 'latex', 'rst', 'json'];

describe('catalogue', () => {
  it('holds the eleven entries in order', () => {
    expect(CATALOGUE.map((e) => [e.ext, e.label, e.cat])).toEqual([
      ['md', 'Markdown', '文本'],
      ['docx', 'Word', 'Office'],
      ['pdf', 'PDF', 'Office'],
      ['html', 'HTML', '网页'],
      ['txt', '纯文本', '文本'],
      ['rtf', 'RTF', 'Office'],
      ['epub', 'EPUB', '电子书'],
      ['odt', 'ODT', 'Office'],
      ['latex', 'LaTeX', '排版'],
      ['rst', 'reStructuredText', '文本'],
      ['json', 'JSON', '数据'],
    ]);
  });

  it('cannot be changed at run time', () => {
    expect(() => (CATALOGUE as FormatEntryLike[]).push({ ext: 'x', label: 'X', cat: 'X' })).toThrow();
    expect(() => {
      (CATALOGUE[0] as FormatEntryLike).ext = 'x';
    }).toThrow();
  });

  it('gives the open dialog every key in order', () => {
    expect(OPEN_EXTENSIONS).toEqual(KEYS);
  });

  it('builds the supported-formats line', () => {
    expect(SUPPORTED_FORMATS_LINE).toBe(
      '支持 md / docx / pdf / html / txt / rtf / epub / odt / latex / rst / json',
    );
  });
});

type FormatEntryLike = { ext: string; label: string; cat: string };

describe('target options', () => {
  it.each(KEYS)('leave out only the source key %s, in catalogue order', (key) => {
    const options = targetOptions(key);
    expect(options.map((o) => o.value)).toEqual(KEYS.filter((k) => k !== key));
  });

  it.each(['', 'tex', 'DOCX', 'doc'])('list all eleven for the key "%s"', (key) => {
    expect(targetOptions(key).map((o) => o.value)).toEqual(KEYS);
  });

  it('show label, then " (.", the key and ")"', () => {
    expect(targetOptions('').map((o) => o.text)).toEqual([
      'Markdown (.md)',
      'Word (.docx)',
      'PDF (.pdf)',
      'HTML (.html)',
      '纯文本 (.txt)',
      'RTF (.rtf)',
      'EPUB (.epub)',
      'ODT (.odt)',
      'LaTeX (.latex)',
      'reStructuredText (.rst)',
      'JSON (.json)',
    ]);
  });
});

describe('default target', () => {
  it.each([
    ['md', 'docx'],
    ['docx', 'pdf'],
    ['pdf', 'md'],
    ['html', 'pdf'],
    ['txt', 'docx'],
    ['rtf', 'docx'],
    ['epub', 'docx'],
    ['odt', 'docx'],
    ['latex', 'docx'],
    ['rst', 'docx'],
    ['json', 'docx'],
    ['tex', 'docx'],
    ['PDF', 'docx'],
    ['', 'docx'],
  ])('for "%s" is "%s"', (key, target) => {
    expect(defaultTarget(key)).toBe(target);
  });

  it.each(KEYS)('for %s is another catalogue key offered as a target', (key) => {
    const target = defaultTarget(key);
    expect(target).not.toBe(key);
    expect(targetOptions(key).map((o) => o.value)).toContain(target);
  });

  it('before any document is the rule for an empty key', () => {
    expect(INITIAL_TARGET).toBe('docx');
    expect(INITIAL_TARGET).toBe(defaultTarget(''));
  });
});
