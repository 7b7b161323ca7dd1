// Between the engine page and its worker.
import type { EngineResult } from './protocol';

export interface ToWorker {
  readonly id: number;
  readonly request: unknown;
}

export type FromWorker =
  | { readonly kind: 'ready' }
  | { readonly kind: 'result'; readonly id: number; readonly result: EngineResult }
  /** The request was outside the contract; nothing ran. */
  | { readonly kind: 'refused'; readonly id: number; readonly message: string }
  /** The engine could not load, or failed so that the worker has ended. */
  | { readonly kind: 'broken'; readonly id?: number; readonly message: string };
