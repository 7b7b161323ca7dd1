// The engine's worker: loads Pandoc's WebAssembly build once and runs one request at a time.
import wasmUrl from '../../node_modules/pandoc-wasm/src/pandoc.wasm?url';
import { startPandoc, type Pandoc } from './pandoc-wasi';
import { RequestError, checkRequest, type EngineRequest } from './protocol';
import type { FromWorker, ToWorker } from './messages';
import { toBase64 } from './base64';

const scope = self as unknown as {
  postMessage(message: FromWorker): void;
  addEventListener(type: 'message', listener: (event: MessageEvent<ToWorker>) => void): void;
  close(): void;
};

async function load(): Promise<Pandoc> {
  const response = fetch(wasmUrl);
  let module: WebAssembly.Module;
  try {
    module = await WebAssembly.compileStreaming(response);
  } catch {
    // Served without the WebAssembly content type: compile from the bytes instead.
    module = await WebAssembly.compile(await (await fetch(wasmUrl)).arrayBuffer());
  }
  const engine = await startPandoc(module);
  // The first run of each part of the converter is the slowest; a tiny document through the
  // reader and a writer before the first real request makes that request faster by more than
  // this costs (measured about 0.7 s gained for 0.3 s spent).
  engine.convert(WARM_UP);
  return engine;
}

const WARM_UP: EngineRequest = {
  options: { from: 'markdown', to: 'html' },
  input: { name: 'warm-up.md', base64: toBase64(new TextEncoder().encode('# 标题\n\n*a* **b** [c](d)\n\n- e\n')) },
};

const pandoc = load();
pandoc.then(
  () => scope.postMessage({ kind: 'ready' }),
  (error: unknown) => scope.postMessage({ kind: 'broken', message: String(error) }),
);

scope.addEventListener('message', async ({ data }) => {
  const { id } = data;
  let engine: Pandoc;
  try {
    engine = await pandoc;
  } catch (error) {
    scope.postMessage({ kind: 'refused', id, message: String(error) });
    return;
  }
  let request;
  try {
    request = checkRequest(data.request);
  } catch (error) {
    scope.postMessage({ kind: 'refused', id, message: error instanceof Error ? error.message : String(error) });
    return;
  }
  try {
    scope.postMessage({ kind: 'result', id, result: engine.convert(request) });
  } catch (error) {
    if (error instanceof RequestError) {
      scope.postMessage({ kind: 'refused', id, message: error.message });
      return;
    }
    // A trap leaves the runtime in no state to go on: this worker ends, the page starts another.
    scope.postMessage({ kind: 'broken', id, message: String(error) });
    scope.close();
  }
});
