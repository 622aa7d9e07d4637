// @vitest-environment happy-dom
// The settings step under the page's focus rule.
import { afterAll, beforeAll, describe, expect, it, vi } from 'vitest';
import { mount, unmount, flushSync } from 'svelte';
import { keepPageFocus, stepEntry } from '$lib/focus.js';
import { updater } from '$lib/update.js';
import Settings from './Settings.svelte';

// The program behind the page: 6 MB of soundscapes until they are deleted.
let stored = 6_000_000;
/** @type {Record<string, (args: any) => any>} */
const answers = {
  soundscape_storage: () => stored,
  soundscape_delete_downloads: () => {
    stored = 0;
    return null;
  },
};
const q = (/** @type {string} */ s) => /** @type {HTMLElement} */ (document.querySelector(s));
const deleteButton = () => /** @type {HTMLButtonElement} */ ([...document.querySelectorAll('button')].find((b) => b.textContent?.trim() === 'Delete downloads'));

/** @type {any} */
let view = null;
/** @type {() => void} */
let release;
beforeAll(async () => {
  /** @type {any} */ (globalThis).__TAMRI__ = {
    invoke: async (/** @type {string} */ name, /** @type {any} */ args) => answers[name]?.(args) ?? null,
    listen: () => () => {},
  };
  document.body.innerHTML = '<main></main>';
  const main = q('main');
  release = keepPageFocus(() => stepEntry(main));
  view = mount(Settings, { target: main });
  await vi.waitFor(() => expect(deleteButton()?.disabled).toBe(false));
});
afterAll(() => {
  unmount(view);
  release();
  document.body.innerHTML = '';
  delete (/** @type {any} */ (globalThis).__TAMRI__);
});

describe('the settings', () => {
  it('keep the focus on the downloads\' row once they are deleted, not on the first row at the top', async () => {
    const remove = deleteButton();
    remove.focus();
    remove.click();
    flushSync();
    await vi.waitFor(() => expect(q('[role=dialog] .btn.danger')).not.toBe(null));
    q('[role=dialog] .btn.danger').click();
    flushSync();
    await vi.waitFor(() => expect(remove.disabled).toBe(true));
    await vi.waitFor(() => expect(document.activeElement?.textContent).toContain('Soundscapes'));
    expect(document.activeElement).toBe(q('[data-testid=settings-downloads]'));
    expect(q('[data-testid=settings-downloads]').textContent).toContain('Nothing downloaded');
  });

  it('keep the focus in the update\'s card: on Install in Check\'s place, on the card while it downloads, on Check in Install\'s place', async () => {
    /** @type {(e: any) => void} */
    let fail = () => {};
    answers.update_channel = () => 'staging';
    answers.staging_update_check = () => '9.9.9';
    answers.upgrade_active = () => false;
    answers.staging_update_install = () => new Promise((_, reject) => (fail = reject));
    try {
      const check = q('[data-testid=update-check]');
      check.focus();
      check.click();
      await vi.waitFor(() => expect(document.activeElement).toBe(q('[data-testid=settings-update-install]')));
      q('[data-testid=settings-update-install]').click();
      await vi.waitFor(() => expect(document.activeElement).toBe(q('[data-testid=settings-update]')));
      expect(q('[data-testid=settings-update] button')).toBe(null);
      fail({ code: 'update_install_failed', detail: 'refused' });
      await vi.waitFor(() => expect(document.activeElement).toBe(q('[data-testid=update-check]')));
    } finally {
      updater.set({ phase: 'idle', error: null });
    }
  });
});
