// The page is one static single-page application; the program embeds its build output.
import { createHash } from 'node:crypto';
import adapter from '@sveltejs/adapter-static';

// The program's build puts the output in its own build folder; its working files stay
// under the page's folder (where the packages resolve), one set per build folder.
const out = process.env.TAMRI_UI_OUT;
const work = out ? `.svelte-kit/${createHash('sha256').update(out).digest('hex').slice(0, 12)}` : '.svelte-kit';

/** @type {import('@sveltejs/kit').Config} */
const config = {
  kit: {
    adapter: adapter({
      pages: out ? `${out}/build` : 'build',
      assets: out ? `${out}/build` : 'build',
      strict: true,
    }),
    outDir: work,
    csp: {
      mode: 'hash',
      directives: {
        'object-src': ['none'],
        'script-src': ['self'],
        'base-uri': ['self'],
      },
    },
  },
};

export default config;
