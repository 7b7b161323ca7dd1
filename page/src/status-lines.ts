// A failure text too long to read in the window: folded to the lines that give its cause.

export const FOLD_ABOVE = 8;
/** How many lines the folded view shows, besides the label of a first line it hides. */
export const KEEP_SHOWN = 4;

/** A line that says what went wrong, as the converter, the PDF engine or the native side word it. */
const CAUSE =
  /\b(?:error|errors|fatal|failed|failure|cannot|can't|could not|couldn't|unable|not found|does not exist|denied|exit with code)\b|错误|失败|无法|找不到/i;
/** Lines that only warn, however they are worded. */
const WARNING = /^\s*(?:❌ [^:\n]{1,20}: )?\[WARNING\]/;
/** The "❌ 转换失败: " that opens a failure text. */
const LABEL = /^❌ (?:[^:\n]{1,20}: )?/;

export interface FoldedLine {
  /** The line with its line break; the last one also holds whatever ends the text. */
  readonly text: string;
  /** Shown while folded. */
  readonly shown: boolean;
}

export interface Folded {
  /** Every line in order, which joined give the text back whole. */
  readonly parts: readonly FoldedLine[];
  /** The label kept in view when the first line itself is folded away; empty otherwise. */
  readonly label: string;
  /** How many lines are folded away. */
  readonly hidden: number;
  /** How many lines the whole text holds. */
  readonly lines: number;
}

/** How many lines of text it holds; empty lines at its end are not counted. */
export function lineCount(text: string): number {
  const body = text.replace(/\n+$/, '');
  return body === '' ? 0 : body.split('\n').length;
}

/** Whether a line names the cause of a failure rather than a warning or progress. */
export function isCauseLine(line: string): boolean {
  // The failure's own label is no cause.
  return CAUSE.test(line.replace(LABEL, '')) && !WARNING.test(line);
}

/**
 * A text longer than FOLD_ABOVE lines, folded: its cause lines stay in view (the first KEEP_SHOWN
 * of them), the last lines fill what room is left, and the first line or at least its label
 * stays; null for a shorter text.
 */
export function foldLines(text: string): Folded | null {
  const lines = lineCount(text);
  if (lines <= FOLD_ABOVE) return null;
  const texts: string[] = [];
  let from = 0;
  for (let i = 0; i < lines - 1; i++) {
    const end = text.indexOf('\n', from) + 1;
    texts.push(text.slice(from, end));
    from = end;
  }
  texts.push(text.slice(from));
  const shown = new Array<boolean>(lines).fill(false);
  let room = KEEP_SHOWN;
  const label = isCauseLine(texts[0]) ? '' : (LABEL.exec(texts[0])?.[0] ?? '');
  // Without a label to stand for it, the first line stays.
  if (!isCauseLine(texts[0]) && label === '') {
    shown[0] = true;
    room--;
  }
  for (let i = 0; i < lines && room > 0; i++) {
    if (isCauseLine(texts[i])) {
      shown[i] = true;
      room--;
    }
  }
  for (let i = lines - 1; i > 0 && room > 0; i--) {
    if (!shown[i]) {
      shown[i] = true;
      room--;
    }
  }
  return {
    parts: texts.map((line, i) => ({ text: line, shown: shown[i] })),
    label,
    hidden: shown.filter((s) => !s).length,
    lines,
  };
}
