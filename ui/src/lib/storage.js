// The page's preferences in web storage. Unreadable storage reads as absent, a failed
// write is ignored: the page then keeps the value only while it runs.

/** @param {string} key @returns {string | null} */
export function readStored(key) {
  try {
    return globalThis.localStorage ? globalThis.localStorage.getItem(key) : null;
  } catch {
    return null;
  }
}

/** @param {string} key @param {string} value */
export function writeStored(key, value) {
  try {
    globalThis.localStorage?.setItem(key, value);
  } catch {
    /* kept for this page only */
  }
}

/** A stored JSON value, or the fallback when absent or unparsable. */
export function readStoredJson(/** @type {string} */ key, /** @type {any} */ fallback) {
  const text = readStored(key);
  if (text === null) return fallback;
  try {
    return JSON.parse(text);
  } catch {
    return fallback;
  }
}

export const KEYS = Object.freeze({
  locale: 'tamri.locale',
  appearance: 'tamri.appearance',
  eulaAccepted: 'tamri.eula_accepted',
  lastHeadset: 'tamri.lastHeadset',
  auracastNames: 'tamri.auracastNames',
  fwNoticeSeen: 'tamri.fwNotice.seen',
  sweeperPrefix: 'tamri.sweeper.',
});
