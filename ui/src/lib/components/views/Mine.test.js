// @vitest-environment happy-dom
// The game board played from the keyboard.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { mount, unmount, flushSync } from 'svelte';
import { writeStat } from '$lib/game/sweeper.js';
import Mine from './Mine.svelte';

/** @type {any} */
let view = null;
const tile = (/** @type {number} */ r, /** @type {number} */ c) =>
  /** @type {HTMLButtonElement} */ (document.querySelector(`[data-testid=sweeper-board] [data-row="${r}"][data-col="${c}"]`));
const at = () => [Number(/** @type {HTMLElement} */ (document.activeElement).dataset.row), Number(/** @type {HTMLElement} */ (document.activeElement).dataset.col)];
const press = (/** @type {string} */ key) => {
  document.activeElement?.dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true }));
  flushSync();
};

// The board the program answers: five entries, the fastest first.
const BOARD = ['Ada', 'Bo', 'Cy', 'Di', 'Ed'].map((name, i) => ({ name, ms: 60_000 + i * 1000, at: '2026-01-01T00:00:00Z' }));

beforeEach(() => {
  /** @type {any} */ (globalThis).__TAMRI__ = {
    invoke: (/** @type {string} */ name) => Promise.resolve(name === 'leaderboard_fetch' ? BOARD : null),
    listen: () => () => {},
  };
  writeStat('introShown', true);
  const target = document.createElement('div');
  document.body.append(target);
  view = mount(Mine, { target });
  flushSync();
});
afterEach(() => {
  unmount(view);
  delete (/** @type {any} */ (globalThis).__TAMRI__);
  localStorage.clear();
  document.body.innerHTML = '';
});

describe('the game board from the keyboard', () => {
  it('is one tab stop whose arrows, Home and End move between the tiles, stopping at the edges', () => {
    const stops = [...document.querySelectorAll('[data-testid=sweeper-board] [role=gridcell]')].filter((t) => /** @type {HTMLElement} */ (t).tabIndex === 0);
    expect(stops).toEqual([tile(0, 0)]);
    tile(0, 0).focus();
    press('ArrowUp');
    press('ArrowLeft');
    expect(at()).toEqual([0, 0]);
    press('ArrowRight');
    press('ArrowDown');
    press('ArrowDown');
    expect(at()).toEqual([2, 1]);
    expect([tile(2, 1).tabIndex, tile(0, 0).tabIndex]).toEqual([0, -1]);
    press('End');
    expect(at()).toEqual([2, 8]);
    press('ArrowRight');
    expect(at()).toEqual([2, 8]);
    press('Home');
    expect(at()).toEqual([2, 0]);
  });

  it('flags with F and opens with the tile\'s own press; each tile named by what it shows, its row and its column', () => {
    const names = [...document.querySelectorAll('[data-testid=sweeper-board] [role=gridcell]')].map((t) => t.getAttribute('aria-label'));
    expect([names.length, new Set(names).size, names[0], names[80]]).toEqual([81, 81, 'Unchecked (1, 1)', 'Unchecked (9, 9)']);
    tile(4, 5).focus();
    press('f');
    expect(tile(4, 5).getAttribute('aria-label')).toBe('Flagged (5, 6)');
    press('F');
    expect(tile(4, 5).getAttribute('aria-label')).toBe('Unchecked (5, 6)');
    tile(4, 5).click();
    flushSync();
    expect(document.querySelector('[data-testid=sweeper-board]')?.getAttribute('data-state')).toBe('playing');
    // The opening tile lies beside no broken pair: it shows nothing, and says 0.
    expect(tile(4, 5).getAttribute('aria-label')).toBe('0 (5, 6)');
  });
});

describe('the full board', () => {
  it('draws the podium\'s trophy and medals as pictures, not as characters an emoji font would have to draw', async () => {
    /** @type {HTMLButtonElement} */ ([...document.querySelectorAll('button')].find((b) => b.textContent?.trim() === 'Show all')).click();
    flushSync();
    await vi.waitFor(() => expect(document.querySelectorAll('[data-testid=sweeper-board-all] li')).toHaveLength(5));
    const rows = [...document.querySelectorAll('[data-testid=sweeper-board-all] li')];
    expect(rows.map((r) => [r.querySelector('.rank')?.textContent?.trim(), r.querySelector('.rank svg')?.getAttribute('data-icon') ?? null]))
      .toEqual([['#1', 'trophy'], ['#2', 'military_tech'], ['#3', 'military_tech'], ['#4', null], ['#5', null]]);
    // Nothing on the board is written in pictographs.
    expect(document.querySelector('[data-testid=sweeper-board-all]')?.textContent).not.toMatch(/\p{Extended_Pictographic}/u);
  });

  it('lets the first twelve rows come in one after the other, 30 ms apart', async () => {
    /** @type {HTMLButtonElement} */ ([...document.querySelectorAll('button')].find((b) => b.textContent?.trim() === 'Show all')).click();
    flushSync();
    await vi.waitFor(() => expect(document.querySelectorAll('[data-testid=sweeper-board-all] li')).toHaveLength(5));
    const rows = /** @type {HTMLElement[]} */ ([...document.querySelectorAll('[data-testid=sweeper-board-all] li')]);
    expect(rows.map((r) => [r.classList.contains('enter'), r.style.animationDelay])).toEqual([0, 30, 60, 90, 120].map((ms) => [true, `${ms}ms`]));
  });
});
