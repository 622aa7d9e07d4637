import { describe, expect, it } from 'vitest';
import { SITE_FINNISH, SITE_INTERNATIONAL, SUPPORT_EMAIL, shopUrl } from './config.js';

// The addresses that the program's link opener admits: any path on these sites, with a
// "/" after the host.
const ADMITTED = [/^https:\/\/www\.tamri\.fi\/.*$/, /^https:\/\/www\.tamri\.com\/.*$/];

describe('the maker\'s addresses', () => {
  it.each([['fi', 'https://www.tamri.fi/'], ['en', 'https://www.tamri.com/en'], ['de', 'https://www.tamri.com/de']])(
    'the shop in %s is %s, which the link opener admits', (locale, url) => {
      expect(shopUrl(locale)).toBe(url);
      expect(ADMITTED.some((p) => p.test(url))).toBe(true);
    });

  it('are the maker\'s own', () => {
    expect([SITE_FINNISH, SITE_INTERNATIONAL, SUPPORT_EMAIL].join(' ')).not.toMatch(/example/);
  });
});
