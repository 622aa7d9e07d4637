// @vitest-environment happy-dom
// The update dialogs of the step "app": the firmware gate's text keeps its paragraphs.
import { afterEach, describe, expect, it } from 'vitest';
import { mount, unmount, flushSync } from 'svelte';
import { session } from '$lib/session.js';
import { step } from '$lib/nav.js';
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
  it('shows the blank line of its text as a paragraph break', () => {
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
  });
});
