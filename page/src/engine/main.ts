// The engine page: a hidden page of its own that the native side asks for conversions through
// the same bridge as the main page. It holds one `engine:take` call open at all times; the native
// side answers it with the next job or a stop. Each finished job goes back with `engine:done`.
import { EngineHost, type Outcome } from './host';
import { PdfReader, makeReaderWorker } from '../pdf/client';
import { isPdfJob, runPdfJob } from '../pdf/engine-job';

type Invoke = (command: string, args?: Record<string, unknown>) => Promise<unknown>;

/** What `engine:take` answers. */
type Instruction = { job: { id: number | string; request: unknown } } | { stop: true };

/** The answer for the native side: always the same shape, success or not. */
export function report(id: number | string, outcome: Outcome): Record<string, unknown> {
  if (outcome.kind === 'result') return { id, ...outcome.result, error: null };
  return { id, success: false, output: '', media: [], stderr: '', warnings: [], error: outcome.kind, message: outcome.message };
}

async function serve(invoke: Invoke) {
  const host = new EngineHost(() => new Worker(new URL('./worker.ts', import.meta.url), { type: 'module' }));
  const state = (value: string, message?: string) =>
    invoke('engine:state', message === undefined ? { state: value } : { state: value, message }).catch(() => null);
  // Told at each load (the first, and again after a stop or a failure ended the worker), so that
  // the native side knows while a job waits for it.
  const load = () => {
    void state('loading');
    host.start().then(
      () => state('ready'),
      (error: unknown) => state('failed', error instanceof Error ? error.message : String(error)),
    );
  };
  load();
  // PDF jobs go to a reader worker of their own, beside the converter's, shared by every file.
  const pdf = new PdfReader(makeReaderWorker);
  for (;;) {
    let next: Instruction | null;
    try {
      next = (await invoke('engine:take')) as Instruction | null;
    } catch {
      return; // the native side no longer serves this page
    }
    if (next === null || typeof next !== 'object') continue;
    if ('stop' in next) {
      host.stop();
      pdf.stop();
    } else if ('job' in next && next.job !== null && typeof next.job === 'object' && isPdfJob(next.job.request)) {
      const { id, request } = next.job;
      const progress = (page: number, pages: number) => void invoke('engine:progress', { id, page, pages }).catch(() => null);
      void runPdfJob(pdf, id, request, progress).then((answer) => invoke('engine:done', answer).catch(() => null));
    } else if ('job' in next && next.job !== null && typeof next.job === 'object') {
      const { id, request } = next.job;
      if (!host.loaded && !host.loading) load();
      void host.convert(request).then((outcome) => invoke('engine:done', report(id, outcome)).catch(() => null));
    }
  }
}

declare global {
  interface Window {
    corvessa?: { invoke: Invoke };
  }
}

const bridge = window.corvessa;
if (bridge && typeof bridge.invoke === 'function') void serve(bridge.invoke.bind(bridge));
