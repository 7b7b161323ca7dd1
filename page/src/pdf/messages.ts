// Between a page and the PDF reader's worker.
import type { Refusal } from './refusals';

export interface ToReader {
  readonly id: number;
  readonly bytes: Uint8Array;
  readonly pictureFolder?: string;
}

export type FromReader =
  | { readonly kind: 'page'; readonly id: number; readonly page: number; readonly pages: number }
  | {
      readonly kind: 'done';
      readonly id: number;
      readonly html: string;
      readonly pictures: readonly { readonly path: string; readonly bytes: Uint8Array }[];
      readonly pages: number;
    }
  | { readonly kind: 'refused'; readonly id: number; readonly reason: Refusal; readonly detail: string };
