// Pandoc's WebAssembly build, run with an in-memory file tree that holds only what a request
// hands over. One instance serves one conversion at a time.
import { ConsoleStdout, Directory, File, OpenFile, PreopenDirectory, WASI } from '@bjorn3/browser_wasi_shim';
import {
  LIMITS,
  RequestError,
  boundStderr,
  relativeParts,
  type EngineFile,
  type EngineRequest,
  type EngineResult,
} from './protocol';
import { fromBase64, toBase64 } from './base64';

interface PandocExports {
  memory: WebAssembly.Memory;
  __wasm_call_ctors(): void;
  malloc(size: number): number;
  hs_init_with_rtsopts(argc: number, argv: number): void;
  convert(options: number, length: number): number;
}

type Tree = Map<string, File | Directory>;

// The runtime's options as the package's own glue passes them: a 64 MB heap to start with.
const ARGS = ['pandoc.wasm', '+RTS', '-H64m', '-RTS'];
const OUTPUT = 'result';

export interface Pandoc {
  convert(request: EngineRequest): EngineResult;
}

export async function startPandoc(module: WebAssembly.Module): Promise<Pandoc> {
  const root: Tree = new Map();
  // Nothing the converter writes to its standard streams is kept beyond the files it is given.
  const ignore = ConsoleStdout.lineBuffered(() => {});
  const wasi = new WASI(ARGS, [], [new OpenFile(new File(new Uint8Array(), { readonly: true })), ignore, ignore, new PreopenDirectory('/', root)], { debug: false });
  const instance = await WebAssembly.instantiate(module, { wasi_snapshot_preview1: wasi.wasiImport });
  const exports = instance.exports as unknown as PandocExports;
  wasi.initialize(instance as unknown as { exports: { memory: WebAssembly.Memory; _initialize?: () => unknown } });
  exports.__wasm_call_ctors();

  const encoder = new TextEncoder();
  /** Copies bytes into the module's memory (zero-terminated) and answers where. */
  const place = (bytes: Uint8Array): number => {
    const at = exports.malloc(bytes.length + 1);
    const memory = new Uint8Array(exports.memory.buffer, at, bytes.length + 1);
    memory.set(bytes);
    memory[bytes.length] = 0;
    return at;
  };
  const argv = exports.malloc(4 * (ARGS.length + 1));
  ARGS.forEach((arg, i) => new DataView(exports.memory.buffer).setUint32(argv + 4 * i, place(encoder.encode(arg)), true));
  new DataView(exports.memory.buffer).setUint32(argv + 4 * ARGS.length, 0, true);
  const argc = exports.malloc(4);
  new DataView(exports.memory.buffer).setUint32(argc, ARGS.length, true);
  const argvAt = exports.malloc(4);
  new DataView(exports.memory.buffer).setUint32(argvAt, argv, true);
  exports.hs_init_with_rtsopts(argc, argvAt);

  return {
    convert(request) {
      root.clear();
      const stderr = new File(new Uint8Array(), { readonly: false });
      const warnings = new File(new Uint8Array(), { readonly: false });
      root.set('stdin', new File(new Uint8Array(), { readonly: true }));
      root.set('stdout', new File(new Uint8Array(), { readonly: false }));
      root.set('stderr', stderr);
      root.set('warnings', warnings);

      // The document sits deep enough that each "../" of its resources stays inside "in".
      const resources = request.resources ?? [];
      const depth = Math.max(0, ...resources.map((r) => relativeParts(r.path, 'resource', true).filter((p) => p === '..').length));
      const documentFolder = ['in', ...Array<string>(depth).fill('_')];
      const input = [...documentFolder, request.input.name];
      put(root, input, fromBase64(request.input.base64), 'input');
      for (const resource of resources) {
        put(root, resolve(documentFolder, resource.path), fromBase64(resource.base64), resource.path);
      }
      const filters = (request.filters ?? []).map((filter) => {
        put(root, ['lua', filter.path], fromBase64(filter.base64), filter.path);
        return { type: 'lua', path: `lua/${filter.path}` };
      });

      const options = {
        ...request.options,
        'input-files': [input.join('/')],
        'output-file': OUTPUT,
        'resource-path': [documentFolder.join('/')],
        ...(filters.length > 0 ? { filters } : {}),
      };
      const json = encoder.encode(JSON.stringify(options));
      const at = place(json);
      exports.convert(at, json.length);

      const output = root.get(OUTPUT);
      const bytes = output instanceof File ? output.data : new Uint8Array();
      const media: EngineFile[] = [];
      const folder = request.options['extract-media'];
      const extracted = folder === undefined ? undefined : root.get(folder);
      if (extracted instanceof Directory) collect(extracted.contents as Tree, folder!, media);
      const errors = new TextDecoder().decode(stderr.data);
      // The converter writes its output only when it succeeds; its errors say why it did not.
      const success = output instanceof File;
      return {
        success,
        output: success ? toBase64(bytes) : '',
        media: success ? media : [],
        stderr: boundStderr(errors),
        warnings: readWarnings(warnings.data),
      };
    },
  };
}

/** The converter's warnings file: a JSON list, kept to its first LIMITS.warnings entries. */
function readWarnings(bytes: Uint8Array): unknown[] {
  if (bytes.length === 0) return [];
  try {
    const list: unknown = JSON.parse(new TextDecoder().decode(bytes));
    return Array.isArray(list) ? list.slice(0, LIMITS.warnings) : [];
  } catch {
    return [];
  }
}

/** A resource's place in the tree: its path taken from the document's folder. */
function resolve(folder: readonly string[], path: string): string[] {
  const parts = [...folder];
  for (const part of relativeParts(path, path, true)) {
    if (part === '..') parts.pop();
    else parts.push(part);
  }
  return parts;
}

function put(root: Tree, parts: readonly string[], bytes: Uint8Array, what: string) {
  let tree = root;
  for (const name of parts.slice(0, -1)) {
    let next = tree.get(name);
    if (next === undefined) {
      next = new Directory(new Map());
      tree.set(name, next);
    }
    if (!(next instanceof Directory)) throw new RequestError(`${what}: a file stands where a folder should`);
    tree = next.contents as Tree;
  }
  const name = parts[parts.length - 1];
  if (tree.has(name)) throw new RequestError(`${what}: handed over twice`);
  tree.set(name, new File(bytes, { readonly: true }));
}

function collect(tree: Tree, prefix: string, into: EngineFile[]) {
  for (const [name, entry] of tree) {
    const path = `${prefix}/${name}`;
    if (entry instanceof Directory) collect(entry.contents as Tree, path, into);
    else into.push({ path, base64: toBase64(entry.data) });
  }
}
