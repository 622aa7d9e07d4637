// The page's one form of a failed call: {code, detail}, whatever the failure looked like.

/** @typedef {{ code: string, detail: string | null }} PageError */

const trimOrNull = (/** @type {string} */ s) => {
  const v = s.trim();
  return v === '' ? null : v;
};

/**
 * Turns anything a call can fail with into {code, detail}.
 * @param {unknown} e
 * @returns {PageError}
 */
export function normalizeError(e) {
  if (e && typeof e === 'object' && !(e instanceof Error)) {
    const o = /** @type {Record<string, unknown>} */ (e);
    if (typeof o.code === 'string' && o.code !== '') {
      return { code: o.code, detail: typeof o.detail === 'string' ? trimOrNull(o.detail) : null };
    }
  }
  if (typeof e === 'string') {
    const text = e.trim();
    if (text === '') return { code: 'internal', detail: null };
    const colon = text.indexOf(':');
    if (colon < 0) return { code: text, detail: null };
    return { code: text.slice(0, colon).trim() || 'internal', detail: trimOrNull(text.slice(colon + 1)) };
  }
  if (e instanceof Error) return { code: 'internal', detail: e.message || null };
  return { code: 'internal', detail: e === undefined ? null : String(e) };
}

/** The text form: "code: detail", or the bare code. */
export function errorString(/** @type {PageError} */ err) {
  return err.detail === null ? err.code : `${err.code}: ${err.detail}`;
}

/**
 * Splits an error's text form for an inline line: the translated message and the
 * technical detail.
 * @param {string} text
 * @param {(key: string) => boolean} has whether the texts hold a key
 * @param {(key: string) => string} tr
 * @param {string} [fallback]
 */
export function splitErrorText(text, has, tr, fallback = 'err.generic') {
  const colon = text.indexOf(':');
  const key = (colon < 0 ? text : text.slice(0, colon)).trim();
  const detail = colon < 0 ? null : trimOrNull(text.slice(colon + 1));
  if (key !== '' && has(`err.${key}`)) return { message: tr(`err.${key}`), detail };
  return { message: tr(fallback), detail: text };
}
