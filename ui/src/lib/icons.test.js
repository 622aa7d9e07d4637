// The page's icons: the glyphs of the icon set's files, and every glyph a component names
// is one the page bundles (an unknown name would break the component that draws it).
import { readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { ICONS, ICON_VIEW_BOX, glyphPaths } from './icons.js';

/** @param {string} dir @returns {string[]} */
const svelteFiles = (dir) =>
  readdirSync(dir, { withFileTypes: true }).flatMap((e) =>
    e.isDirectory() ? svelteFiles(join(dir, e.name)) : e.name.endsWith('.svelte') ? [join(dir, e.name)] : []);

describe('icons', () => {
  it('reads the outlines of a glyph file and refuses a file of another drawing area', () => {
    expect(glyphPaths(`<svg xmlns="http://www.w3.org/2000/svg" width="48" height="48" viewBox="${ICON_VIEW_BOX}"><path d="M1 2Z"/><path d="M3 4Z"/></svg>`))
      .toEqual(['M1 2Z', 'M3 4Z']);
    expect(() => glyphPaths('<svg viewBox="0 0 24 24"><path d="M1 2Z"/></svg>')).toThrow();
    expect(() => glyphPaths(`<svg viewBox="${ICON_VIEW_BOX}"></svg>`)).toThrow();
  });

  it('bundles every glyph that a component names', () => {
    const src = new URL('..', import.meta.url).pathname;
    const named = new Set();
    for (const file of svelteFiles(src)) {
      const text = readFileSync(file, 'utf8');
      for (const [, value] of text.matchAll(/<Icon\s+name=(\{[^}]*\}|"[^"]*")/g))
        for (const [, name] of value.matchAll(/['"]([a-z_]+)['"]/g)) named.add(name);
      for (const [, name] of text.matchAll(/\bicon:\s*'([a-z_]+)'/g)) named.add(name);
    }
    expect(named.size).toBeGreaterThan(10);
    for (const name of named) expect(ICONS, name).toHaveProperty(name);
    for (const paths of Object.values(ICONS)) expect(paths.length).toBeGreaterThan(0);
  });
});
