import { createHash } from 'node:crypto';
import { describe, expect, it } from 'vitest';
import { buildLicenceList, comparePackages, mainLicence, mainParagraphs, packageRootsOf, shippedFiles, textId } from './licences.js';

describe('licence list', () => {
  it('sorts by name without case, underscore before hyphen, then by version part by part', () => {
    const names = [
      { name: 'b', version: '1.10.0' }, { name: 'a-b', version: '1' }, { name: 'B', version: '1.9.0' },
      { name: 'a_b', version: '1' }, { name: 'A', version: '2' }, { name: 'ab', version: '1' },
    ];
    expect([...names].sort(comparePackages).map((p) => `${p.name}@${p.version}`)).toEqual([
      'A@2', 'a_b@1', 'a-b@1', 'ab@1', 'B@1.9.0', 'b@1.10.0',
    ]);
  });

  it('names each text by the first 16 hex digits of its SHA-256 and stores shared texts once', () => {
    const mit = 'MIT licence text';
    expect(textId(mit)).toBe(createHash('sha256').update(mit).digest('hex').slice(0, 16));
    expect(textId('ä')).toBe(createHash('sha256').update(Buffer.from('ä', 'utf8')).digest('hex').slice(0, 16));
    const list = buildLicenceList({
      app: [{ name: 'z', version: '1', license: 'MIT', repository: 'x/y', texts: [mit] }],
      ui: [
        { name: 'y', version: '1', license: 'MIT', repository: '', texts: [mit], standard: true },
        { name: 'x', version: '1', license: 'MIT OR Apache-2.0', repository: '', texts: [mit, 'Apache'] },
      ],
    });
    expect(Object.keys(list.texts)).toHaveLength(2);
    expect(list.ui.map((p) => p.name)).toEqual(['x', 'y']);
    expect(list.ui[0].texts).toEqual([textId(mit), textId('Apache')]);
    expect(list.ui[1].standard).toBe(true);
    expect('standard' in list.app[0]).toBe(false);
  });

  it('finds the packages of bundled module files', () => {
    const roots = packageRootsOf(['/p/node_modules/svelte/src/index.js', '\0/p/node_modules/@sveltejs/kit/src/x.svelte?x', '/p/src/lib/a.js',
      '/p/node_modules/a/node_modules/b/i.js']);
    expect([...roots].sort()).toEqual(['/p/node_modules/@sveltejs/kit', '/p/node_modules/a/node_modules/b', '/p/node_modules/svelte']);
  });

  it('counts the files the assets were made from, and only the style, font and picture modules besides the chunks', () => {
    const bundle = {
      'a.js': { type: 'chunk', modules: { '/p/node_modules/svelte/src/index.js': {} } },
      'face.woff2': { type: 'asset', originalFileNames: ['node_modules/@fontsource-variable/maven-pro/files/face.woff2'] },
      'page.css': { type: 'asset', originalFileNames: [] },
      'version.json': { type: 'asset' },
    };
    const files = shippedFiles(bundle, ['/p/node_modules/flag-icons/css/x.css', '/p/node_modules/vite/dist/client.mjs'], '/p');
    expect([...packageRootsOf(files)].sort()).toEqual(['/p/node_modules/@fontsource-variable/maven-pro', '/p/node_modules/flag-icons', '/p/node_modules/svelte']);
  });

  it('reads the main licence of a machine-readable copyright file', () => {
    const file = 'Format: x\nUpstream-Name: y\n\nFiles: *\nCopyright: someone\nLicense: BSL-1.0\n\nFiles: debian/*\nLicense: GPL-2+\n\nLicense: BSL-1.0\n Boost text\n\nLicense: GPL-2+\n GPL text\n';
    expect(mainLicence(file)).toBe('BSL-1.0');
    expect(mainParagraphs(file)).toBe('Format: x\nUpstream-Name: y\n\nFiles: *\nCopyright: someone\nLicense: BSL-1.0\n\nLicense: BSL-1.0\n Boost text\n');
  });
});
