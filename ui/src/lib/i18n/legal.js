// The legal documents (end-user licence, privacy notice, user guide): one fragment per
// document and language, in the code of the screens that show them.
import { SUPPORT_EMAIL } from '../config.js';

const legalFiles = import.meta.glob('./legal/*/*.html', { query: '?raw', import: 'default', eager: true });

/**
 * The fragment of a document ("eula", "privacy", "guide") in a language, else the
 * English one, else the empty text.
 * @param {string} doc
 * @param {string} l
 * @param {Record<string, unknown>} [files]
 */
export function legalDocument(doc, l, files = legalFiles) {
  const own = files[`./legal/${l}/${doc}.html`];
  const text = typeof own === 'string' ? own : files[`./legal/en/${doc}.html`];
  return typeof text === 'string' ? text.replaceAll('{{support}}', SUPPORT_EMAIL) : '';
}
