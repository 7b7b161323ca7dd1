// A failure text too long to read in the window: its first and last lines, the rest folded.

export const FOLD_ABOVE = 8;
export const KEEP_HEAD = 3;
export const KEEP_TAIL = 3;

export interface Folded {
  /** The first lines, each with its line break. */
  readonly head: string;
  /** The lines in between, each with its line break. */
  readonly middle: string;
  /** The last lines and whatever ends the text, empty lines included. */
  readonly tail: string;
  /** How many lines `middle` holds. */
  readonly hidden: number;
  /** How many lines the whole text holds. */
  readonly lines: number;
}

/** How many lines of text it holds; empty lines at its end are not counted. */
export function lineCount(text: string): number {
  const body = text.replace(/\n+$/, '');
  return body === '' ? 0 : body.split('\n').length;
}

/** The three parts of a text longer than FOLD_ABOVE lines, which joined give it back whole; null otherwise. */
export function foldLines(text: string): Folded | null {
  const lines = lineCount(text);
  if (lines <= FOLD_ABOVE) return null;
  // Offsets just after the line breaks that close the head and open the tail.
  const breaks: number[] = [];
  for (let at = text.indexOf('\n'); at !== -1; at = text.indexOf('\n', at + 1)) breaks.push(at + 1);
  const headEnd = breaks[KEEP_HEAD - 1];
  const tailStart = breaks[lines - KEEP_TAIL - 1];
  return {
    head: text.slice(0, headEnd),
    middle: text.slice(headEnd, tailStart),
    tail: text.slice(tailStart),
    hidden: lines - KEEP_HEAD - KEEP_TAIL,
    lines,
  };
}
