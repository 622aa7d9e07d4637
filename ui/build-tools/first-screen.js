// Which components the page's first screen is built from: those the routes import, and
// what they import in turn, statically. Every other component is reached only through a
// part fetched when first shown (an `import()`); its style sheet then travels in its own
// code and is added when it first mounts, instead of being a style sheet that the page's
// first paint waits for.
import { existsSync, readFileSync, readdirSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';

const STATIC_IMPORT = /^\s*import\s+[\w$]+\s+from\s+['"]([^'"]+\.svelte)['"]/gm;

/** @param {string} dir @returns {string[]} */
function svelteFiles(dir) {
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) =>
    e.isDirectory() ? svelteFiles(join(dir, e.name)) : e.name.endsWith('.svelte') ? [join(dir, e.name)] : []);
}

/**
 * The absolute paths of the first screen's components under `src` (the page's source
 * folder): the routes' components and every component they import statically.
 * @param {string} src
 * @returns {Set<string>}
 */
export function firstScreenComponents(src) {
  const lib = join(src, 'lib');
  const found = new Set();
  const pending = svelteFiles(join(src, 'routes'));
  while (pending.length > 0) {
    const file = /** @type {string} */ (pending.pop());
    if (found.has(file) || !existsSync(file)) continue;
    found.add(file);
    for (const [, spec] of readFileSync(file, 'utf8').matchAll(STATIC_IMPORT)) {
      if (spec.startsWith('$lib/')) pending.push(join(lib, spec.slice(5)));
      else if (spec.startsWith('.')) pending.push(resolve(dirname(file), spec));
    }
  }
  return found;
}
