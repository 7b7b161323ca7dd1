// Some PDFs map ideographs to radical characters that look the same (文 as U+2F42); the text
// is given back with the ideographs it shows.
import { RADICAL_PAIRS } from './radicals-table';

const TO_IDEOGRAPH = new Map<string, string>();
for (let i = 0; i < RADICAL_PAIRS.length; i += 2) {
  TO_IDEOGRAPH.set(String.fromCodePoint(RADICAL_PAIRS[i]), String.fromCodePoint(RADICAL_PAIRS[i + 1]));
}

const RADICAL = /[\u2e80-\u2fdf]/g;

/** The text with every Kangxi or supplement radical replaced by its unified ideograph. */
export function unradical(text: string): string {
  return text.replace(RADICAL, (c) => TO_IDEOGRAPH.get(c) ?? c);
}

/** How many radicals the table knows. */
export const radicalCount = TO_IDEOGRAPH.size;
