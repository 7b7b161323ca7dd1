// What the reader takes from each page, in top-down page coordinates (points, y grows downward).

export interface Fragment {
  readonly text: string;
  readonly x0: number;
  readonly x1: number;
  /** The baseline. */
  readonly y: number;
  readonly size: number;
  readonly bold: boolean;
  readonly italic: boolean;
  readonly monospace: boolean;
}

/** A small filled shape: list bullets that web engines draw instead of printing a glyph. */
export interface Shape {
  readonly x0: number;
  readonly x1: number;
  readonly y0: number;
  readonly y1: number;
}

export interface Placement {
  /** Index into the document's pictures. */
  readonly picture: number;
  readonly x0: number;
  readonly x1: number;
  readonly y0: number;
  readonly y1: number;
}

export interface LinkArea {
  readonly url: string;
  readonly x0: number;
  readonly x1: number;
  readonly y0: number;
  readonly y1: number;
}

export interface PageContent {
  readonly width: number;
  readonly height: number;
  readonly fragments: readonly Fragment[];
  readonly shapes: readonly Shape[];
  readonly placements: readonly Placement[];
  readonly links: readonly LinkArea[];
}

/** One entry of the document outline: its title and depth from 1. */
export interface OutlineEntry {
  readonly title: string;
  readonly level: number;
}

export interface Run {
  readonly text: string;
  readonly bold: boolean;
  readonly italic: boolean;
  readonly href: string | null;
}

export type Block =
  | { readonly kind: 'heading'; readonly level: number; readonly runs: readonly Run[] }
  | { readonly kind: 'paragraph'; readonly runs: readonly Run[] }
  | { readonly kind: 'list'; readonly ordered: boolean; readonly items: readonly (readonly Run[])[] }
  | { readonly kind: 'table'; readonly head: boolean; readonly rows: readonly (readonly (readonly Run[])[])[] }
  | { readonly kind: 'picture'; readonly picture: number };
