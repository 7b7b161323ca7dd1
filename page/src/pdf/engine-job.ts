// The engine page's PDF job: the native side hands over a PDF's bytes and gets back the HTML
// document and its pictures, which it writes into the conversion's scratch folder.
import { PdfReader, type ReadOutcome } from './client';
import { fromBase64, toBase64 } from '../engine/base64';

export interface PdfJob {
  readonly kind: 'read-pdf';
  readonly input: { readonly base64: string };
  /** The pictures' folder name, beside the HTML document. */
  readonly pictureFolder?: string;
}

export const isPdfJob = (request: unknown): request is PdfJob =>
  typeof request === 'object' && request !== null && (request as { kind?: unknown }).kind === 'read-pdf';

const PLAIN_FOLDER = /^[A-Za-z0-9_-]{1,64}$/;

/** The answer for the native side, in the shape of every engine answer. */
export function pdfReport(id: number | string, outcome: ReadOutcome): Record<string, unknown> {
  if (outcome.kind === 'read') {
    const { html, pictures, pages } = outcome.result;
    return {
      id,
      success: true,
      output: toBase64(new TextEncoder().encode(html)),
      media: pictures.map((p) => ({ path: p.path, base64: toBase64(p.bytes) })),
      stderr: '',
      warnings: [],
      pages,
      error: null,
    };
  }
  if (outcome.kind === 'stopped') return { id, success: false, output: '', media: [], stderr: '', warnings: [], error: 'stopped', message: 'stopped' };
  return { id, success: false, output: '', media: [], stderr: '', warnings: [], error: 'unreadable', reason: outcome.reason, message: outcome.message };
}

/** Reads one PDF job and answers it; `progress` hears each page. */
export async function runPdfJob(reader: PdfReader, id: number | string, job: PdfJob, progress: (page: number, pages: number) => void): Promise<Record<string, unknown>> {
  const folder = job.pictureFolder ?? 'pictures';
  if (typeof job.input?.base64 !== 'string' || !PLAIN_FOLDER.test(folder)) {
    return { id, success: false, output: '', media: [], stderr: '', warnings: [], error: 'refused', message: 'not a PDF job' };
  }
  let bytes: Uint8Array;
  try {
    bytes = fromBase64(job.input.base64);
  } catch {
    return { id, success: false, output: '', media: [], stderr: '', warnings: [], error: 'refused', message: 'input is not base64' };
  }
  return pdfReport(id, await reader.read(bytes, { pictureFolder: folder, onPage: progress }));
}
