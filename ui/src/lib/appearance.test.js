// @vitest-environment happy-dom
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';

function fakeMedia(dark) {
  const listeners = new Set();
  const media = {
    matches: dark,
    addEventListener: (_, f) => listeners.add(f),
    removeEventListener: (_, f) => listeners.delete(f),
    flip(v) {
      media.matches = v;
      for (const f of listeners) f({ matches: v });
    },
    listeners,
  };
  globalThis.matchMedia = vi.fn(() => media);
  return media;
}

async function fresh(stored) {
  localStorage.clear();
  if (stored !== undefined) localStorage.setItem('tamri.appearance', stored);
  vi.resetModules();
  return import('./appearance.js');
}

describe('appearance', () => {
  beforeEach(() => localStorage.clear());

  it('a stored "system" follows the platform live, and stops listening when unobserved', async () => {
    const media = fakeMedia(false);
    const a = await fresh('system');
    const seen = [];
    const stop = a.theme.subscribe((v) => seen.push(v));
    media.flip(true);
    media.flip(false);
    expect(seen).toEqual(['light', 'dark', 'light']);
    stop();
    expect(media.listeners.size).toBe(0);
  });

  it('a stored "dark" ignores the platform', async () => {
    const media = fakeMedia(false);
    const a = await fresh('dark');
    const seen = [];
    const stop = a.theme.subscribe((v) => seen.push(v));
    media.flip(true);
    media.flip(false);
    expect(seen.every((v) => v === 'dark')).toBe(true);
    stop();
  });

  it('an invalid stored value counts as system and stays stored until a choice is made', async () => {
    fakeMedia(true);
    const a = await fresh('');
    expect(get(a.appearance)).toBe('system');
    expect(get(a.theme)).toBe('dark');
    expect(localStorage.getItem('tamri.appearance')).toBe('');
    a.setAppearance('light');
    expect(localStorage.getItem('tamri.appearance')).toBe('light');
    expect(get(a.theme)).toBe('light');
  });

  it('without media queries the system scheme is light', async () => {
    delete globalThis.matchMedia;
    const a = await fresh(undefined);
    expect(get(a.theme)).toBe('light');
  });
});
