// @vitest-environment happy-dom
// The script of the page template that runs before the first paint: the theme, the
// language and whether the step built into the page is this start's first screen, as
// the page itself decides them once it runs.
import { describe, expect, it } from 'vitest';
import template from '../app.html?raw';
import { firstStep } from './nav.js';

const boot = new Function(/** @type {string} */ (template.match(/<script>([\s\S]*?)<\/script>/)?.[1]));

describe('before the first paint', () => {
  it('takes the stored theme and language, and shows the built-in step only when it is the first screen', () => {
    const root = document.documentElement;
    let cases = 0;
    for (const locale of [null, 'en', 'fi', 'de', 'xx'])
      for (const accepted of [null, '1', '0'])
        for (const appearance of [null, 'light', 'dark', 'system', 'dim'])
          for (const systemDark of [false, true]) {
            localStorage.clear();
            if (locale !== null) localStorage.setItem('tamri.locale', locale);
            if (accepted !== null) localStorage.setItem('tamri.eula_accepted', accepted);
            if (appearance !== null) localStorage.setItem('tamri.appearance', appearance);
            globalThis.matchMedia = /** @type {any} */ (() => ({ matches: systemDark }));
            root.removeAttribute('data-built');
            root.removeAttribute('data-theme');
            root.lang = 'en';
            boot();

            const shownLocale = locale === 'fi' || locale === 'de' ? locale : 'en';
            const chosen = appearance === 'light' || appearance === 'dark' ? appearance : 'system';
            const builtIsFirst = firstStep(locale !== null, accepted === '1') === 'language' && shownLocale === 'en' && chosen === 'system';
            const what = JSON.stringify({ locale, accepted, appearance, systemDark });
            expect(root.dataset.theme, what).toBe(chosen === 'system' ? (systemDark ? 'dark' : 'light') : chosen);
            expect(root.lang, what).toBe(shownLocale);
            expect(root.dataset.built, what).toBe(builtIsFirst ? undefined : 'other');
            cases += 1;
          }
    expect(cases).toBe(150);
  });
});
