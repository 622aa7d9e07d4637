// @vitest-environment happy-dom
import { afterEach, describe, expect, it, vi } from 'vitest';
import { mount, unmount, flushSync, tick } from 'svelte';
import { get } from 'svelte/store';
import { disconnectNotice, step, dialogCount, tab, dongleView, headsetUpdate } from '$lib/nav.js';
import { dongles } from '$lib/dongle/dongle.js';
import { session } from '$lib/session.js';
import { updater } from '$lib/update.js';
import Root from './Root.svelte';

// The program as the page's production stores reach it: commands answer from handlers
// (null when none), events are emitted by hand.
/** @type {Record<string, (args: any) => any>} */
const handlers = {};
/** @type {Map<string, Set<(e: any) => void>>} */
const listeners = new Map();
globalThis.__TAMRI__ = {
  invoke: async (/** @type {string} */ name, /** @type {any} */ args) => (handlers[name] ? handlers[name](args) : null),
  listen: (/** @type {string} */ event, /** @type {(e: any) => void} */ fn) => {
    if (!listeners.has(event)) listeners.set(event, new Set());
    listeners.get(event)?.add(fn);
    return () => listeners.get(event)?.delete(fn);
  },
};
const settle = async () => {
  for (let i = 0; i < 5; i++) {
    flushSync();
    await tick();
    await new Promise((r) => setTimeout(r, 0));
  }
};

/** @type {any[]} */
let mounted = [];
afterEach(() => {
  mounted.forEach((c) => unmount(c));
  mounted = [];
  document.body.innerHTML = '';
  // Each test's program answers for that test alone, also when it fails part way.
  for (const name of Object.keys(handlers)) delete handlers[name];
});

function show(/** @type {any} */ component, props = {}) {
  const target = document.createElement('div');
  document.body.append(target);
  const c = mount(component, { target, props });
  mounted.push(c);
  flushSync();
  return target;
}

const emit = (/** @type {string} */ event, /** @type {any} */ payload) => listeners.get(event)?.forEach((fn) => fn({ payload }));

const escape = (/** @type {Element} */ el) =>
  el.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));

// The frame shown in English with the terms accepted, on the step `at`.
function showFrame(/** @type {import('$lib/nav.js').Step} */ at) {
  localStorage.setItem('tamri.locale', 'en');
  localStorage.setItem('tamri.eula_accepted', '1');
  step.set(at);
  show(Root);
}

// The same with a headset connected through the page's own session store (the program
// answering "connect" as it would).
async function showConnected() {
  handlers.connect = (/** @type {any} */ args) => ({ sessionId: 1, deviceId: args.device_id, btName: args.device_name, model: 'QMX40',
    firmwareGate: null, livePolling: false, state: {} });
  showFrame('discovery');
  await settle();
  expect(await session.connect('AA:BB:CC:DD:EE:FF', 'Tamri QMX40')).toBe(true);
}

