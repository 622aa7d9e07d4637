import { describe, expect, it } from 'vitest';
import { errorString, normalizeError, splitErrorText } from './errors.js';

describe('normalizeError', () => {
  it.each([
    ['command error', { code: 'not_connected', detail: null }, { code: 'not_connected', detail: null }],
    ['detail trimmed', { code: 'timeout', detail: '  late ' }, { code: 'timeout', detail: 'late' }],
    ['blank detail', { code: 'timeout', detail: '   ' }, { code: 'timeout', detail: null }],
    ['non-text detail', { code: 'timeout', detail: 5 }, { code: 'timeout', detail: null }],
    ['empty code object', { code: '', detail: 'x' }, { code: 'internal', detail: '[object Object]' }],
    ['text without colon', '  Command x not found ', { code: 'Command x not found', detail: null }],
    ['text with colon', 'link_lost: peer closed: twice', { code: 'link_lost', detail: 'peer closed: twice' }],
    ['text with empty code', ' : something', { code: 'internal', detail: 'something' }],
    ['text with empty detail', 'timeout:  ', { code: 'timeout', detail: null }],
    ['empty text', '   ', { code: 'internal', detail: null }],
    ['script error', new TypeError('boom'), { code: 'internal', detail: 'boom' }],
    ['script error without message', new Error(''), { code: 'internal', detail: null }],
    ['number', 42, { code: 'internal', detail: '42' }],
    ['null', null, { code: 'internal', detail: 'null' }],
    ['undefined', undefined, { code: 'internal', detail: null }],
  ])('%s', (_, input, wanted) => {
    expect(normalizeError(input)).toEqual(wanted);
  });

  it('text form is code, or code and detail', () => {
    expect(errorString({ code: 'a', detail: null })).toBe('a');
    expect(errorString({ code: 'a', detail: 'b c' })).toBe('a: b c');
  });
});

describe('splitErrorText', () => {
  const table = { 'err.generic': 'Generic', 'err.timeout': 'Late', 'discovery.connectFailed': 'No connect' };
  const has = (k) => k in table;
  const tr = (k) => table[k] ?? k;
  it.each([
    ['known code with detail', 'timeout: 10 s', undefined, { message: 'Late', detail: '10 s' }],
    ['known code alone', 'timeout', undefined, { message: 'Late', detail: null }],
    ['unknown code keeps whole text', 'weird: thing', undefined, { message: 'Generic', detail: 'weird: thing' }],
    ['own fallback', 'weird', 'discovery.connectFailed', { message: 'No connect', detail: 'weird' }],
  ])('%s', (_, text, fallback, wanted) => {
    expect(splitErrorText(text, has, tr, fallback)).toEqual(wanted);
  });
});
