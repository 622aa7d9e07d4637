// @vitest-environment happy-dom
import { describe, expect, it } from 'vitest';
import { get } from 'svelte/store';
import { SUPPORT_EMAIL } from '../config.js';
import { fill, formatLongDate, formatMegabytes, formatSize, locale, setLocale, t, translate, LEGAL_DATE } from './index.js';
import { legalDocument } from './legal.js';
import en from './en.js';
import fi from './fi.js';
import de from './de.js';
import given from './given-english.fixture.json';

const TABLES = { en, fi, de };
const placeholders = (text) => (text.match(/\{[A-Za-z0-9_]+\}/g) ?? []).sort();

describe('text tables', () => {
  it('hold the same 629 keys and the same placeholders in every language', () => {
    const keys = Object.keys(TABLES.en).sort();
    expect(keys).toHaveLength(629);
    for (const l of ['fi', 'de']) {
      expect(Object.keys(TABLES[l]).sort()).toEqual(keys);
      const differing = keys.filter((k) => placeholders(TABLES[l][k]).join() !== placeholders(TABLES.en[k]).join());
      expect(differing, l).toEqual([]);
    }
  });

  it('use the given English texts character for character', () => {
    expect(Object.keys(given)).toHaveLength(208);
    for (const [key, text] of Object.entries(given)) {
      expect(TABLES.en[key], key).toBe(text.replaceAll('<support e-mail>', SUPPORT_EMAIL));
    }
  });

  it('keep names and fixed texts equal in all languages and never name Windows outside the codec text', () => {
    for (const key of ['about_unknown', 'btn_ok', 'eq_preset_off', 'settings.eyebrow', 'percent_fmt', 'nav_dongle', 'dongle.name']) {
      expect(TABLES.fi[key]).toBe(TABLES.en[key]);
      expect(TABLES.de[key]).toBe(TABLES.en[key]);
    }
    for (const l of ['en', 'fi', 'de']) {
      const naming = Object.entries(TABLES[l]).filter(([k, v]) => /Windows/.test(v) && k !== 'codec.win');
      expect(naming, l).toEqual([]);
    }
  });

  it('name the header\'s back arrow and the player\'s previous button apart in every language, both shown on the Sound tab', () => {
    for (const l of ['en', 'fi', 'de']) expect(TABLES[l]['sound.prev'], l).not.toBe(TABLES[l]['a11y.back']);
  });

  it('name the player\'s next button apart from the buttons that continue a step', () => {
    for (const l of ['en', 'fi', 'de']) {
      for (const key of ['btn_continue', 'lang.confirm', 'dfu.continue']) {
        expect(TABLES[l]['sound.next'], `${l} ${key}`).not.toBe(TABLES[l][key]);
      }
    }
  });
});

describe('lookup', () => {
  const table = { 'fwnotice.body': 'Version {version}, now {current}.', many: '{n} devices', num: '{1} of {2}', loop: '{a}' };
  it.each([
    ['named placeholders', 'many', { n: 3 }, '3 devices'],
    ['a missing parameter stays', 'fwnotice.body', { version: '2.0' }, 'Version 2.0, now {current}.'],
    ['numbered placeholders', 'num', { 1: 'a', 2: 'b' }, 'a of b'],
    ['inserted values are not searched again', 'loop', { a: '{a}{b}', b: 'x' }, '{a}{b}'],
    ['no parameters', 'many', undefined, '{n} devices'],
    ['a missing key yields the key', 'nope.key', { n: 1 }, 'nope.key'],
  ])('%s', (_, key, params, wanted) => {
    expect(translate(table, key, params)).toBe(wanted);
  });

  it('fills through the same placeholder in every language', () => {
    for (const l of ['en', 'fi', 'de']) expect(translate(TABLES[l], 'discovery.countMany', { n: 3 })).toMatch(/^3 /);
    expect(fill('{n}', { n: 0 })).toBe('0');
  });

  it('follows the locale, which is stored, once its texts are in', async () => {
    await setLocale('de');
    expect(get(locale)).toBe('de');
    expect(get(t)('settings.title')).toBe('Einstellungen');
    expect(localStorage.getItem('tamri.locale')).toBe('de');
    await setLocale('en');
    expect(get(t)('settings.title')).toBe(en['settings.title']);
  });

  it('switches only when the texts are in, and the last choice wins', async () => {
    const finnish = setLocale('fi');
    expect(get(locale)).toBe('en');
    const german = setLocale('de');
    await Promise.all([finnish, german]);
    expect([get(locale), get(t)('settings.title')]).toEqual(['de', 'Einstellungen']);
    // Both tables are in now: a switch is immediate.
    setLocale('fi');
    expect([get(locale), get(t)('settings.title')]).toEqual(['fi', fi['settings.title']]);
    await setLocale('en');
  });
});

describe('formats', () => {
  it.each([
    [999, 'en', '999 B'],
    [1500, 'en', '1.5 kB'],
    [1500, 'fi', '1,5 kB'],
    [1500, 'de', '1,5 kB'],
    [12345678, 'en', '12 MB'],
    [2e9, 'de', '2 GB'],
    [-5, 'fi', '0 B'],
    [1000, 'en', '1 kB'],
    [2.5e12, 'en', '2,500 GB'],
  ])('size %d in %s is %s', (bytes, l, wanted) => {
    expect(formatSize(bytes, l).replace(/\u00a0|\u202f/g, '')).toBe(wanted.replace(/\u00a0/g, ''));
  });

  it.each([
    ['en', '27 September 2026'],
    ['fi', '27. syyskuuta 2026'],
    ['de', '27. September 2026'],
  ])('long date in %s', (l, wanted) => {
    expect(formatLongDate(LEGAL_DATE, l)).toBe(wanted);
  });

  it.each([
    [12_345_678, 'en', '12.3'],
    [12_345_678, 'de', '12,3'],
    [2_000_000, 'fi', '2'],
  ])('firmware size %d in %s', (bytes, l, wanted) => {
    expect(formatMegabytes(bytes, l)).toBe(wanted);
  });
});

describe('legal documents', () => {
  const files = { './legal/en/eula.html': 'EN {{support}}', './legal/de/eula.html': 'DE' };
  it('shows the language, else English, else nothing', () => {
    expect(legalDocument('eula', 'de', files)).toBe('DE');
    expect(legalDocument('eula', 'fi', files)).toBe(`EN ${SUPPORT_EMAIL}`);
    expect(legalDocument('guide', 'fi', files)).toBe('');
  });

  it('ships all nine fragments using only line breaks, bold and italic', () => {
    for (const l of ['en', 'fi', 'de'])
      for (const d of ['eula', 'privacy', 'guide']) {
        const text = legalDocument(d, l);
        expect(text.length, `${l}/${d}`).toBeGreaterThan(200);
        const tags = [...text.replace(/<!--[\s\S]*?-->/g, '').matchAll(/<\/?([a-z]+)/g)].map((m) => m[1]);
        expect(new Set(tags.filter((x) => !['br', 'b', 'i'].includes(x)))).toEqual(new Set());
      }
  });
});
