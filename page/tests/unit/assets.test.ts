import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { describe, expect, it } from 'vitest';

const here = import.meta.dirname;
const icons = (name: string) => readFileSync(resolve(here, '../../../icons', name));
const pub = (name: string) => readFileSync(resolve(here, '../../public', name));

describe('artwork', () => {
  it.each([16, 32, 48, 256])('icon-%i.png is a square 8-bit RGBA PNG', (size) => {
    const png = icons(`icon-${size}.png`);
    expect(png.subarray(0, 8).toString('hex')).toBe('89504e470d0a1a0a');
    expect(png.subarray(12, 16).toString('ascii')).toBe('IHDR');
    expect([png.readUInt32BE(16), png.readUInt32BE(20)]).toEqual([size, size]);
    expect([png[24], png[25]]).toEqual([8, 6]); // bit depth 8, colour type RGBA
  });

  it('window-icon-16.rgba is 16 x 16 RGBA pixels: clear corners, an opaque middle', () => {
    const raw = icons('window-icon-16.rgba');
    expect(raw.length).toBe(1024);
    const alpha = (x: number, y: number) => raw[(y * 16 + x) * 4 + 3];
    expect([alpha(0, 0), alpha(15, 0), alpha(0, 15), alpha(15, 15)]).toEqual([0, 0, 0, 0]);
    expect(alpha(8, 8)).toBe(255);
  });

  it('icon.webp is a 474 x 474 lossy WebP', () => {
    const webp = pub('icon.webp');
    expect(webp.subarray(0, 4).toString('ascii')).toBe('RIFF');
    expect(webp.subarray(8, 12).toString('ascii')).toBe('WEBP');
    // Extended header: canvas size, then a lossy (VP8) image chunk.
    expect(webp.subarray(12, 16).toString('ascii')).toBe('VP8X');
    expect(webp.readUIntLE(24, 3) + 1).toBe(474);
    expect(webp.readUIntLE(27, 3) + 1).toBe(474);
    expect(webp.includes(Buffer.from('VP8 '))).toBe(true);
    expect(webp.includes(Buffer.from('VP8L'))).toBe(false);
  });

  it('favicon.svg measures 48 x 46 units', () => {
    const svg = pub('favicon.svg').toString('utf8');
    expect(svg).toMatch(/^<svg [^>]*width="48" height="46" viewBox="0 0 48 46"/);
  });
});
