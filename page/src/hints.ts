// One short Chinese hint for the common failures, from hint-rules.json. The converter's own words are
// English; each pattern is checked against what Pandoc really prints (tests/fixtures/pandoc-failures.ts).
import { CATALOGUE } from './catalogue';
import RULES from './hint-rules.json';
import { sourceKey } from './paths';

export interface HintRule {
  readonly pattern: RegExp;
  readonly hint: string;
}

/** First match wins: the more specific rules come first. The command line reads the same table. */
export const HINT_RULES: readonly HintRule[] = Object.freeze(
  RULES.rules.map((rule) => Object.freeze({ pattern: new RegExp(rule.pattern, rule.flags), hint: rule.hint })),
);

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
