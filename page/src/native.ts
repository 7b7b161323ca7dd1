// The page's only way to the native side: the bridge the shell injects as window.corvessa.

export interface ConvertRequest {
  input: string;
  output: string;
  from: string;
  to: string;
}

export interface ConvertOutcome {
  success: boolean;
  message: string;
}

type Invoke = (command: string, args?: Record<string, unknown>) => Promise<unknown>;

declare global {
  interface Window {
    corvessa?: { invoke: Invoke };
  }
}

function invoke(command: string, args?: Record<string, unknown>): Promise<unknown> {
  const bridge = window.corvessa;
  if (!bridge || typeof bridge.invoke !== 'function') {
    return Promise.reject('native bridge unavailable');
  }
  return bridge.invoke(command, args);
}

/** Anything but a non-empty path counts as a cancelled dialog. */
function asPath(answer: unknown): string | null {
  return typeof answer === 'string' && answer !== '' ? answer : null;
}

/** The chosen path, or null when cancelled. Rejects when the dialog itself fails. */
export async function chooseDocument(extensions: readonly string[]): Promise<string | null> {
  const answer = await invoke('dialog:open', {
    multiple: false,
    filters: [{ name: '文档', extensions: [...extensions] }],
  });
  return asPath(answer);
}

/** The path to write, or null when cancelled. Rejects when the dialog itself fails. */
export async function chooseOutput(defaultPath: string, targetKey: string): Promise<string | null> {
  const answer = await invoke('dialog:save', {
    defaultPath,
    filters: [{ name: '输出文件', extensions: [targetKey] }],
  });
  return asPath(answer);
}

/** Runs one conversion. Rejects with the bridge's error when the call itself fails. */
export async function convertFile(request: ConvertRequest): Promise<ConvertOutcome> {
  const { input, output, from, to } = request;
  const answer = (await invoke('convert_file', { input, output, from, to })) as
    | { success?: unknown; message?: unknown }
    | null
    | undefined;
  return {
    success: answer?.success === true,
    message: String(answer?.message ?? ''),
  };
}

/** The conversion's answer when it was stopped, from the page or otherwise. */
export const STOPPED_MESSAGE = '已停止转换';

/** Asks the native side to stop the running conversion; true when one was stopped. */
export async function cancelConversion(): Promise<boolean> {
  return (await invoke('cancel_conversion')) === true;
}

/** The event the native side sends when the running conversion starts or stops waiting for the built-in engine; its detail is true while it waits. */
export const ENGINE_PREPARING_EVENT = 'corvessa:engine-preparing';

/** True while the running conversion waits for the built-in engine to load. */
export async function enginePreparing(): Promise<boolean> {
  return (await invoke('engine_preparing')) === true;
}

/** Opens the last successful conversion's output, or its folder; the native side knows which file. */
export async function openOutput(what: 'file' | 'folder'): Promise<void> {
  await invoke(what === 'file' ? 'open_output_file' : 'open_output_folder');
}

/** A conversion the native side is running, as a page loaded afresh learns it. */
export interface RunningConversion {
  input: string;
  output: string;
  from: string;
  to: string;
  /** How long it has run, in milliseconds. */
  elapsedMs: number;
}

/** The conversion running now, or null when none runs. */
export async function runningConversion(): Promise<RunningConversion | null> {
  const answer = (await invoke('running_conversion')) as Record<string, unknown> | null | undefined;
  if (answer === null || typeof answer !== 'object') return null;
  const text = (key: string) => (typeof answer[key] === 'string' ? (answer[key] as string) : '');
  const elapsed = Number(answer.elapsed_ms);
  return {
    input: text('input'),
    output: text('output'),
    from: text('from'),
    to: text('to'),
    elapsedMs: Number.isFinite(elapsed) && elapsed > 0 ? elapsed : 0,
  };
}

/** The answer of the conversion running now, or of the one that ended last; null when there is none. */
export async function awaitConversion(): Promise<ConvertOutcome | null> {
  const answer = (await invoke('await_conversion')) as { success?: unknown; message?: unknown } | null | undefined;
  if (answer === null || typeof answer !== 'object') return null;
  return { success: answer.success === true, message: String(answer.message ?? '') };
}
