// The check of a nickname for the shared board, and its tidy form.
import { BANNED_SUBSTRINGS, BANNED_WORDS } from './nickname-lists.js';

const SUBSTITUTES = /** @type {Record<string, string>} */ ({ 0: 'o', 1: 'i', '!': 'i', '|': 'i', 3: 'e', 4: 'a', '@': 'a', 5: 's', $: 's', 7: 't' });

/** The name as sent: trimmed, inner white space collapsed to one blank. */
export const tidyNickname = (/** @type {string} */ name) => name.trim().replace(/\s+/g, ' ');

/** Lower case, look-alike digits and signs as letters, everything else a blank. */
export function normaliseNickname(/** @type {string} */ name) {
  const mapped = [...name.toLowerCase()].map((ch) => SUBSTITUTES[ch] ?? (/\p{L}/u.test(ch) ? ch : ' ')).join('');
  return mapped.replace(/ +/g, ' ').trim();
}

/** Whether a nickname may be shown on the board. */
export function nicknameAllowed(/** @type {string} */ name) {
  const norm = normaliseNickname(name);
  const joined = norm.replaceAll(' ', '');
  if (BANNED_SUBSTRINGS.some((s) => joined.includes(s))) return false;
  const words = norm === '' ? [] : norm.split(' ');
  if (words.length > 1 && words.every((w) => [...w].length === 1)) return !BANNED_WORDS.includes(joined);
  return !words.some((w) => BANNED_WORDS.includes(w));
}
