// The checks of the feedback form.
export const ATTACHMENT_LIMIT = 204800;

/** Exactly one at-sign, something before it, and after it something, a dot and something; no white space. */
export function validEmail(/** @type {string} */ email) {
  return /^[^@\s]+@[^@\s]+\.[^@\s]+$/.test(email);
}

/** The error key of each field, or none. */
export function validateFeedback(/** @type {{ name: string, email: string, message: string }} */ f) {
  /** @type {Record<string, string>} */
  const errors = {};
  if (f.name.trim() === '') errors.name = 'feedback_error_name_required';
  const email = f.email.trim();
  if (email === '') errors.email = 'feedback_error_email_required';
  else if (!validEmail(email)) errors.email = 'feedback_error_email_invalid';
  if (f.message.trim() === '') errors.message = 'feedback_error_message_required';
  return errors;
}

/** The text key of a failed send. */
export function sendFailureKey(/** @type {{ code: string }} */ err) {
  return err.code.startsWith('report_') ? `err.${err.code}` : 'feedback_error_send_failed';
}

/** Standard Base64 of bytes. */
export function toBase64(/** @type {Uint8Array} */ bytes) {
  let text = '';
  for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(text);
}
