import { describe, expect, it } from 'vitest';
import { defaultTarget } from '../../src/catalogue';
import { fileName, proposedPath, sourceKey } from '../../src/paths';

describe('a chosen path', () => {
  // path, source key, file name, default target, proposed path for that target
  it.each([
    ['D:\\docs\\Report.DOCX', 'docx', 'Report.DOCX', 'pdf', 'D:\\docs\\Report.pdf'],
    ['C:\\a\\notes.final.md', 'md', 'notes.final.md', 'docx', 'C:\\a\\notes.final.docx'],
    ['/home/u/book.Epub', 'epub', 'book.Epub', 'docx', '/home/u/book.docx'],
    ['C:\\mixed/dir\\page.html', 'html', 'page.html', 'pdf', 'C:\\mixed/dir\\page.pdf'],
    ['C:\\mixed\\dir/paper.pdf', 'pdf', 'paper.pdf', 'md', 'C:\\mixed\\dir/paper.md'],
    ['plain.txt', 'txt', 'plain.txt', 'docx', 'plain.docx'],
    // No "." in the file name: nothing is cut, the key is empty.
    ['/home/u/README', '', 'README', 'docx', '/home/u/README.docx'],
    ['C:\\my.dir\\README', '', 'README', 'docx', 'C:\\my.dir\\README.docx'],
    ['/srv/v1.2/notes', '', 'notes', 'docx', '/srv/v1.2/notes.docx'],
    ['README', '', 'README', 'docx', 'README.docx'],
    // A trailing ".": empty key, nothing cut.
    ['C:\\a\\draft.', '', 'draft.', 'docx', 'C:\\a\\draft..docx'],
    ['/tmp/x.', '', 'x.', 'docx', '/tmp/x..docx'],
  ])('%s', (path, key, name, target, proposed) => {
    expect(sourceKey(path)).toBe(key);
    expect(fileName(path)).toBe(name);
    expect(defaultTarget(sourceKey(path))).toBe(target);
    expect(proposedPath(path, target)).toBe(proposed);
  });

  it.each([
    ['D:\\docs\\Report.DOCX', 'md', 'D:\\docs\\Report.md'],
    ['D:\\docs\\Report.DOCX', 'latex', 'D:\\docs\\Report.latex'],
    ['/a/b.c/d.e.f', 'rst', '/a/b.c/d.e.rst'],
  ])('%s proposed for %s is %s', (path, target, proposed) => {
    expect(proposedPath(path, target)).toBe(proposed);
  });

  it('keeps a path ending in a separator as an empty file name', () => {
    expect(fileName('C:\\docs\\')).toBe('');
    expect(fileName('/home/u/')).toBe('');
  });
});
