import { describe, expect, it } from 'vitest';
import { sendFailureKey, toBase64, validEmail, validateFeedback } from './feedback.js';

describe('e-mail rule', () => {
  it.each([
    ['a@b.c', true],
    ['first.last@mail.example.org', true],
    ['a@..c', true],
    ['a@b', false],
    ['@b.c', false],
    ['a@b.', false],
    ['a@.c', false],
    ['a@@b.c', false],
    ['a@b@c.d', false],
    ['a b@c.d', false],
    ['a@b.c\t', false],
    ['', false],
  ])('%j → %s', (email, wanted) => {
    expect(validEmail(email)).toBe(wanted);
  });

  it('checks every field trimmed, empty before invalid', () => {
    expect(validateFeedback({ name: ' ', email: '', message: '\n' })).toEqual({
      name: 'feedback_error_name_required', email: 'feedback_error_email_required', message: 'feedback_error_message_required',
    });
    expect(validateFeedback({ name: 'A', email: ' a@b ', message: 'x' })).toEqual({ email: 'feedback_error_email_invalid' });
    expect(validateFeedback({ name: 'A', email: ' a@b.c ', message: 'x' })).toEqual({});
  });

  it('shows report failures by their code, others as a send failure', () => {
    expect(sendFailureKey({ code: 'report_rejected' })).toBe('err.report_rejected');
    expect(sendFailureKey({ code: 'internal' })).toBe('feedback_error_send_failed');
  });

  it('encodes attachments in standard Base64', () => {
    expect(toBase64(new Uint8Array([0xfb, 0xff, 0x00, 0x41]))).toBe('+/8AQQ==');
  });
});
