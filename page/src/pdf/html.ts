// The recovered blocks as one standalone HTML document, the form every converter version reads.
import type { Block, Run } from './types';

const escape = (s: string) => s.replace(/[&<>"]/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;' })[c]!);

/** Only links a reader may follow from a document: web and mail addresses. */
export function safeUrl(url: string): string | null {
  return /^(?:https?:|mailto:)/i.test(url.trim()) ? url.trim() : null;
}

function inline(runs: readonly Run[], inHeading = false): string {
  // Neighbouring runs of the same look are written as one.
  const merged: Run[] = [];
  for (const r of runs) {
    const last = merged.at(-1);
    const bold = inHeading ? false : r.bold;
    const spaceOnly = r.text.trim() === '' && r.href === null;
    if (last && (spaceOnly || (last.bold === bold && last.italic === r.italic && last.href === r.href))) {
      merged[merged.length - 1] = { ...last, text: last.text + r.text };
    } else {
      merged.push({ ...r, bold });
    }
  }
  return merged
    .map((r) => {
      const lead = r.text.match(/^\s*/)![0];
      const trail = r.text.length > lead.length ? r.text.match(/\s*$/)![0] : '';
      let body = escape(r.text.slice(lead.length, r.text.length - trail.length));
      if (body === '') return r.text;
      if (r.italic) body = `<em>${body}</em>`;
      if (r.bold) body = `<strong>${body}</strong>`;
      const href = r.href === null ? null : safeUrl(r.href);
      if (href !== null) body = `<a href="${escape(href)}">${body}</a>`;
      return lead + body + trail;
    })
    .join('')
    .trim();
}

/** The document; pictures are named by `pictureName(index)`, relative to the HTML file. */
export function toHtml(blocks: readonly Block[], title: string, pictureName: (index: number) => string): string {
  const body = blocks.map((b) => {
    switch (b.kind) {
      case 'heading':
        return `<h${b.level}>${inline(b.runs, true)}</h${b.level}>`;
      case 'paragraph':
        return `<p>${inline(b.runs)}</p>`;
      case 'list': {
        const tag = b.ordered ? 'ol' : 'ul';
        return `<${tag}>\n${b.items.map((item) => `<li>${inline(item)}</li>`).join('\n')}\n</${tag}>`;
      }
      case 'table': {
        const row = (cells: readonly (readonly Run[])[], tag: string) => `<tr>${cells.map((c) => `<${tag}>${inline(c, tag === 'th')}</${tag}>`).join('')}</tr>`;
        const [first, ...rest] = b.rows;
        const head = b.head ? `<thead>\n${row(first, 'th')}\n</thead>\n` : '';
        const bodyRows = (b.head ? rest : b.rows).map((r) => row(r, 'td')).join('\n');
        return `<table>\n${head}<tbody>\n${bodyRows}\n</tbody>\n</table>`;
      }
      case 'picture':
        return `<p><img src="${escape(pictureName(b.picture))}" alt="" /></p>`;
    }
  });
  return `<!DOCTYPE html>\n<html>\n<head>\n<meta charset="utf-8" />\n<title>${escape(title)}</title>\n</head>\n<body>\n${body.join('\n')}\n</body>\n</html>\n`;
}
