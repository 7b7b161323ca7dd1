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
import { chooseDocument, chooseOutput, convertFile } from './native';
import { statusHint, statusModifier } from './status';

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
  // Holds every visible text of the zone, so that the name agrees with what is seen.
  chosenLabel: (name: string, badge: string) => `已选择 ${name} ${badge}，点击更换文件`,
  footer: 'Powered by Pandoc · 开源引擎',
} as const;

/** Keeps Tab and Shift+Tab going round the page's controls instead of stopping on nothing. */
function cycleFocus(event: KeyboardEvent, controls: (HTMLElement | null)[]) {
  if (event.key !== 'Tab' || event.altKey || event.ctrlKey || event.metaKey) return;
  const stops = controls.filter(
    (el): el is HTMLElement => el !== null && !(el instanceof HTMLButtonElement && el.disabled),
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
  // Set from the convert click until its outcome, save dialog included, so one click starts one conversion.
  const converting = useRef(false);
  const dropZone = useRef<HTMLDivElement>(null);
  const targetList = useRef<HTMLSelectElement>(null);
  const convertButton = useRef<HTMLButtonElement>(null);
  // Set when an answer arrives; the button takes the focus back once it is enabled again.
  const refocus = useRef(false);

  useEffect(() => {
    const onKey = (event: KeyboardEvent) =>
      cycleFocus(event, [dropZone.current, targetList.current, convertButton.current]);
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
      setBusy(true);
      setStatusText(TEXT.converting);
      try {
        const result = await convertFile({ input, output, from, to });
        setStatusText(result.success ? TEXT.success + output : TEXT.failure + result.message);
      } catch (error) {
        setStatusText(TEXT.callFailed + String(error));
      }
      refocus.current = true;
      setBusy(false);
    } finally {
      converting.current = false;
    }
  }

  function onDropZoneKey(event: JSX.TargetedKeyboardEvent<HTMLDivElement>) {
    if (event.key === 'Enter' || event.key === ' ') {
      event.preventDefault();
      void chooseSource();
    }
  }

  const modifier = statusModifier(statusText);
  const hint = statusHint(statusText);
  const badge = sourceExt === '' ? TEXT.noExtension : '.' + sourceExt;

  return (
    <div class="container">
      <header class="header">
        <img class="brand-img" src="./icon.webp" alt={TEXT.brandAlt} />
        <h1>{TEXT.heading}</h1>
        <p class="subtitle">{TEXT.subtitle}</p>
      </header>
      <main class="main">
        <div
          ref={dropZone}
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
            ref={targetList}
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
        {/* Always present, so that a screen reader is already watching when the outcome arrives. */}
        <div class="status-region" role="status" aria-live="polite">
          {statusText !== '' && (
            <div class={modifier ? `status ${modifier}` : 'status'}>{statusText}</div>
          )}
          {hint !== '' && (
            <p class="status-hint">
              {TEXT.hint}
              {hint}
            </p>
          )}
        </div>
      </main>
      <footer class="footer">{TEXT.footer}</footer>
    </div>
  );
}
