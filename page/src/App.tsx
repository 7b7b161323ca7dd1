import { useEffect, useRef, useState } from 'preact/hooks';
import type { JSX } from 'preact';
import {
  INITIAL_TARGET,
  OPEN_EXTENSIONS,
  SUPPORTED_FORMATS_LINE,
  defaultTarget,
  targetOptions,
} from './catalogue';
import { fileName, proposedPath, sourceKey } from './paths';
import {
  ENGINE_PREPARING_EVENT,
  STOPPED_MESSAGE,
  cancelConversion,
  chooseDocument,
  chooseOutput,
  convertFile,
  awaitConversion,
  enginePreparing,
  openOutput,
  runningConversion,
  type ConvertOutcome,
} from './native';
import { statusHint, statusModifier } from './status';
import { formatElapsed } from './elapsed';
import { foldLines, type Folded } from './status-lines';
import { extensionHint } from './hints';

export const TEXT = {
  brandAlt: 'Corvessa',
  heading: 'Corvessa 万能文档转换',
  subtitle: '万能文档格式转换',
  dropIcon: '📁',
  dropHint: '点击选择文件',
  fileIcon: '📄',
  noExtension: '无扩展名',
  arrow: '⬇',
  targetCaption: '输出格式',
  convert: '开始转换',
  converting: '转换中...',
  success: '✅ 转换成功: ',
  failure: '❌ ',
  callFailed: '❌ 错误: ',
  hint: '提示: ',
  stopped: STOPPED_MESSAGE,
  stop: '停止转换',
  stopping: '正在停止...',
  elapsed: (time: string) => `已用时 ${time}`,
  openFile: '打开文件',
  openFolder: '打开所在文件夹',
  // The native side's reason follows.
  openFileFailed: '无法打开文件：',
  openFolderFailed: '无法打开文件夹：',
  showAll: (lines: number) => `显示全部 ${lines} 行`,
  showLess: '收起',
  // On the hint line while the first built-in conversion waits for the engine to load.
  preparingEngine: '正在准备内置转换引擎…',
  // Stands in for the folded lines; drawn by the style sheet, so the status text stays whole.
  folded: (lines: number) => `⋯ 另有 ${lines} 行 ⋯`,
  // Holds every visible text of the zone, so that the name agrees with what is seen.
  chosenLabel: (name: string, badge: string) => `已选择 ${name} ${badge}，点击更换文件`,
  footer: 'Powered by Pandoc · 开源引擎',
} as const;

/** Keeps Tab and Shift+Tab going round the page's controls instead of stopping on nothing. */
function cycleFocus(event: KeyboardEvent, root: HTMLElement | null) {
  if (event.key !== 'Tab' || event.altKey || event.ctrlKey || event.metaKey || root === null) return;
  const stops = [...root.querySelectorAll<HTMLElement>('[tabindex="0"], select, button')].filter(
    (el) => !(el instanceof HTMLButtonElement && el.disabled),
  );
  if (stops.length === 0) return;
  const at = stops.indexOf(document.activeElement as HTMLElement);
  const wrap = event.shiftKey ? at <= 0 : at === -1 || at === stops.length - 1;
  if (wrap) {
    event.preventDefault();
    stops[event.shiftKey ? stops.length - 1 : 0].focus();
  }
}

