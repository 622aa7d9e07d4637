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
  const lines = () => ['percent', 'name', 'install', 'stage'].map((k) => text(`[data-testid=update-${k}]`));

  it('an update from a file names the headset in the large line until its bytes move, then shows the percent', async () => {
    show('updating');
    await update.start('file');
    await settle();
    expect(lines()).toEqual(['Tamri QMX70.2', 'Tamri QMX70.2', 'Install', 'Install']);
    expect(q('[data-testid=update-time-left]')).toBe(null);
    update.handlers.progress({ percent: 37 });
    flushSync();
    expect(lines()).toEqual(['37 %', 'Tamri QMX70.2', 'Install', 'Sending the firmware to the headphones…']);
    update.handlers.phase({ stage: 'rebooting' });
    flushSync();
    expect(lines()).toEqual(['Tamri QMX70.2', 'Tamri QMX70.2', 'Install', 'The headphones are restarting…']);
  });

  it('an update of a version shows the version while it downloads, then the version being installed', async () => {
    /** @type {(v: any) => void} */
    let answer = () => {};
    /** @type {any} */ (globalThis).__TAMRI__.invoke = () => new Promise((r) => (answer = r));
    show('updating');
    const started = update.start('stable', '2.0.0');
    await settle();
    expect(lines()).toEqual(['2.0.0', 'Tamri QMX70.2', 'Install', 'Downloading the firmware…']);
    answer(null);
    await started;
    update.handlers.progress({ percent: 12 });
    flushSync();
    expect(lines()).toEqual(['12 %', 'Tamri QMX70.2', 'Installing version 2.0.0', 'Sending the firmware to the headphones…']);
  });

  it('a confirmation that either answer of changes the headset opens on the dialog itself, not on an answer', async () => {
    show('updating');
    await update.start('file');
    await settle();
    update.handlers.confirm({ kind: 'warning_file_different' });
    await settle();
    const dialog = q('[data-testid=confirm-file-different]');
    expect(dialog).not.toBe(null);
    expect(document.activeElement).toBe(dialog);
    expect(dialog?.contains(q('[data-testid=confirm-continue]'))).toBe(true);
  });

  it('without a headset the large line names the model', async () => {
    session.snapshot.set(null);
    show('updating');
    await update.start('file');
    await settle();
    expect(text('[data-testid=update-percent]')).toBe('QMX70.2');
  });
});
