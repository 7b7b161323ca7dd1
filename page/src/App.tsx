import { useRef, useState } from 'preact/hooks';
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
  footer: 'Powered by Pandoc · 开源引擎',
} as const;

/** The status line's modifier follows from its first character alone. */
export function statusModifier(text: string): 'success' | 'error' | null {
  if (text.startsWith('✅')) return 'success';
  if (text.startsWith('❌')) return 'error';
  return null;
}

export function App() {
  const [filePath, setFilePath] = useState('');
  const [sourceExt, setSourceExt] = useState('');
  const [targetExt, setTargetExt] = useState(INITIAL_TARGET);
  const [statusText, setStatusText] = useState('');
  const [busy, setBusy] = useState(false);
  // Set from the convert click until its outcome, save dialog included, so one click starts one conversion.
  const converting = useRef(false);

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

  return (
    <div class="container">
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
          onClick={() => void chooseSource()}
          onKeyDown={onDropZoneKey}
        >
          {filePath === '' ? (
            <div class="drop-hint">
              <div class="drop-icon">{TEXT.dropIcon}</div>
              <div>{TEXT.dropHint}</div>
              <div class="drop-sub">{SUPPORTED_FORMATS_LINE}</div>
            </div>
          ) : (
            <div class="file-info">
              <div class="file-icon">{TEXT.fileIcon}</div>
              <div class="file-name">{fileName(filePath)}</div>
              <div class="file-ext">{sourceExt === '' ? TEXT.noExtension : '.' + sourceExt}</div>
            </div>
          )}
        </div>
        <div class="arrow">{TEXT.arrow}</div>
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
          class="convert-btn"
          type="button"
          disabled={busy || filePath === ''}
          onClick={() => void startConversion()}
        >
          {busy ? TEXT.converting : TEXT.convert}
        </button>
        {statusText !== '' && (
          <div class={modifier ? `status ${modifier}` : 'status'}>{statusText}</div>
        )}
      </main>
      <footer class="footer">{TEXT.footer}</footer>
    </div>
  );
}