export function App() {
  const [filePath, setFilePath] = useState('');
  const [sourceExt, setSourceExt] = useState('');
  const [targetExt, setTargetExt] = useState(INITIAL_TARGET);
  const [statusText, setStatusText] = useState('');
  const [busy, setBusy] = useState(false);
  // Beyond the five values: the stop asked for, the running time, and what may be opened.
  const [stopping, setStopping] = useState(false);
  const [startedAt, setStartedAt] = useState<number | null>(null);
  const elapsed = useElapsedSeconds(startedAt);
  const preparing = useEnginePreparing(busy);
  const [canOpen, setCanOpen] = useState(false);
  const [openNote, setOpenNote] = useState('');
  // Said while the chosen name's extension is not the target format's.
  const [nameHint, setNameHint] = useState('');
  const container = useRef<HTMLDivElement>(null);
  const statusArea = useRef<HTMLDivElement>(null);
  // Set from the convert click until its outcome, save dialog included, so one click starts one conversion.
  const converting = useRef(false);
  const convertButton = useRef<HTMLButtonElement>(null);
  // Set when an answer arrives; the button takes the focus back once it is enabled again.
  const refocus = useRef(false);

  useEffect(() => {
    const onKey = (event: KeyboardEvent) => cycleFocus(event, container.current);
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  }, []);

  useEffect(() => {
    if (busy || !refocus.current) return;
    refocus.current = false;
    // The disabled button lost the focus; give it back unless the user has moved on meanwhile.
    const active = document.activeElement;
    if (active === null || active === document.body || active === convertButton.current) {
      convertButton.current?.focus();
    }
  }, [busy]);

  // A page loaded afresh while a conversion runs (reloaded, or its process replaced) shows it and waits for its answer.
  useEffect(() => {
    let live = true;
    void (async () => {
      let running;
      try {
        running = await runningConversion();
      } catch {
        return; // a native side without the question: nothing to pick up
      }
      if (!live || running === null || converting.current) return;
      converting.current = true;
      try {
        setFilePath(running.input);
        setSourceExt(running.from);
        setTargetExt(running.to);
        await follow(running.output, running.to, performance.now() - running.elapsedMs, awaitConversion);
      } finally {
        converting.current = false;
      }
    })();
    return () => {
      live = false;
    };
  }, []);

  // A failure and what goes with it are brought into the window whole, controls and hint included.
  useEffect(() => {
    if (statusModifier(statusText) === 'error') statusArea.current?.scrollIntoView({ block: 'nearest' });
  }, [statusText]);

  async function chooseSource() {
    let path: string | null;
    try {
      path = await chooseDocument(OPEN_EXTENSIONS);
    } catch {
      return; // a refused dialog ends the action silently
    }
    if (path === null) return;
    const key = sourceKey(path);
    setFilePath(path);
    setSourceExt(key);
    setTargetExt(defaultTarget(key));
    // The open actions belong to the earlier document's result.
    setCanOpen(false);
    setOpenNote('');
  }

  /** Shows a conversion as running until `answer` settles, then its outcome. */
  async function follow(output: string, to: string, started: number, answer: () => Promise<ConvertOutcome | null>) {
    setBusy(true);
    setStartedAt(started);
    setStatusText(TEXT.converting);
    setCanOpen(false);
    setOpenNote('');
    setNameHint(extensionHint(output, to));
    try {
      const result = await answer();
      if (result === null) {
        setStatusText('');
      } else if (result.success) {
        setStatusText(TEXT.success + output);
        setCanOpen(true);
      } else if (result.message === STOPPED_MESSAGE) {
        // Asked for, so not shown as a failure.
        setStatusText(TEXT.stopped);
      } else {
        setStatusText(TEXT.failure + result.message);
      }
    } catch (error) {
      setStatusText(TEXT.callFailed + String(error));
    }
    refocus.current = true;
    setStopping(false);
    setStartedAt(null);
    setBusy(false);
  }

  async function startConversion() {
    if (converting.current || busy || filePath === '') return;
    converting.current = true;
    // The values as they stand at the click; later changes of the view do not reach this conversion.
    const input = filePath;
    const from = sourceExt;
    const to = targetExt;
    try {
      let output: string | null;
      try {
        output = await chooseOutput(proposedPath(input, to), to);
      } catch {
        return;
      }
      if (output === null) return;
      await follow(output, to, performance.now(), () => convertFile({ input, output, from, to }));
    } finally {
      converting.current = false;
    }
  }

  async function stopConversion() {
    if (stopping) return;
    setStopping(true);
    let stopped = false;
    try {
      stopped = await cancelConversion();
    } catch {
      // Refused: the conversion goes on and the button stays usable.
    }
    // Nothing was running any more: its answer is on its way; until then the stop may be asked again.
    if (!stopped) setStopping(false);
  }

  async function open(what: 'file' | 'folder') {
    setOpenNote('');
    try {
      await openOutput(what);
    } catch (error) {
      // The native side words its own failures whole; anything else gets the label.
      const reason = String(error);
      const label = what === 'file' ? TEXT.openFileFailed : TEXT.openFolderFailed;
      setOpenNote(reason.startsWith(TEXT.openFileFailed) || reason.startsWith(TEXT.openFolderFailed) ? reason : label + reason);
    }
  }

  function onDropZoneKey(event: JSX.TargetedKeyboardEvent<HTMLDivElement>) {
    if (event.key === 'Enter' || event.key === ' ') {
      event.preventDefault();
      void chooseSource();
    }
  }

  const modifier = statusModifier(statusText);
  const hint = preparing ? '' : statusHint(statusText);
  const badge = sourceExt === '' ? TEXT.noExtension : '.' + sourceExt;

  return (
    <div class="container" ref={container}>
      <header class="header">
        <img class="brand-img" src="./icon.webp" alt={TEXT.brandAlt} />
        <h1>{TEXT.heading}</h1>
        <p class="subtitle">{TEXT.subtitle}</p>
      </header>
      <main class="main">
        <div
          class="drop-zone"
          role="button"
          tabIndex={0}
          aria-labelledby={filePath === '' ? 'drop-title drop-formats' : undefined}
          aria-label={filePath === '' ? undefined : TEXT.chosenLabel(fileName(filePath), badge)}
          onClick={() => void chooseSource()}
          onKeyDown={onDropZoneKey}
        >
          {filePath === '' ? (
            <div class="drop-hint">
              <div class="drop-icon" aria-hidden="true">
                {TEXT.dropIcon}
              </div>
              <div id="drop-title">{TEXT.dropHint}</div>
              <div id="drop-formats" class="drop-sub">
                {SUPPORTED_FORMATS_LINE}
              </div>
            </div>
          ) : (
            <div class="file-info">
              <div class="file-icon" aria-hidden="true">
                {TEXT.fileIcon}
              </div>
              <div class="file-name">{fileName(filePath)}</div>
              <div class="file-ext">{badge}</div>
            </div>
          )}
        </div>
        <div class="arrow" aria-hidden="true">
          {TEXT.arrow}
        </div>
        <div class="output-section">
          <label class="output-caption" for="target-format">
            {TEXT.targetCaption}
          </label>
          <select
            id="target-format"
            value={targetExt}
            onChange={(event) => setTargetExt(event.currentTarget.value)}
          >
            {targetOptions(sourceExt).map((option) => (
              <option key={option.value} value={option.value}>
                {option.text}
              </option>
            ))}
          </select>
        </div>
        <button
          ref={convertButton}
          class="convert-btn"
          type="button"
          disabled={busy || filePath === ''}
          onClick={() => void startConversion()}
        >
          {busy ? TEXT.converting : TEXT.convert}
        </button>
        <div class={statusText === '' ? 'status-area empty' : 'status-area'} ref={statusArea}>
          {/* Always present, so that a screen reader is already watching when the outcome arrives. */}
          <div class="status-region" role="status" aria-live="polite">
            {statusText !== '' && <StatusLine key={statusText} text={statusText} modifier={modifier} />}
            {preparing && <p class="status-hint">{TEXT.preparingEngine}</p>}
            {hint !== '' && (
              <p class="status-hint">
                {TEXT.hint}
                {hint}
              </p>
            )}
            {nameHint !== '' && modifier !== 'error' && statusText !== TEXT.stopped && (
              <p class="status-hint">
                {TEXT.hint}
                {nameHint}
              </p>
            )}
          </div>
          {busy && (
            <>
              {/* Outside the announced region: a screen reader is not told every second. */}
              <div class="elapsed" role="timer" aria-live="off">
                {TEXT.elapsed(formatElapsed(elapsed))}
              </div>
              <button class="stop-btn" type="button" disabled={stopping} onClick={() => void stopConversion()}>
                {stopping ? TEXT.stopping : TEXT.stop}
              </button>
            </>
          )}
          {canOpen && !busy && (
            <div class="open-area" aria-live="polite">
              <div class="open-actions">
                <button class="open-btn" type="button" onClick={() => void open('file')}>
                  {TEXT.openFile}
                </button>
                <button class="open-btn" type="button" onClick={() => void open('folder')}>
                  {TEXT.openFolder}
                </button>
              </div>
              {openNote !== '' && <p class="open-note">{openNote}</p>}
            </div>
          )}
        </div>
      </main>
      <footer class="footer">{TEXT.footer}</footer>
    </div>
  );
}

