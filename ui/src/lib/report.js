// Showing failures: as an error toast, or as an inline message with its technical detail.
import { normalizeError, splitErrorText } from './errors.js';
import { hasKey, tr } from './i18n/index.js';
import { toast } from './toasts.js';

/** Shows a failure as an error toast and returns its normalised form. */
export function showError(/** @type {unknown} */ e) {
  const err = normalizeError(e);
  toast.error(err);
  return err;
}

/** Runs an action; a failure is shown and returned, success returns null. */
export async function runReporting(/** @type {() => unknown} */ action) {
  try {
    await action();
    return null;
  } catch (e) {
    return showError(e);
  }
}

/** An error's text form as {message, detail} for an inline line, in the current language. */
export function errorText(/** @type {string} */ text, fallback = 'err.generic') {
  return splitErrorText(text, hasKey, tr, fallback);
}
