// The appearance preference (light, dark or following the system) and the effective theme.
import { derived, readable, writable } from 'svelte/store';
import { readStored, writeStored, KEYS } from './storage.js';

export const APPEARANCES = /** @type {const} */ (['light', 'dark', 'system']);
const isAppearance = (/** @type {unknown} */ v) => v === 'light' || v === 'dark' || v === 'system';

function initialAppearance() {
  const v = readStored(KEYS.appearance);
  return /** @type {'light' | 'dark' | 'system'} */ (isAppearance(v) ? v : 'system');
}

export const appearance = writable(initialAppearance());

export function setAppearance(/** @type {'light' | 'dark' | 'system'} */ value) {
  if (!isAppearance(value)) return;
  appearance.set(value);
  writeStored(KEYS.appearance, value);
}

const QUERY = '(prefers-color-scheme: dark)';

/** The platform's colour scheme, followed live while anything observes it. */
export const systemScheme = readable(/** @type {'light' | 'dark'} */ ('light'), (set) => {
  const media = typeof globalThis.matchMedia === 'function' ? globalThis.matchMedia(QUERY) : null;
  if (!media) return undefined;
  set(media.matches ? 'dark' : 'light');
  const changed = (/** @type {MediaQueryListEvent} */ e) => set(e.matches ? 'dark' : 'light');
  media.addEventListener('change', changed);
  return () => media.removeEventListener('change', changed);
});

/** The effective theme: the system scheme for "system", else the preference. */
export const theme = derived([appearance, systemScheme], ([a, s]) => (a === 'system' ? s : a));

/** Whether the user asks for reduced motion. */
export function prefersReducedMotion() {
  return typeof globalThis.matchMedia === 'function' && globalThis.matchMedia('(prefers-reduced-motion: reduce)').matches;
}