/** Whole seconds since `start` (a performance.now() reading), kept current while it is not null. */
function useElapsedSeconds(start: number | null): number {
  // Counted for which start: a new conversion never shows the last one's time, not even for a frame.
  const [count, setCount] = useState<{ start: number | null; seconds: number }>({ start: null, seconds: 0 });
  useEffect(() => {
    if (start === null) return;
    let timer: ReturnType<typeof setTimeout>;
    // Each tick is measured from the start and lands on the next whole second, so the line
    // never falls behind a late or skipped tick.
    const tick = () => {
      const ms = Math.max(0, performance.now() - start);
      setCount({ start, seconds: Math.floor(ms / 1000) });
      timer = setTimeout(tick, 1000 - (ms % 1000));
    };
    tick();
    return () => clearTimeout(timer);
  }, [start]);
  return count.start === start ? count.seconds : 0;
}

/**
 * True while `busy` and the conversion waits for the built-in engine to load: asked once when it
 * starts, then told by the native side's `corvessa:engine-preparing` events.
 */
function useEnginePreparing(busy: boolean): boolean {
  const [preparing, setPreparing] = useState(false);
  useEffect(() => {
    setPreparing(false);
    if (!busy) return;
    let live = true;
    let told = false;
    const heard = (event: Event) => {
      told = true;
      setPreparing((event as CustomEvent<unknown>).detail === true);
    };
    window.addEventListener(ENGINE_PREPARING_EVENT, heard);
    enginePreparing().then(
      // An event since the question is newer than its answer.
      (answer) => {
        if (live && !told) setPreparing(answer);
      },
      // A native side without the question: only its events, if any.
      () => undefined,
    );
    return () => {
      live = false;
      window.removeEventListener(ENGINE_PREPARING_EVENT, heard);
      setPreparing(false);
    };
  }, [busy]);
  return busy && preparing;
}

