// @vitest-environment happy-dom
// Connecting from the discovery list, through the page's own session and discovery stores.
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { mount, unmount, flushSync } from 'svelte';
import { get } from 'svelte/store';
import { session } from '$lib/session.js';
import { discovery } from '$lib/discovery.js';
import { step } from '$lib/nav.js';
import Discovery from './Discovery.svelte';

const DEVICES = [
  { id: 'AA:AA:AA:AA:AA:01', name: 'Office QMX70.2', paired: true, connected: false, dongle: false },
  { id: 'AA:AA:AA:AA:AA:02', name: 'Travel QMX40', paired: true, connected: false, dongle: false },
];
const FAILURE = { code: 'device_unreachable', detail: 'RFCOMM connect failed (SPP + GAIA-legacy): Host is down' };

/** @type {Record<string, (args: any) => Promise<any>>} */
let answers;
/** @type {any} */
let view = null;
const q = (/** @type {string} */ s) => /** @type {HTMLElement | null} */ (document.querySelector(s));
const row = (/** @type {string} */ id) => q(`[data-testid=device-card][data-device-id="${id}"]`);
const settle = async () => {
  for (let i = 0; i < 10; i++) await new Promise((r) => setTimeout(r, 0));
  flushSync();
};

beforeEach(async () => {
  answers = { discover: async () => DEVICES };
  /** @type {any} */ (globalThis).__TAMRI__ = {
    invoke: (/** @type {string} */ name, /** @type {any} */ args) => (answers[name] ? answers[name](args) : Promise.resolve(null)),
    listen: () => () => {},
  };
  step.set('discovery');
  const target = document.createElement('div');
  document.body.append(target);
  view = mount(Discovery, { target });
  await settle();
});
afterEach(() => {
  unmount(view);
  session.connectError.set(null);
  session.snapshot.set(null);
  session.status.set(null);
  discovery.error.set(null);
  delete (/** @type {any} */ (globalThis).__TAMRI__);
  document.body.innerHTML = '';
});

describe('connecting from the discovery list', () => {
  it('marks the row and names the headset while it connects; a failure reads as the error table says, the detail under its label', async () => {
    /** @type {(e: any) => void} */
    let fail = () => {};
    answers.connect = () => new Promise((_, reject) => (fail = reject));
    /** @type {HTMLElement} */ (row(DEVICES[0].id)?.querySelector('[data-testid=device-connect]')).click();
    await settle();
    expect(row(DEVICES[0].id)?.getAttribute('aria-busy')).toBe('true');
    expect(row(DEVICES[1].id)?.getAttribute('aria-busy')).toBe('false');
    expect(q('[data-testid=discovery-connecting]')?.textContent).toContain('Office QMX70.2');
    expect(q('[data-testid=discovery-connecting]')?.textContent).toContain('Connecting…');

    fail(FAILURE);
    await settle();
    expect(q('[data-testid=discovery-connecting]')).toBe(null);
    expect(row(DEVICES[0].id)?.getAttribute('aria-busy')).toBe('false');
    const line = /** @type {HTMLElement} */ (q('[data-testid=discovery-error]'));
    expect(line.querySelector('.message')?.textContent).toBe("Couldn't reach your headphones. Make sure they're on and nearby, then try again.");
    expect(line.querySelector('details summary')?.textContent).toBe('Technical details');
    expect(line.querySelector('details')?.hasAttribute('open')).toBe(false);
    expect(line.querySelector('details p')?.textContent).toBe(FAILURE.detail);
  });

  it('clears the failure on the next attempt', async () => {
    answers.connect = () => Promise.reject(FAILURE);
    /** @type {HTMLElement} */ (row(DEVICES[0].id)?.querySelector('[data-testid=device-connect]')).click();
    await settle();
    expect(q('[data-testid=discovery-error]')).not.toBe(null);
    /** @type {HTMLElement} */ (q('[data-testid=discovery-search]')).click();
    await settle();
    expect(q('[data-testid=discovery-error]')).toBe(null);

    /** @type {HTMLElement} */ (row(DEVICES[0].id)?.querySelector('[data-testid=device-connect]')).click();
    await settle();
    expect(q('[data-testid=discovery-error]')).not.toBe(null);
    answers.connect = async () => ({ deviceId: DEVICES[1].id, btName: DEVICES[1].name, model: 'QMX40', firmwareGate: { blocked: false }, livePolling: false, state: {} });
    /** @type {HTMLElement} */ (row(DEVICES[1].id)?.querySelector('[data-testid=device-connect]')).click();
    await settle();
    expect(get(session.connectError)).toBe(null);
    expect(get(step)).toBe('app');
  });
});

describe('the list under the pointer', () => {
  // What the section shows above its cards: a card that moves while the user aims at its
  // button takes the click somewhere else.
  const above = () => {
    const list = /** @type {HTMLElement} */ (q('[data-testid=view-discovery] .cards'));
    const all = [...(list.parentElement?.children ?? [])];
    return all.slice(0, all.indexOf(list)).map((e) => e.getAttribute('data-testid') ?? e.tagName);
  };

  it('stays put while the step enters with the last search\'s failure, searches again, and the search fails', async () => {
    unmount(view);
    document.body.innerHTML = '';
    discovery.error.set({ code: 'bluetooth_missing', detail: null });
    /** @type {() => void} */
    let disconnected = () => {};
    answers.disconnect = () => new Promise((resolve) => (disconnected = () => resolve(null)));
    /** @type {(e: any) => void} */
    let failScan = () => {};
    answers.discover = () => new Promise((_, reject) => (failScan = reject));
    const target = document.createElement('div');
    document.body.append(target);
    view = mount(Discovery, { target });
    await settle();
    const entered = above();
    expect(q('[data-testid=discovery-error]')).not.toBe(null);

    disconnected();
    await settle();
    expect(q('[data-testid=discovery-error]')).toBe(null);
    expect(above()).toEqual(entered);

    failScan({ code: 'discovery_failed', detail: 'paired: no adapter' });
    await settle();
    expect(q('[data-testid=discovery-error]')).not.toBe(null);
    expect(above()).toEqual(entered);
  });
});
