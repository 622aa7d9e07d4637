// @vitest-environment happy-dom
// The dongle tab's update view, on the page's own dongle store.
import { afterAll, beforeAll, describe, expect, it, vi } from 'vitest';
import { mount, unmount, flushSync } from 'svelte';
import { dongles } from '$lib/dongle/dongle.js';
import { dongleView } from '$lib/nav.js';
import { keepPageFocus, stepEntry } from '$lib/focus.js';
import Dongle from './Dongle.svelte';

const ID = 'BA:98:76:54:32:10';
const record = (/** @type {number} */ minor, /** @type {any} */ live) => ({ deviceId: ID, product: 'Zorpel Dongle', firmware: { kind: 'version', major: 3, minor }, control: true, live });

// The program behind the page: commands answer from `answers`, events are sent by hand.
/** @type {Map<string, Set<(e: any) => void>>} */
const listeners = new Map();
/** @type {Record<string, (args: any) => Promise<any>>} */
const answers = {
  list_dongles: async () => [record(7, { deviceId: ID, firmware: '3.7.1' })],
  dongle_check_firmware: async () => ({ current: '3.7', latest: '3.8', decision: 'update' }),
  dongle_start_upgrade: async () => null,
};
const emit = (/** @type {string} */ event, /** @type {any} */ payload) => listeners.get(event)?.forEach((fn) => fn({ event, payload }));
const text = (/** @type {string} */ s) => document.querySelector(s)?.textContent?.trim() ?? null;
const settle = async () => {
  for (let i = 0; i < 10; i++) await new Promise((r) => setTimeout(r, 0));
  flushSync();
};

/** @type {any} */
let view = null;
beforeAll(async () => {
  /** @type {any} */ (globalThis).__TAMRI__ = {
    invoke: (/** @type {string} */ name, /** @type {any} */ args) => (answers[name] ? answers[name](args) : Promise.resolve(null)),
    listen: (/** @type {string} */ event, /** @type {(e: any) => void} */ fn) => {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event)?.add(fn);
      return () => listeners.get(event)?.delete(fn);
    },
  };
  await dongles.start();
  dongleView.set('update');
  const target = document.createElement('div');
  document.body.append(target);
  view = mount(Dongle, { target });
  flushSync();
});
afterAll(() => {
  unmount(view);
  dongleView.set('main');
  document.body.innerHTML = '';
  delete (/** @type {any} */ (globalThis).__TAMRI__);
});

describe('the dongle update view', () => {
  it('names the firmware the dongle reports in every stage, also once its update is done', async () => {
    /** @type {[string, string | null][]} */
    const seen = [];
    const note = () => seen.push([/** @type {string} */ (document.querySelector('[data-testid=dongle-update]')?.getAttribute('data-stage')), text('[data-testid=dongle-update-firmware]')]);
    note();
    void dongles.checkFirmware();
    await settle();
    note();
    void dongles.startUpgrade();
    await settle();
    note();
    // The dongle restarts into the new firmware: gone, then the update is over before the
    // program has attached it again; then it is back, first with its version, then live.
    emit('dongle_upgrade://phase', { phase: 'rebooting' });
    emit('dongle://detached', { deviceId: ID });
    flushSync();
    note();
    emit('dongle_upgrade://state', { state: 'completed' });
    flushSync();
    note();
    emit('dongle://attached', record(8, null));
    flushSync();
    note();
    emit('dongle://live', { deviceId: ID, firmware: '3.8.2' });
    flushSync();
    note();
    expect(seen).toEqual([
      ['idle', 'Zorpel Dongle · 3.7.1'],
      ['checked', 'Zorpel Dongle · 3.7.1'],
      ['running', 'Zorpel Dongle · 3.7.1'],
      ['running', 'Zorpel Dongle · —'],
      ['done', 'Zorpel Dongle · —'],
      ['done', 'Zorpel Dongle · 3.8'],
      ['done', 'Zorpel Dongle · 3.8.2'],
    ]);
    expect(text('[data-testid=dongle-update-status]')).toBe('The dongle now runs version 3.8.');
  });

  it('gives the focus back to the firmware check when Back leaves the finished update, and enters the tab at the dongle\'s mode', async () => {
    emit('dongle://live', { deviceId: ID, firmware: '3.8.2', mode: 'gaming', transportPolicy: 'auto', canSetMode: true });
    flushSync();
    const back = /** @type {HTMLElement} */ (document.querySelector('[data-testid=dongle-update] .actions .btn'));
    expect(back.textContent?.trim()).toBe('Back');
    back.focus();
    back.click();
    await settle();
    expect(document.activeElement?.getAttribute('data-testid')).toBe('dongle-firmware');
    // Where the focus enters the tab (a step that opens on it, a control that went away):
    // the row of the modes, where an Enter changes nothing, not a tile.
    expect(stepEntry(document.body)?.dataset.testid).toBe('dongle-mode-tiles');
  });
});

