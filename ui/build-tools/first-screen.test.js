import { describe, expect, it } from 'vitest';
import { fileURLToPath } from 'node:url';
import { join } from 'node:path';
import { firstScreenComponents } from './first-screen.js';

const src = fileURLToPath(new URL('../src', import.meta.url));
const c = (/** @type {string} */ p) => join(src, 'lib', 'components', p);

describe('the first screen', () => {
  it('is built from the routes and what they import statically, never from the parts fetched later', () => {
    const first = firstScreenComponents(src);
    for (const p of ['Root.svelte', 'steps/Language.svelte', 'ThemePicker.svelte', 'Dialog.svelte', 'Toasts.svelte'])
      expect(first.has(c(p)), p).toBe(true);
    for (const p of ['steps/Eula.svelte', 'LegalView.svelte', 'headset/Discovery.svelte', 'headset/Lab.svelte', 'views/Mine.svelte', 'views/Eq.svelte',
      'headset/UpdateDialogs.svelte', 'views/DongleLinkInfo.svelte'])
      expect(first.has(c(p)), p).toBe(false);
  });
});
