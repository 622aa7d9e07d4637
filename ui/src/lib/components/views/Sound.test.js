// @vitest-environment happy-dom
// The Sound tab on the page's own soundscapes store, under the page's focus rule.
import { afterAll, beforeAll, describe, expect, it, vi } from 'vitest';
import { mount, unmount, flushSync } from 'svelte';
import { keepPageFocus, stepEntry } from '$lib/focus.js';
import Sound from './Sound.svelte';

// Two tracks not yet on this computer; the first is the player's when none is current.
const SEA = { id: 'sea', title: 'Sea', bytes: 120000, downloaded: false, artwork: false };
const TONE = { id: 'e2e_tone', title: 'Tone', bytes: 49000, downloaded: false, artwork: false };

// The program behind the page: commands answer from `answers`, events are sent by hand.
/** @type {Map<string, Set<(e: any) => void>>} */
const listeners = new Map();
/** @type {Record<string, (args: any) => any>} */
const answers = {
  soundscape_list: () => [SEA, TONE],
  soundscape_state: () => ({ id: null, playing: false, positionMs: 0, durationMs: 0 }),
  soundscape_marks: () => ({ seen: [SEA.id, TONE.id], announced: [SEA.id, TONE.id] }),
};
/** @type {[string, any][]} */
const calls = [];
const emit = (/** @type {string} */ event, /** @type {any} */ payload) => listeners.get(event)?.forEach((fn) => fn({ event, payload }));
const q = (/** @type {string} */ s) => /** @type {HTMLElement} */ (document.querySelector(s));
const row = `[data-testid=sound-row][data-id=${TONE.id}]`;

/** @type {any} */
let view = null;
/** @type {() => void} */
let release;
beforeAll(async () => {
  /** @type {any} */ (globalThis).__TAMRI__ = {
    invoke: async (/** @type {string} */ name, /** @type {any} */ args) => {
      calls.push([name, args]);
      return answers[name]?.(args) ?? null;
    },
    listen: (/** @type {string} */ event, /** @type {(e: any) => void} */ fn) => {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event)?.add(fn);
      return () => listeners.get(event)?.delete(fn);
    },
  };
  document.body.innerHTML = '<main></main>';
  const main = q('main');
  release = keepPageFocus(() => stepEntry(main));
  view = mount(Sound, { target: main });
  await vi.waitFor(() => expect(q(`${row} [data-testid=sound-download]`)).not.toBe(null));
});
afterAll(() => {
  unmount(view);
  release();
  document.body.innerHTML = '';
  delete (/** @type {any} */ (globalThis).__TAMRI__);
});

describe('the Sound tab', () => {
  // The button in its place plays (and leaves a broadcast the headset hears): one more Enter
  // there would start or change what plays.
  it('keeps the focus on a row while its track downloads and once it plays: not on its button now in its place, nor on the player above', async () => {
    const download = q(`${row} [data-testid=sound-download]`);
    download.focus();
    download.click();
    flushSync();
    await vi.waitFor(() => expect(q(`${row} button`)?.getAttribute('aria-label')).toBe('Downloading 0%: Tone'));
    await vi.waitFor(() => expect(document.activeElement).toBe(q(row)));
    emit('soundscape://download', { id: TONE.id, done: true });
    flushSync();
    await vi.waitFor(() => expect(q(`${row} [data-testid=sound-play]`)).not.toBe(null));
    // The page looks again after the next frame at the latest.
    await new Promise((r) => requestAnimationFrame(() => setTimeout(() => setTimeout(r))));
    expect(document.activeElement).toBe(q(row));
    // Its row is the player's now, which its button says as the row's tint shows it.
    emit('soundscape://state', { id: TONE.id, playing: true, positionMs: 0, durationMs: 1000 });
    flushSync();
    expect([...document.querySelectorAll('[data-testid=sound-row]')].map((r) => [r.classList.contains('current'), r.querySelector('button')?.getAttribute('aria-current') ?? null]))
      .toEqual([[false, null], [true, 'true']]);
    emit('soundscape://state', { id: null, playing: false, positionMs: 0, durationMs: 0 });
    flushSync();
  });

  it('names the player as a part of the tab of its own', () => {
    const player = q('[data-testid=sound-player]');
    expect([player.getAttribute('role'), player.getAttribute('aria-label')]).toEqual(['region', 'Sound']);
  });

  it('keeps the focus on the download\'s ring in the play button\'s place, then on the player: not on "Previous" nor on the play button back', async () => {
    const toggle = q('[data-testid=sound-toggle]');
    toggle.focus();
    toggle.click();
    flushSync();
    await vi.waitFor(() => expect(document.activeElement).toBe(q('[data-testid=sound-downloading]')));
    emit('soundscape://download', { id: SEA.id, done: true });
    flushSync();
    await vi.waitFor(() => expect(document.activeElement).toBe(q('[data-testid=sound-player]')));
  });

  it('marks the playing track\'s Pause unavailable, in the tab order still, and a click on it does nothing', async () => {
    emit('soundscape://state', { id: TONE.id, playing: true, positionMs: 0, durationMs: 180000 });
    flushSync();
    const pause = q(`${row} [data-testid=sound-play]`);
    expect([pause.getAttribute('aria-label'), pause.getAttribute('aria-disabled'), pause.tabIndex, /** @type {HTMLButtonElement} */ (pause).disabled])
      .toEqual(['Pause: Tone', 'true', 0, false]);
    const before = calls.length;
    pause.click();
    flushSync();
    await Promise.resolve();
    expect(calls.slice(before)).toEqual([]);
    emit('soundscape://state', { id: TONE.id, playing: false, positionMs: 0, durationMs: 180000 });
    flushSync();
    expect([pause.getAttribute('aria-label'), pause.getAttribute('aria-disabled')]).toEqual(['Play: Tone', null]);
  });

  it('reads the position as the time it shows, and its arrow keys move it by whole seconds', () => {
    emit('soundscape://state', { id: TONE.id, playing: true, positionMs: 19767, durationMs: 180000 });
    flushSync();
    const slider = q('[data-testid=sound-position]');
    expect(slider.getAttribute('aria-valuetext')).toBe('00:19');
    const key = (/** @type {string} */ name) => {
      const e = new KeyboardEvent('keydown', { key: name, bubbles: true, cancelable: true });
      slider.dispatchEvent(e);
      flushSync();
      return e.defaultPrevented;
    };
    const before = calls.length;
    expect(key('ArrowRight')).toBe(true);
    expect(slider.getAttribute('aria-valuetext')).toBe('00:20');
    expect(key('ArrowDown')).toBe(true);
    expect(key('ArrowDown')).toBe(true);
    expect(slider.getAttribute('aria-valuetext')).toBe('00:18');
    // PageUp keeps the slider's own jump.
    expect(key('PageUp')).toBe(false);
    expect(calls.slice(before)).toEqual([20000, 19000, 18000].map((ms) => ['soundscape_seek', { position_ms: ms }]));
    emit('soundscape://state', { id: null, playing: false, positionMs: 0, durationMs: 0 });
    flushSync();
  });
});
