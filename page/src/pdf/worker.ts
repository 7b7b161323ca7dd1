// The PDF reader's worker: one file at a time, each answered with its document or a refusal.
// One worker serves many files; ending it is how a read is stopped.
import { packedAssets } from './assets';
import type { FromReader, ToReader } from './messages';
import { PdfRefused, readPdf } from './read';

const scope = self as unknown as {
  postMessage(message: FromReader, transfer?: Transferable[]): void;
  addEventListener(type: 'message', listener: (event: MessageEvent<ToReader>) => void): void;
};

let queue: Promise<unknown> = Promise.resolve();

scope.addEventListener('message', ({ data }) => {
  queue = queue.then(async () => {
    const { id } = data;
    try {
      const result = await readPdf(data.bytes, {
        assets: packedAssets,
        pictureFolder: data.pictureFolder,
        onPage: (page, pages) => scope.postMessage({ kind: 'page', id, page, pages }),
      });
      scope.postMessage({ kind: 'done', id, ...result }, result.pictures.map((p) => p.bytes.buffer as ArrayBuffer));
    } catch (error) {
      const refused = error instanceof PdfRefused ? error : new PdfRefused('damaged', String(error));
      scope.postMessage({ kind: 'refused', id, reason: refused.reason, detail: refused.message });
    }
  });
});
