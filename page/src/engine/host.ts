// The engine page's side of the worker: one conversion at a time, a stop that ends the worker,
// a fresh worker for the next request after a stop or a failure.
import type { EngineResult } from './protocol';
import type { FromWorker } from './messages';

export type Outcome =
  | { readonly kind: 'result'; readonly result: EngineResult }
  | { readonly kind: 'refused' | 'broken' | 'stopped'; readonly message: string };

class Stopped extends Error {}

export class EngineHost {
  private worker: Worker | null = null;
  private ready: Promise<void> | null = null;
  private abandon: ((reason: Error) => void) | null = null;
  private pending: { id: number; settle(outcome: Outcome): void } | null = null;
  private queue: Promise<unknown> = Promise.resolve();
  private nextId = 1;
  private started = false;

  constructor(private readonly makeWorker: () => Worker) {}

  /** True once the engine has loaded, until it is ended (a stop, a failure). */
  get loaded(): boolean {
    return this.started;
  }

  /** True while a load runs. */
  get loading(): boolean {
    return this.ready !== null && !this.started;
  }

  /** Loads the engine if it is not loaded; settles when it can convert. */
  start(): Promise<void> {
    if (this.ready !== null) return this.ready;
    const worker = this.makeWorker();
    this.worker = worker;
    this.ready = new Promise<void>((resolve, reject) => {
      this.abandon = reject;
      worker.addEventListener('message', ({ data }: MessageEvent<FromWorker>) => {
        if (data.kind === 'ready') {
          this.abandon = null;
          if (this.worker === worker) this.started = true;
          resolve();
        }
        else if (data.kind === 'broken' && data.id === undefined) reject(new Error(data.message));
        else this.answer(data);
      });
      worker.addEventListener('error', (event) => {
        reject(new Error(event.message || 'worker error'));
        this.end({ kind: 'broken', message: event.message || 'worker error' });
      });
    });
    // A load that failed is tried again by the next request.
    const ready = this.ready;
    ready.catch(() => {
      if (this.ready === ready) this.end({ kind: 'broken', message: 'engine failed to load' });
    });
    return ready;
  }

  /** Runs one request after any earlier one. */
  convert(request: unknown): Promise<Outcome> {
    const run = this.queue.then(() => this.runOne(request));
    this.queue = run.catch(() => undefined);
    return run;
  }

  /** Ends the running conversion and the worker with it; false when none ran. */
  stop(): boolean {
    const running = this.pending !== null || this.abandon !== null;
    this.end({ kind: 'stopped', message: 'stopped' });
    return running;
  }

  private async runOne(request: unknown): Promise<Outcome> {
    try {
      await this.start();
    } catch (error) {
      if (error instanceof Stopped) return { kind: 'stopped', message: error.message };
      return { kind: 'broken', message: error instanceof Error ? error.message : String(error) };
    }
    const id = this.nextId++;
    return new Promise<Outcome>((settle) => {
      this.pending = { id, settle };
      this.worker!.postMessage({ id, request });
    });
  }

  private answer(data: FromWorker) {
    if (data.kind === 'ready' || this.pending === null || data.id !== this.pending.id) return;
    const { settle } = this.pending;
    this.pending = null;
    if (data.kind === 'result') settle({ kind: 'result', result: data.result });
    else settle({ kind: data.kind, message: data.message });
    if (data.kind === 'broken') this.end(null);
  }

  private end(outcome: Outcome | null) {
    this.worker?.terminate();
    this.worker = null;
    this.ready = null;
    this.started = false;
    // A request still waiting for the engine to load ends with it.
    const reason = outcome === null || outcome.kind === 'result' ? 'engine ended' : outcome.message;
    this.abandon?.(outcome?.kind === 'stopped' ? new Stopped(reason) : new Error(reason));
    this.abandon = null;
    const pending = this.pending;
    this.pending = null;
    if (pending !== null && outcome !== null) pending.settle(outcome);
  }
}
