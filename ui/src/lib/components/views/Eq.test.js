// @vitest-environment happy-dom
// The EQ tab's own presets, on the page's EQ control and preset store.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { mount, unmount, flushSync } from 'svelte';
import { keepPageFocus, stepEntry } from '$lib/focus.js';
import { eqControl } from '$lib/eq/control.js';
import { presets } from '$lib/eq/presets-instance.js';
import Eq from './Eq.svelte';

const WARM = [3, 2.5, 2, 1, 0, 0, -1, -2, -3, -4.5];
const PRESETS = [
  { id: 'p1', name: 'Warm', gains: WARM, createdAt: 1, model: 'QMX70.2' },
  { id: 'p2', name: 'Bright', gains: WARM.map((g) => -g), createdAt: 2, model: 'QMX70.2' },
];
const eq = (/** @type {number} */ selected) => ({
  selected, present: true, presets: [1, 2],
  bands: WARM.map((gainDb, index) => ({ index, freqHz: [30, 55, 120, 250, 450, 600, 1000, 2500, 4000, 10000][index], gainDb })),
});

/** @type {any} */
let view = null;
const q = (/** @type {string} */ s) => /** @type {HTMLElement | null} */ (document.querySelector(s));
const all = (/** @type {string} */ s) => /** @type {HTMLElement[]} */ ([...document.querySelectorAll(s)]);
const settle = async () => {
  for (let i = 0; i < 10; i++) await new Promise((r) => setTimeout(r, 0));
  flushSync();
};
const press = (/** @type {string} */ key, /** @type {Element | null} */ on = document.activeElement) => {
  on?.dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true }));
  flushSync();
};

beforeEach(async () => {
  /** @type {any} */ (globalThis).__TAMRI__ = {
    invoke: (/** @type {string} */ name) => Promise.resolve(name === 'eq_presets_get' ? PRESETS : null),
    listen: () => () => {},
  };
  eqControl.echo({ model: 'QMX70.2', available: true, eq: eq(63) });
  const target = document.createElement('div');
  document.body.append(target);
  view = mount(Eq, { target });
  await settle();
  presets.track({ model: 'QMX70.2', gains: WARM });
  await settle();
});
afterEach(() => {
  unmount(view);
  eqControl.echo(null);
  delete (/** @type {any} */ (globalThis).__TAMRI__);
  document.body.innerHTML = '';
});

describe('my presets on the EQ tab', () => {
  it('marks the active preset while the custom set is on', () => {
    const rows = all('[data-testid=eq-user-preset]');
    expect(rows.map((r) => r.textContent?.trim())).toEqual(['Warm', 'Bright']);
    expect(rows.map((r) => r.getAttribute('aria-current'))).toEqual(['true', null]);
    expect(rows.map((r) => r.querySelector('[data-icon=check]') !== null)).toEqual([true, false]);
    eqControl.echo({ model: 'QMX70.2', available: true, eq: eq(1) });
    flushSync();
    expect(all('[data-testid=eq-user-preset]').map((r) => r.getAttribute('aria-current'))).toEqual([null, null]);
  });

  it('gives each preset a menu of rename and delete, one open at a time, closed by Escape or a press elsewhere', async () => {
    const buttons = all('[data-testid=eq-preset-menu-button]');
    expect(buttons.map((b) => b.getAttribute('aria-label'))).toEqual(['Warm: Rename / Delete', 'Bright: Rename / Delete']);

    buttons[0].click();
    await settle();
    expect(all('[data-testid=eq-preset-menu]')).toHaveLength(1);
    expect(buttons[0].getAttribute('aria-expanded')).toBe('true');
    expect(document.activeElement).toBe(q('[data-testid=eq-preset-rename]'));
    press('ArrowDown');
    expect(document.activeElement).toBe(q('[data-testid=eq-preset-delete]'));
    press('Escape');
    expect(all('[data-testid=eq-preset-menu]')).toHaveLength(0);
    expect(document.activeElement).toBe(buttons[0]);

    buttons[0].click();
    await settle();
    buttons[1].click();
    await settle();
    expect(all('[data-testid=eq-preset-menu]')).toHaveLength(1);
    expect([buttons[0].getAttribute('aria-expanded'), buttons[1].getAttribute('aria-expanded')]).toEqual(['false', 'true']);
    document.body.dispatchEvent(new Event('pointerdown', { bubbles: true }));
    flushSync();
    expect(all('[data-testid=eq-preset-menu]')).toHaveLength(0);
  });

  it('holds a new name to 30 characters counted as code points, as the check counts them', async () => {
    /** @type {HTMLElement} */ (q('[data-testid=eq-save]')).click();
    await settle();
    const field = /** @type {HTMLInputElement} */ (q('[data-testid=eq-name-input]'));
    // The field's own limit would count UTF-16 units: 15 emoji.
    expect(field.getAttribute('maxlength')).toBe(null);
    const type = (/** @type {string} */ text) => {
      field.value = text;
      field.setSelectionRange(text.length, text.length);
      field.dispatchEvent(new Event('input', { bubbles: true }));
      flushSync();
    };
    type('🎧'.repeat(30));
    expect([field.value, q('[data-testid=eq-name] .caption')?.textContent]).toEqual(['🎧'.repeat(30), '30/30']);
    type('🎧'.repeat(31));
    expect([field.value, q('[data-testid=eq-name] .caption')?.textContent]).toEqual(['🎧'.repeat(30), '30/30']);
    /** @type {HTMLElement} */ (q('[data-testid=eq-name-save]')).click();
    await settle();
    expect(all('[data-testid=eq-user-preset]').map((r) => r.textContent?.trim())).toEqual(['Warm', 'Bright', '🎧'.repeat(30)]);
  });

  it('opens the name dialog and the delete confirmation from the menu', async () => {
    const buttons = all('[data-testid=eq-preset-menu-button]');
    buttons[1].click();
    await settle();
    /** @type {HTMLElement} */ (q('[data-testid=eq-preset-rename]')).click();
    await settle();
    expect(all('[data-testid=eq-preset-menu]')).toHaveLength(0);
    expect(/** @type {HTMLInputElement} */ (q('[data-testid=eq-name-input]')).value).toBe('Bright');
    press('Escape', q('[data-testid=eq-name] [role=dialog]') ?? q('[role=dialog]'));
    await settle();
    expect(q('[data-testid=eq-name-input]')).toBe(null);

    buttons[0].click();
    await settle();
    /** @type {HTMLElement} */ (q('[data-testid=eq-preset-delete]')).click();
    await settle();
    expect(q('[data-testid=eq-delete]')?.textContent).toContain('“Warm”');
  });
});

