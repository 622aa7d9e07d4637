// The page is one static single-page application; the program embeds its build output.
import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';
import adapter from '@sveltejs/adapter-static';
import { firstScreenComponents } from './build-tools/first-screen.js';

// The program's build puts the output in its own build folder; its working files stay
// under the page's folder (where the packages resolve), one set per build folder.
const out = process.env.TAMRI_UI_OUT;
const work = out ? `.svelte-kit/${createHash('sha256').update(out).digest('hex').slice(0, 12)}` : '.svelte-kit';

// The page template's own inline scripts (run before the first paint), admitted by their hashes.
const template = readFileSync(new URL('./src/app.html', import.meta.url), 'utf8');
const templateScripts = [...template.matchAll(/<script>([\s\S]*?)<\/script>/g)].map(
  ([, body]) => `'sha256-${createHash('sha256').update(body).digest('base64')}'`,
);

// The components of the parts fetched after the first screen bring their styles with them.
const firstScreen = firstScreenComponents(new URL('./src', import.meta.url).pathname);
const pageSource = new URL('./src/', import.meta.url).pathname;

/** @type {import('@sveltejs/kit').Config} */
const config = {
  vitePlugin: {
    dynamicCompileOptions: ({ filename }) =>
      filename.startsWith(pageSource) && !firstScreen.has(filename) ? { css: 'injected' } : undefined,
  },
  kit: {
    adapter: adapter({
      pages: out ? `${out}/build` : 'build',
      assets: out ? `${out}/build` : 'build',
      strict: true,
    }),
    outDir: work,
    // The page's files are named from the root, so that a page shown at a deeper address
    // (which names no route) still finds its scripts.
    paths: { relative: false },
    csp: {
      mode: 'hash',
      directives: {
        'object-src': ['none'],
        'script-src': ['self', ...templateScripts],
        'base-uri': ['self'],
      },
    },
  },
};

export default config;
