// One short Chinese hint for the common failures. The converter's own words are English;
// each pattern is checked against what Pandoc really prints (tests/fixtures/pandoc-failures.ts).
import { CATALOGUE } from './catalogue';
import { sourceKey } from './paths';

export interface HintRule {
  readonly pattern: RegExp;
  readonly hint: string;
}

/** First match wins: the more specific rules come first. */
export const HINT_RULES: readonly HintRule[] = Object.freeze([
  // The native side's own text when the converter cannot be started at all.
  { pattern: /Pandoc 未安装或无法运行: /, hint: '请先安装 Pandoc（pandoc.org/installing.html）' },
  { pattern: /wkhtmltopdf not found/, hint: '生成 PDF 需要先安装 wkhtmltopdf（wkhtmltopdf.org）' },
  { pattern: /openBinaryFile: does not exist/, hint: '找不到文件：源文件可能已被移动或删除，或保存位置的文件夹已不存在' },
  { pattern: /openFile: does not exist/, hint: '保存位置的文件夹已不存在，请重新选择' },
  // The converter writes to a new file in the chosen folder, so this is the folder refusing it.
  { pattern: /permission denied/i, hint: '没有写入权限：保存位置的文件夹不允许写入，请换一个文件夹保存' },
  { pattern: /inappropriate type \(is a directory\)/i, hint: '保存位置是一个文件夹，请另起一个文件名' },
  // Pandoc 3 puts the name in quotes.
  { pattern: /Unknown input format '?pdf\b/, hint: 'Pandoc 不能读取 PDF，请改用原始文档（如 Word）' },
  { pattern: /Unknown input format /, hint: 'Pandoc 不能读取这种格式' },
  { pattern: /JSON missing pandoc-api-version|JSON parse error/, hint: '只支持 Pandoc 自己的 JSON 格式' },
  // wkhtmltopdf's own words (Qt's, too); after the rules above, which name a plainer cause.
  {
    pattern: /(?:^|: )(?:Error producing PDF\.$|Exit with code \d+ due to |Error: Failed to load |QStandardPaths: )/m,
    hint: '生成 PDF 时 wkhtmltopdf 出错：文档引用的网页或文件可能无法加载，可先转换成 Word 或 HTML',
  },
  {
    pattern: /couldn't unpack docx container|Did not find end of central directory signature|Couldn't extract ePub file/,
    hint: '文件已损坏，或并不是其扩展名所示的格式',
  },
].map((rule) => Object.freeze(rule)));

/** The hint for a failure's status text, or an empty text when no rule matches. */
export function failureHint(failureText: string): string {
  return HINT_RULES.find((rule) => rule.pattern.test(failureText))?.hint ?? '';
}

/** Other extensions that name a format as well as its key. */
const SAME_FORMAT: Readonly<Record<string, readonly string[]>> = Object.freeze({
  md: ['markdown'],
  html: ['htm'],
  latex: ['tex'],
  txt: ['text'],
});

/** Said when the chosen file name's extension is not the target format's; empty when it is. */
export function extensionHint(output: string, targetKey: string): string {
  const ext = sourceKey(output);
  if (ext === targetKey || SAME_FORMAT[targetKey]?.includes(ext)) return '';
  const label = CATALOGUE.find((entry) => entry.ext === targetKey)?.label ?? targetKey;
  return `文件扩展名与输出格式（${label}）不一致`;
}
