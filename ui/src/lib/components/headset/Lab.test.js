// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { mount, unmount, flushSync, tick } from 'svelte';
import { session } from '$lib/session.js';
import { keepPageFocus, stepEntry } from '$lib/focus.js';
import { resetHeadsetUpdate } from '$lib/headsetUpdate.js';
import Lab from './Lab.svelte';

const snapshot = (/** @type {any} */ state = {}) => ({
  deviceId: 'AA:BB:CC:DD:EE:FF', btName: 'Tamri QMX70.2', model: 'QMX70.2', firmwareGate: { blocked: false }, livePolling: false,
  state: {
    info: { firmwareVersion: '1.2.3', features: { features: [{ id: 7, version: 1 }, { id: 31, version: 3 }] } },
    battery: { percent: 80 }, anc: null, multipoint: false, streaming: null, promptVolume: null,
    name: { prefix: 'Studio', model: 'QMX70.2', maxPrefixBytes: 20 }, auracast: null, ...state,
  },
});

/** @type {any} */
let lab = null;
beforeEach(() => {
  session.status.set({ state: 'ready' });
  session.snapshot.set(snapshot());
  const target = document.createElement('div');
  document.body.append(target);
  lab = mount(Lab, { target });
  flushSync();
});
afterEach(() => {
  unmount(lab);
  session.snapshot.set(null);
  session.status.set(null);
  document.body.innerHTML = '';
});

const q = (/** @type {string} */ s) => /** @type {HTMLElement} */ (document.querySelector(s));

describe('the Lab tab', () => {
  it('opens the device facts with the focus on Close, not on installing a file', async () => {
    q('[data-testid=row-about]').click();
    flushSync();
    await tick();
    expect(document.activeElement).toBe(q('[data-testid=facts-close]'));
  });

  it('opens the name dialog with its text focused and selected', async () => {
    q('[data-testid=row-name]').click();
    flushSync();
    await tick();
    const input = /** @type {HTMLInputElement} */ (q('[data-testid=name-input]'));
    expect(document.activeElement).toBe(input);
    expect([input.value, input.selectionStart, input.selectionEnd]).toEqual(['Studio', 0, 6]);
  });

  it('shows multipoint as the page switch, on and disabled while the value is unknown', () => {
    const sw = q('[data-testid=multipoint]');
    expect([sw.tagName, sw.getAttribute('role'), sw.getAttribute('aria-checked'), sw.hasAttribute('disabled')]).toEqual(['BUTTON', 'switch', 'false', false]);
    session.snapshot.set(snapshot({ multipoint: null }));
    flushSync();
    expect([sw.getAttribute('aria-checked'), sw.hasAttribute('disabled')]).toEqual(['true', true]);
  });

  it('draws the battery as a ring filled to its percent beside the number, empty while unknown', () => {
    const ring = q('[data-testid=headset-battery-ring]');
    const arc = /** @type {SVGCircleElement} */ (ring.querySelectorAll('circle')[1]);
    const filled = () => 1 - Number(arc.getAttribute('stroke-dashoffset')) / Number(arc.getAttribute('stroke-dasharray'));
    expect(filled()).toBeCloseTo(0.8);
    expect(q('[data-testid=headset-battery]').textContent).toBe('80 %');
    session.snapshot.set(snapshot({ battery: null }));
    flushSync();
    expect([filled(), q('[data-testid=headset-battery]').textContent]).toEqual([0, '—']);
  });

  it('shows a reset warning\'s blank line as a paragraph break', async () => {
    q('[data-testid=row-reset-pairings]').click();
    flushSync();
    await tick();
    const parts = [...document.querySelectorAll('[data-testid=reset-dialog] p.body')].map((p) => p.textContent);
    expect(parts.length).toBe(2);
    expect(parts[1]).toMatch(/^The app will disconnect\./);
  });

  it('marks the counter and the note of a name over the limit as errors', async () => {
    q('[data-testid=row-name]').click();
    flushSync();
    await tick();
    const input = /** @type {HTMLInputElement} */ (q('[data-testid=name-input]'));
    const marked = () => ['name-count', 'name-check'].map((id) => q(`[data-testid=${id}]`).classList.contains('error'));
    expect(marked()).toEqual([false, false]);
    input.value = 'x'.repeat(21);
    input.dispatchEvent(new Event('input', { bubbles: true }));
    flushSync();
    expect(marked()).toEqual([true, true]);
    expect(q('[data-testid=name-check]').textContent).toBe('Too long');
  });
});