describe('the dongle tab\'s controls that wait for what they started', () => {
  const q = (/** @type {string} */ sel) => /** @type {HTMLElement} */ (document.querySelector(sel));
  /** @type {() => void} */
  let release;
  beforeAll(() => {
    release = keepPageFocus(() => stepEntry(document.body));
    emit('dongle://live', { deviceId: ID, firmware: '3.8.2', mode: 'gaming', transportPolicy: 'auto', canSetMode: true, localMicMute: false });
    flushSync();
  });
  afterAll(() => release());

  it('keep the focus on their row while they wait, not on the tab\'s first control, and take it back once they can', async () => {
    for (const [pressed, row, answer, done] of /** @type {[string, string, string, () => void][]} */ ([
      ['[data-mode=hq]', '[data-testid=dongle-mode-tiles]', 'dongle_set_mode', () => emit('dongle://live', { deviceId: ID, firmware: '3.8.2', mode: 'hq', transportPolicy: 'auto', canSetMode: true, localMicMute: false })],
      ['[data-policy=classic]', '[data-testid=dongle-transport-tiles]', 'dongle_set_mode', () => {}],
      ['[data-testid=dongle-mic]', '[data-testid=dongle-mic-row]', 'dongle_set_local_mic_mute', () => {}],
    ])) {
      /** @type {(v: any) => void} */
      let answered = () => {};
      answers[answer] = () => new Promise((resolve) => (answered = resolve));
      const button = /** @type {HTMLButtonElement} */ (q(pressed));
      button.focus();
      button.click();
      await settle();
      expect(button.disabled).toBe(true);
      await vi.waitFor(() => expect(document.activeElement).toBe(q(row)));
      answered(answer === 'dongle_set_mode' ? 'applied' : true);
      done();
      await settle();
      await vi.waitFor(() => expect(document.activeElement).toBe(q(pressed)));
    }
    expect([q('[data-testid=dongle-mode-tiles]').getAttribute('aria-labelledby'), q('[data-testid=dongle-mic-row]').getAttribute('aria-labelledby')]
      .map((id) => document.getElementById(/** @type {string} */ (id))?.textContent)).toEqual(['Mode', 'Mute follows the computer']);
  });
});

describe('the dongle tab\'s pending states', () => {
  const base = { deviceId: ID, firmware: '3.8.2', mode: 'gaming', transportPolicy: 'auto', canSetMode: true, peer: { connected: true, name: 'Desk QMX40' } };
  const marks = (/** @type {Element | null} */ e) => (e ? ['pulse', 'blink'].filter((m) => e.classList.contains(m)) : null);

  it.each([
    ['a change of mode under way', { requestedMode: 'hq' }, ['blink'], ['blink'], []],
    ['the dongle looking for headphones', { pairing: true }, null, [], ['pulse']],
    ['the dongle connecting its headphones', { connection: 'connecting' }, null, [], ['blink']],
    ['nothing under way', { connection: 'connected' }, null, [], []],
  ])('mark %s', (_, live, changing, hqTile, headset) => {
    emit('dongle://live', { ...base, ...live });
    flushSync();
    expect([marks(document.querySelector('#dongle-changing')), marks(document.querySelector('[data-mode=hq] span')),
      marks(document.querySelector('[data-testid=dongle-headset]'))]).toEqual([changing, hqTile, headset]);
  });
});
