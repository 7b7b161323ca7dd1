import { execFileSync, spawnSync } from 'node:child_process';
import { chmodSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { HINT_RULES, extensionHint } from '../../src/hints';
import { statusHint } from '../../src/status';
import {
  CANNOT_START,
  CANNOT_START_HINT,
  PANDOC_FAILURES,
  PANDOC_FAILURE_FILES,
  PANDOC3_FAILURES,
  failedStatus,
  settled,
} from '../fixtures/pandoc-failures';

describe('a file name that does not match its format', () => {
  it.each([
    ['/home/lin/report.html', 'docx', '文件扩展名与输出格式（Word）不一致'],
    ['/home/lin/report', 'docx', '文件扩展名与输出格式（Word）不一致'],
    ['/home/lin/report.', 'pdf', '文件扩展名与输出格式（PDF）不一致'],
    ['C:\\docs.v2\\report', 'txt', '文件扩展名与输出格式（纯文本）不一致'],
    ['/home/lin/report.md', 'rst', '文件扩展名与输出格式（reStructuredText）不一致'],
    ['/home/lin/report.docx', 'docx', ''],
    ['D:\\docs\\Report.DOCX', 'docx', ''],
    ['/home/lin/report.htm', 'html', ''],
    ['/home/lin/paper.tex', 'latex', ''],
    ['/home/lin/notes.markdown', 'md', ''],
    ['/home/lin/notes.text', 'txt', ''],
    ['/home/lin/page.htm', 'md', '文件扩展名与输出格式（Markdown）不一致'],
  ])('%s as %s', (output, target, hint) => {
    expect(extensionHint(output, target)).toBe(hint);
  });
});

describe('failure hints', () => {
  it.each(PANDOC_FAILURES.map((f) => [f.name, f] as const))('%s', (_name, failure) => {
    expect(statusHint(failedStatus(failure.stderr))).toBe(failure.hint);
  });

  it.each(PANDOC_FAILURES.map((f) => [f.name, f] as const))('%s, as the native side settles it', (_name, failure) => {
    expect(statusHint(failedStatus(settled(failure.stderr)))).toBe(failure.hint);
  });

  const engine = PANDOC_FAILURES.find((f) => f.name === 'PDF engine fails')!;
  const missingFolder = PANDOC_FAILURES.find((f) => f.name === 'output folder gone, binary target')!;
  const qt = "QStandardPaths: XDG_RUNTIME_DIR not set, defaulting to '/tmp/runtime-lin'\n";
  it.each([
    // Without a runtime folder Qt says so first; a run with no warning about the title.
    ['Qt\'s runtime-folder line first', qt + settled(engine.stderr), engine.hint],
    ['only the engine\'s last words', 'Exit with code 1 due to network error: HostNotFoundError\nError producing PDF.\n', engine.hint],
    ['Qt\'s line alone', qt, engine.hint],
    // The engine ran, but the folder to save into is gone: that cause is named instead.
    ['Qt\'s line before a folder that is gone', qt + 'Loading page (1/2)\nDone\n' + missingFolder.stderr.replaceAll('{dir}', '/tmp/x'), missingFolder.hint],
    // Words that merely resemble the engine's.
    ['a document about errors', 'Error at "a.rst" (line 1, column 1):\nError producing PDFs is not in this line\n', ''],
  ])('PDF engine: %s', (_name, stderr, hint) => {
    expect(statusHint(failedStatus(stderr))).toBe(hint);
  });

  it.each(PANDOC3_FAILURES.map((f) => [f.name, f] as const))('Pandoc 3: %s', (_name, failure) => {
    expect(statusHint(failedStatus(failure.stderr))).toBe(PANDOC_FAILURES.find((f) => f.name === failure.fixture)!.hint);
  });

  it.each(CANNOT_START)('converter that cannot start: %s', (message) => {
    expect(statusHint('❌ ' + message)).toBe(CANNOT_START_HINT);
  });

  it('gives none for success, the busy line, a refused call or an unsupported pair', () => {
    const missing = failedStatus(PANDOC_FAILURES[0].stderr);
    expect(statusHint(missing.replace('❌', '✅'))).toBe('');
    expect(statusHint('转换中...')).toBe('');
    expect(statusHint('')).toBe('');
    expect(statusHint('❌ 错误: Command convert_file not allowed by ACL')).toBe('');
    expect(statusHint('❌ 不支持的格式: docx -> pdf')).toBe('');
  });

  it('has a rule that some real failure needs, for every rule', () => {
    const hints = new Set([...PANDOC_FAILURES.map((f) => f.hint), CANNOT_START_HINT]);
    expect(HINT_RULES.filter((rule) => !hints.has(rule.hint))).toEqual([]);
  });
});

// The texts above are Pandoc's own: run the installed Pandoc again for each.
describe('Pandoc 2.17 prints these texts', () => {
  let dir: string;
  const asRoot = process.getuid?.() === 0;

  beforeAll(() => {
    dir = mkdtempSync(join(tmpdir(), 'corvessa-hints-'));
    chmodSync(dir, 0o755); // readable by the unprivileged run
    for (const [name, content] of Object.entries(PANDOC_FAILURE_FILES)) {
      writeFileSync(join(dir, name), content, { mode: 0o644 });
    }
    mkdirSync(join(dir, 'folder'));
    mkdirSync(join(dir, 'locked'), { mode: 0o555 });
    // With a runtime folder of its own Qt says nothing about it, as on a desktop.
    mkdirSync(join(dir, 'runtime'), { mode: 0o700 });
    chmodSync(join(dir, 'locked'), 0o555);
  });
  afterAll(() => {
    if (dir) rmSync(dir, { recursive: true, force: true });
  });

  it('is the Pandoc these texts come from', () => {
    expect(execFileSync('pandoc', ['--version'], { encoding: 'utf8' })).toMatch(/^pandoc 2\.17\b/);
  });

  it.each(PANDOC_FAILURES.map((f) => [f.name, f] as const))('%s', (_name, failure) => {
    const args = failure.args.map((arg) => arg.replaceAll('{dir}', dir));
    let command = 'pandoc';
    if (failure.unprivileged && asRoot) {
      // Root may write anywhere: the same run as an ordinary user.
      args.unshift('-u', 'nobody', '--', 'pandoc');
      command = 'runuser';
    }
    const env: NodeJS.ProcessEnv = { ...process.env, LC_ALL: 'C.UTF-8', HOME: dir, XDG_RUNTIME_DIR: join(dir, 'runtime') };
    if (failure.noPdfEngine) env.PATH = join(dir, 'no-such-folder');
    const run = spawnSync(command === 'pandoc' && failure.noPdfEngine ? '/usr/bin/pandoc' : command, args, {
      cwd: dir,
      env,
      encoding: 'utf8',
    });
    expect(run.status, run.stderr).not.toBe(0);
    expect(run.stderr).toBe(failure.stderr.replaceAll('{dir}', dir));
  });
});