describe('the Lab tab\'s pending states', () => {
  const state = () => q('[data-testid=headset-state]');

  it.each([
    ['reconnecting', null, 'Reconnecting to the headphones…', true],
    ['handshaking', null, 'Reconnecting to the headphones…', true],
    ['connecting', { id: 'AA:BB:CC:DD:EE:01', name: 'Desk QMX40' }, 'Switching to Desk QMX40…', true],
    ['ready', null, 'Connected', false],
  ])('with the session %s and a switch to %o, says %s, blinking: %s', (status, to, text, blinks) => {
    session.status.set({ state: status });
    session.switchingTo.set(to);
    flushSync();
    try {
      expect([state().textContent, state().classList.contains('blink')]).toEqual([text, blinks]);
      // A switch is a wait like any other: no turning sweep, which is a firmware update's.
      expect(q('[data-testid=headset-card] .sweep')).toBe(null);
    } finally {
      session.switchingTo.set(null);
    }
  });

  it('blinks the firmware check\'s words while the check waits, and stops once it has answered', async () => {
    /** @type {(result: any) => void} */
    let answer = () => {};
    /** @type {any} */ (globalThis).__TAMRI__ = {
      invoke: async (/** @type {string} */ name) => (name === 'check_firmware' ? new Promise((resolve) => (answer = resolve)) : null),
      listen: () => () => {},
    };
    try {
      const check = /** @type {HTMLButtonElement} */ (q('[data-testid=firmware-check]'));
      expect(check.querySelector('.blink')).toBe(null);
      check.click();
      flushSync();
      await vi.waitFor(() => expect(check.querySelector('.blink')?.textContent).toBe('Checking…'));
      answer({ current_version: '1.2.3', branches: [{ id: 'main', name: 'main', latest_version: '1.2.3' }] });
      await vi.waitFor(() => expect(q('[data-testid=firmware-check]')).toBe(null));
    } finally {
      // A check left waiting would hold the flow for the tests after this one.
      answer({ current_version: '1.2.3', branches: [] });
      await vi.waitFor(() => expect(/** @type {HTMLButtonElement | null} */ (q('[data-testid=firmware-check]'))?.disabled ?? false).toBe(false));
      resetHeadsetUpdate();
      delete (/** @type {any} */ (globalThis).__TAMRI__);
    }
  });

  it.each([['row-reset-pairings', 'device_reset_pairings'], ['row-factory-reset', 'device_factory_reset']])(
    'from %s, marks the reset running: a ring and the pressed words blinking, the dialog busy, its buttons waiting', async (row, command) => {
      /** @type {(v: any) => void} */
      let answer = () => {};
      /** @type {any} */ (globalThis).__TAMRI__ = {
        invoke: async (/** @type {string} */ name) => (name === command ? new Promise((resolve) => (answer = resolve)) : null),
        listen: () => () => {},
      };
      try {
        q(`[data-testid=${row}]`).click();
        flushSync();
        await tick();
        const dialog = q('[data-testid=reset-dialog]');
        const pending = () => [!!dialog.querySelector('[data-testid=reset-pending].blink'), !!q('[data-testid=reset-confirm] span.blink'),
          dialog.getAttribute('aria-busy'), [...dialog.querySelectorAll('button')].map((b) => b.hasAttribute('disabled'))];
        expect(pending()).toEqual([false, false, null, [false, false]]);
        q('[data-testid=reset-confirm]').click();
        flushSync();
        await vi.waitFor(() => expect(pending()).toEqual([true, true, 'true', [true, true]]));
        // A refusal closes the dialog at once, and with it the sign.
        answer(Promise.reject({ code: 'command_rejected', detail: null }));
        await vi.waitFor(() => expect(q('[data-testid=reset-dialog]')).toBe(null));
      } finally {
        answer(null);
        delete (/** @type {any} */ (globalThis).__TAMRI__);
      }
    });
});

// The Lab tab under the page's focus rule, on the program's own answers.
describe('the Lab tab\'s focus', () => {
  /** @type {Record<string, (args: any) => any>} */
  let answers = {};
  /** @type {() => void} */
  let release;
  beforeEach(() => {
    answers = {};
    /** @type {any} */ (globalThis).__TAMRI__ = {
      invoke: async (/** @type {string} */ name, /** @type {any} */ args) => answers[name]?.(args) ?? null,
      listen: () => () => {},
    };
    release = keepPageFocus(() => stepEntry(document.body));
    // Transparency at its fifth step of five (the third is 0 dB), voice prompts at -18 dB
    // (the default is -25 dB).
    session.snapshot.set(snapshot({
      info: { firmwareVersion: '1.2.3', features: { features: [{ id: 7, version: 1 }, { id: 8, version: 1 }, { id: 31, version: 3 }] } },
      anc: { active: 'transparency', leakthroughStep: 5, leakthroughConfig: { steps: 5, minGainDb: -6, stepSizeDb: 3 } },
      promptVolume: { minDb: -30, maxDb: -6, stepDb: 3, currentDb: -18 },
    }));
    flushSync();
  });
  afterEach(() => {
    release();
    resetHeadsetUpdate();
    delete (/** @type {any} */ (globalThis).__TAMRI__);
  });

  // Not to the slider, whose keys change the headset, nor to the tab's first control.
  it.each([
    ['transparency', 'transparency-reset', 'transparency-level'],
    ['voice prompts', 'prompt-volume-reset', 'prompt-volume-row'],
  ])('hands the focus from the %s reset, disabled by its press, to the group of its slider', async (_, reset, group) => {
    const button = /** @type {HTMLButtonElement} */ (q(`[data-testid=${reset}]`));
    expect(button.disabled).toBe(false);
    button.focus();
    button.click();
    flushSync();
    await vi.waitFor(() => expect(button.disabled).toBe(true));
    await vi.waitFor(() => expect(document.activeElement).toBe(q(`[data-testid=${group}]`)));
    expect(document.activeElement?.getAttribute('role')).toBe('group');
  });

  it('keeps the focus on the firmware row while its check runs and once the check has nothing to offer', async () => {
    /** @type {(result: any) => void} */
    let answer = () => {};
    answers.check_firmware = () => new Promise((resolve) => (answer = resolve));
    const check = /** @type {HTMLButtonElement} */ (q('[data-testid=firmware-check]'));
    check.focus();
    check.click();
    flushSync();
    await vi.waitFor(() => expect(check.disabled).toBe(true));
    const row = q('[data-testid=row-firmware]');
    await vi.waitFor(() => expect(document.activeElement).toBe(row));
    answer({ current_version: '1.2.3', branches: [{ id: 'main', name: 'main', latest_version: '1.2.3' }] });
    await vi.waitFor(() => expect(q('[data-testid=firmware-check]')).toBe(null));
    await new Promise((r) => setTimeout(r, 20));
    expect(document.activeElement).toBe(row);
    expect(q('#' + row.getAttribute('aria-describedby'))?.textContent).toBe('Version 1.2.3, the latest');
  });
});
