import { sveltekit } from '@sveltejs/kit/vite';
import { defineConfig } from 'vite';
import { licenceListPlugin } from './build-tools/licences.js';

export default defineConfig({
  plugins: [sveltekit(), licenceListPlugin({ debianList: new URL('./build-tools/debian-libraries.txt', import.meta.url).pathname })],
  server: { port: 1420, strictPort: true },
  test: {
    include: ['src/**/*.test.js', 'build-tools/**/*.test.js'],
    environment: 'node',
  },
});
