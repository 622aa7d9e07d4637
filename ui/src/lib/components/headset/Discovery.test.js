// @vitest-environment happy-dom
// Connecting from the discovery list, through the page's own session and discovery stores.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { mount, unmount, flushSync } from 'svelte';
import { get } from 'svelte/store';
import { session } from '$lib/session.js';
import { discovery } from '$lib/discovery.js';
import { step } from '$lib/nav.js';
import { keepPageFocus, stepEntry } from '$lib/focus.js';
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
  discovery.pairError.set(null);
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
    // A connect is a pending state: its rings blink, never turn (a sweep is a running update's).
    const marks = [row(DEVICES[0].id)?.querySelector('[data-testid=device-connecting]'), q('[data-testid=discovery-connecting] svg')]
      .map((r) => r?.getAttribute('class')?.split(/\s+/).filter((c) => ['sweep', 'blink', 'pulse'].includes(c)));
    expect(marks).toEqual([['blink'], ['blink']]);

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

describe('a failure below the cards', () => {
  // The lines sit below the cards: under a long list a new one would come up below the
  // sheet's edge, where nobody sees it.
  const UNPAIRED = { id: 'AA:AA:AA:AA:AA:03', name: 'Travel QMX40', paired: false, connected: false, dongle: false };
  /** @type {Record<string, () => Promise<void>>} */
  const fail = {
    async pairing() {
      answers.discover = async () => [...DEVICES, UNPAIRED];
      /** @type {HTMLElement} */ (q('[data-testid=discovery-search]')).click();
      await settle();
      answers.pair = () => Promise.reject({ code: 'pair_failed', detail: 'org.bluez.Error.AuthenticationFailed' });
      /** @type {HTMLElement} */ (row(UNPAIRED.id)?.querySelector('[data-testid=device-pair]')).click();
    },
    async search() {
      answers.discover = () => Promise.reject({ code: 'bluetooth_off', detail: null });
      /** @type {HTMLElement} */ (q('[data-testid=discovery-search]')).click();
    },
    async connect() {
      answers.connect = () => Promise.reject(FAILURE);
      /** @type {HTMLElement} */ (row(DEVICES[1].id)?.querySelector('[data-testid=device-connect]')).click();
    },
  };

  it.each(Object.keys(fail))('the %s failure\'s line comes into view as it appears, and again at the next failure', async (which) => {
    const scrolled = vi.spyOn(Element.prototype, 'scrollIntoView');
    try {
      await fail[which]();
      await settle();
      const line = q('[data-testid=discovery-error]');
      expect(line).not.toBe(null);
      expect(scrolled.mock.contexts).toEqual([line]);
      expect(scrolled.mock.calls).toEqual([[{ block: 'nearest', behavior: 'smooth' }]]);
      // Failing again brings the new line into view too.
      await fail[which]();
      await settle();
      expect(scrolled.mock.contexts.at(-1)).toBe(q('[data-testid=discovery-error]'));
      expect(scrolled).toHaveBeenCalledTimes(2);
    } finally {
      scrolled.mockRestore();
    }
  });

  it('comes into view without the motion when the user asks for less', async () => {
    const scrolled = vi.spyOn(Element.prototype, 'scrollIntoView');
    const media = vi.spyOn(window, 'matchMedia').mockImplementation((query) => /** @type {any} */ ({ matches: query === '(prefers-reduced-motion: reduce)', media: query }));
    try {
      await fail.connect();
      await settle();
      expect(scrolled.mock.calls).toEqual([[{ block: 'nearest', behavior: 'auto' }]]);
    } finally {
      media.mockRestore();
      scrolled.mockRestore();
    }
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

describe('the focus on the discovery list', () => {
  /** @type {() => void} */
  let release;
  beforeEach(() => {
    release = keepPageFocus(() => stepEntry(document.body));
  });
  afterEach(() => release());

  it('waits on the search\'s row while a search runs, not on a card\'s Connect, and goes back to "Search again"', async () => {
    /** @type {(list: any) => void} */
    let found = () => {};
    answers.discover = () => new Promise((resolve) => (found = resolve));
    const search = /** @type {HTMLButtonElement} */ (q('[data-testid=discovery-search]'));
    search.focus();
    search.click();
    await settle();
    expect(search.disabled).toBe(true);
    const meta = /** @type {HTMLElement} */ (q('[data-testid=view-discovery] .meta'));
    await vi.waitFor(() => expect(document.activeElement).toBe(meta));
    found(DEVICES);
    await settle();
    await vi.waitFor(() => expect(document.activeElement).toBe(q('[data-testid=discovery-search]')));
  });

  it('has the row that counts the headsets found as its own first place, where an Enter starts no search; a connect\'s notice while it runs', async () => {
    const meta = /** @type {HTMLElement} */ (q('[data-testid=discovery-aim]'));
    expect(stepEntry(document.body)).toBe(meta);
    // Named by the count's own words, and by nothing else: not the search button's.
    expect([meta.getAttribute('aria-label'), meta.getAttribute('aria-labelledby'), meta.getAttribute('aria-describedby')])
      .toEqual(['2 devices', null, null]);
    expect(q('[data-testid=discovery-count]')?.getAttribute('role')).toBe('status');
    let searches = 0;
    answers.discover = async () => {
      searches++;
      return DEVICES;
    };
    // What an Enter would do there: activate it (a synthetic key press activates nothing here).
    meta.focus();
    meta.click();
    await settle();
    expect([searches, document.querySelectorAll('[data-testid=device-card]').length]).toEqual([0, 2]);
    /** @type {(v: any) => void} */
    let connected = () => {};
    answers.connect = () => new Promise((resolve) => (connected = resolve));
    /** @type {HTMLElement} */ (row(DEVICES[0].id)?.querySelector('[data-testid=device-connect]')).click();
    await settle();
    expect(stepEntry(document.body)?.getAttribute('role')).toBe('status');
    connected(null);
    await settle();
  });

  it('waits on the card of the headset being paired, then goes to the Connect in place of its Pair', async () => {
    const NEW = { id: 'AA:AA:AA:AA:AA:03', name: 'Desk QMX40', paired: false, connected: false, dongle: false };
    answers.discover = async () => [...DEVICES, NEW];
    /** @type {() => void} */
    let paired = () => {};
    answers.pair = () => new Promise((resolve) => (paired = () => resolve(null)));
    await discovery.scan();
    await settle();
    const pair = /** @type {HTMLButtonElement} */ (q(`[data-device-id="${NEW.id}"] [data-testid=device-pair]`));
    pair.focus();
    pair.click();
    await settle();
    expect(pair.disabled).toBe(true);
    await vi.waitFor(() => expect(document.activeElement).toBe(row(NEW.id)));
    paired();
    await settle();
    await vi.waitFor(() => expect(document.activeElement).toBe(q(`[data-device-id="${NEW.id}"] [data-testid=device-connect]`)));
  });
});
