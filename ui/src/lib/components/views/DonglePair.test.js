// @vitest-environment happy-dom
// The dongle's pairing dialog, on the page's own dongle store.
import { afterEach, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { mount, unmount, flushSync } from 'svelte';
import { dongles } from '$lib/dongle/dongle.js';
import DonglePair from './DonglePair.svelte';

const ID = 'BA:98:76:54:32:10';
const live = (/** @type {any} */ more = {}) => ({ deviceId: ID, canPair: true, pairing: false, peer: { connected: false }, ...more });

// The program behind the page: commands answer from `answers`, events are sent by hand.
/** @type {Map<string, Set<(e: any) => void>>} */
const listeners = new Map();
/** @type {Record<string, (args: any) => Promise<any>>} */
let answers = {};
/** @type {string[]} */
let calls = [];
const emit = (/** @type {string} */ event, /** @type {any} */ payload) => listeners.get(event)?.forEach((fn) => fn({ event, payload }));
const q = (/** @type {string} */ s) => /** @type {HTMLButtonElement | null} */ (document.querySelector(s));
const settle = async () => {
  for (let i = 0; i < 10; i++) await new Promise((r) => setTimeout(r, 0));
  flushSync();
};

beforeAll(async () => {
  /** @type {any} */ (globalThis).__TAMRI__ = {
    invoke: (/** @type {string} */ name, /** @type {any} */ args) => {
      calls.push(name);
      return answers[name] ? answers[name](args) : Promise.resolve(null);
    },
    listen: (/** @type {string} */ event, /** @type {(e: any) => void} */ fn) => {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event)?.add(fn);
      return () => listeners.get(event)?.delete(fn);
    },
  };
  answers = { list_dongles: async () => [{ deviceId: ID, control: true, live: live() }] };
  await dongles.start();
});

/** @type {any} */
let view = null;
beforeEach(() => {
  calls = [];
  emit('dongle://live', live());
  const target = document.createElement('div');
  document.body.append(target);
  view = mount(DonglePair, { target, props: { onclose: () => {} } });
  flushSync();
});
afterEach(() => {
  unmount(view);
  document.body.innerHTML = '';
});

describe('the dongle pairing dialog', () => {
  it('shows the request on its way and takes no second press until the dongle reports pairing, then what it found', async () => {
    /** @type {(v: any) => void} */
    let answer = () => {};
    answers.dongle_start_pairing = () => new Promise((r) => (answer = r));
    const start = /** @type {HTMLButtonElement} */ (q('[data-testid=dongle-pair-start]'));
    // One polite live region, there before anything happens, says how the pairing goes.
    const line = /** @type {HTMLElement} */ (q('[data-testid=dongle-pair-status]'));
    expect([line.getAttribute('role'), line.textContent]).toEqual(['status', '']);
    start.click();
    flushSync();
    // Asked for, the request is pending: its ring blinks; once the dongle searches, it pulses.
    const mark = () => q('[data-testid=dongle-pair-mark]')?.getAttribute('class')?.split(/\s+/).filter((c) => ['sweep', 'blink', 'pulse'].includes(c));
    expect([start.disabled, start.getAttribute('aria-busy'), mark()]).toEqual([true, 'true', ['blink']]);
    answer(null);
    await settle();
    // Answered, but the dongle has not said it pairs: still waiting, and a press does nothing.
    expect([start.disabled, start.getAttribute('aria-busy')]).toEqual([true, 'true']);
    start.click();
    await settle();
    expect(calls.filter((c) => c === 'dongle_start_pairing')).toHaveLength(1);

    emit('dongle://live', live({ pairing: true }));
    flushSync();
    expect(q('[data-testid=dongle-pair-status]')?.textContent).toBe('Looking for headphones in pairing mode…');
    expect([start.disabled, mark()]).toEqual([true, ['pulse']]);
    emit('dongle://live', live({ pairing: false, peer: { connected: true, name: 'Tamri QMX70.2' } }));
    flushSync();
    expect(q('[data-testid=dongle-pair-status]')).toBe(line);
    expect(line.textContent).toContain('Tamri QMX70.2');
    expect(q('[data-testid=dongle-pair-ok]')).not.toBe(null);
  });

  it('takes the button back when the start fails', async () => {
    answers.dongle_start_pairing = () => Promise.reject({ code: 'dongle_busy', detail: null });
    const start = /** @type {HTMLButtonElement} */ (q('[data-testid=dongle-pair-start]'));
    start.click();
    await settle();
    expect([start.disabled, q('[data-testid=dongle-pair-status]')?.textContent]).toEqual([false, '']);
  });
});
