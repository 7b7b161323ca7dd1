// Path rules of the page. Paths are never normalised: they go to the native side as chosen.

/** The text after the last backslash or "/", whichever comes later; the whole path if neither. */
export function fileName(path: string): string {
  const cut = Math.max(path.lastIndexOf('\\'), path.lastIndexOf('/'));
  return path.slice(cut + 1);
}

/** Index in `path` of the "." that starts the extension, or -1 when the file name has none. */
function extensionDot(path: string): number {
  const name = fileName(path);
  const dot = name.lastIndexOf('.');
  // A "." inside a folder name is not an extension.
  return dot < 0 ? -1 : path.length - name.length + dot;
}

/** The text after the file name's last ".", lower-cased; empty when there is none or nothing follows it. */
export function sourceKey(path: string): string {
  const dot = extensionDot(path);
  return dot < 0 ? '' : path.slice(dot + 1).toLowerCase();
}

/** The path with its extension replaced by `targetKey`, or with "." and the key appended when it has none. */
export function proposedPath(path: string, targetKey: string): string {
  const dot = extensionDot(path);
  // A trailing "." is kept: only a non-empty extension is cut.
  const stem = dot < 0 || dot === path.length - 1 ? path : path.slice(0, dot);
  return `${stem}.${targetKey}`;
}
