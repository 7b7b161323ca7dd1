// What the native side hands the built-in engine and what it gets back. Every byte the engine
// may read is in the request; the engine reads and writes nothing but its own in-memory files.

/** One file handed over: a path relative to the document's folder (pictures, included files). */
export interface EngineFile {
  readonly path: string;
  /** The file's bytes, base64 (the bridge carries JSON). */
  readonly base64: string;
}

/** The converter's options, in the defaults-file form, limited to those the program uses. */
export interface EngineOptions {
  readonly from: string;
  readonly to: string;
  readonly standalone?: boolean;
  readonly 'embed-resources'?: boolean;
  /** A folder name beside the output for the pictures taken out of the document. */
  readonly 'extract-media'?: string;
  readonly metadata?: Readonly<Record<string, string | boolean>>;
  readonly 'table-of-contents'?: boolean;
  readonly 'number-sections'?: boolean;
  readonly wrap?: 'auto' | 'none' | 'preserve';
  readonly sandbox?: boolean;
}

export interface EngineRequest {
  readonly options: EngineOptions;
  /** The source document: its file name (no folder) and bytes. */
  readonly input: { readonly name: string; readonly base64: string };
  /** Files the document may bring in, by their path relative to its folder. */
  readonly resources?: readonly EngineFile[];
  /** Lua filters, run in this order; `path` is a bare file name. */
  readonly filters?: readonly EngineFile[];
}

export interface EngineResult {
  readonly success: boolean;
  /** The output document, base64; empty when the conversion failed. */
  readonly output: string;
  /** Pictures taken out of the document, by their path relative to the output's folder. */
  readonly media: readonly EngineFile[];
  /** The converter's error output, bounded. */
  readonly stderr: string;
  /** The converter's warnings as it reports them (objects with a `type` and details), at most LIMITS.warnings. */
  readonly warnings: readonly unknown[];
}

/** A request the engine refuses before running anything, with the reason. */
export class RequestError extends Error {}

export const LIMITS = Object.freeze({
  /** All bytes of one request together. */
  totalBytes: 512 * 1024 * 1024,
  files: 4096,
  pathLength: 1024,
  /** The error output kept: its start and its end, this much each. */
  stderrHalf: 32 * 1024,
  warnings: 200,
});

const BOOLEAN_OPTIONS = ['standalone', 'embed-resources', 'table-of-contents', 'number-sections', 'sandbox'] as const;
const WRAP = ['auto', 'none', 'preserve'];
/** Names the engine uses for its own files at the top of its file tree. */
export const RESERVED_TOP = new Set(['stdin', 'stdout', 'stderr', 'warnings', 'in', 'lua', 'result']);

function fail(message: string): never {
  throw new RequestError(message);
}

const isRecord = (value: unknown): value is Record<string, unknown> =>
  typeof value === 'object' && value !== null && !Array.isArray(value);

/** A format name as Pandoc spells it, extensions included (markdown+smart-raw_html). */
function formatName(value: unknown, what: string): string {
  if (typeof value !== 'string' || !/^[a-z0-9_]+(?:[+-][a-z0-9_]+)*$/.test(value) || value.length > 200) {
    fail(`${what} is not a format name`);
  }
  return value;
}

/** The parts of a relative path: no root, no drive, no empty or "." parts, no NUL or backslash. */
export function relativeParts(path: unknown, what: string, allowUp: boolean): string[] {
  if (typeof path !== 'string' || path === '' || path.length > LIMITS.pathLength) fail(`${what}: not a path`);
  if (path.startsWith('/') || /^[A-Za-z]:/.test(path) || /[\0\\]/.test(path)) fail(`${what}: not a relative path`);
  const parts = path.split('/');
  let seenName = false;
  for (const part of parts) {
    if (part === '' || part === '.') fail(`${what}: empty or "." part`);
    if (part === '..') {
      // Going up is fine only before the first name: "../images/a.png", never "a/../../b".
      if (!allowUp || seenName) fail(`${what}: ".." inside the path`);
    } else {
      seenName = true;
    }
  }
  if (!seenName) fail(`${what}: names no file`);
  return parts;
}

function file(value: unknown, what: string, allowUp: boolean): EngineFile {
  if (!isRecord(value) || typeof value.base64 !== 'string') fail(`${what}: not a file`);
  relativeParts(value.path, what, allowUp);
  return { path: value.path as string, base64: value.base64 };
}

/** Checks a request as it came over the bridge; throws RequestError for anything outside the contract. */
export function checkRequest(value: unknown): EngineRequest {
  if (!isRecord(value)) fail('request is not an object');
  const options = value.options;
  if (!isRecord(options)) fail('options missing');
  const checked: Record<string, unknown> = {
    from: formatName(options.from, 'from'),
    to: formatName(options.to, 'to'),
  };
  for (const [key, option] of Object.entries(options)) {
    if (key === 'from' || key === 'to') continue;
    if ((BOOLEAN_OPTIONS as readonly string[]).includes(key)) {
      if (typeof option !== 'boolean') fail(`${key} is not true or false`);
      checked[key] = option;
    } else if (key === 'wrap') {
      if (typeof option !== 'string' || !WRAP.includes(option)) fail('wrap is not auto, none or preserve');
      checked[key] = option;
    } else if (key === 'extract-media') {
      const parts = relativeParts(option, 'extract-media', false);
      if (parts.length !== 1 || RESERVED_TOP.has(parts[0])) fail('extract-media is not a plain folder name');
      checked[key] = option;
    } else if (key === 'metadata') {
      if (!isRecord(option)) fail('metadata is not an object');
      for (const [name, entry] of Object.entries(option)) {
        if (typeof entry !== 'string' && typeof entry !== 'boolean') fail(`metadata ${name} is not text`);
      }
      checked[key] = { ...option };
    } else {
      // Paths, templates, data folders, engines: nothing that could name a file of its own.
      fail(`option ${key} is not accepted`);
    }
  }
  const input = value.input;
  if (!isRecord(input) || typeof input.base64 !== 'string') fail('input missing');
  if (relativeParts(input.name, 'input', false).length !== 1) fail('input: a file name without folder');
  const resources = (value.resources ?? []) as unknown;
  const filters = (value.filters ?? []) as unknown;
  if (!Array.isArray(resources) || !Array.isArray(filters)) fail('resources and filters are lists');
  if (resources.length + filters.length + 1 > LIMITS.files) fail('too many files');
  const request: EngineRequest = {
    options: checked as unknown as EngineOptions,
    input: { name: input.name as string, base64: input.base64 },
    resources: resources.map((r, i) => file(r, `resource ${i + 1}`, true)),
    filters: filters.map((f, i) => {
      const checkedFilter = file(f, `filter ${i + 1}`, false);
      if (!/^[^/]+\.lua$/.test(checkedFilter.path)) fail(`filter ${i + 1}: a bare .lua file name`);
      return checkedFilter;
    }),
  };
  // base64 is 4 characters for 3 bytes.
  const bytes = [request.input, ...request.resources!, ...request.filters!].reduce(
    (sum, f) => sum + Math.floor((f.base64.length * 3) / 4),
    0,
  );
  if (bytes > LIMITS.totalBytes) fail('request too large');
  return request;
}

/** The start and the end of a long error output, with a line saying what was left out. */
export function boundStderr(text: string): string {
  const half = LIMITS.stderrHalf;
  if (text.length <= 2 * half) return text;
  return `${text.slice(0, half)}\n[… ${text.length - 2 * half} characters left out …]\n${text.slice(-half)}`;
}
