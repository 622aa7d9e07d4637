// @vitest-environment happy-dom
// The feedback form as a screen reader meets it: fields named by their labels, errors
// announced and tied to their fields.
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { mount, unmount, flushSync, tick } from 'svelte';
import { feedbackPreset } from '$lib/nav.js';
import Feedback from './Feedback.svelte';

/** @type {any} */
let view = null;
/** @type {any[]} */
let sent = [];
const q = (/** @type {string} */ s) => /** @type {HTMLInputElement} */ (document.querySelector(s));
const REPORT = '\n---\nDevice info:\nHeadset: Tamri QMX70.2';

beforeEach(() => {
  sent = [];
  /** @type {any} */ (globalThis).__TAMRI__ = { invoke: (/** @type {string} */ name, /** @type {any} */ args) => (sent.push([name, args]), Promise.resolve(null)), listen: () => () => {} };
  feedbackPreset.set({ returnStep: 'failure', message: REPORT });
  const target = document.createElement('div');
  document.body.append(target);
  view = mount(Feedback, { target });
  flushSync();
});
afterEach(() => {
  unmount(view);
  delete (/** @type {any} */ (globalThis).__TAMRI__);
  document.body.innerHTML = '';
});

async function send() {
  q('button[type=submit]').click();
  flushSync();
  await tick();
  await tick();
}

/** Each field's label, whether it is marked wrong, and the text its description points at. */
const fields = () => ['#feedback-name', '#feedback-email', '#feedback-message'].map((s) => {
  const field = q(s);
  const described = field.getAttribute('aria-describedby');
  return [document.querySelector(`label[for="${field.id}"]`)?.textContent, field.getAttribute('aria-invalid'),
    described ? document.getElementById(described)?.textContent : null];
});

describe('the feedback form', () => {
  it('names each field by its label alone, the prefilled message outside every label', () => {
    expect(fields().map(([label]) => label)).toEqual(['Name', 'Email', 'Message']);
    expect(q('#feedback-message').value).toBe(REPORT);
    expect(q('#feedback-message').closest('label')).toBe(null);
  });

  it('announces the errors, ties them to their fields and takes the focus to the first wrong one', async () => {
    await send();
    expect(fields()).toEqual([['Name', 'true', 'Enter your name.'], ['Email', 'true', 'Enter your email address.'], ['Message', null, null]]);
    expect([...document.querySelectorAll('.error')].map((e) => e.getAttribute('role'))).toEqual(['alert', 'alert']);
    expect(document.activeElement).toBe(q('#feedback-name'));
    expect(sent).toEqual([]);
    // Mended in the name, the focus goes on to the e-mail address on the next try.
    q('#feedback-name').value = 'Anna';
    q('#feedback-name').dispatchEvent(new Event('input', { bubbles: true }));
    flushSync();
    expect(fields()[0]).toEqual(['Name', null, null]);
    await send();
    expect(document.activeElement).toBe(q('#feedback-email'));
  });
});
