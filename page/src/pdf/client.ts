// A page's handle on the PDF reader's worker: reads in order, a stop ends the worker and the
// next read starts a fresh one.
import type { FromReader } from './messages';
import type { ReadResult } from './read';
import { REFUSAL_MESSAGES, type Refusal } from './refusals';

export type ReadOutcome =
  | { readonly kind: 'read'; readonly result: ReadResult }
  | { readonly kind: 'refused'; readonly reason: Refusal; readonly message: string }
  | { readonly kind: 'stopped' };

export class PdfReader {
  private worker: Worker | null = null;
  private nextId = 1;
  private pending = new Map<number, { settle(outcome: ReadOutcome): void; onPage?: (page: number, pages: number) => void }>();

  constructor(private readonly makeWorker: () => Worker) {}

  read(bytes: Uint8Array, options: { pictureFolder?: string; onPage?: (page: number, pages: number) => void } = {}): Promise<ReadOutcome> {
    const worker = this.ensure();
    const id = this.nextId++;
    return new Promise((settle) => {
      this.pending.set(id, { settle, onPage: options.onPage });
      worker.postMessage({ id, bytes, pictureFolder: options.pictureFolder }, [bytes.buffer as ArrayBuffer]);
    });
  }

  /** Ends every read at once; false when none ran. */
  stop(): boolean {
    const running = this.pending.size > 0;
    this.worker?.terminate();
    this.worker = null;
    for (const { settle } of this.pending.values()) settle({ kind: 'stopped' });
    this.pending.clear();
    return running;
  }

  private ensure(): Worker {
    if (this.worker) return this.worker;
    const worker = this.makeWorker();
    worker.addEventListener('message', ({ data }: MessageEvent<FromReader>) => {
      const waiting = this.pending.get(data.id);
      if (!waiting) return;
      if (data.kind === 'page') {
        waiting.onPage?.(data.page, data.pages);
        return;
      }
      this.pending.delete(data.id);
      if (data.kind === 'done') waiting.settle({ kind: 'read', result: { html: data.html, pictures: data.pictures, pages: data.pages } });
      else waiting.settle({ kind: 'refused', reason: data.reason, message: REFUSAL_MESSAGES[data.reason] });
    });
    worker.addEventListener('error', () => {
      // A worker that died answers every read it held as a damaged file, and is made anew.
      for (const { settle } of this.pending.values()) settle({ kind: 'refused', reason: 'damaged', message: REFUSAL_MESSAGES.damaged });
      this.pending.clear();
      this.worker = null;
    });
    this.worker = worker;
    return worker;
  }
}

/** The reader's worker as this build packs it. */
export const makeReaderWorker = () => new Worker(new URL('./worker.ts', import.meta.url), { type: 'module' });