describe('the page frame', () => {
  it('the back arrow of the dongle update view resets that view', async () => {
    handlers.list_dongles = () => [{ deviceId: 'hid:1', product: 'Zorpel Dongle', firmware: { kind: 'version', major: 1, minor: 4 }, control: false, live: null }];
    handlers.dongle_check_firmware = () => ({ current: '1.4', latest: '1.5', decision: 'update', reason: null });
    showFrame('discovery');
    await settle();
    expect(get(dongles).list).toHaveLength(1);
    tab.set('dongle');
    step.set('app');
    dongleView.set('update');
    await dongles.checkFirmware();
    await settle();
    // The view's code is fetched when it is first shown.
    await vi.waitFor(() => expect(document.querySelector('[data-testid=dongle-update]')?.getAttribute('data-stage')).toBe('checked'),
      { timeout: 20000 });
    /** @type {HTMLElement} */ (document.querySelector('[data-testid=back]')).click();
    await settle();
    expect([get(dongleView), get(dongles).update.stage]).toEqual(['main', 'idle']);
  });

  it('closes the disconnected notice on Escape and clears it', async () => {
    showFrame('discovery');
    disconnectNotice.set({ name: 'Tamri QMX40' });
    flushSync();
    const dialog = document.querySelector('[data-testid=disconnected]');
    expect(dialog).not.toBeNull();
    expect(document.activeElement?.closest('[data-testid=disconnected]')).toBe(dialog);
    escape(/** @type {Element} */ (document.activeElement));
    flushSync();
    await tick();
    expect(document.querySelector('[data-testid=disconnected]')).toBeNull();
    expect(get(disconnectNotice)).toBeNull();
    expect(get(dialogCount)).toBe(0);
  });

  it('a headset lost while the disconnect question is open leaves only the notice of its loss', async () => {
    await showConnected();
    step.set('app');
    await settle();
    /** @type {HTMLElement} */ (document.querySelector('[data-testid=back]')).click();
    await settle();
    expect(document.querySelector('[data-testid=disconnect-confirm]')).not.toBeNull();

    emit('session://status', { sessionId: 1, deviceId: 'AA:BB:CC:DD:EE:FF', state: 'lost', reason: 'link_lost', expected: false });
    await settle();
    expect(get(step)).toBe('discovery');
    expect(document.querySelector('[data-testid=disconnected]')).not.toBeNull();
    expect(document.querySelector('[data-testid=disconnect-confirm]')).toBeNull();

    // The question does not come back with the next headset.
    /** @type {HTMLElement} */ (document.querySelector('[data-testid=disconnected] .btn.primary')).click();
    expect(await session.connect('AA:BB:CC:DD:EE:FF', 'Tamri QMX40')).toBe(true);
    step.set('app');
    await settle();
    expect(document.querySelector('[data-testid=disconnect-confirm]')).toBeNull();
  });

  it('opens the close-blocked dialog of a running update on the action that keeps it running', async () => {
    showFrame('discovery');
    await settle();
    headsetUpdate.set({ state: 'running', reason: null, cancelling: false });
    emit('upgrade://close-blocked', null);
    await settle();
    expect(document.activeElement).toBe(document.querySelector('[data-testid=close-continue]'));
    expect(/** @type {HTMLButtonElement} */ (document.querySelector('[data-testid=close-blocked] .btn.secondary')).disabled).toBe(false);
    /** @type {HTMLElement} */ (document.activeElement).click();
    await settle();
    expect(document.querySelector('[data-testid=close-blocked]')).toBeNull();
    headsetUpdate.set({ state: 'idle', reason: null, cancelling: false });
  });

  it('the close-blocked dialog cancels a dongle update only in the phases the update view cancels in', async () => {
    handlers.list_dongles = () => [{ deviceId: 'hid:1', product: 'Zorpel Dongle', firmware: { kind: 'version', major: 1, minor: 4 }, control: false, live: null }];
    handlers.dongle_check_firmware = () => ({ current: '1.4', latest: '1.5', decision: 'update', reason: null });
    let aborts = 0;
    handlers.dongle_abort_upgrade = () => {
      aborts += 1;
      return null;
    };
    showFrame('discovery');
    await settle();
    await dongles.checkFirmware();
    await dongles.startUpgrade();
    const cancel = () => /** @type {HTMLButtonElement} */ (document.querySelector('[data-testid=close-cancel]'));
    for (const [phase, usable] of [['rebooting', false], ['validating', false], ['committing', false], ['preparing', true], ['transferring', true]]) {
      emit('dongle_upgrade://phase', { phase });
      emit('upgrade://close-blocked', null);
      await settle();
      expect([phase, cancel().disabled]).toEqual([phase, !usable]);
      // Nor does the store's own abort send one there.
      if (!usable) await dongles.abortUpgrade();
      expect([phase, aborts]).toEqual([phase, 0]);
    }
    cancel().click();
    await settle();
    expect(aborts).toBe(1);
    expect(document.querySelector('[data-testid=close-blocked]')).toBeNull();
    emit('dongle_upgrade://state', { state: 'failed', reason: 'user_aborted' });
    dongles.resetUpdate();
  });

  it('a tab chosen with Ctrl and its number takes the focus, not the first control of its view', async () => {
    await showConnected();
    tab.set('eq');
    step.set('app');
    await vi.waitFor(() => expect(document.querySelector('[role=tabpanel][data-tab=eq] button')).not.toBeNull(), { timeout: 20000 });
    /** @type {HTMLElement} */ (document.querySelector('[role=tabpanel][data-tab=eq] button')).focus();
    window.dispatchEvent(new KeyboardEvent('keydown', { key: '3', ctrlKey: true, bubbles: true }));
    await vi.waitFor(() => expect(document.querySelector('[role=tabpanel]')?.getAttribute('data-tab')).toBe('sound'), { timeout: 20000 });
    await settle();
    expect(document.activeElement).toBe(document.querySelector('[role=tab][data-tab=sound]'));
    await session.disconnect();
  });

  it('Back from a page of the settings returns the focus to the row that opened it', async () => {
    showFrame('settings');
    const row = (/** @type {string} */ key) => /** @type {HTMLElement | null} */ (document.querySelector(`[data-testid='settings-settings.${key}']`));
    await vi.waitFor(() => expect(row('privacy')).not.toBeNull(), { timeout: 20000 });
    for (const [key, shown] of [['privacy', 'privacy'], ['notices', 'notices']]) {
      /** @type {HTMLElement} */ (row(key)).focus();
      /** @type {HTMLElement} */ (row(key)).click();
      await vi.waitFor(() => expect(document.querySelector('[data-testid=frame]')?.getAttribute('data-step')).toBe(shown), { timeout: 20000 });
      await settle();
      /** @type {HTMLElement} */ (document.querySelector('[data-testid=back]')).click();
      await vi.waitFor(() => expect(document.activeElement).toBe(row(key)), { timeout: 20000 });
    }
  });

  it('the update prompt at start: a refused install is said in its line, and Later leaves the focus on discovery\'s search', async () => {
    handlers.update_channel = () => 'stable';
    handlers['plugin:updater|check'] = () => ({ version: '9.0.0' });
    handlers.upgrade_active = () => false;
    handlers['plugin:updater|download_and_install'] = () => {
      // The updater rejects with its error's text alone.
      throw 'the signature does not match the file';
    };
    handlers.discover = () => [];
    showFrame('discovery');
    const prompt = () => document.querySelector('[data-testid=update-prompt]');
    await vi.waitFor(() => expect(prompt()).not.toBeNull(), { timeout: 20000 });
    await vi.waitFor(() => expect(document.querySelector('[data-testid=view-discovery]')).not.toBeNull(), { timeout: 20000 });
    const line = /** @type {HTMLElement} */ (document.querySelector('[data-testid=update-prompt-text]'));
    const install = /** @type {HTMLElement} */ (document.querySelector('[data-testid=update-install]'));
    install.focus();
    install.click();
    await settle();
    // The same line, a polite live region from the start, now says the install failed; the
    // focus is back on Install.
    expect([line.isConnected, line.getAttribute('role'), line.textContent?.trim()])
      .toEqual([true, 'status', 'Something went wrong with the update. Try again later.']);
    await vi.waitFor(() => expect(document.activeElement).toBe(install));
    /** @type {HTMLElement} */ (document.querySelector('[data-testid=update-prompt] .btn.secondary')).click();
    await settle();
    expect(prompt()).toBeNull();
    await vi.waitFor(() => expect(document.activeElement?.closest('[data-testid=view-discovery] .meta')).not.toBeNull());
    updater.set({ phase: 'idle', error: null });
  });

  // The start is a step change like any other: the focus starts where a step change puts it.
  it('starts a returning user\'s page with the focus on discovery\'s own place, not on the page\'s body', async () => {
    handlers.discover = () => [];
    showFrame('discovery');
    await vi.waitFor(() => expect(document.activeElement).toBe(document.querySelector('[data-testid=discovery-aim]')), { timeout: 20000 });
  });

  it('starts a first run on the chosen language, the gear before it disabled and out of Tab\'s reach', async () => {
    localStorage.clear();
    step.set('language');
    show(Root);
    await settle();
    await vi.waitFor(() => expect(document.activeElement).toBe(document.querySelector('[data-locale=en]')));
    const gear = /** @type {HTMLButtonElement} */ (document.querySelector('[data-testid=gear]'));
    expect([gear.disabled, gear.hasAttribute('aria-disabled')]).toEqual([true, false]);
  });

  it('keeps a screen until the code of the next one is in, and then shows that one', async () => {
    localStorage.clear();
    step.set('language');
    show(Root);
    await settle();
    const frame = /** @type {HTMLElement} */ (document.querySelector('[data-testid=frame]'));
    expect(frame.dataset.step).toBe('language');
    step.set('settings');
    flushSync();
    // Never a blank sheet while the settings' code is fetched.
    expect(document.querySelector('[data-testid=step-language]')).not.toBeNull();
    expect(frame.dataset.step).toBe('language');
    await vi.waitFor(() => expect(frame.dataset.step).toBe('settings'), { timeout: 20000 });
    expect(document.querySelector('[data-testid=step-settings]')).not.toBeNull();
    expect(document.querySelector('[data-testid=step-language]')).toBeNull();
  });
});
