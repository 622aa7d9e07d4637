// The current language, its stored preference, the lookup of texts and the formats
// that follow the language.
import { derived, get, writable } from 'svelte/store';
import { readStored, writeStored, KEYS } from '../storage.js';
import en from './en.js';

/** @typedef {'en' | 'fi' | 'de'} Locale */
export const LOCALES = /** @type {const} */ (['en', 'fi', 'de']);

// English is always in (it is also every other language's fallback); the other languages'
// texts are fetched when the page first needs them.
const FETCH = {
  fi: () => import('./fi.js'),
  de: () => import('./de.js'),
};
/** The text tables fetched so far, by language. */
const tables = writable(/** @type {Partial<Record<Locale, Record<string, string>>>} */ ({ en }));
/** @type {Partial<Record<Locale, Promise<boolean>>>} */
const fetching = {};

/**
 * Fetches a language's texts (once); resolves with whether they are in. Until a table is
 * in, its language shows the English texts.
 * @param {Locale} l
 * @returns {Promise<boolean>}
 */
export function loadLocale(l) {
  if (l === 'en' || !(l in FETCH)) return Promise.resolve(true);
  fetching[l] ??= FETCH[/** @type {'fi' | 'de'} */ (l)]().then(
    (m) => {
      tables.update((all) => ({ ...all, [l]: m.default }));
      return true;
    },
    () => {
      delete fetching[l];
      return false;
    },
  );
  return /** @type {Promise<boolean>} */ (fetching[l]);
}

const tableOf = (/** @type {Partial<Record<Locale, Record<string, string>>>} */ all, /** @type {Locale} */ l) => all[l] ?? en;

export const isLocale = (/** @type {unknown} */ v) => v === 'en' || v === 'fi' || v === 'de';

/** True when web storage holds any value under the locale key. */
export function hasStoredLocale() {
  return readStored(KEYS.locale) !== null;
}

function initialLocale() {
  const v = readStored(KEYS.locale);
  return /** @type {Locale} */ (isLocale(v) ? v : 'en');
}

export const locale = writable(initialLocale());
let started = false;
locale.subscribe((l) => {
  // The first value was read from storage; only later changes are written back.
  if (started) writeStored(KEYS.locale, l);
  started = true;
  if (globalThis.document) document.documentElement.lang = l;
});

/** The texts of the current language are in once this has resolved. */
export const localeReady = loadLocale(get(locale));

let wantedLocale = /** @type {Locale | null} */ (null);

/**
 * Switches the language once its texts are in (at once when they are) and stores it;
 * a later call wins over one still waiting for its texts.
 * @param {Locale} l
 * @returns {Promise<void>}
 */
export function setLocale(l) {
  if (!isLocale(l)) return Promise.resolve();
  wantedLocale = l;
  const apply = () => {
    if (wantedLocale !== l) return;
    wantedLocale = null;
    locale.set(l);
    writeStored(KEYS.locale, l);
  };
  if (l === 'en' || get(tables)[l]) {
    apply();
    return Promise.resolve();
  }
  return loadLocale(l).then((loaded) => {
    if (loaded) apply();
  });
}

/**
 * Fills named placeholders "{name}" in one left-to-right pass; a placeholder without a
 * parameter stays as written.
 * @param {string} text
 * @param {Record<string, unknown>} [params]
 */
export function fill(text, params) {
  if (!params) return text;
  return text.replace(/\{([A-Za-z0-9_]+)\}/g, (whole, name) =>
    Object.prototype.hasOwnProperty.call(params, name) ? String(params[name]) : whole);
}

/** The text of a key in one table; a missing key yields the key itself. */
export function translate(/** @type {Record<string, string>} */ table, /** @type {string} */ key, /** @type {Record<string, unknown>} [params] */ params) {
  const text = Object.prototype.hasOwnProperty.call(table, key) ? table[key] : key;
  return fill(text, params);
}

export const t = derived([locale, tables], ([l, all]) => (/** @type {string} */ key, /** @type {Record<string, unknown>} [params] */ params) =>
  translate(tableOf(all, l), key, params));

/** Whether the current language has a key. */
export function hasKey(/** @type {string} */ key) {
  return Object.prototype.hasOwnProperty.call(tableOf(get(tables), get(locale)), key);
}

/** Current-language lookup outside components. */
export function tr(/** @type {string} */ key, /** @type {Record<string, unknown>} [params] */ params) {
  return translate(tableOf(get(tables), get(locale)), key, params);
}

const numberLocale = (/** @type {string} */ l) => (l === 'en' ? 'en-GB' : l);

/** A size in decimal units: "999 B", "1.5 kB", "12 MB". */
export function formatSize(/** @type {number} */ bytes, /** @type {string} */ l) {
  const units = ['B', 'kB', 'MB', 'GB'];
  let value = Number.isFinite(bytes) && bytes > 0 ? bytes : 0;
  let unit = 0;
  while (value >= 1000 && unit < units.length - 1) {
    value /= 1000;
    unit += 1;
  }
  const digits = unit === 0 || value >= 10 ? 0 : 1;
  const number = new Intl.NumberFormat(numberLocale(l), { maximumFractionDigits: digits }).format(value);
  return `${number} ${units[unit]}`;
}

/** The size of a firmware file as megabytes with at most one decimal, for "fwprep.megabytes". */
export function formatMegabytes(/** @type {number} */ bytes, /** @type {string} */ l) {
  return new Intl.NumberFormat(numberLocale(l), { maximumFractionDigits: 1 }).format(bytes / 1e6);
}

/** The date the legal documents last changed. */
export const LEGAL_DATE = '2026-09-27';

/** A calendar day (year-month-day, read in UTC) as a long date in the language's form. */
export function formatLongDate(/** @type {string} */ day, /** @type {string} */ l) {
  const date = new Date(`${day}T00:00:00Z`);
  return new Intl.DateTimeFormat(numberLocale(l), { day: 'numeric', month: 'long', year: 'numeric', timeZone: 'UTC' }).format(date);
}

/** The own name of a language, for the settings row. */
export function languageNameKey(/** @type {string} */ l) {
  return l === 'fi' ? 'lang.suomi' : l === 'de' ? 'lang.deutsch' : 'lang.english';
}
