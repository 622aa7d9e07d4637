import { sveltekit } from '@sveltejs/kit/vite';
import { defineConfig } from 'vite';
import { readFileSync } from 'node:fs';
import { licenceListPlugin } from './build-tools/licences.js';

// The program's version, known when the page is built: the program's build passes it.
const version = process.env.TAMRI_APP_VERSION || JSON.parse(readFileSync(new URL('./package.json', import.meta.url), 'utf8')).version;

// The test command's time scale (at least 1), see the README.
const timeScale = Math.max(1, Number(process.env.TAMRI_TEST_TIME_SCALE) || 1);

export default defineConfig({
  plugins: [sveltekit(), licenceListPlugin({ debianList: new URL('./build-tools/debian-libraries.txt', import.meta.url).pathname })],
  define: { __APP_VERSION__: JSON.stringify(version) },
  server: { port: 1420, strictPort: true },
  // The page's tests mount components as the web view runs them: Svelte's browser build.
  resolve: process.env.VITEST ? { conditions: ['browser'] } : undefined,
  test: {
    include: ['src/**/*.test.js', 'build-tools/**/*.test.js'],
    environment: 'node',
    // A busy machine slows the tests down instead of failing them: the test command's time
    // scale stretches vitest's own limits as it does every other test deadline.
    testTimeout: 5000 * timeScale,
    hookTimeout: 10000 * timeScale,
  },
});