describe('the EQ tab\'s band sliders', () => {
  it.each([
    ['the custom set off', { available: true, eq: eq(2) }, false],
    ['the custom set on', { available: true, eq: eq(63) }, true],
    ['the custom set on but the EQ unavailable', { available: false, eq: eq(63) }, false],
  ])('with %s, are usable: %s', (_, state, usable) => {
    eqControl.echo({ model: 'QMX70.2', ...state });
    flushSync();
    const sliders = all('[data-testid=eq-graph] [role=slider]');
    expect(sliders.length).toBe(10);
    // A screen reader still finds them, reading the curve shown; only their state changes.
    expect(sliders.map((s) => [s.getAttribute('tabindex'), s.getAttribute('aria-disabled')]))
      .toEqual(Array(10).fill(usable ? ['0', null] : ['-1', 'true']));
  });
});

describe('the EQ tab read and used from the keyboard', () => {
  /** @type {() => void} */
  let release;
  beforeEach(() => {
    release = keepPageFocus(() => stepEntry(document.body));
  });
  afterEach(() => release());

  it('says which built-in set is selected, as the page\'s other tiles do, in a group named by its title', () => {
    eqControl.echo({ model: 'QMX70.2', available: true, eq: eq(2) });
    flushSync();
    const sets = all('[data-testid=eq-set]');
    expect(sets.map((b) => [b.dataset.set, b.getAttribute('aria-pressed')])).toEqual([['1', 'false'], ['2', 'true']]);
    const group = /** @type {HTMLElement} */ (sets[0].parentElement);
    expect([group.getAttribute('role'), q('#' + group.getAttribute('aria-labelledby'))?.textContent]).toEqual(['group', 'Presets']);
  });

  it('keeps the focus on the title, which names the preset again, once "Undo changes" has undone them and gone', async () => {
    presets.track({ model: 'QMX70.2', gains: WARM.map((g, i) => (i === 0 ? g + 0.5 : g)) });
    await settle();
    const undo = /** @type {HTMLElement} */ (q('[data-testid=eq-revert]'));
    undo.focus();
    undo.click();
    await settle();
    expect(q('[data-testid=eq-revert]')).toBe(null);
    const title = q('[data-testid=view-eq] h1');
    await vi.waitFor(() => expect(document.activeElement).toBe(title));
    expect(title?.textContent?.trim()).toBe('Warm');
  });

  it('keeps the focus on the default card, which says it is in use, once its button has brought it back and gone', async () => {
    eqControl.echo({ model: 'QMX70.2', available: true, eq: eq(1) });
    flushSync();
    const restore = /** @type {HTMLElement} */ (q('[data-testid=eq-default-restore]'));
    restore.focus();
    restore.click();
    await settle();
    expect(q('[data-testid=eq-default-restore]')).toBe(null);
    const card = /** @type {HTMLElement} */ (q('[data-testid=eq-default]'));
    await vi.waitFor(() => expect(document.activeElement).toBe(card));
    expect([q('#' + card.getAttribute('aria-labelledby'))?.textContent, q('#' + card.getAttribute('aria-describedby'))?.textContent])
      .toEqual(['The default sound', 'In use']);
  });

  // The row after a deleted one would apply its preset at one more Enter, and the switch
  // first in the view would turn the custom set on.
  it.each([['off', 1], ['on', 63]])('gives the focus to the list\'s heading when a preset is deleted from its menu, to the title once none is left, custom EQ %s',
    async (_, selected) => {
      eqControl.echo({ model: 'QMX70.2', available: true, eq: eq(selected) });
      flushSync();
      for (const p of presets.forModel('QMX70.2').slice(2)) await presets.remove(p.id);
      for (let n = presets.forModel('QMX70.2').length; n < 2; n++) await presets.add('QMX70.2', `Preset ${selected} ${n}`, WARM);
      await settle();
      expect(all('[data-testid=eq-user-preset]')).toHaveLength(2);
      for (const wanted of ['heading', 'title']) {
        /** @type {HTMLElement} */ (q('[data-testid=eq-preset-menu-button]')).click();
        await settle();
        /** @type {HTMLElement} */ (q('[data-testid=eq-preset-delete]')).click();
        await settle();
        /** @type {HTMLElement} */ (q('[data-testid=eq-delete] .btn.danger')).click();
        await settle();
        const place = wanted === 'heading' ? q('[data-testid=eq-user-presets]')?.previousElementSibling : q('[data-testid=view-eq] h1');
        await vi.waitFor(() => expect(document.activeElement).toBe(place));
        expect(document.activeElement?.matches('[data-changes-device], button')).toBe(false);
      }
      expect(q('[data-testid=eq-user-presets]')).toBe(null);
    });
});
