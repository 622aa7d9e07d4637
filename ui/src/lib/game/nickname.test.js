import { describe, it, expect } from 'vitest';
import { nicknameAllowed, normaliseNickname, tidyNickname } from './nickname.js';
import { BANNED_SUBSTRINGS, BANNED_WORDS } from './nickname-lists.js';

describe('nickname check', () => {
  it('keeps the lists at their sizes', () => {
    expect(BANNED_SUBSTRINGS).toHaveLength(23);
    expect(BANNED_WORDS).toHaveLength(42);
  });
  it.each([
    ['Speedy', true],
    ['f u c k', false],
    ['F.U.C.K', false],
    ['sh1t happens', false],
    ['p0rn', false],
    ['class act', true],
    ['Bassist', true],
    ['ass', false],
    ['xX_h1tl3r_Xx', false],
    ['a b c', true],
    ['Äiti', true],
    ['', true],
  ])('%s -> %s', (name, ok) => expect(nicknameAllowed(name)).toBe(ok));
  it('normalises and tidies', () => {
    expect(normaliseNickname('  H@ll0--W0rld!! ')).toBe('hallo worldii');
    expect(tidyNickname('  a \t  b  ')).toBe('a b');
  });
});
