/** One format the page knows: its key (lower-case extension), its shown name and a category. */
export interface FormatEntry {
  readonly ext: string;
  readonly label: string;
  readonly cat: string;
}

/** The order matters: every list derived from it keeps it. */
export const CATALOGUE: readonly FormatEntry[] = Object.freeze([
  { ext: 'md', label: 'Markdown', cat: '文本' },
  { ext: 'docx', label: 'Word', cat: 'Office' },
  { ext: 'pdf', label: 'PDF', cat: 'Office' },
  { ext: 'html', label: 'HTML', cat: '网页' },
  { ext: 'txt', label: '纯文本', cat: '文本' },
  { ext: 'rtf', label: 'RTF', cat: 'Office' },
  { ext: 'epub', label: 'EPUB', cat: '电子书' },
  { ext: 'odt', label: 'ODT', cat: 'Office' },
  { ext: 'latex', label: 'LaTeX', cat: '排版' },
  { ext: 'rst', label: 'reStructuredText', cat: '文本' },
  { ext: 'json', label: 'JSON', cat: '数据' },
].map((entry) => Object.freeze(entry)));

/** The open dialog's filter: every key, in catalogue order. */
export const OPEN_EXTENSIONS: readonly string[] = CATALOGUE.map((entry) => entry.ext);

export const SUPPORTED_FORMATS_LINE = '支持 ' + OPEN_EXTENSIONS.join(' / ');

/** What the target list starts with before any document is chosen. */
export const INITIAL_TARGET = 'docx';

export interface TargetOption {
  readonly value: string;
  readonly text: string;
}

/** Every entry except the source key itself; an empty or unknown key leaves all eleven. */
export function targetOptions(sourceKey: string): TargetOption[] {
  return CATALOGUE.filter((entry) => entry.ext !== sourceKey).map((entry) => ({
    value: entry.ext,
    text: `${entry.label} (.${entry.ext})`,
  }));
}

/** Never yields the source key, always a catalogue key. */
export function defaultTarget(sourceKey: string): string {
  switch (sourceKey) {
    case 'md':
      return 'docx';
    case 'docx':
      return 'pdf';
    case 'pdf':
      return 'md';
    case 'html':
      return 'pdf';
    default:
      return 'docx';
  }
}
