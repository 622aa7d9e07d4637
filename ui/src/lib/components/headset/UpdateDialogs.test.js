// @vitest-environment happy-dom
// The update dialogs of the step "app": the firmware gate's text keeps its paragraphs and the
// gate starts on its update; the firmware version picker, opened by the page's own update flow.
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { mount, unmount, flushSync } from 'svelte';
import { session } from '$lib/session.js';
import { step } from '$lib/nav.js';
import { flow } from '$lib/headsetUpdate.js';
import UpdateDialogs from './UpdateDialogs.svelte';

/** @type {any} */
let shown = null;
afterEach(() => {
  if (shown) unmount(shown);
  shown = null;
  session.snapshot.set(null);
  session.status.set(null);
  step.set('language');
  document.body.innerHTML = '';
});

describe('the firmware gate', () => {
  it('shows the blank line of its text as a paragraph break, and starts on Update', () => {
    session.status.set({ state: 'ready' });
    session.snapshot.set({
      deviceId: 'AA:BB:CC:DD:EE:FF', btName: 'Tamri QMX70.2', model: 'QMX70.2', firmwareGate: { blocked: true, minimum: '3.3.0' },
      livePolling: false, state: { info: { firmwareVersion: '3.1.0', features: { features: [] } } },
    });
    step.set('app');
    const target = document.createElement('div');
    document.body.append(target);
    shown = mount(UpdateDialogs, { target });
    flushSync();
    const parts = [...document.querySelectorAll('[data-testid=fw-gate] p.body')].map((p) => p.textContent);
    expect(parts).toEqual([
      'These headphones run firmware 3.1.0. Version 3.3.0 or newer is needed to use the app.',
      'The update takes a few minutes. Keep the headphones nearby and switched on; they restart when it is done.',
    ]);
    // Not on Disconnect, where one more Enter would leave the headset.
    expect(document.activeElement).toBe(document.querySelector('[data-testid=fw-gate-update]'));
  });
});

const branch = (/** @type {string} */ id, /** @type {string} */ v) => ({ id, name: id, description: '', latest_version: v });
const CHECK = { current_version: '1.0.0', branches: [branch('installed', '1.0.0'), branch('stable', '1.1.0'), branch('beta', '1.2.0')] };

/** @type {any} */
let view = null;
const rows = () => /** @type {HTMLButtonElement[]} */ ([...document.querySelectorAll('[data-testid=branch-row]')]);
const update = () => /** @type {HTMLButtonElement} */ (document.querySelector('[data-testid=branch-update]'));
const key = (/** @type {string} */ k) => {
  document.activeElement?.dispatchEvent(new KeyboardEvent('keydown', { key: k, bubbles: true }));
  flushSync();
};
const settle = async () => {
  for (let i = 0; i < 10; i++) await new Promise((r) => setTimeout(r, 0));
  flushSync();
};

describe('the firmware version picker', () => {
  beforeEach(async () => {
    /** @type {any} */ (globalThis).__TAMRI__ = {
      invoke: (/** @type {string} */ name) => Promise.resolve(name === 'check_firmware' ? CHECK : null),
      listen: () => () => {},
    };
    step.set('app');
    session.status.set({ state: 'ready' });
    session.snapshot.set({ deviceId: 'AA:BB:CC:DD:EE:FF', btName: 'Tamri QMX70.2', model: 'QMX70.2', firmwareGate: { blocked: false }, livePolling: false,
      state: { info: { firmwareVersion: '1.0.0' }, battery: { percent: 80 } } });
    const target = document.createElement('div');
    document.body.append(target);
    view = mount(UpdateDialogs, { target });
    await settle();
    await flow.start();
    await settle();
  });
  afterEach(() => {
    unmount(view);
    flow.abandon();
    session.snapshot.set(null);
    session.status.set(null);
    delete (/** @type {any} */ (globalThis).__TAMRI__);
    document.body.innerHTML = '';
  });

  it('takes the focus to a version without choosing it; the arrows and a click choose', () => {
    const [installed, stable, beta] = rows();
    expect(installed.disabled).toBe(true);
    expect(document.activeElement).toBe(stable);
    expect([stable.getAttribute('aria-checked'), stable.classList.contains('on'), update().disabled]).toEqual(['false', false, true]);
    // One stop in the tab order: the row the group is entered at.
    expect(rows().map((r) => r.tabIndex)).toEqual([-1, 0, -1]);

    key('ArrowDown');
    expect(document.activeElement).toBe(beta);
    expect([beta.getAttribute('aria-checked'), beta.classList.contains('on'), update().disabled]).toEqual(['true', true, false]);
    expect(rows().map((r) => r.tabIndex)).toEqual([-1, -1, 0]);
    key('ArrowDown');
    expect(document.activeElement).toBe(stable);
    expect(stable.getAttribute('aria-checked')).toBe('true');

    beta.click();
    flushSync();
    expect([stable.getAttribute('aria-checked'), beta.getAttribute('aria-checked')]).toEqual(['false', 'true']);
  });
});