/**
 * The status line. A failure text of many lines shows the lines that give its cause and a control
 * for the rest; the element still holds the whole text, the folded lines only hidden.
 */
function StatusLine({ text, modifier }: { text: string; modifier: 'success' | 'error' | null }) {
  const [expanded, setExpanded] = useState(false);
  const box = useRef<HTMLDivElement>(null);
  // Folded or not, the box and what follows it stay in the window.
  useEffect(() => {
    box.current?.closest('.status-area')?.scrollIntoView({ block: 'nearest' });
  }, [expanded]);
  const folded = modifier === 'error' ? foldLines(text) : null;
  const className = modifier ? `status ${modifier}` : 'status';
  if (folded === null) return <div class={className}>{text}</div>;
  return (
    <>
      {/* Unfolded, it scrolls inside itself; focusable so that the keyboard can scroll it too. */}
      <div id="status-text" ref={box} class={className} tabIndex={expanded ? 0 : undefined}>
        {foldedRuns(folded).map((run, i) =>
          run.hidden === 0 ? (
            run.text
          ) : (
            <span key={i}>
              {!expanded && <span class="status-fold" aria-hidden="true" data-fold={TEXT.folded(run.hidden)} />}
              <span class="status-more" hidden={!expanded}>
                {run.text}
              </span>
            </span>
          ),
        )}
      </div>
      <button
        class="status-toggle"
        type="button"
        aria-controls="status-text"
        aria-expanded={expanded}
        onClick={() => setExpanded(!expanded)}
      >
        {expanded ? TEXT.showLess : TEXT.showAll(folded.lines)}
      </button>
    </>
  );
}

/** The folded text as runs of shown text and of hidden lines (`hidden` counts them; 0 for shown text). */
function foldedRuns(folded: Folded): { text: string; hidden: number }[] {
  const pieces = folded.parts.flatMap((part, i) =>
    i === 0 && folded.label !== ''
      ? [
          { text: folded.label, shown: true, lines: 0 },
          { text: part.text.slice(folded.label.length), shown: false, lines: 1 },
        ]
      : [{ text: part.text, shown: part.shown, lines: 1 }],
  );
  const runs: { text: string; hidden: number }[] = [];
  for (const piece of pieces) {
    const last = runs.at(-1);
    const hidden = piece.shown ? 0 : piece.lines;
    if (last !== undefined && (last.hidden === 0) === piece.shown) {
      last.text += piece.text;
      last.hidden += hidden;
    } else {
      runs.push({ text: piece.text, hidden });
    }
  }
  return runs;
}
