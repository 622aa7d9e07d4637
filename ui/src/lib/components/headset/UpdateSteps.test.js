// @vitest-environment happy-dom
// The updating step, drawn from the page's own update store.
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { mount, unmount, flushSync } from 'svelte';
import { session } from '$lib/session.js';
import { update } from '$lib/headsetUpdate.js';
import UpdateSteps from './UpdateSteps.svelte';

const snapshot = {
  deviceId: 'AA:BB:CC:DD:EE:FF', btName: 'Tamri QMX70.2', model: 'QMX70.2', firmwareGate: { blocked: false }, livePolling: false,
  state: { info: { firmwareVersion: '1.2.3' }, battery: { percent: 80 } },
};

/** @type {any} */
let view = null;
function show(/** @type {string} */ which) {
  const target = document.createElement('div');
  document.body.append(target);
  view = mount(UpdateSteps, { target, props: { which } });
  flushSync();
}
const q = (/** @type {string} */ s) => document.querySelector(s);
const text = (/** @type {string} */ s) => q(s)?.textContent?.trim() ?? null;
const settle = async () => {
  for (let i = 0; i < 5; i++) await new Promise((r) => setTimeout(r, 0));
  flushSync();
};

beforeEach(() => {
  // The program answers every command at once.
  /** @type {any} */ (globalThis).__TAMRI__ = { invoke: () => Promise.resolve(null), listen: () => () => {} };
  session.status.set({ state: 'ready' });
  session.snapshot.set(snapshot);
});
afterEach(() => {
  if (view) unmount(view);
  view = null;
  update.reset();
  session.snapshot.set(null);
  session.status.set(null);
  delete (/** @type {any} */ (globalThis).__TAMRI__);
  document.body.innerHTML = '';
});

describe('the updating step', () => {
  it('an update from a file says "install" until its bytes move, then shows the percent once', async () => {
    show('updating');
    await update.start('file');
    await settle();
    expect(text('[data-testid=update-percent]')).toBe('Install');
    expect([q('[data-testid=update-install]'), q('[data-testid=update-stage]'), q('[data-testid=update-time-left]')]).toEqual([null, null, null]);
    // The headset's name shows once.
    expect(q('[data-testid=view-updating]')?.textContent?.split('Tamri QMX70.2').length).toBe(2);
    update.handlers.progress({ percent: 37 });
    flushSync();
    expect(text('[data-testid=update-percent]')).toBe('37 %');
    expect(text('[data-testid=update-install]')).toBe('Install');
    expect(text('[data-testid=update-stage]')).toBe('Sending the firmware to the headphones…');
    expect(q('[data-testid=view-updating]')?.textContent?.split('37').length).toBe(2);
  });

  it('an update of a version shows the version while it downloads, then the version being installed', async () => {
    /** @type {(v: any) => void} */
    let answer = () => {};
    /** @type {any} */ (globalThis).__TAMRI__.invoke = () => new Promise((r) => (answer = r));
    show('updating');
    const started = update.start('stable', '2.0.0');
    await settle();
    expect([text('[data-testid=update-percent]'), text('[data-testid=update-install]'), text('[data-testid=update-stage]')])
      .toEqual(['2.0.0', 'Install', 'Downloading the firmware…']);
    answer(null);
    await started;
    update.handlers.progress({ percent: 12 });
    flushSync();
    expect([text('[data-testid=update-percent]'), text('[data-testid=update-install]'), text('[data-testid=update-stage]')])
      .toEqual(['12 %', 'Installing version 2.0.0', 'Sending the firmware to the headphones…']);
  });
});
